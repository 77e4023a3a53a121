// Puts that wait for room (OPT_MSGQUEUE_PUT_TIMEOUT): what wakes them, what
// each waking makes room for, their time limit, Close, a hook's Put, and a
// race of Puts and Gets on a queue of one or two places. Threads are
// ordered by polling the count of waiting Puts, never by sleeping.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "msgqueue/msg_queue_stl.h"
#include "msgqueue/msg_queue_stl_test_peer.h"
#include "qo/status.h"
#include "support/debug_capture.h"
#include "support/messages.h"
#include "support/options.h"
#include "support/queue_fixture.h"
#include "support/sanitizer.h"

namespace qo_test {
namespace {

using Peer = qo::CMsgQueueStlTestPeer;
using qo::CMsg;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
const char kFullText[] = "queue 3 fulled, max depth 1";

// A Put on a thread of its own, its result kept.
class PutThread {
 public:
  // keepText: the Put is the only call that may fail meanwhile, and no
  // other call runs while it reads the text.
  PutThread(qo::IMsgQueue& q, std::uint32_t tag, bool keepText = false)
      : thread_([this, &q, tag, keepText] {
          CMsg msg = Inline(tag);
          result_ = q.Put(&msg);
          if (keepText) text_ = q.GetErrorText();
          done_.store(true, std::memory_order_release);
        }) {}
  ~PutThread() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  int Result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const std::string& Text() {
    Result();
    return text_;
  }

 private:
  int result_ = -1;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class PutWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = MakeQueue();
    ASSERT_NE(queue_, nullptr);
    q = static_cast<qo::CMsgQueueStl*>(queue_.get());
    ASSERT_EQ(q->Initialize(), 0);
    ASSERT_EQ(q->Open(3, "waits", 0, nullptr), 0);
  }

  // Depth limit depth, held full by tags 1..depth, Puts waiting up to ms.
  void Full(std::uint32_t depth, std::uint32_t ms) {
    SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, depth);
    SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, ms);
    for (std::uint32_t tag = 1; tag <= depth; ++tag) {
      CMsg msg = Inline(tag);
      ASSERT_EQ(q->Put(&msg), 0);
    }
  }
  void AwaitWaiting(int n) {
    while (Peer::PutsWaiting(*q) != n) std::this_thread::yield();
  }
  // Waits until n of puts have returned.
  static void AwaitDone(std::vector<std::unique_ptr<PutThread>>& puts, int n) {
    for (;;) {
      int done = 0;
      for (auto& p : puts) done += p->Done() ? 1 : 0;
      if (done >= n) return;
      std::this_thread::yield();
    }
  }
  std::uint32_t Take() {
    CMsg msg;
    EXPECT_EQ(q->Get(&msg), 0);
    return TagOf(msg);
  }

  QueuePtr queue_;
  qo::CMsgQueueStl* q = nullptr;
};

TEST_F(PutWaitTest, OptionIsReadAndSetAndClosedBackToZero) {
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT), 0u);
  SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, kForever);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT), kForever);
  EXPECT_EQ(q->Close(), 0);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT), 0u);
}

// What makes room wakes the waiting Put, which stores its message behind
// the ones left; a Close ends it with a refusal of its own text.
struct Waker {
  const char* name;
  std::function<void(qo::IMsgQueue&)> act;
  int result;
  std::vector<std::uint32_t> left;  // stored afterwards, oldest first
};

