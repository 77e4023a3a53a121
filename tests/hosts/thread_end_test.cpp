// Threads that end inside the library: a release hook that calls
// pthread_exit or is cancelled, and a reader cancelled while it waits. The
// thread ends, the process goes on, and the queue is left unlocked and
// usable.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

#include "qo/status.h"
#include "support/queue_fixture.h"

namespace qo_test {
namespace {

enum class End { kExit, kCancel };
enum class Where { kGet, kClear };

struct Case {
  End end;
  Where where;
};

void EndThread(void* hookData, void*) {
  if (static_cast<End>(reinterpret_cast<std::intptr_t>(hookData)) ==
      End::kExit) {
    pthread_exit(nullptr);
  }
  pthread_cancel(pthread_self());
  pthread_testcancel();  // a cancellation point, as any sleep in a hook is
}

class ThreadEndInHookTest : public QueueTestP<Case> {};

struct GetArg {
  qo::IMsgQueue* q;
  qo::CMsg* record;
};

void* GetInto(void* arg) {
  auto* a = static_cast<GetArg*>(arg);
  a->q->Get(a->record);
  return nullptr;
}

void* ClearQueue(void* arg) {
  static_cast<qo::IMsgQueue*>(arg)->Clear();
  return nullptr;
}

TEST_P(ThreadEndInHookTest, EndsTheThreadAndLeavesTheQueueUsable) {
  const Case c = GetParam();
  HookLog log;
  qo::CMsg ending{};
  qo::MsgBlock* block = qo::NewMsgBlock(
      &EndThread, reinterpret_cast<void*>(static_cast<std::intptr_t>(c.end)),
      &log);
  ASSERT_NE(block, nullptr);
  ending.SetExternal(block);
  qo::CMsg next = Inline(2);
  pthread_t thread;
  GetArg get{q, &ending};
  if (c.where == Where::kClear) {
    ASSERT_EQ(q->Put(&ending), 0);
    ending.Clear();  // the queue holds the last reference
    ASSERT_EQ(pthread_create(&thread, nullptr, &ClearQueue, q), 0);
  } else {
    // Get clears the caller's record, the last holder, before taking next.
    ASSERT_EQ(q->Put(&next), 0);
    ASSERT_EQ(pthread_create(&thread, nullptr, &GetInto, &get), 0);
  }
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, c.end == End::kCancel ? PTHREAD_CANCELED : nullptr);

  // Unlocked: another thread takes the lock at once, and Get still finds
  // the message the ended Get did not take.
  auto other = std::async(std::launch::async, [&] {
    qo::CMsg out{};
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    const int got = q->Get(&out);
    return std::make_pair(got, TagOf(out));
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the queue's lock was left held";
  const auto got = other.get();
  if (c.where == Where::kGet) {
    EXPECT_EQ(got.first, 0);
    EXPECT_EQ(got.second, 2u);
  } else {
    EXPECT_EQ(got.first, qo::kNoMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadEndInHookTest,
    testing::Values(Case{End::kExit, Where::kGet},
                    Case{End::kExit, Where::kClear},
                    Case{End::kCancel, Where::kGet},
                    Case{End::kCancel, Where::kClear}),
    [](const testing::TestParamInfo<Case>& info) {
      return std::string(info.param.end == End::kExit ? "Exit" : "Cancel") +
             (info.param.where == Where::kGet ? "InGet" : "InClear");
    });

void* WaitForever(void* arg) {
  qo::CMsg out{};
  static_cast<qo::IMsgQueue*>(arg)->Get(&out);
  return nullptr;
}

// Cancelled readers, waiting without limit or with one, leave the queue's
// and the event's count of waiters as they were: the next Put reaches the
// next reader.
class CancelWaitingGetTest : public QueueTestP<std::uint32_t> {};

TEST_P(CancelWaitingGetTest, EndsTheWaitAndLosesNoWakeUp) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, GetParam());
  for (int i = 0; i < 3; ++i) {
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, &WaitForever, q), 0);
    // Cancellation works whether the reader already sleeps or not yet.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
    ASSERT_EQ(pthread_cancel(reader), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(reader, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
  }
  auto next = std::async(std::launch::async, [&] {
    qo::CMsg out{};
    const int got = q->Get(&out);
    return std::make_pair(got, TagOf(out));
  });
  qo::CMsg msg = Inline(9);
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(next.get(), std::make_pair(0, 9u));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CancelWaitingGetTest,
                         testing::Values(0xFFFFFFFFu, 60000u));

}  // namespace
}  // namespace qo_test
