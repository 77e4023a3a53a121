// Wake-ups: K readers (2 to 16) call Get with a long or unlimited wait, K
// messages follow in a burst, sometimes split in two. Every reader must
// return with a message within a second of the burst that serves it: a
// message must never stay stored while a reader goes on waiting. One message
// wakes at most one reader: fewer messages than readers leave the others to
// wait out their own time, not to start it again. A reader whose Get ends in
// its release hook (a throw, or on Linux the thread's end) passes on the
// wake-up it used; a Close wakes every reader waiting then.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "qo/status.h"
#include "stress/stress_support.h"
#include "support/waiting_readers.h"

namespace qo_test {
namespace {

using qo::CMsg;
using qo::IMsgQueue;
using namespace stress;

constexpr int kMaxReaders = 16;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
constexpr auto kServeWithin = std::chrono::seconds(1);
constexpr std::uint32_t kReleaseTag = 0xFFFF0000u;

struct Totals {
  int rounds = 0;
  long long messages = 0;
  long long stranded = 0;  // messages stored while their readers still waited
  long long lateReaders = 0;
  long long extraWakes = 0;  // readers that returned without a message for them,
                             // or waited again after one woke them for nothing
  long long lost = 0, doubled = 0;
  long long hookEnds = 0;  // Gets ended in their hook, the message put back
  long long closedReaders = 0;  // readers a Close had to wake

  Totals& operator+=(const Totals& t) {
    rounds += t.rounds;
    messages += t.messages;
    stranded += t.stranded;
    lateReaders += t.lateReaders;
    extraWakes += t.extraWakes;
    lost += t.lost;
    doubled += t.doubled;
    hookEnds += t.hookEnds;
    closedReaders += t.closedReaders;
    return *this;
  }
};
Totals g_totals;

void PrintFigure() {
  if (g_totals.rounds == 0) return;
  std::printf(
      "wake-ups: %d rounds of 2-%d readers, %lld messages, %lld Gets ended "
      "in their hook, %lld readers woken by Close, %lld stranded, %lld "
      "readers not served within 1 s, %lld extra wake-ups, %lld lost, %lld "
      "doubled\n",
      g_totals.rounds, kMaxReaders, g_totals.messages, g_totals.hookEnds,
      g_totals.closedReaders, g_totals.stranded, g_totals.lateReaders,
      g_totals.extraWakes, g_totals.lost, g_totals.doubled);
}
[[maybe_unused]] const bool g_figure = AddFigure(&PrintFigure);

// Readers that each make one Get per round they take part in.
class ReaderPool {
 public:
  explicit ReaderPool(IMsgQueue* q) : q_(q) {
    for (int i = 0; i < kMaxReaders; ++i) {
      threads_.emplace_back([this, i] { Loop(i); });
    }
  }
  ~ReaderPool() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Starts a round in which readers 0 to k-1 each call Get once.
  void Start(int k) {
    entered.Reset();
    returned.Reset();
    std::lock_guard<std::mutex> hold(mutex_);
    active_ = k;
    ++generation_;
    start_.notify_all();
  }

  struct Result {
    int code = 0;
    std::uint32_t tag = 0;
  };
  Result ResultOf(int i) {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_[i];
  }

  Latch entered;   // readers about to call Get
  Latch returned;  // readers whose Get returned

 private:
  void Loop(int i) {
    int seen = 0;
    CMsg msg{};
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mutex_);
        start_.wait(hold, [&] { return quit_ || generation_ != seen; });
        if (quit_) break;
        seen = generation_;
        if (i >= active_) continue;
      }
      entered.Add();
      Result result;
      result.code = q_->Get(&msg);
      if (result.code == 0) result.tag = TagOf(msg);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        results_[i] = result;
      }
      returned.Add();
    }
    msg.Clear();
  }

  IMsgQueue* q_;
  std::mutex mutex_;
  std::condition_variable start_;
  int generation_ = 0;
  int active_ = 0;
  bool quit_ = false;
  Result results_[kMaxReaders];
  std::vector<std::thread> threads_;
};

