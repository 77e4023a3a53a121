// Drives a queue as a host does: made by CreateObject("CMsgQueueStl") and
// used only through the virtual operations of the built library. The CMsg
// operations are the inline ones of qo/msg.h, as in any host.
#ifndef QO_TESTS_SUPPORT_QUEUE_FIXTURE_H_
#define QO_TESTS_SUPPORT_QUEUE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "support/failure_texts.h"
#include "support/messages.h"
#include "support/options.h"

namespace qo_test {

struct QueueRelease {
  void operator()(qo::IMsgQueue* queue) const { ReleaseObject(queue); }
};
// Destroying a queue drops stored messages without their hooks: tests that
// leave external messages stored Clear the queue first.
using QueuePtr = std::unique_ptr<qo::IMsgQueue, QueueRelease>;

inline QueuePtr MakeQueue() {
  qo::IObject* object = nullptr;
  if (CreateObject(&object, "CMsgQueueStl") != 0) return nullptr;
  return QueuePtr(static_cast<qo::IMsgQueue*>(object));
}

// Records the release hooks that ran, in order. hookCtx is the log itself,
// hookData the message's tag.
class HookLog {
 public:
  static void Hook(void* hookData, void* hookCtx) {
    auto* log = static_cast<HookLog*>(hookCtx);
    std::lock_guard<std::mutex> hold(log->mutex_);
    log->tags_.push_back(reinterpret_cast<std::intptr_t>(hookData));
  }

  std::vector<std::intptr_t> Tags() {
    std::lock_guard<std::mutex> hold(mutex_);
    return tags_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::intptr_t> tags_;
};

// An external message, sole holder of a new block whose hook logs tag.
inline qo::CMsg External(HookLog& log, std::intptr_t tag,
                         qo::MsgHook hook = &HookLog::Hook) {
  qo::CMsg msg{};
  qo::MsgBlock* block =
      qo::NewMsgBlock(hook, reinterpret_cast<void*>(tag), &log);
  EXPECT_NE(block, nullptr);
  msg.SetExternal(block);
  return msg;
}

// A failure that every option operation reports the same way; used to leave
// a known text behind.
inline void FailReadOnly(qo::IMsgQueue& queue) {
  std::uint32_t value = 1;
  ASSERT_EQ(queue.SetOptions(qo::OPT_MSGQUEUE_ID, &value, 4), 518);
  ASSERT_STREQ(queue.GetErrorText(), kReadOnlyIdText);
}

// An initialised queue.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = MakeQueue();
    ASSERT_NE(queue_, nullptr);
    ASSERT_EQ(queue_->Initialize(), 0);
    q = queue_.get();
  }

  QueuePtr queue_;
  qo::IMsgQueue* q = nullptr;
};

template <typename Param>
class QueueTestP : public QueueTest,
                   public ::testing::WithParamInterface<Param> {};

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_QUEUE_FIXTURE_H_
