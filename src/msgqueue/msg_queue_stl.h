// CMsgQueueStl: an in-process first-in, first-out queue of CMsg records that
// any number of host threads fill and drain at once.
//
// A Put takes no lock: it claims its place in the stored records with one
// compare-and-swap, copies its record there and publishes it
// (record_fifo.h). The lock serialises the Gets and guards everything else
// (the fields marked QO_GUARDED_BY). The put lock is the storage's grow
// lock, taken by a Put once per block of records, and holds the Puts still
// when frozen (record_fifo.h): an operation that needs the whole queue
// (Clear, Close, Open, the options, a Get that may run a hook) takes the
// lock first, then the put lock. An auto-reset event wakes readers waiting
// in Get, which waits without either lock. The event is set only for a
// reader that waits, one at a time (see waking_), under the lock.
//
// With a put timeout, a Put that finds the queue full waits for room
// (put_waiters.h): under the lock it counts itself in and looks again, and
// each Get, Clear, Close and raised depth limit wakes it from there. A Put
// made by a hook while its thread holds the lock (a Get or Clear running
// it) refuses at once instead: no other thread could make room meanwhile.
#ifndef QO_MSGQUEUE_MSG_QUEUE_STL_H_
#define QO_MSGQUEUE_MSG_QUEUE_STL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/queue_frame.h"
#include "framework/sync.h"
#include "framework/thread_annotations.h"
#include "msgqueue/put_waiters.h"
#include "msgqueue/record_fifo.h"
#include "qo/msg_queue.h"

namespace qo {

class CMsgQueueStl final : public CQueueFrame {
 public:
  CMsgQueueStl();
  // Releases no stored external message: their hooks do not run (call Clear
  // first). In a child of fork, for an object the parent made while a
  // thread was inside a call on it, frees only the object's own storage.
  ~CMsgQueueStl();
  QO_OBJECT_DELETING_DESTRUCTOR(CMsgQueueStl)
  CMsgQueueStl(const CMsgQueueStl&) = delete;
  CMsgQueueStl& operator=(const CMsgQueueStl&) = delete;

  // The class's registry record.
  static ClassInfo classInfo;

  // IObject
  const ClassInfo* GetClassInfo() override;
  // Runs alone (no other call may overlap it) and creates the locks, so it
  // touches the state without them.
  int Initialize() override QO_NO_THREAD_SAFETY_ANALYSIS;
  int Uninitialize() override;

  // IMsgQueue
  int Open(int id, const char* name, int param, const char* connectStr) override;
  int Close() override;
  int Get(CMsg* msg) override;
  int Put(CMsg* msg) override;
  bool IsOpen() override;
  bool IsEmpty() override;
  int Clear() override;
  unsigned GetCount() override;

 private:
  // The suites' window on the fields below (msg_queue_stl_test_peer.h).
  friend class CMsgQueueStlTestPeer;