void SpinFor(Clock::duration d) {
  const Clock::time_point end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

struct WakeupCase {
  const char* name;
  std::uint32_t timeout;
};
void PrintTo(const WakeupCase& c, std::ostream* os) { *os << c.name; }

class WakeupTest : public ::testing::TestWithParam<WakeupCase> {};

TEST_P(WakeupTest, BurstServesEveryWaitingReader) {
  std::mt19937_64 random = CaseRandom();
  QueuePtr queue = MakeOpenQueue(0, GetParam().timeout);
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();
  const int rounds = Scaled(600, 100);
  Totals local;
  {
    ReaderPool pool(q);
    for (int round = 0; round < rounds; ++round) {
      const int k = Uniform(random, 2, kMaxReaders);
      pool.Start(k);
      // 0: burst at once, racing the readers into their waits; 1: once all
      // have called Get; 2: once some or all of them wait (counted among
      // the waiting readers); 3: once all have called Get, one message
      // every few microseconds, so that messages land while readers pass
      // between finding the queue empty and falling asleep.
      const int settle = Uniform(random, 0, 3);
      if (settle != 0) {
        ASSERT_TRUE(
            pool.entered.WaitFor(k, Clock::now() + std::chrono::seconds(10)));
      }
      if (settle == 2) {
        ASSERT_TRUE(WaitForWaitingReaders(q, Uniform(random, 1, k)));
      }
      // A first part of the burst, then the rest once those readers were
      // served: between the two, exactly `first` readers may have returned.
      const int first =
          Uniform(random, 0, 1) == 0 ? k : Uniform(random, 1, k - 1);
      const std::uint32_t base = static_cast<std::uint32_t>(round) << 8;
      int sent = 0;
      bool served = true;
      for (int part = 0; part < 2 && sent < k; ++part) {
        const int end = part == 0 ? first : k;
        for (; sent < end; ++sent) {
          CMsg msg = Inline(base + static_cast<std::uint32_t>(sent));
          ASSERT_EQ(q->Put(&msg), 0);
          if (settle == 3) {
            SpinFor(std::chrono::microseconds(Uniform(random, 0, 40)));
          } else if (Uniform(random, 0, 3) == 0) {
            std::this_thread::yield();
          }
        }
        if (!pool.returned.WaitFor(sent, Clock::now() + kServeWithin)) {
          served = false;
          break;
        }
        local.extraWakes += std::max(0, pool.returned.Count() - sent);
      }
      if (!served) {
        // Release the readers still waiting, counting what they left stored.
        local.stranded += q->GetCount();
        const int waiting = k - pool.returned.Count();
        local.lateReaders += waiting;
        for (int i = 0; i < waiting; ++i) {
          CMsg release = Inline(kReleaseTag + static_cast<std::uint32_t>(i));
          ASSERT_EQ(q->Put(&release), 0);
        }
        if (!pool.returned.WaitFor(k,
                                   Clock::now() + std::chrono::seconds(20))) {
          std::printf("wake-ups: readers never returned; giving up\n");
          std::fflush(stdout);
          std::_Exit(1);
        }
      }
      std::set<std::uint32_t> tags;
      for (int i = 0; i < k; ++i) {
        const ReaderPool::Result result = pool.ResultOf(i);
        EXPECT_EQ(result.code, 0) << "round " << round << " reader " << i;
        if (result.code != 0 || result.tag >= kReleaseTag) continue;
        if (!tags.insert(result.tag).second) ++local.doubled;
      }
      // Drain what the releases pushed behind, without waiting.
      std::uint32_t zero = 0;
      SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, zero);
      CMsg rest{};
      while (q->Get(&rest) == 0) {
        if (TagOf(rest) < kReleaseTag && !tags.insert(TagOf(rest)).second) {
          ++local.doubled;
        }
      }
      SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, GetParam().timeout);
      for (int i = 0; i < k; ++i) {
        if (tags.count(base + static_cast<std::uint32_t>(i)) == 0) ++local.lost;
      }
      local.messages += k;
      ++local.rounds;
    }
  }
  std::printf(
      "wake-ups %s: %d rounds, %lld messages, %lld stranded, %lld late "
      "readers, %lld extra wake-ups, %lld lost, %lld doubled\n",
      GetParam().name, local.rounds, local.messages, local.stranded,
      local.lateReaders, local.extraWakes, local.lost, local.doubled);
  std::fflush(stdout);
  g_totals += local;

  EXPECT_EQ(local.stranded, 0);
  EXPECT_EQ(local.lateReaders, 0);
  EXPECT_EQ(local.extraWakes, 0);
  EXPECT_EQ(local.lost, 0);
  EXPECT_EQ(local.doubled, 0);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT),
            GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT));
}

INSTANTIATE_TEST_SUITE_P(Waits, WakeupTest,
                         ::testing::Values(WakeupCase{"long", 10000},
                                           WakeupCase{"unlimited", kForever}),
                         [](const ::testing::TestParamInfo<WakeupCase>& info) {
                           return std::string(info.param.name);
                         });

