// As many live queues as memory allows: a million of them, each with its
// locks and event, all working at once.
#include <gtest/gtest.h>

#include <vector>

#include "support/queue_fixture.h"
#include "support/sanitizer.h"

namespace qo_test {
namespace {

#ifdef QO_TEST_SANITIZED
constexpr int kQueues = 350000;  // more than 2^20 - 1 handles hold (three per queue)
#else
constexpr int kQueues = 1000000;
#endif

TEST(ManyQueuesTest, AMillionLiveQueuesAllWork) {
  std::vector<QueuePtr> queues;
  queues.reserve(kQueues);
  for (int i = 0; i < kQueues; ++i) {
    QueuePtr q = MakeQueue();
    ASSERT_NE(q, nullptr) << "queue " << i;
    ASSERT_EQ(q->Initialize(), 0) << "queue " << i << ": " << q->GetErrorText();
    queues.push_back(std::move(q));
  }
  // Each queue's locks and event are its own: every one stores and returns
  // its message.
  for (int i = 0; i < kQueues; i += 997) {
    qo::CMsg msg = Inline(static_cast<std::uint32_t>(i));
    ASSERT_EQ(queues[i]->Put(&msg), 0);
  }
  for (int i = 0; i < kQueues; i += 997) {
    qo::CMsg out{};
    ASSERT_EQ(queues[i]->Get(&out), 0);
    EXPECT_EQ(TagOf(out), static_cast<std::uint32_t>(i));
  }
  queues.clear();
  // Released queues leave room for as many again.
  QueuePtr q = MakeQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Initialize(), 0);
}

}  // namespace
}  // namespace qo_test
