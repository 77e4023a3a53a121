// Runs of four producers and four consumers while the server is killed and
// restarted (SIGKILL; it writes every change to its append-only file before
// it answers) or stalled (SIGSTOP for longer than the command timeout),
// counting what was lost and what arrived twice, keeping what Get takes
// (the default) and popping it (mode=pop). And a queue at the server's
// memory limit, which must drain. All on the fixture's "spare" server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_env.h"
#include "support/suite_figure.h"

namespace qo_redis_test {
namespace {

using std::chrono::milliseconds;

// A record that arrived twice was either put twice (its Put failed, may
// have been stored, and was tried again) or delivered twice (a Get whose
// answer was lost, or that failed, left it to be handed out again).
struct Figures {
  int kills = 0;
  int stalls = 0;
  long acknowledged = 0;
  int keptRuns = 0;
  long keptLost = 0;
  long keptRetried = 0;
  long keptRedelivered = 0;
  int poppedRuns = 0;
  long poppedLost = 0;
  long poppedRetried = 0;
  long poppedRedelivered = 0;
  long failedPuts = 0;
  long failedGets = 0;
};
Figures g_figures;

std::string Spare() { return "127.0.0.1:" + std::to_string(ServerPort("spare")); }

// Read anew for each stall, because a revived server is a new process. Returns 0 if the file
// cannot be read, which callers must reject: kill with pid 0 would signal the test's own process
// group.
int SparePid() {
  std::ifstream in(std::string(QO_REDIS_DIR) + "/spare.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

enum class Fault { kKill, kStall };

struct RunCase {
  Fault fault;
  const char* mode;  // "" (kept) or "&mode=pop"
};

class RedisFaultRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RedisFaultRunTest, CountsWhatIsLostAndDoubled) {
  const RunCase c = GetParam();
  const bool kept = std::string(c.mode).empty();
  const std::string name = UniqueName("run");
  const std::string connect = "redis://" + Spare() + "?timeout=300" + c.mode;
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr std::uint32_t kEach = 400;
  constexpr int kEvents = 2;
  std::vector<QueuePtr> producers;
  std::vector<QueuePtr> consumers;
  for (int i = 0; i < kProducers; ++i) producers.push_back(OpenRedis(name, connect));
  for (int i = 0; i < kConsumers; ++i) {
    consumers.push_back(OpenRedis(name, connect));
    SetInt(*consumers.back(), qo::OPT_MSGQUEUE_TIMEOUT, 50);
  }
  std::atomic<long> acknowledged{0};
  std::atomic<int> producing{kProducers};
  std::atomic<long> failedPuts{0};
  std::atomic<long> failedGets{0};
  std::mutex seenLock;
  std::map<std::uint32_t, int> seen;
  std::set<std::uint32_t> retried;  // under seenLock
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        qo::CMsg msg = Inline(static_cast<std::uint32_t>(p) << 20 | i);
        // A failed Put may have been stored: it is tried again, and may
        // then arrive twice.
        while (producers[p]->Put(&msg) != 0) {
          ++failedPuts;
          {
            std::lock_guard<std::mutex> guard(seenLock);
            retried.insert(TagOf(msg));
          }
          std::this_thread::sleep_for(milliseconds(5));
        }
        ++acknowledged;
      }
      --producing;
    });
  }
  for (int k = 0; k < kConsumers; ++k) {
    threads.emplace_back([&, k] {
      int idle = 0;
      while (idle < 3) {
        qo::CMsg out{};
        const int r = consumers[k]->Get(&out);
        if (r == 0) {
          std::lock_guard<std::mutex> guard(seenLock);
          ++seen[TagOf(out)];
          idle = 0;
        } else if (r == 100) {
          if (producing == 0) ++idle;
        } else {
          ++failedGets;
          std::this_thread::sleep_for(milliseconds(5));
        }
      }
    });
  }
  const long total = long{kProducers} * kEach;
  for (int e = 0; e < kEvents; ++e) {
    while (acknowledged < total * (e + 1) / (kEvents + 2)) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (c.fault == Fault::kKill) {
      ASSERT_EQ(ServerControl("crash", "spare"), 0);
      std::this_thread::sleep_for(milliseconds(100));
      ASSERT_EQ(ServerControl("revive", "spare"), 0);
    } else {
      const int pid = SparePid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(StallServer(pid, true), 0);
      std::this_thread::sleep_for(milliseconds(700));  // > timeout=300
      ASSERT_EQ(StallServer(pid, false), 0);
    }
  }
  for (std::thread& t : threads) t.join();
  long lost = 0;
  long doubled = 0;
  long byRetry = 0;
  for (int p = 0; p < kProducers; ++p) {
    for (std::uint32_t i = 0; i < kEach; ++i) {
      const std::uint32_t tag = static_cast<std::uint32_t>(p) << 20 | i;
      const auto it = seen.find(tag);
      if (it == seen.end()) {
        ++lost;
      } else if (it->second > 1) {
        doubled += it->second - 1;
        if (retried.count(tag) != 0) ++byRetry;  // at most one copy more
      }
    }
  }
  EXPECT_EQ(seen.size() + static_cast<std::size_t>(lost), static_cast<std::size_t>(total))
      << "only records that were put arrived";
  if (kept) {
    EXPECT_EQ(lost, 0) << "kept records are never lost";
  }
  (c.fault == Fault::kKill ? g_figures.kills : g_figures.stalls) += kEvents;
  g_figures.acknowledged += acknowledged;
  (kept ? g_figures.keptLost : g_figures.poppedLost) += lost;
  (kept ? g_figures.keptRetried : g_figures.poppedRetried) += byRetry;
  (kept ? g_figures.keptRedelivered : g_figures.poppedRedelivered) += doubled - byRetry;
  ++(kept ? g_figures.keptRuns : g_figures.poppedRuns);
  g_figures.failedPuts += failedPuts;
  g_figures.failedGets += failedGets;
  consumers[0]->Clear();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RedisFaultRunTest,
    ::testing::Values(RunCase{Fault::kKill, ""}, RunCase{Fault::kKill, "&mode=pop"},
                      RunCase{Fault::kStall, ""}, RunCase{Fault::kStall, "&mode=pop"}),
    [](const ::testing::TestParamInfo<RunCase>& info) {
      return std::string(info.param.fault == Fault::kKill ? "Kill" : "Stall") +
             (info.param.mode[0] == '\0' ? "Kept" : "Popped");
    });

