// A queue made through a module's exports and given back through them: the
// owner Uninitializes it, then hands it to that module's ReleaseObject.
#ifndef QO_TESTS_SUPPORT_MODULE_QUEUE_H_
#define QO_TESTS_SUPPORT_MODULE_QUEUE_H_

#include <memory>

#include "qo/msg_queue.h"
#include "qo/object.h"

namespace qo_test {

struct ModuleRelease {
  qo::ReleaseObjectFn release;
  void operator()(qo::IMsgQueue* queue) const {
    queue->Uninitialize();
    release(queue);
  }
};
using ModuleQueuePtr = std::unique_ptr<qo::IMsgQueue, ModuleRelease>;

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_MODULE_QUEUE_H_
