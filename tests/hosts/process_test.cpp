// Whole-process events in a host with threads: exit while workers still use
// hundreds of queues, and fork while other threads create and release them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "qo/status.h"
#include "support/queue_fixture.h"
#include "support/sanitizer.h"

namespace qo_test {
namespace {

// The child's status, or -1 when it did not end within the limit (it is
// killed then).
int WaitChild(pid_t child, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// Live until the process ends: exit() runs with these queues in use (and
// destroys nothing here).
constexpr std::size_t kExitQueues = 600;  // 1200 handles, beyond the first chunk
qo::IMsgQueue* g_queues[kExitQueues];

[[noreturn]] void ExitWhileWorkersRun() {
  for (std::size_t i = 0; i < kExitQueues; ++i) {
    qo::IObject* object = nullptr;
    if (CreateObject(&object, "CMsgQueueStl") != 0 || object == nullptr) {
      _exit(10);
    }
    auto* q = static_cast<qo::IMsgQueue*>(object);
    if (q->Initialize() != 0) _exit(11);
    g_queues[i] = q;
  }
  std::atomic<int> started{0};
  for (int t = 0; t < 4; ++t) {
    std::thread([&started, t] {
      qo::CMsg msg = Inline(static_cast<std::uint32_t>(t));
      started.fetch_add(1);
      for (std::size_t i = static_cast<std::size_t>(t);; ++i) {
        qo::IMsgQueue* q = g_queues[512 + i % (kExitQueues - 512)];
        q->Put(&msg);
        q->Get(&msg);
      }
    }).detach();
  }
  while (started.load() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::exit(0);
}

#ifdef QO_TEST_SANITIZED
constexpr int kExitRuns = 10;
#else
constexpr int kExitRuns = 40;
#endif

TEST(ProcessExitTest, WorkersStillUsingQueuesDoNotCrashTheExit) {
  for (int run = 0; run < kExitRuns; ++run) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) ExitWhileWorkersRun();
    const int status = WaitChild(child, std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << run << ": status " << status;
  }
}

// What a child does with the library: new queues, a failure's line.
[[noreturn]] void UseInChild() {
  QueuePtr q = MakeQueue();
  if (q == nullptr || q->Initialize() != 0 || q->Open(1, "child", 0, "") != 0) {
    _exit(20);
  }
  std::uint32_t depth = 1;
  q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4);
  qo::CMsg msg = Inline(5);
  if (q->Put(&msg) != 0 || q->Put(&msg) != qo::kQueueFull) _exit(21);
  qo::CMsg out{};
  if (q->Get(&out) != 0 || TagOf(out) != 5u) _exit(22);
  q.reset();
  _exit(0);
}

TEST(ForkTest, AChildCanUseTheLibraryWhileOtherThreadsWereInIt) {
  if (qo_test::kSanitized) {
    // The sanitizers' own runtimes are not fork-safe while other threads
    // run: a child forked while another thread is inside the runtime (an
    // allocation, for one) can hang there before the library runs. The C
    // library's allocator, which hosts use, is fork-safe; the plain build
    // runs this test.
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe with other threads running";
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      std::uint32_t depth = 1;
      qo::CMsg msg = Inline(1);
      while (!stop.load(std::memory_order_relaxed)) {
        QueuePtr q = MakeQueue();  // the handle table's lock, over and over
        q->Initialize();
        q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4);
        q->Put(&msg);
        q->Put(&msg);  // refused: a debugger line
      }
    });
  }
  int hung = 0;
  for (int run = 0; run < 100; ++run) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) UseInChild();
    const int status = WaitChild(child, std::chrono::seconds(10));
    if (status == -1) {
      ++hung;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << run << ": status " << status;
  }
  stop.store(true);
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(hung, 0) << "children that hung";
}

}  // namespace
}  // namespace qo_test
