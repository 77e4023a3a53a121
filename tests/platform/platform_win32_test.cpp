// What the Windows platform adds to the shared contract: its error numbers,
// the way its waits went (WaitOnAddress or the lock table), and a mutex or
// word lock whose owner thread ended while holding it, which the next
// waiter takes over (a mutex with kWaitAbandoned).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <utility>
#include <string>

#include "framework/sync.h"
#include "platform/platform.h"
#include "platform/win32/word_wait_win32.h"
#include "support/thread_end_trials_win32.h"

namespace qo {
namespace platform {
namespace {

TEST(Win32ErrorTest, InvalidHandleAndForeignReleaseAreTheWin32Numbers) {
  EXPECT_FALSE(SetEventHandle(nullptr));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  Handle m = CreateMutexHandle();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(ReleaseMutexHandle(m));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_NOT_OWNER));
  EXPECT_TRUE(CloseHandle(m));
  EXPECT_EQ(WaitHandle(m, 0), kWaitFailed);
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}

TEST(Win32WaitTest, GoesTheWayTheBuildChose) {
#if defined(QO_WORD_WAIT_TABLE)
  EXPECT_FALSE(detail::UsesAddressWaits());
#else
  // Every Windows and wine this runs on has WaitOnAddress.
  EXPECT_TRUE(detail::UsesAddressWaits());
#endif
}

enum class End { kExitThread, kTerminateThread };

struct EndCase {
  End end;
  int takings;         // of the ending owner
  std::uint32_t limit;  // of the waiter that takes over
};

struct OwnerArg {
  Handle mutex;
  End end;
  int takings;
};

DWORD WINAPI TakeAndEnd(void* p) {
  const OwnerArg& arg = *static_cast<const OwnerArg*>(p);
  for (int i = 0; i < arg.takings; ++i) {
    if (WaitHandle(arg.mutex, kInfinite) != kWaitObject0) return 1;
  }
  if (arg.end == End::kExitThread) ::ExitThread(0);
  ::TerminateThread(::GetCurrentThread(), 0);
  return 2;
}

class EndedOwnerTest : public testing::TestWithParam<EndCase> {};

// The waiter takes over once, whatever depth the owner left, and releases
// it like any mutex it holds.
TEST_P(EndedOwnerTest, NextWaiterTakesTheMutexOverOnce) {
  const EndCase c = GetParam();
  Handle m = CreateMutexHandle();
  ASSERT_NE(m, nullptr);
  OwnerArg arg{m, c.end, c.takings};
  HANDLE owner = ::CreateThread(nullptr, 0, &TakeAndEnd, &arg, 0, nullptr);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(::WaitForSingleObject(owner, 10000), WAIT_OBJECT_0);
  DWORD exitCode = 1;
  ::GetExitCodeThread(owner, &exitCode);
  ::CloseHandle(owner);
  ASSERT_EQ(exitCode, 0u) << "the owner did not take the mutex";

  EXPECT_EQ(WaitHandle(m, c.limit), kWaitAbandoned);
  EXPECT_EQ(WaitHandle(m, 0), kWaitObject0);  // now an ordinary owner
  EXPECT_TRUE(ReleaseMutexHandle(m));
  EXPECT_TRUE(ReleaseMutexHandle(m));
  EXPECT_FALSE(ReleaseMutexHandle(m));
  EXPECT_EQ(WaitHandle(m, 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutexHandle(m));
  EXPECT_TRUE(CloseHandle(m));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedOwnerTest,
    testing::Values(EndCase{End::kExitThread, 1, kInfinite},
                    EndCase{End::kExitThread, 3, 5000},
                    EndCase{End::kTerminateThread, 1, kInfinite},
                    EndCase{End::kTerminateThread, 2, 5000}),
    [](const testing::TestParamInfo<EndCase>& info) {
      return std::string(info.param.end == End::kExitThread ? "Exit"
                                                            : "Terminate") +
             "Depth" + std::to_string(info.param.takings) +
             (info.param.limit == kInfinite ? "Unlimited" : "Timed");
    });

// A living owner is never taken over, however long the wait.
TEST(LivingOwnerTest, KeepsTheMutex) {
  Handle m = CreateMutexHandle();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(WaitHandle(m, 0), kWaitObject0);
  // Several looks at the owner.
  EXPECT_EQ(std::async(std::launch::async, [m] { return WaitHandle(m, 300); })
                .get(),
            kWaitTimeout);
  EXPECT_TRUE(ReleaseMutexHandle(m));
  EXPECT_TRUE(CloseHandle(m));
}

// An owner terminated at any step of taking or releasing the mutex (alone,
// recursively, or against a waiter that sleeps on it) leaves nothing held
// that the next waiter cannot take over.
qo_test::ThreadEndTrials g_lockTrials;
[[maybe_unused]] const bool g_lockFigure =
    qo_test::AddTrialFigure("lock owner ends", g_lockTrials);

// The mutex serves a waiter without limit, then is an ordinary one again.
bool Usable(Handle m) {
  const std::uint32_t r = WaitHandle(m, kInfinite);
  if (r != kWaitObject0 && r != kWaitAbandoned) return false;
  if (!ReleaseMutexHandle(m) || WaitHandle(m, 0) != kWaitObject0) return false;
  return ReleaseMutexHandle(m) && !ReleaseMutexHandle(m);
}

enum class Steps { kAlone, kRecursive, kContended };

// The waiter of the contended trials: takes and releases the mutex until
// told to stop.
struct PartnerArg {
  Handle mutex;
  std::atomic<bool>* stop;
};

DWORD WINAPI Partner(void* p) {
  auto* arg = static_cast<PartnerArg*>(p);
  DWORD result = 0;
  while (result == 0 && !arg->stop->load()) {
    const std::uint32_t r = WaitHandle(arg->mutex, kInfinite);
    if (r != kWaitObject0 && r != kWaitAbandoned) result = 1;
    ReleaseMutexHandle(arg->mutex);
  }
  delete arg;
  return result;
}

class LockStepsEndTest : public testing::TestWithParam<Steps> {};

TEST_P(LockStepsEndTest, NoTrialLeavesTheMutexHeld) {
  const Steps steps = GetParam();
  Handle m = nullptr;
  std::atomic<bool> stop{false};
  HANDLE partner = nullptr;
  const std::function<void()> step = [&] {
    WaitHandle(m, kInfinite);
    if (steps == Steps::kRecursive) WaitHandle(m, kInfinite);
    ReleaseMutexHandle(m);
    if (steps == Steps::kRecursive) ReleaseMutexHandle(m);
  };
  const std::function<bool()> usable = [&] {
    if (partner != nullptr) {
      stop.store(true);
      ::WaitForSingleObject(partner, INFINITE);
    }
    return Usable(m);
  };
  for (int i = 0; i < 40; ++i) {
    m = CreateMutexHandle();
    ASSERT_NE(m, nullptr);
    stop.store(false);
    if (steps == Steps::kContended) {
      partner = ::CreateThread(nullptr, 0, &Partner, new PartnerArg{m, &stop},
                               0, nullptr);
      ASSERT_NE(partner, nullptr);
    }
    const int stuckBefore = g_lockTrials.stuck;
    ASSERT_TRUE(g_lockTrials.Run(1, step, usable)) << "the heap lock ended";
    if (partner != nullptr) ::CloseHandle(partner);
    partner = nullptr;
    // A stuck mutex stays with the thread that waits on it.
    if (g_lockTrials.stuck == stuckBefore) {
      EXPECT_TRUE(CloseHandle(m));
    }
  }
  EXPECT_EQ(g_lockTrials.stuck, 0) << "of " << g_lockTrials.trials;
}

INSTANTIATE_TEST_SUITE_P(Steps, LockStepsEndTest,
                         testing::Values(Steps::kAlone, Steps::kRecursive,
                                         Steps::kContended),
                         [](const testing::TestParamInfo<Steps>& info) {
                           return std::string(
                               info.param == Steps::kAlone       ? "Alone"
                               : info.param == Steps::kRecursive ? "Recursive"
                                                                 : "Contended");
                         });

// ---- Word locks ---------------------------------------------------------------

// A failure text's guard whose writer was terminated inside it goes to the
// next writer. Before, every later failure text of the object waited for it
// for good.
DWORD WINAPI HoldGuardAndTerminate(void* p) {
  TextScope scope(*static_cast<TextGuard*>(p));
  ::TerminateThread(::GetCurrentThread(), 0);
  return 1;
}

DWORD WINAPI TakeGuard(void* p) {
  TextScope scope(*static_cast<TextGuard*>(p));
  return 0;
}

TEST(TextGuardTest, AWriterTerminatedInsideLeavesItToTheNext) {
  auto* guard = new TextGuard;  // left to a writer that stays stuck
  HANDLE writer = ::CreateThread(nullptr, 0, &HoldGuardAndTerminate, guard,
                                 0, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(::WaitForSingleObject(writer, 10000), WAIT_OBJECT_0);
  ::CloseHandle(writer);
  HANDLE next = ::CreateThread(nullptr, 0, &TakeGuard, guard, 0, nullptr);
  ASSERT_NE(next, nullptr);
  const DWORD waited = ::WaitForSingleObject(next, 5000);
  ::CloseHandle(next);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the next writer is still waiting";
  delete guard;
}

// A holder terminated at any step of taking or releasing a word lock, alone
// or against a waiter, leaves nothing held that the next cannot take.
qo_test::ThreadEndTrials g_wordTrials;
[[maybe_unused]] const bool g_wordFigure =
    qo_test::AddTrialFigure("word lock holder ends", g_wordTrials);

struct WordPartnerArg {
  std::atomic<std::uint32_t>* word;
  std::atomic<bool>* stop;
};

DWORD WINAPI WordPartner(void* p) {
  auto* arg = static_cast<WordPartnerArg*>(p);
  while (!arg->stop->load()) {
    LockWord(*arg->word);
    UnlockWord(*arg->word);
  }
  delete arg;
  return 0;
}

TEST(WordLockEndTest, NoTrialLeavesTheWordHeld) {
  for (int i = 0; i < 40; ++i) {
    // Left with a thread that stays stuck on it.
    auto* word = new std::atomic<std::uint32_t>{0};
    std::atomic<bool> stop{false};
    HANDLE partner = nullptr;
    if (i % 2 == 1) {
      partner = ::CreateThread(nullptr, 0, &WordPartner,
                               new WordPartnerArg{word, &stop}, 0, nullptr);
      ASSERT_NE(partner, nullptr);
    }
    const std::function<void()> step = [word] {
      LockWord(*word);
      UnlockWord(*word);
    };
    const std::function<bool()> usable = [&] {
      if (partner != nullptr) {
        stop.store(true);
        ::WaitForSingleObject(partner, INFINITE);
      }
      LockWord(*word);
      UnlockWord(*word);
      return word->load() == 0;
    };
    const int stuckBefore = g_wordTrials.stuck;
    ASSERT_TRUE(g_wordTrials.Run(1, step, usable)) << "the heap lock ended";
    if (partner != nullptr) ::CloseHandle(partner);
    if (g_wordTrials.stuck == stuckBefore) delete word;
  }
  EXPECT_EQ(g_wordTrials.stuck, 0) << "of " << g_wordTrials.trials;
}

}  // namespace
}  // namespace platform
}  // namespace qo