TEST_F(PutWaitTest, WokenByWhatMakesRoom) {
  const Waker wakers[] = {
      {"Get", [](qo::IMsgQueue& queue) { CMsg m; EXPECT_EQ(queue.Get(&m), 0); },
       0, {9}},
      {"Clear", [](qo::IMsgQueue& queue) { EXPECT_EQ(queue.Clear(), 0); }, 0, {9}},
      {"raised depth limit",
       [](qo::IMsgQueue& queue) { SetInt(queue, qo::OPT_MSGQUEUE_MAX_DEPTH, 2); },
       0, {1, 9}},
      {"Close", [](qo::IMsgQueue& queue) { EXPECT_EQ(queue.Close(), 0); },
       qo::kQueueFull, {}},
  };
  for (const Waker& w : wakers) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(q->Open(3, "waits", 0, nullptr), 0);
    ASSERT_EQ(q->Clear(), 0);
    Full(1, kForever);
    PutThread put(*q, 9, /*keepText=*/true);
    AwaitWaiting(1);
    w.act(*q);
    EXPECT_EQ(put.Result(), w.result);
    if (w.result != 0) {
      EXPECT_EQ(put.Text(), "queue 3 closed while a put waited for room");
    }
    EXPECT_EQ(Peer::PutsWaiting(*q), 0);
    std::vector<std::uint32_t> left;
    for (const CMsg& m : Peer::StoredRecords(*q)) left.push_back(TagOf(m));
    EXPECT_EQ(left, w.left);
  }
}

TEST_F(PutWaitTest, TimesOutRefusingAsAFullQueueDoes) {
  Full(1, 30);
  CMsg msg = Inline(9);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q->Put(&msg), qo::kQueueFull);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_STREQ(q->GetErrorText(), kFullText);
  EXPECT_EQ(q->GetCount(), 1u);
  EXPECT_EQ(Peer::PutsWaiting(*q), 0);
  // Without a timeout the refusal comes at once, as it always did.
  SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, 0);
  EXPECT_EQ(q->Put(&msg), qo::kQueueFull);
  EXPECT_EQ(Take(), 1u);
  EXPECT_EQ(q->Put(&msg), 0);  // nothing left of the waits
  EXPECT_EQ(Take(), 9u);
}

// Woken again and again for nothing (a limit set to what it was), a Put
// refused in the end writes one debugger line for its whole wait.
TEST_F(PutWaitTest, ARefusedWaitWritesOneDebuggerLine) {
  Full(1, 200);
  qo::DebugCapture capture;
  PutThread put(*q, 9, /*keepText=*/true);
  AwaitWaiting(1);
  while (!put.Done()) {
    SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
    std::this_thread::yield();
  }
  EXPECT_EQ(put.Result(), qo::kQueueFull);
  EXPECT_EQ(put.Text(), kFullText);
  int refusals = 0;
  for (const std::string& line : capture.Lines()) {
    refusals += line.find("fulled") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(refusals, 1);
}

// Each Get frees one place and lets exactly one waiting Put in; a Clear
// lets in as many as there are places.
TEST_F(PutWaitTest, EachFreedPlaceLetsOnePutIn) {
  Full(2, kForever);
  std::vector<std::unique_ptr<PutThread>> puts;
  for (std::uint32_t tag = 10; tag < 15; ++tag) {
    puts.push_back(std::make_unique<PutThread>(*q, tag));
  }
  AwaitWaiting(5);
  for (int freed = 1; freed <= 2; ++freed) {
    Take();
    AwaitDone(puts, freed);
    AwaitWaiting(5 - freed);
    EXPECT_EQ(q->GetCount(), 2u);  // the limit holds
  }
  ASSERT_EQ(q->Clear(), 0);
  AwaitDone(puts, 4);
  AwaitWaiting(1);
  EXPECT_EQ(q->GetCount(), 2u);
  Take();
  AwaitDone(puts, 5);
  for (auto& p : puts) EXPECT_EQ(p->Result(), 0);
  EXPECT_EQ(Peer::PutsWaiting(*q), 0);
}

// Close returns once every Put it ended has left, so that Uninitialize may
// follow at once.
TEST_F(PutWaitTest, CloseEndsEveryWaitingPutBeforeItReturns) {
  Full(1, kForever);
  std::vector<std::unique_ptr<PutThread>> puts;
  for (std::uint32_t tag = 10; tag < 14; ++tag) {
    puts.push_back(std::make_unique<PutThread>(*q, tag));
  }
  AwaitWaiting(4);
  EXPECT_EQ(q->Close(), 0);
  EXPECT_EQ(Peer::PutsWaiting(*q), 0);
  EXPECT_EQ(q->Uninitialize(), 0);
  for (auto& p : puts) {
    EXPECT_EQ(p->Result(), qo::kQueueFull);
  }
  EXPECT_EQ(q->Initialize(), 0);
}

#if !defined(_WIN32)
// A child of fork closes a queue that a parent thread's Put waited in at the
// fork: that thread is not in the child, so its Close cannot wait for it to
// leave, and returns.
TEST_F(PutWaitTest, AChildOfForkClosesAQueueAParentPutWaitsIn) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime is not fork-safe with other threads running";
  }
  Full(1, kForever);
  PutThread put(*q, 9);
  AwaitWaiting(1);
  // The Put counted itself in under the lock, which it holds until it
  // waits: once this call has had the lock, the Put waits without it, and
  // the child does not inherit it held.
  EXPECT_EQ(q->GetCount(), 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(q->Close() == 0 ? 0 : 1);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the child's Close still waited after 10 s";
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(q->Close(), 0);
  EXPECT_EQ(put.Result(), qo::kQueueFull);
}
#endif

