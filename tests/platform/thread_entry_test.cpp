// The table of thread records with 8 entries (this binary compiles the
// platform layer with QO_THREAD_ENTRY_BITS=3): threads that end holding a
// mutex without giving their record back (terminated, or leaving by a raw
// exit) leave entries that later threads get once the table has run out,
// while every mutex such a thread left is still taken over, and the entry
// of a living owner is never taken.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "platform/common/thread_table.h"
#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

// What a thread that ended reported: that it took its mutex, with an id
// of an entry.
bool TookWithARecord(Handle mutex) {
  return WaitHandle(mutex, kInfinite) == kWaitObject0 &&
         (detail::Self().id & detail::kUnrecordedBit) == 0;
}

#if defined(_WIN32)

DWORD WINAPI TakeAndTerminate(void* p) {
  const bool recorded = TookWithARecord(static_cast<Handle>(p));
  ::TerminateThread(::GetCurrentThread(), recorded ? 0 : 1);
  return 2;
}

// Starts a thread that takes mutex and is terminated; true when it took
// it with a record of its own. Returns once the thread is gone.
bool TakeAndEnd(Handle mutex) {
  HANDLE thread = ::CreateThread(nullptr, 0, &TakeAndTerminate, mutex, 0, nullptr);
  if (thread == nullptr) return false;
  ::WaitForSingleObject(thread, INFINITE);
  DWORD code = 1;
  ::GetExitCodeThread(thread, &code);
  ::CloseHandle(thread);
  return code == 0;
}

#else

struct Ending {
  Handle mutex;
  int report[2];  // a pipe: the thread's tid and whether it took the mutex
};

struct Report {
  pid_t tid;
  bool recorded;
};

void* TakeAndExit(void* p) {
  Ending& ending = *static_cast<Ending*>(p);
  const Report report{static_cast<pid_t>(syscall(SYS_gettid)),
                      TookWithARecord(ending.mutex)};
  if (write(ending.report[1], &report, sizeof report) != sizeof report) {
    abort();
  }
  for (;;) syscall(SYS_exit, 0);
}

bool TakeAndEnd(Handle mutex) {
  Ending ending{mutex, {-1, -1}};
  if (pipe(ending.report) != 0) return false;
  pthread_t thread;
  bool recorded = false;
  if (pthread_create(&thread, nullptr, TakeAndExit, &ending) == 0) {
    Report report{};
    if (read(ending.report[0], &report, sizeof report) == sizeof report) {
      recorded = report.recorded;
      // Gone, so that the next thread's look can find it ended.
      while (syscall(SYS_tgkill, getpid(), report.tid, 0) == 0) sched_yield();
    }
  }
  close(ending.report[0]);
  close(ending.report[1]);
  return recorded;
}

#endif

// 0 when each step went as it should, else the first that did not.
int EntriesOfEndedThreadsComeBack() {
  // The calling thread stays alive, holding a mutex, throughout.
  Handle held = CreateMutexHandle();
  if (held == nullptr || WaitHandle(held, 0) != kWaitObject0) return 10;
  std::vector<Handle> left;
  for (std::uint32_t i = 0; i < 3 * detail::kEntries; ++i) {
    Handle m = CreateMutexHandle();
    if (m == nullptr) return 11;
    left.push_back(m);
    if (!TakeAndEnd(m)) return 1;  // no entry came back for this thread
  }
  for (Handle m : left) {
    if (WaitHandle(m, 5000) != kWaitAbandoned) return 2;
    if (!ReleaseMutexHandle(m) || !CloseHandle(m)) return 12;
  }
  // Taken by another thread (whose entry came from an ended one) only if
  // the calling thread's entry went to it.
  if (std::async(std::launch::async, [held] { return WaitHandle(held, 300); })
          .get() != kWaitTimeout) {
    return 3;
  }
  return ReleaseMutexHandle(held) && CloseHandle(held) ? 0 : 13;
}

TEST(ThreadEntryTest, EntriesOfThreadsThatEndedUnseenComeBack) {
#if defined(_WIN32)
  EXPECT_EQ(EntriesOfEndedThreadsComeBack(), 0) << "the step that went wrong";
#else
  // Threads that leave by a raw exit leave the C library's record of them
  // behind: the case runs in a child process, which takes it along.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(EntriesOfEndedThreadsComeBack());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that went wrong";
#endif
}

#if !defined(_WIN32)

// A thread that found no entry (all taken by living threads) and forks
// while it holds a mutex still holds it in the child, under the id it had
// in the parent: a later thread of the child waits for it and does not take
// it over. 0 when each step went as it should.
int ForkOfAnUnrecordedHolder() {
  Handle held = CreateMutexHandle();
  if (held == nullptr || WaitHandle(held, 0) != kWaitObject0) return 10;
  const pid_t child = fork();
  if (child < 0) return 11;
  if (child == 0) {
    const std::uint32_t r =
        std::async(std::launch::async, [held] { return WaitHandle(held, 300); })
            .get();
    _exit(r == kWaitTimeout ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 12;
  if (WEXITSTATUS(status) != 0) return 2;
  return ReleaseMutexHandle(held) && CloseHandle(held) ? 0 : 13;
}

TEST(ThreadEntryTest, AForkedHolderWithoutAnEntryKeepsItsMutex) {
#if defined(__SANITIZE_THREAD__)
  // The race detector ends a child of a process of many threads as soon as
  // it starts a thread.
  GTEST_SKIP() << "a thread in a child of many threads under the race detector";
#endif
  // Living threads with entries, until one finds none left: that one runs
  // the case.
  std::promise<void> end;
  const std::shared_future<void> ended = end.get_future().share();
  std::vector<std::thread> living;
  int result = 1;  // no thread went without an entry
  for (std::uint32_t i = 0; i <= detail::kEntries + 1; ++i) {
    std::promise<bool> recorded;
    std::future<bool> answer = recorded.get_future();
    living.emplace_back([&recorded, &result, ended] {
      if ((detail::Self().id & detail::kUnrecordedBit) == 0) {
        recorded.set_value(true);
        ended.wait();
        return;
      }
      result = ForkOfAnUnrecordedHolder();
      recorded.set_value(false);
    });
    if (!answer.get()) break;
  }
  end.set_value();
  for (std::thread& t : living) t.join();
  EXPECT_EQ(result, 0) << "the step that went wrong";
}

#endif

}  // namespace
}  // namespace platform
}  // namespace qo
