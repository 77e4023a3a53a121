// The recursive mutex: a word lock (word_lock.h) in a slot of the handle
// table, with the owner's count of its takings beside it. Only the owner
// counts; a waiter that takes the mutex over from an owner that ended
// starts the count afresh.
#ifndef QO_PLATFORM_COMMON_MUTEX_H_
#define QO_PLATFORM_COMMON_MUTEX_H_

#include <cstdint>

#include "platform/common/handle_table.h"
#include "platform/common/word_lock.h"

namespace qo {
namespace platform {
namespace detail {

// The takings an owner may stack.
constexpr std::uint32_t kMaxDepth = 0x7FFFFFFFu;

inline std::uint32_t WaitMutex(Slot& slot, std::uint32_t ms) {
  const std::uint32_t self = Self().id;
  std::uint32_t c;
  if (!TryTakeWord(slot.word, self, &c)) {
    if (OwnerOf(c) == self) {
      const std::uint32_t depth = slot.depth.load(std::memory_order_relaxed);
      if (depth == kMaxDepth) {
        SetError(kErrorDepthLimit);
        return kWaitFailed;
      }
      slot.depth.store(depth + 1, std::memory_order_relaxed);
      SetSucceeded();
      return kWaitObject0;
    }
    const std::uint32_t r =
        ms == 0 ? kWaitTimeout : TakeWordContended(slot.word, ms, self);
    if (r == kWaitTimeout) {
      SetSucceeded();
      return r;
    }
    slot.depth.store(1, std::memory_order_relaxed);
    SetSucceeded();
    return r;
  }
  slot.depth.store(1, std::memory_order_relaxed);
  SetSucceeded();
  return kWaitObject0;
}

inline bool ReleaseMutex(Slot& slot) {
  const std::uint32_t self = KnownSelfId();
  if (self == 0 || OwnerOf(slot.word.load(std::memory_order_relaxed)) != self) {
    SetError(kErrorNotOwner);
    return false;
  }
  const std::uint32_t depth = slot.depth.load(std::memory_order_relaxed) - 1;
  slot.depth.store(depth, std::memory_order_relaxed);
  if (depth == 0) ReleaseWord(slot.word);
  SetSucceeded();
  return true;
}

inline bool MutexSlotHeld(const Slot& slot) {
  return slot.word.load(std::memory_order_acquire) != kFreeWord;
}

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_COMMON_MUTEX_H_
