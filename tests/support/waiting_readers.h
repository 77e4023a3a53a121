// Waiting for the readers of a CMsgQueueStl to wait: a suite that must put
// only once its readers wait in Get (so that the Put, not the reader's own
// look, has to serve them) waits here for the class's count of them (its
// test peer), instead of sleeping for a time it hopes is long enough. Works
// for a queue of the built library too: the suites are built with it, from
// the same headers.
#ifndef QO_TESTS_SUPPORT_WAITING_READERS_H_
#define QO_TESTS_SUPPORT_WAITING_READERS_H_

#include <chrono>
#include <thread>

#include "msgqueue/msg_queue_stl_test_peer.h"
#include "qo/msg_queue.h"

namespace qo_test {

// How many readers wait in Get on q, a CMsgQueueStl (of the built library
// too, whose type information the suite cannot see: no check of the type).
__attribute__((no_sanitize("vptr"))) inline int WaitingReaders(qo::IMsgQueue* q) {
  return qo::CMsgQueueStlTestPeer::WaitingReaders(*static_cast<qo::CMsgQueueStl*>(q));
}

// True once at least n readers wait on q; false when limit passed first.
inline bool WaitForWaitingReaders(qo::IMsgQueue* q, int n,
                                  std::chrono::steady_clock::duration limit =
                                      std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (WaitingReaders(q) < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_WAITING_READERS_H_
