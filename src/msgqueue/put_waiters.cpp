#include "msgqueue/put_waiters.h"

#include <thread>

#include "framework/exception.h"
#include "framework/thread_annotations.h"
#include "qo/status.h"

namespace qo {

void PutWaiters::Reset() {
  count_.store(0, std::memory_order_relaxed);
  signalled_ = false;
  closedWaiting_ = 0;
  closedInside_.store(0, std::memory_order_relaxed);
}

void PutWaiters::WakeOne() {
  if (signalled_) return;
  // A failure shows only in the event's own status; the Puts then wake at
  // their time limit.
  signalled_ = event_.SetEvent() == kOk;
}

void PutWaiters::Closed() {
  ++closes_;
  const std::int32_t waiting = count_.load(std::memory_order_relaxed);
  // Those a former Close ended are counted already.
  closedInside_.fetch_add(waiting - closedWaiting_, std::memory_order_relaxed);
  closedWaiting_ = waiting;
  if (waiting != 0) WakeOne();
}

void PutWaiters::AwaitClosedLeft() const {
  // Each of them has been woken, or is woken by the one before it, and
  // needs the lock only for as long as it takes to count itself out.
  while (closedInside_.load(std::memory_order_acquire) != 0) {
    std::this_thread::yield();
  }
}

PutWaiters::Entry::Entry(PutWaiters& waiters, CMutex& lock, std::uint32_t ms,
                         Leaving& leaving) QO_NO_THREAD_SAFETY_ANALYSIS
    : waiters_(waiters),
      lock_(lock),
      leaving_(leaving),
      ms_(ms),
      start_(std::chrono::steady_clock::now()) {
  lock_.Lock();
  held_ = true;
  closes_ = waiters_.closes_;
  waiters_.count_.store(waiters_.count_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
}

PutWaiters::Entry::~Entry() QO_NO_THREAD_SAFETY_ANALYSIS {
  if (!held_) lock_.Lock();
  const std::int32_t left = waiters_.count_.load(std::memory_order_relaxed) - 1;
  waiters_.count_.store(left, std::memory_order_relaxed);
  if (Closed()) {
    --waiters_.closedWaiting_;
    leaving_.MarkClosed();
  }
  if (left == 0 && waiters_.signalled_) {
    // Nobody is left to take the set on its way, so the event holds it:
    // taken back, it cannot wake the next Put for nothing. (A Put that took
    // a set still counts until it clears signalled_ under the lock.)
    waiters_.event_.WaitEvent(0);
    waiters_.signalled_ = false;
  } else if (left != 0 &&
             (woken_ || passOn_ || waiters_.closedWaiting_ != 0)) {
    waiters_.WakeOne();
  }
  lock_.Unlock();
}

void PutWaiters::Entry::Placed(bool roomLeft) {
  woken_ = false;
  passOn_ = roomLeft;
}

bool PutWaiters::Entry::Wait() QO_NO_THREAD_SAFETY_ANALYSIS {
  woken_ = false;  // the Put has looked since
  std::uint32_t ms = ms_;
  if (ms_ != 0xFFFFFFFFu) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
    if (waited >= static_cast<long long>(ms_)) return false;
    ms = static_cast<std::uint32_t>(ms_ - static_cast<std::uint32_t>(waited));
  }
  if (waiters_.event_.handle == nullptr) {
    // Made for the first Put that waits, while it still holds the lock: a
    // wake-up is given only to a Put counted in under it.
    const int made = waiters_.event_.Create();
    if (made != kOk) {
      Raise(kCreateResourceFailed, ErrArg("event"),
            ErrArg(static_cast<std::int32_t>(made)));
    }
  }
  held_ = false;
  lock_.Unlock();
  const int waited = waiters_.event_.WaitEvent(ms);
  lock_.Lock();
  held_ = true;
  if (waited == kOk) {
    waiters_.signalled_ = false;
    woken_ = true;
    // Puts a Close ended may still wait behind this one.
    if (waiters_.closedWaiting_ != 0 && !Closed()) waiters_.WakeOne();
  } else if (waited != kWaitTimedOut) {
    Raise(kCallFailed, ErrArg("CMsgQueueStl::Put"), ErrArg("CEvent"),
          ErrArg("WaitEvent"), ErrArg(static_cast<std::int32_t>(kFailed)));
  }
  return true;
}

}  // namespace qo
