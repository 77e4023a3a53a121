// What the Linux platform adds to the shared contract: its error numbers,
// handles that stay refused after their slot is reused, mutexes taken over
// from owners that ended without unwinding, waits that signals do not cut
// short, and a debugger output that leaves standard error alone.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define QO_TEST_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QO_TEST_LEAK_CHECKED 1
#endif
#endif
#if defined(QO_TEST_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace qo {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(LinuxErrorTest, InvalidHandleIsEbadfAndForeignReleaseIsEperm) {
  EXPECT_FALSE(SetEventHandle(nullptr));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
  Handle m = CreateMutexHandle();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(ReleaseMutexHandle(m));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EPERM));
  EXPECT_FALSE(SetEventHandle(m));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
  EXPECT_TRUE(CloseHandle(m));
  EXPECT_EQ(LastError(), 0u);
}

// Every call refuses a closed handle at once, an unlimited wait included.
TEST(LinuxHandleTest, ClosedHandleIsRefusedEverywhere) {
  for (bool mutex : {true, false}) {
    SCOPED_TRACE(mutex ? "mutex" : "event");
    Handle h = mutex ? CreateMutexHandle() : CreateEventHandle();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(CloseHandle(h));
    for (std::uint32_t ms : {0u, 10u, kInfinite}) {
      EXPECT_EQ(WaitHandle(h, ms), kWaitFailed);
      EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
    }
    EXPECT_FALSE(SetEventHandle(h));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
    EXPECT_FALSE(ReleaseMutexHandle(h));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
  }
}

// A closed handle whose slot now holds a new object is still refused, and
// the new object is untouched by the attempt.
TEST(LinuxHandleTest, StaleHandleIsRefusedAfterItsSlotIsReused) {
  for (int i = 0; i < 200; ++i) {
    Handle oldHandle = CreateEventHandle();
    ASSERT_NE(oldHandle, nullptr);
    ASSERT_TRUE(CloseHandle(oldHandle));
    Handle newHandle =
        (i % 2 == 0) ? CreateEventHandle() : CreateMutexHandle();
    ASSERT_NE(newHandle, nullptr);
    ASSERT_NE(newHandle, oldHandle);
    EXPECT_FALSE(SetEventHandle(oldHandle));
    EXPECT_EQ(WaitHandle(oldHandle, 0), kWaitFailed);
    EXPECT_FALSE(CloseHandle(oldHandle));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
    EXPECT_EQ(WaitHandle(newHandle, 0),
              (i % 2 == 0) ? kWaitTimeout : kWaitObject0);
    if (i % 2 != 0) {
      EXPECT_TRUE(ReleaseMutexHandle(newHandle));
    }
    ASSERT_TRUE(CloseHandle(newHandle));
  }
}

class ForeignValueTest : public testing::TestWithParam<std::uintptr_t> {};