  // Runs body under both locks (the get side's first) in the operation
  // frame (Guarded): the frame every operation on the whole queue shares.
  template <typename Body>
  int Framed(Body&& body);
  // A reader's wait, as Get keeps it: registered while it counts in
  // waiters_.
  struct Wait;
  // Ends a reader's registration (woken: it took the wake-up on its way).
  void Leave(Wait& wait) QO_REQUIRES(lock_);
  // Sets the event for one waiting reader when one has something to wake
  // for (a stored message, or a Close since it began to wait) and no other
  // wake-up is on its way.
  void PassOnWake() QO_REQUIRES(lock_);
  // Whether a Put that has just stored a record must take the lock to wake
  // a reader: one waits and no wake-up is on its way to any.
  bool PutMustWake() const;
  // Makes the wake-up a Put found due (see wakeAsks_).
  void WakeForPuts();
  // A Put that found the queue full (at limit full) waits for room into
  // *place for as long as the put timeout lets it. Returns 0 once it has
  // claimed its place, or the limit when it is refused; raises kQueueFull
  // when a Close came meanwhile.
  std::uint32_t WaitForRoom(RecordFifo::Place* place, std::uint32_t full,
                            PutWaiters::Leaving& leaving);
  // Raises kQueueFull for a Put refused at limit full.
  [[noreturn]] void RaiseFull(std::uint32_t full);
  // Whether the calling thread holds the lock: only a hook that a Get or
  // Clear runs does, while it calls the queue.
  bool HoldsLock();
  // Takes the front message into msg (the queue must not be empty).
  void TakeFront(CMsg* msg) QO_REQUIRES(lock_);
  // Returns a message TakeFront took out to the front of the queue, after a
  // hook failed.
  void PutBack(const CMsg& front) QO_REQUIRES(lock_, putLock_);
  void Reset() QO_REQUIRES(lock_, putLock_);
  // The stored records as each side may use them (record_fifo.h): a Put
  // needs no lock; the Gets' side of them (Reading) needs the lock, the
  // whole of them (BothSides) both locks.
  RecordFifo& Reading() QO_REQUIRES(lock_) { return records_; }
  RecordFifo& BothSides() QO_REQUIRES(lock_, putLock_) { return records_; }
  // Where the options this class keeps live; the frame holds both locks.
  ClassPlaces Places() override QO_REQUIRES(lock_, putLock_);
  // A raised depth limit wakes the Puts that wait for room.
  void OptionStored(QueueOption option) override QO_REQUIRES(lock_, putLock_);
  // In a child of fork, for an object the parent made: true when a thread,
  // the child's own included, was inside a locked call or changing the
  // error text (or, without a lock, may have been inside any call), so
  // that the state may be half changed. Then destruction frees none of it.
  bool InheritedMidCall();
  void Abandon() QO_NO_THREAD_SAFETY_ANALYSIS;

  // The process that made the object.
  const int creator_;

  // Whether name_ is set, written with it under the lock: IsOpen reads it
  // without the lock.
  std::atomic<bool> opened_{false};
  std::string connectStr_ QO_GUARDED_BY(lock_);
  // Closes so far, and how many waiting readers began to wait before the
  // last one: each of those returns 100 as it wakes.
  std::uint32_t closes_ QO_GUARDED_BY(lock_) = 0;
  std::int32_t closedWaiters_ QO_GUARDED_BY(lock_) = 0;
  // The get side's lock and the counter of successful Gets are the frame's
  // (lock_, inputCount_), as are the identity, the texts, the timeouts and
  // the depth limit.
  // The storage's grow lock (see above). The successful Puts are counted by
  // the storage (its places claimed).
  alignas(64) CMutex putLock_;
  CEvent event_;
  // The stored messages, oldest first: the put side and the get side each
  // on lines of their own. No guard of one lock: Puts use it without, Gets
  // under the lock (Reading), the rest under both (BothSides).
  alignas(64) RecordFifo records_;
  // Readers that found the queue empty and wait, from then until they hold
  // the lock again. Every Put reads it, without a lock (see PutMustWake). A
  // reader that counts itself in looks at the stored records again before
  // it waits; its count and a Put's claim are both sequentially consistent,
  // so the Put either sees it counted, or the reader sees the claim. Kept
  // off the lines that Put and Get write.
  alignas(64) std::atomic<std::int32_t> waiters_ QO_GUARDED_BY(lock_){0};
  // A set of the event is on its way to one of them and not yet taken. At
  // most one is: the event keeps a single signal, so a second set made
  // before a reader takes the first could be lost, and a reader that
  // re-set it for a message another reader was already woken for would
  // wake a third for nothing. The reader that takes the wake-up passes it
  // on when more is left to wake for. A Put that sees a wake-up on its way
  // leaves its record to that reader, which, having cleared this, looks
  // again, for the reason given at waiters_.
  std::atomic<bool> waking_ QO_GUARDED_BY(lock_){false};
  // Wake-ups sent so far: a reader whose slice of waiting ends while the
  // wake-up on its way is still the one sent before it began takes that
  // one for lost (see Get).
  std::uint32_t wakeRound_ QO_GUARDED_BY(lock_) = 0;
  // Puts that found a wake-up due and asked for it: the first makes it, for
  // all of them (WakeForPuts).
  std::atomic<std::uint32_t> wakeAsks_{0};
  // The Puts waiting for room; under the lock. Every Get reads their count,
  // which only a Put that waits writes.
  PutWaiters putWaiters_;
};

}  // namespace qo

#endif  // QO_MSGQUEUE_MSG_QUEUE_STL_H_
