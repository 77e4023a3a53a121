// The waiting side of the event (event.h).

#include "platform/common/event.h"

namespace qo {
namespace platform {
namespace detail {
namespace {

// Bounded spins before sleeping; none on a single processor.
const int g_eventSpins = ProcessorCount() > 1 ? 200 : 0;

// A registered waiter whose time ran out: it takes a grant made meanwhile
// (a grant must not be left without a taker), or unregisters.
bool GrantOrUnregister(Slot& slot) {
  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  for (;;) {
    if (v & kGrantMask) {
      if (slot.word.compare_exchange_weak(v, v - kGrantOne,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return true;
      }
    } else if (slot.word.compare_exchange_weak(v, v - kWaiterOne,
                                               std::memory_order_relaxed,
                                               std::memory_order_relaxed)) {
      return false;
    }
  }
}

// A registered waiter of an event that the unwinding of a cancelled thread
// takes away: it leaves the event as a waiter that timed out does, and a
// grant it was given meanwhile goes on to another waiter.
class WaiterCleanup {
 public:
  explicit WaiterCleanup(Slot& slot) : slot_(slot) {}
  ~WaiterCleanup() {
    if (armed_ && GrantOrUnregister(slot_)) SetEventSlot(slot_);
  }
  void Disarm() { armed_ = false; }
  WaiterCleanup(const WaiterCleanup&) = delete;
  WaiterCleanup& operator=(const WaiterCleanup&) = delete;

 private:
  Slot& slot_;
  bool armed_ = true;
};

}  // namespace

std::uint32_t WaitEventSlow(Slot& slot, std::uint32_t ms) {
  // A set that comes soon is taken without sleeping. Once waiters sleep, a
  // set goes to them, so spinning is pointless. The deadline is taken
  // first, so that the spin counts against it.
  const Deadline deadline(ms);
  for (int i = 0; i < g_eventSpins; ++i) {
    CpuRelax();
    const std::uint32_t v = slot.word.load(std::memory_order_relaxed);
    if (v & kWaiterMask) break;
    if ((v & kSignalled) && TryConsumeSignal(slot)) return kWaitObject0;
  }

  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  for (;;) {
    if (v & kSignalled) {
      if (slot.word.compare_exchange_weak(v, v & ~kSignalled,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return kWaitObject0;
      }
    } else if ((v & kWaiterMask) == kWaiterMask) {
      SetError(kErrorWaiterLimit);  // 32767 threads already wait on this event
      return kWaitFailed;
    } else if (slot.word.compare_exchange_weak(v, v + kWaiterOne,
                                               std::memory_order_relaxed,
                                               std::memory_order_relaxed)) {
      v += kWaiterOne;
      break;
    }
  }
  WaiterCleanup cleanup(slot);
  for (;;) {
    if (v & kGrantMask) {
      if (slot.word.compare_exchange_weak(v, v - kGrantOne,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        cleanup.Disarm();
        return kWaitObject0;
      }
      continue;
    }
    // Where a thread may end inside its own wait without leaving it
    // (TerminateThread), the system may give a wake to that wait: a waiter
    // looks at the word again every kEventCheckMs, so that a grant made
    // for it is taken all the same.
    const bool passed = !WaitOnWordCancellable(
        slot.word, v, deadline.Sooner(kEventCheckMs));
    if (passed && deadline.Passed()) {
      cleanup.Disarm();
      return GrantOrUnregister(slot) ? kWaitObject0 : kWaitTimeout;
    }
    v = slot.word.load(std::memory_order_relaxed);
  }
}

}  // namespace detail
}  // namespace platform
}  // namespace qo