TEST_P(ForeignValueTest, IsRefusedWithEbadf) {
  Handle live = CreateMutexHandle();  // so that some table slots exist
  ASSERT_NE(live, nullptr);
  const Handle foreign = reinterpret_cast<Handle>(GetParam());
  EXPECT_EQ(WaitHandle(foreign, 0), kWaitFailed);
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
  EXPECT_FALSE(SetEventHandle(foreign));
  EXPECT_FALSE(ReleaseMutexHandle(foreign));
  EXPECT_FALSE(CloseHandle(foreign));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
  EXPECT_EQ(WaitHandle(live, 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutexHandle(live));
  EXPECT_TRUE(CloseHandle(live));
}

int g_someObject;

INSTANTIATE_TEST_SUITE_P(
    Values, ForeignValueTest,
    testing::Values(std::uintptr_t{0x12345}, std::uintptr_t{0xFFFFF},
                    ~std::uintptr_t{0},
                    reinterpret_cast<std::uintptr_t>(&g_someObject)));

// A value that agrees with a live handle in its index and generation but not
// in the bits above them names no object.
TEST(LinuxHandleTest, LiveHandleWithOtherTopBitsIsRefused) {
  if (sizeof(std::uintptr_t) < 8) GTEST_SKIP() << "a handle fills the word";
  Handle live = CreateEventHandle();
  ASSERT_NE(live, nullptr);
  for (unsigned bit : {60u, 63u}) {
    const Handle other = reinterpret_cast<Handle>(
        reinterpret_cast<std::uintptr_t>(live) ^ (std::uintptr_t{1} << bit));
    EXPECT_FALSE(SetEventHandle(other)) << bit;
    EXPECT_EQ(WaitHandle(other, 0), kWaitFailed) << bit;
    EXPECT_FALSE(CloseHandle(other)) << bit;
  }
  EXPECT_EQ(WaitHandle(live, 0), kWaitTimeout);  // never set
  EXPECT_TRUE(CloseHandle(live));
}

TEST(LinuxHandleTest, ManyLiveHandlesAreDistinctAndWork) {
  constexpr int kCount = 5000;  // several chunks of the table
  std::vector<Handle> handles;
  std::set<Handle> distinct;
  for (int i = 0; i < kCount; ++i) {
    Handle h = CreateEventHandle();
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
    distinct.insert(h);
  }
  EXPECT_EQ(distinct.size(), handles.size());
  for (Handle h : handles) ASSERT_TRUE(SetEventHandle(h));
  for (Handle h : handles) ASSERT_EQ(WaitHandle(h, 0), kWaitObject0);
  for (Handle h : handles) ASSERT_TRUE(CloseHandle(h));
}

// A thread that ends holding a mutex leaves it to the next thread that
// waits for it: no later thread owns it by chance of a thread id the kernel
// gave again, and a wait of 0 does not look.
TEST(LinuxMutexTest, MutexOfAnEndedThreadIsNoLaterThreadsOwn) {
  Handle m = CreateMutexHandle();
  ASSERT_NE(m, nullptr);
  std::thread([m] { EXPECT_EQ(WaitHandle(m, 0), kWaitObject0); }).join();
  for (int i = 0; i < 20; ++i) {
    std::thread([m] {
      EXPECT_FALSE(ReleaseMutexHandle(m));
      EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EPERM));
      EXPECT_EQ(WaitHandle(m, 0), kWaitTimeout);
    }).join();
  }
  EXPECT_EQ(WaitHandle(m, 5000), kWaitAbandoned);
  EXPECT_TRUE(ReleaseMutexHandle(m));
  EXPECT_TRUE(CloseHandle(m));
}

// ---- Owners that end without unwinding ------------------------------------
//
// A thread that leaves by a raw exit, or that a signal handler ends, runs
// none of the C library's ends of a thread; the cases run in a child
// process, which takes what the library knew of that thread with it.

enum class Leave { kRawExit, kSignalHandler };

struct LeaveCase {
  Leave leave;
  int takings;          // of the ending owner
  std::uint32_t limit;  // of the waiter that takes over
};

void PrintTo(const LeaveCase& c, std::ostream* os) {
  *os << (c.leave == Leave::kRawExit ? "raw exit" : "signal handler") << ", "
      << c.takings << " takings";
}

[[noreturn]] void EndThisThread() {
  for (;;) syscall(SYS_exit, 0);
}

void EndInHandler(int) { EndThisThread(); }

struct Owner {
  Handle mutex;
  LeaveCase how;
  int taken[2];  // a pipe: one byte once the owner holds the mutex
};

void* TakeAndLeave(void* p) {
  Owner& owner = *static_cast<Owner*>(p);
  char took = 1;
  for (int i = 0; i < owner.how.takings; ++i) {
    if (WaitHandle(owner.mutex, kInfinite) != kWaitObject0) took = 0;
  }
  if (write(owner.taken[1], &took, 1) != 1) took = 0;
  if (owner.how.leave == Leave::kRawExit) EndThisThread();
  pthread_kill(pthread_self(), SIGUSR2);
  for (;;) pause();
}

// The child's steps; 0 when every one went as it should, else the first
// that did not.
int TakeOverInChild(const LeaveCase& how) {
  struct sigaction action {};
  action.sa_handler = EndInHandler;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR2, &action, nullptr) != 0) return 10;
  Owner owner{CreateMutexHandle(), how, {-1, -1}};
  if (owner.mutex == nullptr || pipe(owner.taken) != 0) return 11;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, TakeAndLeave, &owner) != 0) return 12;
  char took = 0;
  if (read(owner.taken[0], &took, 1) != 1 || took != 1) return 13;
  if (WaitHandle(owner.mutex, how.limit) != kWaitAbandoned) return 1;
  if (WaitHandle(owner.mutex, 0) != kWaitObject0) return 2;  // an owner now
  if (!ReleaseMutexHandle(owner.mutex) || !ReleaseMutexHandle(owner.mutex)) {
    return 3;
  }
  if (ReleaseMutexHandle(owner.mutex)) return 4;
  return CloseHandle(owner.mutex) ? 0 : 5;
}