// Fewer messages than waiting readers: each message wakes one reader, and
// the others wait out the time they began with. A reader woken for a message
// another reader took waits its whole time again, so that it returns late.
TEST(FewerMessagesTest, EachMessageWakesOneReader) {
  std::mt19937_64 random = CaseRandom();
#ifdef _WIN32
  constexpr std::uint32_t kWait = 1000;  // every wait a wine server call
#else
  constexpr std::uint32_t kWait = 400;
#endif
  QueuePtr queue = MakeOpenQueue(0, kWait);
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();
  const int rounds = Scaled(12, 3);
  Totals local;
  for (int round = 0; round < rounds; ++round) {
    const int k = Uniform(random, 3, 8);
    const int sent = Uniform(random, 1, k - 1);
    struct Outcome {
      int code = -99;
      std::uint32_t tag = 0;
      double ms = 0;
    };
    std::vector<Outcome> outcomes(static_cast<std::size_t>(k));
    Latch entered;
    std::vector<std::thread> readers;
    for (int i = 0; i < k; ++i) {
      readers.emplace_back([&, i] {
        CMsg msg{};
        entered.Add();
        const Clock::time_point start = Clock::now();
        Outcome& o = outcomes[static_cast<std::size_t>(i)];
        o.code = q->Get(&msg);
        o.ms = Ms(Clock::now() - start);
        if (o.code == 0) o.tag = TagOf(msg);
      });
    }
    ASSERT_TRUE(entered.WaitFor(k, Clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(WaitForWaitingReaders(q, k));
    // All wait. The Puts come half the wait in (this pause places them in
    // time; the readers are already asleep): a reader woken now for
    // nothing would wait until one and a half waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(kWait / 2));
    const std::uint32_t base = static_cast<std::uint32_t>(round) << 8;
    for (int m = 0; m < sent; ++m) {
      CMsg msg = Inline(base + static_cast<std::uint32_t>(m));
      ASSERT_EQ(q->Put(&msg), 0);
    }
    for (std::thread& t : readers) t.join();
    std::set<std::uint32_t> tags;
    int empty = 0;
    for (const Outcome& o : outcomes) {
      if (o.code == 0) {
        if (!tags.insert(o.tag).second) ++local.doubled;
        continue;
      }
      EXPECT_EQ(o.code, qo::kNoMessage) << "round " << round;
      ++empty;
      if (o.ms > kWait * 1.25) ++local.extraWakes;
    }
    local.stranded += q->GetCount();
    local.lost += sent - static_cast<long long>(tags.size());
    EXPECT_EQ(empty, k - sent) << "round " << round;
    local.messages += sent;
    ++local.rounds;
  }
  std::printf("wake-ups, fewer messages: %d rounds, %lld messages, %lld "
              "extra wake-ups, %lld stranded, %lld lost, %lld doubled\n",
              local.rounds, local.messages, local.extraWakes, local.stranded,
              local.lost, local.doubled);
  std::fflush(stdout);
  g_totals += local;
  EXPECT_EQ(local.extraWakes, 0);
  EXPECT_EQ(local.stranded, 0);
  EXPECT_EQ(local.lost, 0);
  EXPECT_EQ(local.doubled, 0);
}

// Close wakes the readers waiting then, with or without a time limit: each
// returns 100 at once. A reader that begins to wait after it is not woken,
// and Put after a Close still stores and serves.
TEST(CloseTest, WakesEveryWaitingReader) {
  QueuePtr queue = MakeOpenQueue(0, kForever);
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();
  const int rounds = Scaled(20, 4);
  Totals local;
  for (int round = 0; round < rounds; ++round) {
    const int k = 1 + round % kMaxReaders;
    std::atomic<int> returned{0};
    std::atomic<int> wrong{0};
    Latch entered;
    std::vector<std::thread> readers;
    for (int i = 0; i < k; ++i) {
      // The wait of each reader is read as its Get begins: half wait
      // without limit, half for a minute.
      readers.emplace_back([&] {
        CMsg msg{};
        entered.Add();
        if (q->Get(&msg) != qo::kNoMessage) wrong.fetch_add(1);
        returned.fetch_add(1);
      });
    }
    ASSERT_TRUE(entered.WaitFor(k, Clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(WaitForWaitingReaders(q, k));
    ASSERT_EQ(q->Close(), 0);
    const Clock::time_point closed = Clock::now();
    while (returned.load() < k && Clock::now() - closed < kServeWithin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int left = k - returned.load();
    local.lateReaders += left;
    for (int i = 0; i < left; ++i) {  // release them to end the round
      CMsg release = Inline(kReleaseTag);
      q->Put(&release);
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    local.closedReaders += k;
    ++local.rounds;
    // Reopened, the queue works as before; a Put after the Close is served.
    ASSERT_EQ(q->Open(1, "stress", 0, nullptr), 0);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, round % 2 ? kForever : 60000u);
    CMsg drain{};
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    while (q->Get(&drain) == 0) {
    }
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, round % 2 ? kForever : 60000u);
  }
  // A reader that waits after the Close is served by the next Put, not by
  // the Close.
  ASSERT_EQ(q->Close(), 0);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 60000);
  auto later = std::async(std::launch::async, [&] {
    CMsg msg{};
    const int code = q->Get(&msg);
    return std::make_pair(code, TagOf(msg));
  });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  CMsg msg = Inline(77);
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(later.get(), std::make_pair(0, 77u));
  std::printf("wake-ups, Close: %d rounds, %lld readers woken, %lld not "
              "within 1 s\n",
              rounds, local.closedReaders, local.lateReaders);
  std::fflush(stdout);
  g_totals += local;
  EXPECT_EQ(local.lateReaders, 0);
}

// A Close with readers waiting, then the queue reopened: each of those
// readers, gone, counts no more among the ones the Close has to see leave.
// A reader whose wait ends on an empty queue while another waits must not
// wake that one: woken for nothing, it would wait its whole time again.
TEST(CloseTest, LeavesNoWakeUpForLaterWaits) {
#ifdef _WIN32
  constexpr std::uint32_t kWait = 1000;  // every wait a wine server call
#else
  constexpr std::uint32_t kWait = 400;
#endif
  constexpr std::uint32_t kFirstWait = kWait * 3 / 4;  // ends while B waits
  QueuePtr queue = MakeOpenQueue(0, kForever);
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();
  {
    std::vector<std::thread> closed;
    for (int i = 0; i < 3; ++i) {
      closed.emplace_back([q] {
        CMsg msg{};
        EXPECT_EQ(q->Get(&msg), qo::kNoMessage);
      });
    }
    ASSERT_TRUE(WaitForWaitingReaders(q, 3));
    ASSERT_EQ(q->Close(), 0);
    for (std::thread& t : closed) t.join();
  }
  ASSERT_EQ(q->Open(1, "stress", 0, nullptr), 0);
  // A stale count shows in some rounds only (which reader takes a wake-up
  // sent for nothing varies): several rounds.
  const int rounds = Scaled(8, 4);
  Totals local;
  for (int round = 0; round < rounds; ++round) {
    // A waits first with the shorter time; B, waiting once A does, must
    // return at its own time, not a whole wait after A left.
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, kFirstWait);
    auto first = std::async(std::launch::async, [q] {
      CMsg msg{};
      return q->Get(&msg);
    });
    ASSERT_TRUE(WaitForWaitingReaders(q, 1));
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, kWait);
    auto second = std::async(std::launch::async, [q] {
      CMsg msg{};
      const Clock::time_point start = Clock::now();
      const int code = q->Get(&msg);
      return std::make_pair(code, Ms(Clock::now() - start));
    });
    EXPECT_EQ(first.get(), qo::kNoMessage) << "round " << round;
    const std::pair<int, double> b = second.get();
    EXPECT_EQ(b.first, qo::kNoMessage) << "round " << round;
    if (b.second > kWait * 1.25) ++local.extraWakes;
    ++local.rounds;
  }
  std::printf("wake-ups, after a Close with readers waiting: %d rounds, "
              "%lld extra wake-ups\n",
              local.rounds, local.extraWakes);
  std::fflush(stdout);
  g_totals += local;
  EXPECT_EQ(local.extraWakes, 0);
  EXPECT_EQ(q->GetCount(), 0u);
}

#ifndef _WIN32
// A Get ends in the release hook of the caller's old external record: the
// hook throws, calls pthread_exit, or is cancelled. The message it found goes
// back to the front, and the wake-up it used goes on to the other reader
// waiting: that one is served at once, not at its timeout or the next Put.
// (Windows: hooks must not throw, and threads do not end inside a call.)
enum class HookEnd { kThrow, kExit, kCancel };

struct EndingRound {
  std::atomic<bool> fired{false};
  HookEnd end = HookEnd::kThrow;
  std::atomic<int> normal{0};
};

void FirstHookEndsItsGet(void*, void* ctx) {
  auto* round = static_cast<EndingRound*>(ctx);
  if (round->fired.exchange(true)) {
    round->normal.fetch_add(1);
    return;
  }
  switch (round->end) {
    case HookEnd::kThrow:
      throw 7;
    case HookEnd::kExit:
      pthread_exit(nullptr);
    case HookEnd::kCancel:
      pthread_cancel(pthread_self());
      pthread_testcancel();
      break;
  }
}

struct EndingReader {
  IMsgQueue* q;
  EndingRound* round;
  Latch* entered;
  Latch* served;
  std::atomic<int> code{-99};
  std::atomic<std::uint32_t> tag{0};
};

void* ReadThroughEndingHook(void* arg) {
  auto* r = static_cast<EndingReader*>(arg);
  CMsg mine{};
  mine.SetExternal(qo::NewMsgBlock(&FirstHookEndsItsGet, nullptr, r->round));
  r->entered->Add();
  const int code = r->q->Get(&mine);
  if (code == 0) r->tag.store(TagOf(mine));
  r->code.store(code);
  r->served->Add();
  mine.Clear();
  return nullptr;
}

class HookEndTest : public ::testing::TestWithParam<HookEnd> {};

TEST_P(HookEndTest, PassesOnTheWakeUpOfTheMessageItPutsBack) {
  // A wait that outlasts the round: a stranded reader returns only when
  // released.
  QueuePtr queue = MakeOpenQueue(0, 20000);
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();
  const int rounds = Scaled(30, 10);
  Totals local;
  for (int round = 0; round < rounds; ++round) {
    EndingRound state;
    state.end = GetParam();
    Latch entered, served;
    EndingReader readers[2] = {{q, &state, &entered, &served},
                               {q, &state, &entered, &served}};
    pthread_t threads[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(pthread_create(&threads[i], nullptr, &ReadThroughEndingHook,
                               &readers[i]),
                0);
    }
    ASSERT_TRUE(entered.WaitFor(2, Clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(WaitForWaitingReaders(q, 2));
    const std::uint32_t tag = static_cast<std::uint32_t>(round) << 8;
    CMsg msg = Inline(tag);
    ASSERT_EQ(q->Put(&msg), 0);
    // Thrown: that Get returns -1; ended: its thread is gone. Either way one
    // reader is left, and the message must reach it.
    const int expectServed = GetParam() == HookEnd::kThrow ? 2 : 1;
    if (!served.WaitFor(expectServed, Clock::now() + kServeWithin)) {
      local.stranded += q->GetCount();
      ++local.lateReaders;
      CMsg release = Inline(kReleaseTag);
      ASSERT_EQ(q->Put(&release), 0);
    }
    for (pthread_t t : threads) ASSERT_EQ(pthread_join(t, nullptr), 0);
    int got = 0;
    for (EndingReader& r : readers) {
      if (r.code.load() == 0 && r.tag.load() == tag) ++got;
      if (r.code.load() == 0 && r.tag.load() >= kReleaseTag) {
        // Released: the message is still stored.
        CMsg rest{};
        SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
        if (q->Get(&rest) == 0 && TagOf(rest) == tag) ++got;
        SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 20000);
      }
    }
    EXPECT_TRUE(state.fired.load());
    EXPECT_EQ(state.normal.load(), 1) << "round " << round;
    if (got == 0) ++local.lost;
    if (got > 1) ++local.doubled;
    EXPECT_EQ(q->GetCount(), 0u);
    ++local.hookEnds;
    ++local.messages;
    ++local.rounds;
  }
  static const char* const kNames[] = {"throw", "exit", "cancel"};
  std::printf("wake-ups, Get ended in its hook (%s): %d rounds, %lld "
              "stranded, %lld late readers, %lld lost, %lld doubled\n",
              kNames[static_cast<int>(GetParam())], local.rounds,
              local.stranded, local.lateReaders, local.lost, local.doubled);
  std::fflush(stdout);
  g_totals += local;
  EXPECT_EQ(local.stranded, 0);
  EXPECT_EQ(local.lateReaders, 0);
  EXPECT_EQ(local.lost, 0);
  EXPECT_EQ(local.doubled, 0);
}

std::string HookEndName(const ::testing::TestParamInfo<HookEnd>& info) {
  static const char* const kNames[] = {"Throw", "Exit", "Cancel"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ends, HookEndTest,
                         ::testing::Values(HookEnd::kThrow, HookEnd::kExit,
                                           HookEnd::kCancel),
                         &HookEndName);
#endif  // _WIN32

}  // namespace
}  // namespace qo_test
