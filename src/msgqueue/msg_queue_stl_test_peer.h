// The suites' window on CMsgQueueStl's internals: the fields the fault,
// memory and fuzz suites compare with their models, and the waiting
// readers' count that a case sets as if a reader waited. Only tests include
// it; the class declares it its friend, so that no suite needs the
// internals' names beyond these.
#ifndef QO_MSGQUEUE_MSG_QUEUE_STL_TEST_PEER_H_
#define QO_MSGQUEUE_MSG_QUEUE_STL_TEST_PEER_H_

#include <vector>

#include "framework/thread_annotations.h"
#include "msgqueue/msg_queue_stl.h"
#include "msgqueue/record_fifo_test_peer.h"

namespace qo {

// Each accessor takes the queue, const or not, and gives the field as such.
// None takes the queue's lock: a suite reads the fields between calls.
class CMsgQueueStlTestPeer {
 public:
  template <typename Queue>
  static auto& Lock(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.lock_; }
  template <typename Queue>
  static auto& PutLock(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.putLock_; }
  template <typename Queue>
  static auto& Event(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.event_; }
  // The stored messages, oldest first.
  template <typename Queue>
  static auto& Stored(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.records_; }
  // Copies of them, oldest first, read without taking any out.
  static std::vector<CMsg> StoredRecords(const CMsgQueueStl& q)
      QO_NO_THREAD_SAFETY_ANALYSIS {
    return RecordFifoTestPeer::Records(q.records_);
  }
  template <typename Queue>
  static auto& Id(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.id_; }
  template <typename Queue>
  static auto& Param(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.param_; }
  template <typename Queue>
  static auto& Name(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.name_; }
  template <typename Queue>
  static auto& ConnectStr(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS {
    return q.connectStr_;
  }
  template <typename Queue>
  static auto& UserStr(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.userStr_; }
  template <typename Queue>
  static auto& AuxStr(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.auxStr_; }
  template <typename Queue>
  static auto& MaxDepth(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.maxDepth_; }
  template <typename Queue>
  static auto& Timeout(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.timeout_; }
  template <typename Queue>
  static auto& InputCount(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS {
    return q.inputCount_;
  }
  // The successful Puts, as the storage counts them.
  static std::int32_t OutputCount(const CMsgQueueStl& q) QO_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<std::int32_t>(q.records_.Claimed());
  }
  // The readers that wait, and whether a wake-up is on its way to one.
  template <typename Queue>
  static auto& Waiters(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.waiters_; }
  template <typename Queue>
  static auto& Waking(Queue& q) QO_NO_THREAD_SAFETY_ANALYSIS { return q.waking_; }
  // How many readers wait in Get now: counted in after finding the queue
  // empty, not yet back under the lock. A Put stored after a reader is
  // counted must wake it (it no longer finds the record by looking). Also
  // for a queue of the built library, whose class's type information a
  // suite linked to it cannot see: hence no check of the object's type.
  __attribute__((no_sanitize("vptr"))) static int WaitingReaders(
      const CMsgQueueStl& q) QO_NO_THREAD_SAFETY_ANALYSIS {
    return q.waiters_.load(std::memory_order_seq_cst);
  }
  // The Puts that wait for room.
  static std::int32_t PutsWaiting(const CMsgQueueStl& q) QO_NO_THREAD_SAFETY_ANALYSIS {
    return q.putWaiters_.Count();
  }
};

}  // namespace qo

#endif  // QO_MSGQUEUE_MSG_QUEUE_STL_TEST_PEER_H_