class UnwoundOwnerTest : public testing::TestWithParam<LeaveCase> {};

// The waiter takes over once, whatever depth the owner left, and releases
// it like any mutex it holds.
TEST_P(UnwoundOwnerTest, NextWaiterTakesTheMutexOverOnce) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(TakeOverInChild(GetParam()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that went wrong";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwoundOwnerTest,
    testing::Values(LeaveCase{Leave::kRawExit, 1, kInfinite},
                    LeaveCase{Leave::kRawExit, 3, 5000},
                    LeaveCase{Leave::kSignalHandler, 1, kInfinite},
                    LeaveCase{Leave::kSignalHandler, 2, 5000}));

// A living owner is never taken over, however long the wait.
TEST(LinuxMutexTest, LivingOwnerKeepsTheMutex) {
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

// ---- Signals during waits --------------------------------------------------

void IgnoreSignal(int) {}

struct InterruptCase {
  const char* name;
  bool mutex;
  bool restart;  // SA_RESTART on the handler
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedWaitTest : public testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    action.sa_flags = GetParam().restart ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved_), 0);
  }
  void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

  struct sigaction saved_ {};
};

// Signals wake the waiting thread from its sleep; the wait goes on until its
// limit all the same.
TEST_P(InterruptedWaitTest, SignalsDoNotEndTheWaitEarly) {
  constexpr std::uint32_t kLimitMs = 300;
  Handle h = GetParam().mutex ? CreateMutexHandle() : CreateEventHandle();
  ASSERT_NE(h, nullptr);
  if (GetParam().mutex) {
    ASSERT_EQ(WaitHandle(h, 0), kWaitObject0);
  }

  std::promise<pthread_t> started;
  std::atomic<bool> done{false};
  double elapsedMs = 0;
  std::uint32_t result = 0;
  std::thread waiter([&] {
    started.set_value(pthread_self());
    const Clock::time_point start = Clock::now();
    result = WaitHandle(h, kLimitMs);
    elapsedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    done = true;
  });
  const pthread_t target = started.get_future().get();
  while (!done.load()) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  EXPECT_EQ(result, kWaitTimeout);
  EXPECT_GE(elapsedMs, 0.95 * kLimitMs);
  EXPECT_LE(elapsedMs, kLimitMs + 2000.0);
  if (GetParam().mutex) {
    EXPECT_TRUE(ReleaseMutexHandle(h));
  }
  EXPECT_TRUE(CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedWaitTest,
    testing::Values(InterruptCase{"Mutex", true, false},
                    InterruptCase{"MutexRestart", true, true},
                    InterruptCase{"Event", false, false},
                    InterruptCase{"EventRestart", false, true}),
    [](const testing::TestParamInfo<InterruptCase>& info) {
      return std::string(info.param.name);
    });

// ---- Texts -----------------------------------------------------------------

class SystemMessageTest : public testing::TestWithParam<int> {};

TEST_P(SystemMessageTest, IsStrerrorWithALineBreak) {
  char* message = SystemMessage(static_cast<std::uint32_t>(GetParam()));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(LastError(), 0u);
  EXPECT_EQ(std::string(message), std::string(strerror(GetParam())) + "\n");
  FreeSystemMessage(message);
}

INSTANTIATE_TEST_SUITE_P(Numbers, SystemMessageTest,
                         testing::Values(EBADF, EPERM, ENOMEM, 123456));

// The debugger output is the debug channel's listener (tests/hosts covers
// it); standard error stays the host's.
TEST(DebugOutputTest, LeavesStandardErrorAlone) {
  testing::internal::CaptureStderr();
  DebugOutput("one line\n");
  DebugOutput(nullptr);
  DebugOutput("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The handle table's chunks beyond the first are reached only through its
// directory, whose pages are mapped by the table itself: the leak checker
// must find them there while their handles live, whatever the threads'
// registers and stacks hold.
TEST(HandleTableLeakTest, ChunksOfLiveHandlesAreNoLeak) {
#if defined(QO_TEST_LEAK_CHECKED)
  std::vector<Handle> handles;
  for (int i = 0; i < 2500; ++i) {  // past the first two chunks of 1024
    handles.push_back(CreateMutexHandle());
    ASSERT_NE(handles.back(), nullptr);
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  for (Handle h : handles) EXPECT_TRUE(CloseHandle(h));
#else
  GTEST_SKIP() << "no leak checker in this build";
#endif
}

}  // namespace
}  // namespace platform
}  // namespace qo
