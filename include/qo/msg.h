// The 256-byte message record a queue carries, and the heap block an
// external message shares between its copies.
//
// The layout is shared byte for byte between the host's code and the
// library: a queue stores and hands out records as plain 256-byte copies.
// The record operations are inline, and the library runs this same code, so
// a host needs nothing but the headers to build, copy and clear records.
//
// The heap rule: a block lives on the heap of the library's C runtime, which
// on Linux is the process's malloc and on Windows msvcrt.dll (the library is
// built against it). NewMsgBlock allocates there and the last holder frees
// there, whoever it is. On Windows a host built against msvcrt.dll (mingw-w64's
// default) calls malloc and free directly; any other host (MSVC or clang-cl
// with the UCRT or a static runtime, mingw-w64 for the UCRT) reaches
// msvcrt.dll's malloc and free through GetProcAddress, since its own malloc
// draws from a different heap. Such a host must therefore allocate blocks
// with NewMsgBlock only (and give back an unused one with FreeMsgBlock).
#ifndef QO_MSG_H_
#define QO_MSG_H_

#include <stddef.h>
#include <stdint.h>

#if !defined(_WIN32) || defined(__MINGW32__)
#include <stdlib.h>  // malloc and free; on mingw-w64 also tells of the UCRT
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#include <string.h>
#endif

// A Windows host may define QO_MSG_HEAP_BY_LOOKUP to reach msvcrt.dll through
// GetProcAddress whatever its runtime; every file of one program must then
// agree.
#if defined(_WIN32) && !defined(QO_MSG_HEAP_BY_LOOKUP) && \
    !(defined(__MINGW32__) && !defined(_UCRT))
#define QO_MSG_HEAP_BY_LOOKUP 1
#endif
#if defined(_WIN32) && defined(QO_MSG_HEAP_BY_LOOKUP)
// Declared as the Windows headers declare them, so that either may come
// first.
struct HINSTANCE__;
namespace qo {
namespace detail {
using FarProc = intptr_t(__stdcall*)();
}  // namespace detail
}  // namespace qo
extern "C" {
__declspec(dllimport) HINSTANCE__* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) qo::detail::FarProc __stdcall GetProcAddress(
    HINSTANCE__* module, const char* name);
}
#endif

