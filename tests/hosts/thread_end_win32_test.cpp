// Windows threads that end inside the library: a release hook that calls
// ExitThread or TerminateThread while Get or Clear holds the queue's lock.
// Nothing unwinds, so the lock stays with the ended thread; the next caller
// takes it over and goes on.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "qo/status.h"
#include "support/queue_fixture.h"
#include "support/thread_end_trials_win32.h"

namespace qo_test {
namespace {

enum class End { kExitThread, kTerminateThread };
enum class Where { kGet, kClear };

struct Case {
  End end;
  Where where;
};

void EndThread(void* hookData, void*) {
  if (static_cast<End>(reinterpret_cast<std::intptr_t>(hookData)) ==
      End::kExitThread) {
    ::ExitThread(7);
  }
  ::TerminateThread(::GetCurrentThread(), 7);
}

struct CallArg {
  qo::IMsgQueue* q;
  qo::CMsg* record;
  Where where;
};

DWORD WINAPI CallQueue(void* p) {
  const CallArg& arg = *static_cast<const CallArg*>(p);
  if (arg.where == Where::kGet) {
    arg.q->Get(arg.record);
  } else {
    arg.q->Clear();
  }
  return 0;
}

class ThreadEndInHookTest : public QueueTestP<Case> {};

TEST_P(ThreadEndInHookTest, NextCallTakesTheLockOver) {
  const Case c = GetParam();
  HookLog log;
  qo::CMsg ending{};
  qo::MsgBlock* block = qo::NewMsgBlock(
      &EndThread, reinterpret_cast<void*>(static_cast<std::intptr_t>(c.end)),
      &log);
  ASSERT_NE(block, nullptr);
  ending.SetExternal(block);
  qo::CMsg next = Inline(2);
  if (c.where == Where::kClear) {
    ASSERT_EQ(q->Put(&ending), 0);
    ending.Clear();  // the queue holds the last reference
  } else {
    // Get clears the caller's record, the last holder, under the lock.
    ASSERT_EQ(q->Put(&next), 0);
  }
  CallArg arg{q, &ending, c.where};
  HANDLE thread = ::CreateThread(nullptr, 0, &CallQueue, &arg, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(::WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  ::GetExitCodeThread(thread, &exitCode);
  ::CloseHandle(thread);
  ASSERT_EQ(exitCode, 7u) << "the hook did not end the thread";

  // Another thread obtains the lock, where a lock left held would keep it
  // waiting. What the ended call had taken out went with it: the message a
  // Get found, the messages Clear removed.
  auto other = std::async(std::launch::async, [&] {
    qo::CMsg put = Inline(3);
    qo::CMsg out{};
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    const int stored = q->Put(&put);
    const int got = q->Get(&out);
    return std::make_pair(stored + got, TagOf(out));
  });
  if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the queue's lock was left held";
    // The waiting thread cannot be joined; the process ends with it.
    ::ExitProcess(1);
  }
  EXPECT_EQ(other.get(), std::make_pair(0, 3u));
  // And the lock is an ordinary one again, here as well.
  EXPECT_EQ(q->GetCount(), 0u);
  qo::CMsg again = Inline(4);
  EXPECT_EQ(q->Put(&again), 0);
  EXPECT_EQ(q->GetCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadEndInHookTest,
    testing::Values(Case{End::kExitThread, Where::kGet},
                    Case{End::kExitThread, Where::kClear},
                    Case{End::kTerminateThread, Where::kGet},
                    Case{End::kTerminateThread, Where::kClear}),
    [](const testing::TestParamInfo<Case>& info) {
      return std::string(info.param.end == End::kExitThread ? "Exit"
                                                            : "Terminate") +
             (info.param.where == Where::kGet ? "InGet" : "InClear");
    });

DWORD WINAPI GetWithoutLimit(void* p) {
  qo::CMsg out{};
  const int result = static_cast<qo::IMsgQueue*>(p)->Get(&out);
  return result == 0 ? TagOf(out) : 1000u + static_cast<DWORD>(result);
}

// Starts a reader that waits without limit, and sees it still waits.
HANDLE StartWaitingReader(qo::IMsgQueue* q) {
  HANDLE reader = ::CreateThread(nullptr, 0, &GetWithoutLimit, q, 0, nullptr);
  if (reader != nullptr && ::WaitForSingleObject(reader, 50) != WAIT_TIMEOUT) {
    ::CloseHandle(reader);
    return nullptr;
  }
  return reader;
}

// What a reader that waited returned, within a limit; 0 when it did not.
DWORD ReaderResult(HANDLE reader) {
  DWORD result = 0;
  if (::WaitForSingleObject(reader, 10000) == WAIT_OBJECT_0) {
    ::GetExitCodeThread(reader, &result);
  }
  ::CloseHandle(reader);
  return result;
}

// A reader terminated while it waits took no wake-up with it: the wake-ups
// of a Put and of a Close reach the readers that wait after it.
class ReaderEndTest : public QueueTest {};

TEST_F(ReaderEndTest, AReaderTerminatedInItsWaitLeavesTheOthersWakeUps) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  for (int round = 0; round < 3; ++round) {
    HANDLE ended = StartWaitingReader(q);
    ASSERT_NE(ended, nullptr);
    ::TerminateThread(ended, 9);
    ::WaitForSingleObject(ended, INFINITE);
    ::CloseHandle(ended);

    HANDLE reader = StartWaitingReader(q);
    ASSERT_NE(reader, nullptr);
    qo::CMsg msg = Inline(7 + round);
    ASSERT_EQ(q->Put(&msg), 0);
    ASSERT_EQ(ReaderResult(reader), 7u + round) << "round " << round;
  }
  HANDLE reader = StartWaitingReader(q);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(q->Close(), 0);
  EXPECT_EQ(ReaderResult(reader), 1000u + qo::kNoMessage);
}

// A host thread that only asks for the count, terminated at a random
// moment: each time the next caller finds the queue's lock free or takes
// it over, and the queue serves every call as before.
qo_test::ThreadEndTrials g_countTrials;
[[maybe_unused]] const bool g_countFigure =
    AddTrialFigure("host thread ends in count loops", g_countTrials);

TEST(ThreadEndInGetCountTest, NoTrialLeavesTheQueueStuck) {
  qo::IMsgQueue* q = nullptr;
  const std::function<void()> step = [&] { q->GetCount(); };
  const std::function<bool()> usable = [&] {
    qo::CMsg put = Inline(5);
    qo::CMsg out{};
    return q->GetCount() == 1 && q->Put(&put) == 0 && q->Get(&out) == 0 &&
           TagOf(out) == 1 && q->GetCount() == 1 && q->Clear() == 0;
  };
  for (int i = 0; i < 120; ++i) {
    QueuePtr queue = MakeQueue();
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->Initialize(), 0);
    qo::CMsg first = Inline(1);
    ASSERT_EQ(queue->Put(&first), 0);
    q = queue.get();
    const int stuckBefore = g_countTrials.stuck;
    ASSERT_TRUE(g_countTrials.Run(1, step, usable)) << "the heap lock ended";
    // A stuck queue stays with the thread that waits on it.
    if (g_countTrials.stuck != stuckBefore) queue.release();
  }
  EXPECT_EQ(g_countTrials.stuck, 0) << "of " << g_countTrials.trials;
}

}  // namespace
}  // namespace qo_test
