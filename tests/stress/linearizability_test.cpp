// Linearizability of the in-process queue: rounds of concurrent histories
// (support/history_rounds.h) for about two seconds; the history of every
// round must have one order, consistent with the times, in which a queue
// used by one thread gives every result recorded (support/history_check.h).
//
// The checker is tested here too: on histories made by hand, and on
// stand-ins for the queue that reorder or drop messages, which it must
// catch.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.h"
#include "support/history_check.h"
#include "support/history_rounds.h"

namespace qo_test {
namespace {

using history::History;
using history::Op;
using history::OpKind;
using history::QueueState;
using history::RoundShape;
using history::RunResult;
using history::RunRounds;
using history::Target;
using qo::CMsg;
using qo::IMsgQueue;
using namespace stress;

// Sizes FaultyTarget's array of per-thread state, so a thread index handed to that class must stay
// below it.
constexpr int kMaxThreads = history::kMaxRoundThreads;

// The three counts here are added up by the test from its RunResult. The operation, overlap and
// search figures come from the RoundTally base, which is why RunRounds is handed the address of
// g_totals itself.
struct Totals : history::RoundTally {
  long long rounds = 0;
  long long violations = 0;
  long long undecided = 0;
};
Totals g_totals;

// Stays silent when no round was counted, for example when a filter leaves out the test that fills
// the totals. The check on ops keeps the percentage from dividing by zero.
void PrintFigure() {
  if (g_totals.rounds == 0) return;
  std::printf(
      "linearizability: %lld rounds, %lld operations (%.0f %% overlapping "
      "another thread's), %lld violations, %lld undecided, up to %zu states "
      "searched in a round\n",
      g_totals.rounds, g_totals.ops,
      g_totals.ops > 0 ? 100.0 * g_totals.overlapping / g_totals.ops : 0.0,
      g_totals.violations, g_totals.undecided, g_totals.mostVisited);
}
// The initialiser is what matters: it registers the printer during static initialisation, before
// any test runs. The variable is never read, hence maybe_unused.
[[maybe_unused]] const bool g_figure = AddFigure(&PrintFigure);

// Faults the checker must find.
enum class Fault {
  kDeferredPut,  // every second Put of a thread is stored after the next one
  kDroppedPut,   // every third Put of a thread succeeds and stores nothing
  kStaleCount,   // GetCount answers what the thread's previous one found
  kDeafPutWait,  // a waiting Put that finds the queue full waits its time
                 // out and refuses, whatever room is made meanwhile
};
const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kDeferredPut: return "deferred_put";
    case Fault::kDroppedPut: return "dropped_put";
    case Fault::kStaleCount: return "stale_count";
    case Fault::kDeafPutWait: return "deaf_put_wait";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new fault has no name here.
  return "unknown";
}
// GoogleTest finds this by argument-dependent lookup and shows the fault's name for the test
// parameter.
void PrintTo(Fault fault, std::ostream* out) { *out << FaultName(fault); }

// Wraps a working queue and shows one fault at its surface; calls the fault doesn't concern pass
// straight through. The state is kept per thread index without a lock, so two threads must not use
// the same index at once.
class FaultyTarget : public Target {
 public:
  FaultyTarget(IMsgQueue* q, Fault fault) : Target(q), fault_(fault) {}

  int Put(int thread, CMsg* msg) override {
    PerThread& mine = threads_[static_cast<std::size_t>(thread)];
    ++mine.puts;
    // The counter is raised first, so calls 3, 6, 9 and so on report success without touching the
    // queue.
    if (fault_ == Fault::kDroppedPut && mine.puts % 3 == 0) return 0;
    if (fault_ == Fault::kDeafPutWait) {
      const std::uint32_t ms = GetInt(*q_, qo::OPT_MSGQUEUE_PUT_TIMEOUT);
      const std::uint32_t depth = GetInt(*q_, qo::OPT_MSGQUEUE_MAX_DEPTH);
      // A wait time of 0 goes on to the real Put. Fullness is looked at once, before the loop, and
      // the loop watches only the clock, so a Get that makes room meanwhile goes unnoticed.
      if (ms != 0 && q_->GetCount() >= depth) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) std::this_thread::yield();
        return qo::kQueueFull;
      }
    }
    // Put A is copied and reported as stored; the next Put, B, goes into the queue first and
    // Finish then adds A. A reader sees B before A although A returned before B began. Finish
    // clears holding, so the third Put is held back again.
    if (fault_ == Fault::kDeferredPut) {
      if (!mine.holding) {
        mine.held = *msg;
        mine.holding = true;
        return 0;
      }
      const int result = q_->Put(msg);
      Finish(thread);
      return result;
    }
    return q_->Put(msg);
  }

  // The first call answers truthfully, later ones lag by one: true counts of 2, 5, 4 are answered
  // as 2, 2, 5. The real count is read on every call, so that the next answer is out of date by
  // exactly one call.
  unsigned GetCount(int thread) override {
    PerThread& mine = threads_[static_cast<std::size_t>(thread)];
    const unsigned now = q_->GetCount();
    if (fault_ != Fault::kStaleCount) return now;
    const unsigned answer = mine.haveCount ? mine.lastCount : now;
    mine.lastCount = now;
    mine.haveCount = true;
    return answer;
  }

  // Stores the message still held back, if there is one. Put uses it to complete a swapped pair;
  // after an odd number of Puts it must also be called at the end, or a message reported as stored
  // would be missing, which is a different fault. Only kDeferredPut sets holding, so it does
  // nothing for the others.
  void Finish(int thread) override {
    PerThread& mine = threads_[static_cast<std::size_t>(thread)];
    if (mine.holding) {
      q_->Put(&mine.held);
      mine.holding = false;
    }
  }

 private:
  // The alignment keeps the threads' entries on separate cache lines of the usual size, so that
  // one thread's writes don't slow its neighbours.
  struct alignas(64) PerThread {
    int puts = 0;
    bool holding = false;
    CMsg held{};
    bool haveCount = false;
    unsigned lastCount = 0;
  };
  const Fault fault_;
  std::array<PerThread, kMaxThreads> threads_;
};