namespace qo {

// Called once, by whoever gives up the last reference to a block, with the
// block's hookData and hookCtx. It runs on that thread; inside a queue that
// is a Get or Clear holding the queue's lock. It must not throw.
using MsgHook = void (*)(void* hookData, void* hookCtx);

// Allocated by NewMsgBlock; freed by the last holder (FreeMsgBlock), after
// the hook has run. See the heap rule above.
struct MsgBlock {
  void* hookData;        // first argument of hook
  void* reserved;        // never read or written by the library
  MsgHook hook;          // may be null
  void* hookCtx;         // second argument of hook
  int32_t refs;          // live only while the holders have kMsgShared set
};

constexpr uint8_t kMsgEmpty = 0x00;
constexpr uint8_t kMsgInline = 0x65;    // 'e': the bytes are in data
constexpr uint8_t kMsgExternal = 0x66;  // 'f': data starts with a MsgBlock*
constexpr uint8_t kMsgShared = 0x80;    // flags bit: refs counts the holders

constexpr size_t kMsgSize = 256;
constexpr size_t kMsgDataSize = 253;

struct CMsg;

namespace detail {

void AddHolder(CMsg& msg);

// What CMsg::Clear and CMsg::Release tell about a shared block's count as
// they give up holders: nothing. (The library, whose atomics a host's race
// detector does not see, passes its own, which announces the hand-off.)
struct Unannounced {
  void BeforeDrop(int32_t*) const {}
  void AfterLastDrop(int32_t*) const {}
};

// The compilers' own atomics and copies, identical in effect on each: every
// read-modify-write is a full barrier.
#if defined(_MSC_VER) && !defined(__clang__)
inline int32_t AtomicAdd(int32_t* target, int32_t value) {
  return _InterlockedExchangeAdd(reinterpret_cast<volatile long*>(target),
                                 value);
}
inline void AtomicStoreRelaxed(int32_t* target, int32_t value) {
  *static_cast<volatile int32_t*>(target) = value;
}
inline void CopyBytes(void* to, const void* from, size_t size) {
  memcpy(to, from, size);
}
#else
// Returns the value before the addition.
inline int32_t AtomicAdd(int32_t* target, int32_t value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline void AtomicStoreRelaxed(int32_t* target, int32_t value) {
  __atomic_store_n(target, value, __ATOMIC_RELAXED);
}
inline void CopyBytes(void* to, const void* from, size_t size) {
  __builtin_memcpy(to, from, size);
}
#endif

#if defined(QO_MSG_HEAP_BY_LOOKUP)
// msvcrt.dll is loaded while the library is: it imports it.
inline FarProc MsvcrtFunction(const char* name) {
  HINSTANCE__* crt = ::GetModuleHandleA("msvcrt.dll");
  return crt != nullptr ? ::GetProcAddress(crt, name) : nullptr;
}
inline void* CrtAllocate(size_t size) {
  using Malloc = void*(__cdecl*)(size_t);
  // Through void (*)(), the type GCC takes for "any function".
  auto* fn = reinterpret_cast<Malloc>(
      reinterpret_cast<void (*)()>(MsvcrtFunction("malloc")));
  return fn != nullptr ? fn(size) : nullptr;
}
inline void CrtFree(void* block) {
  using Free = void(__cdecl*)(void*);
  auto* fn = reinterpret_cast<Free>(
      reinterpret_cast<void (*)()>(MsvcrtFunction("free")));
  if (fn != nullptr) fn(block);
}
#else
inline void* CrtAllocate(size_t size) { return malloc(size); }
inline void CrtFree(void* block) { free(block); }
#endif

}  // namespace detail

// Allocates a block for an external message on the library's heap, with
// refs 0; null when memory runs out.
inline MsgBlock* NewMsgBlock(MsgHook hook, void* hookData, void* hookCtx) {
  auto* block = static_cast<MsgBlock*>(detail::CrtAllocate(sizeof(MsgBlock)));
  if (block != nullptr) {
    block->hookData = hookData;
    block->reserved = nullptr;
    block->hook = hook;
    block->hookCtx = hookCtx;
    block->refs = 0;
  }
  return block;
}

// Gives a block back to the library's heap without running its hook: for a
// block that no record holds yet. Null is ignored.
inline void FreeMsgBlock(MsgBlock* block) {
  if (block != nullptr) detail::CrtFree(block);
}

struct CMsg {
  uint8_t data[kMsgDataSize];
  uint8_t extra;  // travels with inline messages, never interpreted
  uint8_t type;   // kMsgEmpty, kMsgInline or kMsgExternal
  uint8_t flags;  // kMsgShared; bits 0-6 travel along uninterpreted

  // Drops this record's content. An external record gives up its reference;
  // the last holder runs the hook and frees the block. Returns 0, or -1 when
  // the record holds no valid message (nothing changes then). flags keeps
  // kMsgShared.
  int Clear() { return ClearAnnounced(detail::Unannounced()); }

  // Clear, telling announce of the shared block's count as Release does.
  template <typename Announce>
  int ClearAnnounced(const Announce& announce) {
    if (type == kMsgExternal) {
      // Other holders remain: the address stays.
      if (ReleaseAnnounced(1, announce)) type = kMsgEmpty;
      return 0;
    }
    if (type != kMsgInline) return -1;
    type = kMsgEmpty;
    return 0;
  }

  // Makes target a copy of this record: it is cleared first, then receives
  // all 256 bytes of an inline record, or the block address, type and flags of
  // an external one (which then shares the block: refs counts one more
  // holder). Returns 0, or -1 when this record holds no valid message or
  // target is null (target is untouched then). Copying onto itself does
  // nothing. A record without kMsgShared must not be copied from two threads
  // at once.
  int CopyTo(CMsg* target) {
    if (target == this) return 0;
    if (target == nullptr || (type != kMsgInline && type != kMsgExternal)) {
      return -1;
    }
    target->Clear();
    if (type == kMsgInline) {
      *target = *this;
      return 0;
    }
    detail::AddHolder(*this);
    target->SetBlock(Block());
    target->type = type;
    target->flags = flags;
    return 0;
  }

