// The contract's class: CMsgQueueStl of the linked library.
#include "contract/contract.h"
#include "support/waiting_readers.h"

namespace qo_contract {
namespace {

QueuePtr MakeStl() {
  qo::IObject* object = nullptr;
  if (CreateObject(&object, "CMsgQueueStl") != 0 || object == nullptr) {
    return QueuePtr(nullptr, {&ReleaseObject});
  }
  QueuePtr queue(static_cast<qo::IMsgQueue*>(object), {&ReleaseObject});
  if (queue->Initialize() != 0) return QueuePtr(nullptr, {&ReleaseObject});
  return queue;
}

// Kept as it is given: the in-process class reads nothing from it.
std::string AnyConnect() { return "stl://contract"; }

// Queues of this class share nothing between objects.
std::string SameName(const std::string& stem) { return stem; }

// The class counts its waiting readers (test peer).
bool AwaitWaitingReader(qo::IMsgQueue* queue, const std::string& /*name*/) {
  return qo_test::WaitForWaitingReaders(queue, 1);
}

}  // namespace

const TestedClass& Tested() {
  static const TestedClass tested = {"CMsgQueueStl", "mem",       &MakeStl,
                                     &AnyConnect,    &SameName,   &QueryObjects,
                                     &AwaitWaitingReader};
  return tested;
}

}  // namespace qo_contract
