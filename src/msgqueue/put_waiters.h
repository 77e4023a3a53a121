// PutWaiters: the Puts that found their queue full and wait for room (the
// queue's put timeout), and the wake-ups that the queue's Gets, Clear, Close
// and a raised depth limit give them.
//
// Everything here runs under the queue's get side lock except the wait
// itself, which the waiting Put makes with that lock released. A waiting
// Put counts itself in and looks for room under the lock; an operation that
// makes room does so under the lock and then looks at the count, so that
// one either sees the other's change: no wake-up is lost, and a queue
// whose Puts never wait pays one read of a line nobody writes.
//
// The auto-reset event keeps a single signal, so at most one set is on its
// way at a time (signalled_). The Put that takes it and finds room left
// behind its own place, or more Puts that a Close ended, passes it on: one
// freed place wakes one Put, and a Clear, a Close or a raised limit wakes
// them one after another for as long as there is room or a Put to end.
#ifndef QO_MSGQUEUE_PUT_WAITERS_H_
#define QO_MSGQUEUE_PUT_WAITERS_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "framework/sync.h"
#include "framework/thread_annotations.h"

namespace qo {

class alignas(64) PutWaiters {
 public:
  PutWaiters() = default;
  PutWaiters(const PutWaiters&) = delete;
  PutWaiters& operator=(const PutWaiters&) = delete;

  // Initialize: nobody waits (nothing overlaps it). The event is made when
  // a Put first waits, so that a queue whose Puts never wait has none.
  void Reset();
  // Uninitialize, after Close.
  void Close() { event_.Close(); }

  // ---- With the queue's lock held.

  // A Get freed one place: wakes one waiting Put.
  void Freed() {
    if (count_.load(std::memory_order_relaxed) != 0) WakeOne();
  }
  // Clear or a raised depth limit made room, perhaps for many.
  void RoomMade() { Freed(); }
  // Close: every Put waiting now gives up, woken one after another.
  void Closed();

  // The Puts that wait: those a Close ended and that have not yet left
  // included.
  std::int32_t Count() const { return count_.load(std::memory_order_relaxed); }

  // After Close, with the queue's lock released by a thread that does not
  // hold it otherwise: returns once every Put that Close ended has left the
  // queue, so that no Put is still inside an object being torn down.
  void AwaitClosedLeft() const;

  // Marks, for the Put's whole call, a Put that a Close ended: it counts
  // itself gone on its way out of the call, after the last touch of the
  // queue.
  class Leaving {
   public:
    explicit Leaving(PutWaiters& waiters) : waiters_(waiters) {}
    ~Leaving() {
      if (closed_) waiters_.closedInside_.fetch_sub(1, std::memory_order_release);
    }
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;
    void MarkClosed() { closed_ = true; }

   private:
    PutWaiters& waiters_;
    bool closed_ = false;
  };

  // One waiting Put, from its first look for room until it leaves.
  class Entry {
   public:
    // Takes lock and counts the Put in; ms is its time limit (0xFFFFFFFF:
    // none). leaving is the Put's mark for the whole call.
    Entry(PutWaiters& waiters, CMutex& lock, std::uint32_t ms,
          Leaving& leaving) QO_NO_THREAD_SAFETY_ANALYSIS;
    // Counts the Put out, passes on a wake-up it was given and did not use,
    // and releases the lock. Also when its thread ends while it waits.
    ~Entry() QO_NO_THREAD_SAFETY_ANALYSIS;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Whether a Close came since the Put began to wait.
    bool Closed() const { return closes_ != waiters_.closes_; }
    // The Put found its place, with room left behind it (roomLeft) for
    // another waiting Put.
    void Placed(bool roomLeft);
    // Waits, with the lock released, for a wake-up or the end of the time
    // limit. Returns false once the limit has passed since the Put began
    // (it looked for room after its last wait), true to look again. Raises kCreateResourceFailed
    // when the event cannot be made, kCallFailed when its wait fails.
    bool Wait() QO_NO_THREAD_SAFETY_ANALYSIS;

   private:
    PutWaiters& waiters_;
    CMutex& lock_;
    Leaving& leaving_;
    bool held_ = false;
    bool woken_ = false;   // took a set of the event and has not used it
    bool passOn_ = false;  // leaves room behind its place
    std::uint32_t closes_ = 0;  // the queue's closes when it began
    const std::uint32_t ms_;
    const std::chrono::steady_clock::time_point start_;
  };

 private:
  // Sets the event for one waiting Put unless a set is on its way.
  void WakeOne();

  // Read by every Get under the lock; written under it only when a Put
  // begins or ends a wait. Atomic so that a suite may read it. The class
  // keeps lines of its own, so that nothing else written shares this one.
  std::atomic<std::int32_t> count_{0};
  bool signalled_ = false;
  CEvent event_;
  // Closes so far, and the Puts waiting at the last one that have not yet
  // seen it (under the lock), and those not yet gone from the queue
  // (without it: AwaitClosedLeft).
  std::uint32_t closes_ = 0;
  std::int32_t closedWaiting_ = 0;
  std::atomic<std::int32_t> closedInside_{0};
};

}  // namespace qo

#endif  // QO_MSGQUEUE_PUT_WAITERS_H_
