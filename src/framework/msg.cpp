#include <cstdlib>

#include "framework/msg_internal.h"
#include "platform/platform.h"
#include "qo/msg.h"

namespace qo {
namespace {

bool IsShared(const CMsg& msg) { return (msg.flags & kMsgShared) != 0; }

// The last holder lets go: runs the hook and frees the block. The record is
// let go (empty, no block address) before the hook runs, so a hook that
// throws leaves nothing behind that could run it a second time.
void FreeBlock(CMsg& msg) {
  MsgBlock* block = msg.Block();
  msg.SetBlock(nullptr);
  msg.type = kMsgEmpty;
  if (block == nullptr) return;
  try {
    if (block->hook != nullptr) block->hook(block->hookData, block->hookCtx);
  } catch (...) {
    std::free(block);
    throw;
  }
  std::free(block);
}

}  // namespace

void AddHolder(CMsg& msg) {
  MsgBlock* block = msg.Block();
  if (IsShared(msg)) {
    platform::AtomicAdd(&block->refs, 1);
  } else {
    // Only the single holder can be here, so nobody reads refs yet.
    platform::AtomicStoreRelaxed(&block->refs, 2);
    msg.flags = static_cast<std::uint8_t>(msg.flags | kMsgShared);
  }
}

int CMsg::Clear() {
  if (type == kMsgExternal) {
    if (IsShared(*this) && platform::AtomicAdd(&Block()->refs, -1) != 1) {
      type = kMsgEmpty;  // other holders remain; the address stays
      return 0;
    }
    FreeBlock(*this);
    return 0;
  }
  if (type != kMsgInline) return -1;
  type = kMsgEmpty;
  return 0;
}

int CMsg::CopyTo(CMsg* target) {
  if (target == this) return 0;
  if (target == nullptr || (type != kMsgInline && type != kMsgExternal)) {
    return -1;
  }
  target->Clear();
  if (type == kMsgInline) {
    *target = *this;
    return 0;
  }
  AddHolder(*this);
  target->SetBlock(Block());
  target->type = type;
  target->flags = flags;
  return 0;
}

bool CMsg::Release(int n) {
  if (type == kMsgExternal) {
    if (IsShared(*this) && platform::AtomicAdd(&Block()->refs, -n) != n) {
      return true;
    }
    FreeBlock(*this);
    return false;
  }
  if (type == kMsgInline) type = kMsgEmpty;
  return false;
}

}  // namespace qo