// A hook run by Clear, with the lock held, puts into its own full queue:
// waiting would wait for a Get that cannot run, so it is refused at once.
TEST_F(PutWaitTest, HookPutIntoItsOwnFullQueueIsRefusedAtOnce) {
  struct Ctx {
    qo::IMsgQueue* q;
    int first = -1, second = -1;
  } ctx{q};
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
  SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, kForever);
  CMsg external{};
  external.SetExternal(qo::NewMsgBlock(
      [](void*, void* c) {
        auto* ctx = static_cast<Ctx*>(c);
        CMsg msg = Inline(6);
        ctx->first = ctx->q->Put(&msg);   // the place Clear just freed
        ctx->second = ctx->q->Put(&msg);  // full now
      },
      nullptr, &ctx));
  ASSERT_NE(external.Block(), nullptr);
  ASSERT_EQ(q->Put(&external), 0);
  ASSERT_EQ(external.Clear(), 0);
  EXPECT_EQ(q->Clear(), 0);
  EXPECT_EQ(ctx.first, 0);
  EXPECT_EQ(ctx.second, qo::kQueueFull);
  EXPECT_EQ(Peer::PutsWaiting(*q), 0);
}

// Producers and consumers through one or two places: every Put waits often,
// and a wake-up lost between a Get's freeing and a Put's look would leave a
// Put waiting out its limit (long, for a loaded machine) and then refused.
TEST_F(PutWaitTest, NoWakeUpLostBetweenGetsAndWaitingPuts) {
  constexpr int kProducers = 3;
  constexpr int kEach = 400;
  for (std::uint32_t depth : {1u, 2u}) {
    SCOPED_TRACE(depth);
    SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, depth);
    SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, 20000);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 20000);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::vector<int> last(kProducers, -1);
    std::atomic<bool> disorder{false};
    bool overfull = false;  // the depth limit stays exact
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          CMsg msg = Inline(static_cast<std::uint32_t>(p * 100000 + i));
          if (q->Put(&msg) != 0) failures.fetch_add(1);
        }
      });
    }
    threads.emplace_back([&] {
      for (int n = 0; n < kProducers * kEach; ++n) {
        CMsg msg;
        if (q->Get(&msg) != 0) {
          failures.fetch_add(1);
          continue;
        }
        if (q->GetCount() > depth) overfull = true;
        const std::uint32_t tag = TagOf(msg);
        const int p = static_cast<int>(tag / 100000);
        const int i = static_cast<int>(tag % 100000);
        if (p >= kProducers || i <= last[static_cast<std::size_t>(p)]) disorder = true;
        if (p < kProducers) last[static_cast<std::size_t>(p)] = i;
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(disorder.load());
    EXPECT_FALSE(overfull);
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(Peer::PutsWaiting(*q), 0);
  }
}

}  // namespace
}  // namespace qo_test