TEST(LinearizabilityTest, EveryHistoryHasASequentialOrder) {
  QueuePtr q = MakeOpenQueue(0, 0);
  ASSERT_NE(q, nullptr);
  Target target(q.get());
  std::mt19937_64 random = CaseRandom();
  // The round limit follows the scale but not below 200: 20000 at scale 1, 2000 at 0.1. A
  // violation doesn't end the run, so the closing figure counts them all.
  const RunResult r = RunRounds(*q, target, random, RoundShape(), 100, 2.0,
                                Scaled(20000, 200), /*stopAtViolation=*/false,
                                &g_totals);
  g_totals.rounds += r.rounds;
  g_totals.violations += r.violations;
  g_totals.undecided += r.undecided;
  EXPECT_EQ(r.violations, 0) << "first history without an order:\n" << r.first;
  // A round the checker could not decide proves nothing, so it fails the test as well.
  EXPECT_EQ(r.undecided, 0);
}

// ---- The checker itself -----------------------------------------------------

class FaultyQueueTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultyQueueTest, CheckerFindsTheFault) {
  QueuePtr q = MakeOpenQueue(0, 0);
  ASSERT_NE(q, nullptr);
  FaultyTarget target(q.get(), GetParam());
  std::mt19937_64 random = CaseRandom();
  // Stopping at the first violation makes 1 the exact count expected. The null tally keeps these
  // deliberate failures out of the closing figure.
  const RunResult r = RunRounds(*q, target, random, RoundShape(), 0, 10.0, 2000,
                                /*stopAtViolation=*/true, /*tally=*/nullptr);
  EXPECT_EQ(r.violations, 1) << "no violation in " << r.rounds << " rounds";
  if (r.violations != 0) {
    std::printf("found after %lld rounds:\n%s", r.rounds, r.first.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyQueueTest,
                         ::testing::Values(Fault::kDeferredPut, Fault::kDroppedPut,
                                           Fault::kStaleCount, Fault::kDeafPutWait),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique; FaultName's strings satisfy both.
                           return std::string(FaultName(info.param));
                         });

// What value holds depends on the kind: the tag received for a Get, the wait in ms for a waiting
// Put, the number answered for a count, and 0 or 1 for IsEmpty.
Op Timed(OpKind kind, std::int64_t start, std::int64_t end, int code = 0,
         std::uint32_t value = 0, std::uint32_t tag = 0) {
  Op op;
  op.kind = kind;
  op.tag = tag;
  op.code = code;
  op.value = value;
  op.start = start;
  op.end = end;
  return op;
}
Op PutOp(std::uint32_t tag, std::int64_t s, std::int64_t e, int code = 0) {
  return Timed(OpKind::kPut, s, e, code, 0, tag);
}
// The tag goes into value, as a result of the call, whereas PutOp passes it as the tag of the
// message put in.
Op GetOp(std::uint32_t tag, std::int64_t s, std::int64_t e) {
  return Timed(OpKind::kGet, s, e, 0, tag);
}
Op EmptyGet(std::int64_t s, std::int64_t e) { return Timed(OpKind::kGet, s, e, 100); }
// A Put that waits up to ms for room (times in ns).
Op PutWaitOp(std::uint32_t tag, std::uint32_t ms, std::int64_t s, std::int64_t e,
             int code) {
  return Timed(OpKind::kPutWait, s, e, code, ms, tag);
}
// Nanoseconds in a millisecond, as operation times are in ns while a waiting Put's limit is in ms.
constexpr std::int64_t kMs = 1000000;

// Each inner list of history is one thread's operations in order; operations in different lists
// may overlap in time.
struct HandCase {
  const char* name;
  QueueState initial;
  History history;
  bool linearizable;
};

TEST(HistoryCheckTest, DecidesHandMadeHistories) {
  const QueueState none;
  QueueState oneOfOne;  // one message stored, depth limit 1
  oneOfOne.stored = {7};
  oneOfOne.maxDepth = 1;
  // Same stored message with room for one more, so a refusal that is right for oneOfOne is wrong
  // here.
  QueueState oneOfTwo = oneOfOne;
  oneOfTwo.maxDepth = 2;
  QueueState three;
  three.stored = {1, 2, 3};
  // Many cases come in pairs where a small change turns the verdict. With three stored, a count of
  // 1 during a Clear has no order, since Clear acts as one step and leaves 3 or 0; a Get beside it
  // makes 2 possible. A Put waiting 2 ms from time 0 can't be refused if a Get freed the place by
  // 1 ms and it stayed free, but can be if another Put took it just after.
  const HandCase cases[] = {
      {"fifo in one thread", none,
       {{PutOp(1, 0, 1), PutOp(2, 2, 3), GetOp(1, 4, 5), GetOp(2, 6, 7)}}, true},
      {"a Get overtakes a returned Put", none,
       {{PutOp(1, 0, 1), PutOp(2, 2, 3)}, {GetOp(2, 4, 5)}}, false},
      {"overlapping Puts in either order", none,
       {{PutOp(1, 0, 10)}, {PutOp(2, 0, 10)}, {GetOp(2, 11, 12), GetOp(1, 13, 14)}},
       true},
      {"empty after a returned Put", none, {{PutOp(1, 0, 1)}, {EmptyGet(2, 3)}}, false},
      {"empty while the Put runs", none, {{PutOp(1, 0, 10)}, {EmptyGet(5, 6)}}, true},
      {"one message taken twice", none,
       {{PutOp(1, 0, 1)}, {GetOp(1, 2, 9)}, {GetOp(1, 2, 9)}}, false},
      {"a message never put", none, {{GetOp(5, 0, 1)}}, false},
      {"refused below the limit", oneOfTwo, {{PutOp(8, 0, 1, 521)}}, false},
      {"stored beyond the limit", oneOfOne, {{PutOp(8, 0, 1)}}, false},
      {"refused at the limit while a Get frees it", oneOfOne,
       {{PutOp(8, 0, 10, 521)}, {GetOp(7, 5, 6)}}, true},
      {"a waiting Put refused while the place a Get freed stayed free", oneOfOne,
       {{PutWaitOp(8, 2, 0, 3 * kMs, 521)}, {GetOp(7, kMs / 2, kMs)}}, false},
      {"a waiting Put refused after another Put took the place freed", oneOfOne,
       {{PutWaitOp(8, 2, 0, 3 * kMs, 521)},
        {GetOp(7, kMs / 2, kMs), PutOp(9, kMs + 1, kMs + 2)}},
       true},
      {"a waiting Put refused before its time was up", oneOfOne,
       {{PutWaitOp(8, 2, 0, kMs, 521)}}, false},
      {"a waiting Put placed once a Get freed room", oneOfOne,
       {{PutWaitOp(8, 2, 0, 3 * kMs, 0)}, {GetOp(7, kMs, kMs + 1)}}, true},
      {"a waiting Put refused, the Get freeing room after its time", oneOfOne,
       {{PutWaitOp(8, 2, 0, 3 * kMs, 521)}, {GetOp(7, 2 * kMs + 1, 4 * kMs)}},
       true},
      {"a count inside a Clear", three,
       {{Timed(OpKind::kClear, 0, 10)}, {Timed(OpKind::kGetCount, 2, 3, 0, 1)}}, false},
      {"a count beside a Get and a Clear", three,
       {{Timed(OpKind::kClear, 0, 10)},
        {GetOp(1, 1, 9)},
        {Timed(OpKind::kGetCount, 2, 3, 0, 2)}},
       true},
      {"not empty, then empty again without a Get", none,
       {{PutOp(1, 0, 10)},
        {Timed(OpKind::kIsEmpty, 2, 3, 0, 0), Timed(OpKind::kIsEmpty, 4, 5, 0, 1)}},
       false},
      {"the output counter behind a returned Put", none,
       {{PutOp(1, 0, 1)}, {Timed(OpKind::kOutputCount, 2, 3, 0, 0)}}, false},
      {"the input counter during a Get", oneOfOne,
       {{GetOp(7, 0, 10)},
        {Timed(OpKind::kInputCount, 2, 3, 0, 1), Timed(OpKind::kGetCount, 4, 5, 0, 0)}},
       true},
  };
  // EXPECT rather than ASSERT, so one wrong verdict doesn't hide the cases after it. Undecided is
  // checked apart, so that a search without an answer can't pass for a correct verdict.
  for (const HandCase& c : cases) {
    const history::Verdict v = history::Check(c.initial, c.history);
    EXPECT_FALSE(v.undecided) << c.name;
    EXPECT_EQ(v.linearizable, c.linearizable)
        << c.name << "\n" << history::Describe(c.initial, c.history);
  }
}

}  // namespace
}  // namespace qo_test