// At the memory limit (noeviction) the server refuses Puts, also those of
// a writer that holds a record (its refused Puts still keep its lease), and
// Gets still drain the queue; then Puts work again.
class RedisMemoryLimitTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisMemoryLimitTest, AFullServerStillDrains) {
  const std::string name = UniqueName("full");
  Direct d(ServerPort("spare"));
  ASSERT_TRUE(d.ok());
  constexpr int kLeaseMs = 600;  // long beside this case's other steps
  QueuePtr writer =
      OpenRedis(name, "redis://" + Spare() + "?consumer=filler&lease=" + std::to_string(kLeaseMs));
  QueuePtr reader = OpenRedis(name, "redis://" + Spare() + GetParam());
  ASSERT_TRUE(writer && reader);
  qo::CMsg held = Inline(100000);
  ASSERT_EQ(writer->Put(&held), 0);
  SetInt(*writer, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  ASSERT_EQ(writer->Get(&held), 0) << writer->GetErrorText();
  const std::string info = d.Text({"INFO", "memory"});
  const std::size_t at = info.find("used_memory:");
  ASSERT_NE(at, std::string::npos);
  const long used = std::stol(info.substr(at + 12));
  ASSERT_EQ(d.Text({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  // No limit again however this case ends, so that a failure here stays
  // here.
  struct Unlimit {
    Direct& d;
    ~Unlimit() { d.Text({"CONFIG", "SET", "maxmemory", "0"}); }
  } unlimit{d};
  ASSERT_EQ(d.Text({"CONFIG", "SET", "maxmemory", std::to_string(used + (256 << 10))}), "OK");
  std::uint32_t stored = 0;
  int r = 0;
  for (;;) {
    qo::CMsg msg = Inline(stored + 1);
    r = writer->Put(&msg);
    if (r != 0) break;
    ++stored;
    ASSERT_LT(stored, 100000u);
  }
  EXPECT_EQ(r, 533);
  EXPECT_NE(std::string(writer->GetErrorText()).find("OOM"), std::string::npos)
      << writer->GetErrorText();
  EXPECT_GT(stored, 50u);
  // Puts refused for two leases keep the writer's lease: the record it
  // holds stays its own. (The server's memory moves near its limit: a Put
  // now and then is stored, and is drained with the others.)
  const auto refusing = std::chrono::steady_clock::now();
  int refused = 0;
  while (std::chrono::steady_clock::now() - refusing < std::chrono::milliseconds(2 * kLeaseMs)) {
    qo::CMsg msg = Inline(stored + 1);
    r = writer->Put(&msg);
    if (r == 0) {
      ++stored;
      continue;
    }
    ASSERT_EQ(r, 533) << writer->GetErrorText();
    ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(d.Text({"EXISTS", KeyOf(name) + ":alive:filler"}), "1");
  writer.reset();  // acknowledges the record it held
  writer = OpenRedis(name, "redis://" + Spare());
  ASSERT_NE(writer, nullptr);
  SetInt(*reader, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  std::uint32_t drained = 0;
  qo::CMsg out{};
  while ((r = reader->Get(&out)) == 0) {
    ++drained;
    EXPECT_EQ(TagOf(out), drained);
  }
  EXPECT_EQ(r, 100) << reader->GetErrorText();
  EXPECT_EQ(drained, stored);
  qo::CMsg msg = Inline(1);
  EXPECT_EQ(writer->Put(&msg), 0) << writer->GetErrorText();
  EXPECT_EQ(d.Text({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  writer->Clear();
}

INSTANTIATE_TEST_SUITE_P(Consumers, RedisMemoryLimitTest,
                         ::testing::Values("", "?consumer=full"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? "Made" : "Named";
                         });

}  // namespace
}  // namespace qo_redis_test

int main(int argc, char** argv) {
  return qo_test::RunSuite(argc, argv, [] {
    const qo_redis_test::Figures& f = qo_redis_test::g_figures;
    return "redis fault runs: " + std::to_string(f.kills) + " kills, " +
           std::to_string(f.stalls) + " stalls, " + std::to_string(f.acknowledged) +
           " records acknowledged, " + std::to_string(f.failedPuts) + " Puts and " +
           std::to_string(f.failedGets) + " Gets failed; kept: " +
           std::to_string(f.keptRuns) + " runs, " + std::to_string(f.keptLost) + " lost, " +
           std::to_string(f.keptRetried) + " doubled by retried Puts, " +
           std::to_string(f.keptRedelivered) +
           " delivered again after a failed Get; popped: " + std::to_string(f.poppedRuns) +
           " runs, " + std::to_string(f.poppedLost) +
           " lost, " + std::to_string(f.poppedRetried) + " doubled by retried Puts, " +
           std::to_string(f.poppedRedelivered) + " delivered again";
  });
}
