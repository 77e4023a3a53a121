// Linearizability of the Redis queue: short rounds of concurrent histories
// (support/history_rounds.h) on one object, against the fixture's plain
// server, in both modes, for about a second each; every round's history
// must have one order,
// consistent with the times, in which a queue used by one thread gives
// every result recorded (support/history_check.h). Every call is a round
// trip to the server, so the rounds are few and short.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "support/redis_env.h"
#include "support/history_rounds.h"

namespace qo_redis_test {
namespace {

using qo_test::history::RoundShape;
using qo_test::history::RoundTally;
using qo_test::history::RunResult;
using qo_test::history::RunRounds;
using qo_test::history::Target;

// The run's seed: QO_STRESS_SEED, as in the other suites of histories, or
// a fresh one, printed so that a failing run can be repeated.
std::uint64_t Seed() {
  if (const char* text = std::getenv("QO_STRESS_SEED")) {
    return std::strtoull(text, nullptr, 0);
  }
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Without the input and output counters: the object counts a call once
// its answer has come back, after the server stored or handed out the
// record, so a read of the counters made meanwhile can lag what the queue
// holds (a Get may take a record whose Put is not yet counted). Rounds of
// at most 4 threads of 4 operations: each call takes a round trip, so that
// nearly every operation overlaps others, and larger rounds can outgrow the
// checker's search.
RoundShape Shape() {
  RoundShape shape;
  shape.counters = false;
  shape.maxThreads = 4;
  shape.maxOps = 4;
  return shape;
}

class RedisHistoryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisHistoryTest, EveryHistoryHasASequentialOrder) {
  QueuePtr q = OpenRedis(UniqueName("history"), ServerUrl("plain") + GetParam());
  ASSERT_NE(q, nullptr);
  const std::uint64_t seed = Seed();
  std::printf("seed %llu (repeat with QO_STRESS_SEED=%llu)\n",
              static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);
  Target target(q.get());
  RoundTally tally;
  const RunResult r = RunRounds(*q, target, random, Shape(), 30, 1.0, 400,
                                /*stopAtViolation=*/false, &tally);
  std::printf("redis linearizability: %lld rounds, %lld operations (%.0f %% "
              "overlapping another thread's), %lld violations, %lld undecided\n",
              r.rounds, tally.ops,
              tally.ops > 0 ? 100.0 * tally.overlapping / tally.ops : 0.0,
              r.violations, r.undecided);
  EXPECT_EQ(r.violations, 0) << "first history without an order:\n" << r.first;
  EXPECT_EQ(r.undecided, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisHistoryTest, ::testing::Values("", "?mode=pop"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? "Kept" : "Popped";
                         });

}  // namespace
}  // namespace qo_redis_test
