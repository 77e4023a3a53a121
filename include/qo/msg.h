// The 256-byte message record a queue carries, and the heap block an
// external message shares between its copies.
//
// The layout is shared byte for byte between the host's code and the
// library: a queue stores and hands out records as plain 256-byte copies.
#ifndef QO_MSG_H_
#define QO_MSG_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace qo {

// Called once, by whoever gives up the last reference to a block, with the
// block's hookData and hookCtx. It runs on that thread; inside a queue that
// is a Get or Clear holding the queue's lock.
using MsgHook = void (*)(void* hookData, void* hookCtx);

// Allocated with malloc by whoever makes an external message; freed with free
// by the last holder, after the hook has run.
struct MsgBlock {
  void* hookData;        // first argument of hook
  void* reserved;        // never read or written by the library
  MsgHook hook;          // may be null
  void* hookCtx;         // second argument of hook
  std::int32_t refs;     // live only while the holders have kMsgShared set
};

constexpr std::uint8_t kMsgEmpty = 0x00;
constexpr std::uint8_t kMsgInline = 0x65;    // 'e': the bytes are in data
constexpr std::uint8_t kMsgExternal = 0x66;  // 'f': data starts with a MsgBlock*
constexpr std::uint8_t kMsgShared = 0x80;    // flags bit: refs counts the holders

constexpr std::size_t kMsgSize = 256;
constexpr std::size_t kMsgDataSize = 253;

struct CMsg {
  std::uint8_t data[kMsgDataSize];
  std::uint8_t extra;  // travels with inline messages, never interpreted
  std::uint8_t type;   // kMsgEmpty, kMsgInline or kMsgExternal
  std::uint8_t flags;  // kMsgShared; bits 0-6 travel along uninterpreted

  // Drops this record's content. An external record gives up its reference;
  // the last holder runs the hook and frees the block. Returns 0, or -1 when
  // the record holds no valid message (nothing changes then). flags keeps
  // kMsgShared.
  int Clear();

  // Makes target a copy of this record: it is cleared first, then receives
  // all 256 bytes of an inline record, or the block address, type and flags of
  // an external one (which then shares the block: refs counts one more
  // holder). Returns 0, or -1 when this record holds no valid message or
  // target is null (target is untouched then). Copying onto itself does
  // nothing. A record without kMsgShared must not be copied from two threads
  // at once.
  int CopyTo(CMsg* target);

  // Gives up n references held through this record. Returns true when other
  // holders still hold the block (the record is unchanged), false when the
  // record no longer holds a message.
  bool Release(int n);

  MsgBlock* Block() const {
    MsgBlock* block;
    std::memcpy(&block, data, sizeof block);
    return block;
  }
  void SetBlock(MsgBlock* block) { std::memcpy(data, &block, sizeof block); }

  // Makes this record an inline message holding the first size bytes of
  // bytes (at most kMsgDataSize). The record must not hold an external
  // message; Clear it first.
  void SetInline(const void* bytes, std::size_t size) {
    if (size > kMsgDataSize) size = kMsgDataSize;
    std::memcpy(data, bytes, size);
    type = kMsgInline;
  }

  // Makes this record the single holder of block. The record must not hold
  // an external message; Clear it first.
  void SetExternal(MsgBlock* block) {
    SetBlock(block);
    type = kMsgExternal;
    flags = static_cast<std::uint8_t>(flags & ~kMsgShared);
  }
};

// Allocates a block for an external message; null when memory runs out.
inline MsgBlock* NewMsgBlock(MsgHook hook, void* hookData, void* hookCtx) {
  auto* block = static_cast<MsgBlock*>(std::malloc(sizeof(MsgBlock)));
  if (block != nullptr) {
    block->hookData = hookData;
    block->reserved = nullptr;
    block->hook = hook;
    block->hookCtx = hookCtx;
    block->refs = 0;
  }
  return block;
}

static_assert(sizeof(CMsg) == kMsgSize, "CMsg is 256 bytes");
static_assert(std::is_trivially_copyable<CMsg>::value, "CMsg is copied bytewise");
static_assert(std::is_standard_layout<CMsg>::value, "CMsg has a fixed layout");
static_assert(offsetof(CMsg, extra) == 253 && offsetof(CMsg, type) == 254 &&
                  offsetof(CMsg, flags) == 255,
              "CMsg trailer layout");
static_assert(offsetof(MsgBlock, hookData) == 0 &&
                  offsetof(MsgBlock, reserved) == sizeof(void*) &&
                  offsetof(MsgBlock, hook) == 2 * sizeof(void*) &&
                  offsetof(MsgBlock, hookCtx) == 3 * sizeof(void*) &&
                  offsetof(MsgBlock, refs) == 4 * sizeof(void*),
              "MsgBlock layout");

}  // namespace qo

#endif  // QO_MSG_H_
