// The queue contract's view of the class under test: each class of the
// interface gives the suite (contract_test.cpp) its name, its KIND, how a
// queue of it is made and opened, its module's class list, and how the
// suite sees a Get waiting. One binary a class: stl_class.cpp (every
// build), redis_class.cpp (where the Redis plug-in is built and its servers
// can be started, support/redis_fixture.cmake).
#ifndef QO_TESTS_CONTRACT_CONTRACT_H_
#define QO_TESTS_CONTRACT_CONTRACT_H_

#include <string>

#include "qo/msg_queue.h"
#include "qo/object.h"
#include "support/module_queue.h"

namespace qo_contract {

using QueuePtr = qo_test::ModuleQueuePtr;

struct TestedClass {
  const char* className;
  const char* kind;  // what OPT_MSGQUEUE_KIND reads
  // An initialised queue, not yet opened; null when none could be made.
  QueuePtr (*make)();
  // The connect text the queues are opened with.
  std::string (*connect)();
  // A queue name that no other case, and no earlier run, uses.
  std::string (*uniqueName)(const std::string& stem);
  // The module's QueryObjects.
  qo::QueryObjectsFn query;
  // Waits until a Get has begun on queue (opened under name) and waits, so
  // that a Close from then on must wake it; false when none did within
  // seconds.
  bool (*awaitWaitingGet)(qo::IMsgQueue* queue, const std::string& name);
};

const TestedClass& Tested();

}  // namespace qo_contract

#endif  // QO_TESTS_CONTRACT_CONTRACT_H_