  // Gives up n references held through this record. Returns true when other
  // holders still hold the block (the record is unchanged), false when the
  // record no longer holds a message.
  bool Release(int n) { return ReleaseAnnounced(n, detail::Unannounced()); }

  // Release, telling announce where a shared block's count changes hands:
  // announce.BeforeDrop(refs) just before this record's holders leave the
  // count, and announce.AfterLastDrop(refs) when they were the last ones,
  // before the hook runs.
  template <typename Announce>
  bool ReleaseAnnounced(int n, const Announce& announce) {
    if (type == kMsgExternal) {
      if ((flags & kMsgShared) != 0) {
        int32_t* refs = &Block()->refs;
        announce.BeforeDrop(refs);
        if (detail::AtomicAdd(refs, -n) != n) return true;
        announce.AfterLastDrop(refs);
      }
      LetGoOfBlock();
      return false;
    }
    if (type == kMsgInline) type = kMsgEmpty;
    return false;
  }

  MsgBlock* Block() const {
    MsgBlock* block;
    detail::CopyBytes(&block, data, sizeof block);
    return block;
  }
  void SetBlock(MsgBlock* block) { detail::CopyBytes(data, &block, sizeof block); }

  // Makes this record an inline message holding the first size bytes of
  // bytes (at most kMsgDataSize). The record must not hold an external
  // message; Clear it first.
  void SetInline(const void* bytes, size_t size) {
    if (size > kMsgDataSize) size = kMsgDataSize;
    detail::CopyBytes(data, bytes, size);
    type = kMsgInline;
  }

  // Makes this record the single holder of block. The record must not hold
  // an external message; Clear it first.
  void SetExternal(MsgBlock* block) {
    SetBlock(block);
    type = kMsgExternal;
    flags = static_cast<uint8_t>(flags & ~kMsgShared);
  }

 private:
  // Frees the block when the hook returns, or when it throws.
  struct BlockFree {
    MsgBlock* block;
    ~BlockFree() { FreeMsgBlock(block); }
  };

  // The last holder lets go: runs the hook and frees the block. The record is
  // let go (empty, no block address) before the hook runs, so a hook that
  // throws leaves nothing behind that could run it a second time.
  void LetGoOfBlock() {
    MsgBlock* block = Block();
    SetBlock(nullptr);
    type = kMsgEmpty;
    if (block == nullptr) return;
    BlockFree release{block};
    if (block->hook != nullptr) block->hook(block->hookData, block->hookCtx);
  }
};

namespace detail {

// Adds one holder to the block of the external record msg: refs rises by one
// when the block is already shared; otherwise refs becomes 2 and kMsgShared
// is set in msg. What a copy of the record does to the block.
inline void AddHolder(CMsg& msg) {
  MsgBlock* block = msg.Block();
  if ((msg.flags & kMsgShared) != 0) {
    AtomicAdd(&block->refs, 1);
  } else {
    // Only the single holder can be here, so nobody reads refs yet.
    AtomicStoreRelaxed(&block->refs, 2);
    msg.flags = static_cast<uint8_t>(msg.flags | kMsgShared);
  }
}

}  // namespace detail

static_assert(sizeof(CMsg) == kMsgSize, "CMsg is 256 bytes");
static_assert(__is_trivially_copyable(CMsg), "CMsg is copied bytewise");
static_assert(__is_standard_layout(CMsg), "CMsg has a fixed layout");
static_assert(alignof(CMsg) == 1, "CMsg has no padding and no alignment");
static_assert(offsetof(CMsg, extra) == 253 && offsetof(CMsg, type) == 254 &&
                  offsetof(CMsg, flags) == 255,
              "CMsg trailer layout");
static_assert(offsetof(MsgBlock, hookData) == 0 &&
                  offsetof(MsgBlock, reserved) == sizeof(void*) &&
                  offsetof(MsgBlock, hook) == 2 * sizeof(void*) &&
                  offsetof(MsgBlock, hookCtx) == 3 * sizeof(void*) &&
                  offsetof(MsgBlock, refs) == 4 * sizeof(void*) &&
                  sizeof(MsgBlock) == 5 * sizeof(void*),
              "MsgBlock layout");

}  // namespace qo

#endif  // QO_MSG_H_
