// Wake-ups: K readers (2 to 16) call Get with a long or unlimited wait, K
// messages follow in a burst, sometimes split in two. Every reader must
// return with a message within a second of the burst that serves it: a
// message must never stay stored while a reader goes on waiting. One message
// wakes at most one reader.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "stress/stress_support.h"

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
  long long extraWakes = 0;  // readers that returned without a message for them
  long long lost = 0, doubled = 0;

  Totals& operator+=(const Totals& t) {
    rounds += t.rounds;
    messages += t.messages;
    stranded += t.stranded;
    lateReaders += t.lateReaders;
    extraWakes += t.extraWakes;
    lost += t.lost;
    doubled += t.doubled;
    return *this;
  }
};
Totals g_totals;

void PrintFigure() {
  if (g_totals.rounds == 0) return;
  std::printf(
      "wake-ups: %d rounds of 2-%d readers, %lld messages, %lld stranded, "
      "%lld readers not served within 1 s, %lld extra wake-ups, %lld lost, "
      "%lld doubled\n",
      g_totals.rounds, kMaxReaders, g_totals.messages, g_totals.stranded,
      g_totals.lateReaders, g_totals.extraWakes, g_totals.lost,
      g_totals.doubled);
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
      // have called Get; 2: a little later, when most are asleep; 3: once
      // all have called Get, one message every few microseconds, so that
      // messages land while readers pass between finding the queue empty
      // and falling asleep.
      const int settle = Uniform(random, 0, 3);
      if (settle != 0) {
        ASSERT_TRUE(
            pool.entered.WaitFor(k, Clock::now() + std::chrono::seconds(10)));
      }
      if (settle == 2) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(Uniform(random, 200, 3000)));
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

}  // namespace
}  // namespace qo_test
