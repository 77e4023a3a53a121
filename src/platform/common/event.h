// The auto-reset event, in a slot of the handle table.
//
// Event word: bit 0 is the signal; bits 1-15 count the sleeping waiters
// that have no grant yet, bits 16-31 the grants. Setting an event that has
// such waiters hands one of them a grant instead of raising the signal, so
// two sets with two threads waiting release both. The signal is raised only
// when no waiter is left without a grant. A grant is taken by whichever
// registered waiter finds it first: one whose thread ended while it waited
// stays counted, and the grant made for it goes to the next waiter.
#ifndef QO_PLATFORM_COMMON_EVENT_H_
#define QO_PLATFORM_COMMON_EVENT_H_

#include <cstdint>

#include "platform/common/handle_table.h"

namespace qo {
namespace platform {
namespace detail {

constexpr std::uint32_t kSignalled = 1u;
constexpr std::uint32_t kWaiterOne = 1u << 1;
constexpr std::uint32_t kWaiterMask = 0x7FFFu << 1;
constexpr std::uint32_t kGrantOne = 1u << 16;
constexpr std::uint32_t kGrantMask = 0xFFFFu << 16;

inline bool TryConsumeSignal(Slot& slot) {
  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  while (v & kSignalled) {
    if (slot.word.compare_exchange_weak(v, v & ~kSignalled,
                                        std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The part of WaitEvent that waits: out of line, so that the calls that
// find the event set pay nothing for it.
[[gnu::noinline]] std::uint32_t WaitEventSlow(Slot& slot, std::uint32_t ms);

inline std::uint32_t WaitEvent(Slot& slot, std::uint32_t ms) {
  SetSucceeded();
  if (TryConsumeSignal(slot)) return kWaitObject0;
  if (ms == 0) return kWaitTimeout;
  return WaitEventSlow(slot, ms);
}

// Sets an event: hands a grant to a waiter that has none, or raises the
// signal. A set on a set event (which then has no waiter without a grant)
// has no effect and writes nothing: the line stays where it is, and the
// store of the record before it need not drain first. The event thus orders
// only the writes before the set that raised the signal; the queue's own
// state is ordered by its lock.
inline void SetEventSlot(Slot& slot) {
  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  if (v & kSignalled) return;
  for (;;) {
    if (v & kWaiterMask) {
      if (slot.word.compare_exchange_weak(v, v - kWaiterOne + kGrantOne,
                                          std::memory_order_release,
                                          std::memory_order_relaxed)) {
        WakeOne(slot.word);
        return;
      }
    } else if (slot.word.compare_exchange_weak(v, v | kSignalled,
                                               std::memory_order_release,
                                               std::memory_order_relaxed)) {
      return;
    }
  }
}

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_COMMON_EVENT_H_
