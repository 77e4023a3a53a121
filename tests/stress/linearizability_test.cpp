// Linearizability: 3 to 6 threads start together on one queue and make a
// few operations each (Put, Get with wait time 0, GetCount, IsEmpty, Clear,
// the input and output counters; in some rounds with a depth limit, Puts
// that wait up to a few ms for room), each timed on the monotonic clock; the
// history of every round must have one order, consistent with the times,
// in which a queue used by one thread gives every result recorded
// (support/history_check.h). Rounds vary the depth limit and the messages
// stored before them, and run for about two seconds.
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

namespace qo_test {
namespace {

using history::History;
using history::Op;
using history::OpKind;
using history::QueueState;
using qo::CMsg;
using qo::IMsgQueue;
using namespace stress;

constexpr int kMaxThreads = 6;

struct Totals {
  long long rounds = 0;
  long long ops = 0;
  long long overlapping = 0;  // operations overlapping one of another thread
  long long violations = 0;
  long long undecided = 0;
  std::size_t mostVisited = 0;  // states the search visited in one round
};
Totals g_totals;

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
[[maybe_unused]] const bool g_figure = AddFigure(&PrintFigure);

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// What a round's threads call: the queue, or a faulty stand-in for it.
// thread is the caller's index in the round.
class Target {
 public:
  explicit Target(IMsgQueue* q) : q_(q) {}
  virtual ~Target() = default;
  virtual int Put(int /*thread*/, CMsg* msg) { return q_->Put(msg); }
  virtual int Get(int /*thread*/, CMsg* msg) { return q_->Get(msg); }
  virtual unsigned GetCount(int /*thread*/) { return q_->GetCount(); }
  virtual bool IsEmpty(int /*thread*/) { return q_->IsEmpty(); }
  virtual int Clear(int /*thread*/) { return q_->Clear(); }
  int Counter(int option, std::uint32_t* value) {
    return q_->GetOptions(option, value, sizeof *value);
  }
  // After the thread's last operation of a round.
  virtual void Finish(int /*thread*/) {}

 protected:
  IMsgQueue* q_;
};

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
  return "unknown";
}
void PrintTo(Fault fault, std::ostream* out) { *out << FaultName(fault); }

class FaultyTarget : public Target {
 public:
  FaultyTarget(IMsgQueue* q, Fault fault) : Target(q), fault_(fault) {}

  int Put(int thread, CMsg* msg) override {
    PerThread& mine = threads_[static_cast<std::size_t>(thread)];
    ++mine.puts;
    if (fault_ == Fault::kDroppedPut && mine.puts % 3 == 0) return 0;
    if (fault_ == Fault::kDeafPutWait) {
      const std::uint32_t ms = GetInt(*q_, qo::OPT_MSGQUEUE_PUT_TIMEOUT);
      const std::uint32_t depth = GetInt(*q_, qo::OPT_MSGQUEUE_MAX_DEPTH);
      if (ms != 0 && q_->GetCount() >= depth) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) std::this_thread::yield();
        return qo::kQueueFull;
      }
    }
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

  unsigned GetCount(int thread) override {
    PerThread& mine = threads_[static_cast<std::size_t>(thread)];
    const unsigned now = q_->GetCount();
    if (fault_ != Fault::kStaleCount) return now;
    const unsigned answer = mine.haveCount ? mine.lastCount : now;
    mine.lastCount = now;
    mine.haveCount = true;
    return answer;
  }

  void Finish(int thread) override {
    PerThread& mine = threads_[static_cast<std::size_t>(thread)];
    if (mine.holding) {
      q_->Put(&mine.held);
      mine.holding = false;
    }
  }

 private:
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

// One operation of a script: what to call, after how long a pause.
struct Step {
  OpKind kind;
  std::uint32_t tag;
  int pause;  // iterations of a busy loop before the call
  std::uint32_t putWaitMs = 0;  // kPutWait: the queue's put timeout
};

// Threads that stay for every round: each spins until a round starts, runs
// its script on the round's target, and reports back.
class Crew {
 public:
  Crew() {
    for (int i = 0; i < kMaxThreads; ++i) threads_.emplace_back([this, i] { Serve(i); });
  }
  ~Crew() {
    quit_.store(true, std::memory_order_release);
    round_.fetch_add(1, std::memory_order_acq_rel);
    for (auto& t : threads_) t.join();
  }

  // Runs scripts[t] on thread t, all starting together; fills history.
  void Run(Target& target, const std::vector<std::vector<Step>>& scripts,
           History& history) {
    target_ = &target;
    scripts_ = &scripts;
    history_ = &history;
    history.assign(scripts.size(), {});
    done_.store(0, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_acq_rel);
    while (done_.load(std::memory_order_acquire) != kMaxThreads) {
      std::this_thread::yield();
    }
  }

 private:
  void Serve(int index) {
    int seen = 0;
    for (;;) {
      int round;
      for (int spins = 0;
           (round = round_.load(std::memory_order_acquire)) == seen; ++spins) {
        if (spins > 2000) std::this_thread::yield();
      }
      seen = round;
      if (quit_.load(std::memory_order_acquire)) return;
      if (index < static_cast<int>(scripts_->size())) {
        RunScript(index, (*scripts_)[static_cast<std::size_t>(index)],
                  (*history_)[static_cast<std::size_t>(index)]);
      }
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void RunScript(int index, const std::vector<Step>& script,
                 std::vector<Op>& ops) {
    Target& target = *target_;
    for (const Step& step : script) {
      for (volatile int i = 0; i < step.pause; i = i + 1) {
      }
      Op op;
      op.kind = step.kind;
      op.tag = step.tag;
      const bool put = step.kind == OpKind::kPut || step.kind == OpKind::kPutWait;
      CMsg msg = put ? Inline(step.tag) : CMsg{};
      op.value = step.putWaitMs;
      op.start = Now();
      switch (step.kind) {
        case OpKind::kPut:
        case OpKind::kPutWait:
          op.code = target.Put(index, &msg);
          break;
        case OpKind::kGet:
          op.code = target.Get(index, &msg);
          break;
        case OpKind::kGetCount:
          op.value = target.GetCount(index);
          break;
        case OpKind::kIsEmpty:
          op.value = target.IsEmpty(index) ? 1u : 0u;
          break;
        case OpKind::kClear:
          op.code = target.Clear(index);
          break;
        case OpKind::kInputCount:
          op.code = target.Counter(qo::OPT_MSGQUEUE_INPUT_COUNT, &op.value);
          break;
        case OpKind::kOutputCount:
          op.code = target.Counter(qo::OPT_MSGQUEUE_OUTPUT_COUNT, &op.value);
          break;
      }
      op.end = Now();
      if (step.kind == OpKind::kGet && op.code == 0) {
        op.value = SameBytes(msg, Inline(TagOf(msg))) ? TagOf(msg)
                                                      : history::kWrongBytes;
      }
      ops.push_back(op);
    }
    target.Finish(index);
  }

  std::vector<std::thread> threads_;
  std::atomic<int> round_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> quit_{false};
  Target* target_ = nullptr;
  const std::vector<std::vector<Step>>* scripts_ = nullptr;
  History* history_ = nullptr;
};

OpKind RandomKind(std::mt19937_64& random) {
  const int r = Uniform(random, 0, 99);
  if (r < 36) return OpKind::kPut;
  if (r < 72) return OpKind::kGet;
  if (r < 82) return OpKind::kGetCount;
  if (r < 87) return OpKind::kIsEmpty;
  if (r < 92) return OpKind::kClear;
  return r < 96 ? OpKind::kInputCount : OpKind::kOutputCount;
}

// Sets the queue up for a round (through the queue itself, never a
// stand-in) and returns its state and the round's scripts.
QueueState PrepareRound(IMsgQueue& q, std::mt19937_64& random,
                        std::vector<std::vector<Step>>& scripts) {
  static const std::uint32_t kDepths[] = {0, 0, 1, 2, 3};
  QueueState state;
  EXPECT_EQ(q.Clear(), 0);
  state.maxDepth = kDepths[Uniform(random, 0, 4)];
  SetInt(q, qo::OPT_MSGQUEUE_MAX_DEPTH, state.maxDepth);
  const int stored = Uniform(random, 0, state.maxDepth != 0
                                            ? static_cast<int>(state.maxDepth)
                                            : 3);
  for (int i = 0; i < stored; ++i) {
    CMsg msg = Inline(static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(q.Put(&msg), 0);
    state.stored.push_back(static_cast<std::uint32_t>(i + 1));
  }
  state.inputCount = GetInt(q, qo::OPT_MSGQUEUE_INPUT_COUNT);
  state.outputCount = GetInt(q, qo::OPT_MSGQUEUE_OUTPUT_COUNT);
  // A third of the rounds with a limit have their Puts wait for room.
  const std::uint32_t putWaitMs =
      state.maxDepth != 0 && Uniform(random, 0, 2) == 0
          ? static_cast<std::uint32_t>(Uniform(random, 1, 3))
          : 0;
  SetInt(q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, putWaitMs);
  scripts.assign(static_cast<std::size_t>(Uniform(random, 3, kMaxThreads)), {});
  for (std::size_t t = 0; t < scripts.size(); ++t) {
    const int n = Uniform(random, 2, 5);
    for (int i = 0; i < n; ++i) {
      OpKind kind = RandomKind(random);
      if (kind == OpKind::kPut && putWaitMs != 0) kind = OpKind::kPutWait;
      const auto tag = static_cast<std::uint32_t>(1000 * (t + 1) + i);
      scripts[t].push_back({kind, tag,
                            Uniform(random, 0, 3) == 0 ? Uniform(random, 0, 400) : 0,
                            kind == OpKind::kPutWait ? putWaitMs : 0});
    }
  }
  return state;
}

long long Overlapping(const History& h) {
  long long n = 0;
  for (std::size_t t = 0; t < h.size(); ++t) {
    for (const Op& a : h[t]) {
      bool overlaps = false;
      for (std::size_t u = 0; u < h.size() && !overlaps; ++u) {
        if (u == t) continue;
        for (const Op& b : h[u]) {
          if (a.start <= b.end && b.start <= a.end) {
            overlaps = true;
            break;
          }
        }
      }
      n += overlaps ? 1 : 0;
    }
  }
  return n;
}

struct RunResult {
  long long rounds = 0;
  long long violations = 0;
  long long undecided = 0;
  std::string first;  // the first history that failed
};

// Rounds against target (a view of q): at least minRounds, then until
// seconds have passed, at most maxRounds; when stopAtViolation, until the
// first history without an order.
RunResult RunRounds(IMsgQueue& q, Target& target, long long minRounds,
                    double seconds, long long maxRounds, bool stopAtViolation,
                    bool count) {
  std::mt19937_64 random = CaseRandom();
  Crew crew;
  RunResult result;
  std::vector<std::vector<Step>> scripts;
  History history;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  while (result.rounds < maxRounds &&
         (result.rounds < minRounds || Clock::now() < end)) {
    const QueueState state = PrepareRound(q, random, scripts);
    crew.Run(target, scripts, history);
    const history::Verdict verdict = history::Check(state, history);
    ++result.rounds;
    if (count) {
      for (const auto& ops : history) g_totals.ops += static_cast<long long>(ops.size());
      g_totals.overlapping += Overlapping(history);
      g_totals.mostVisited = std::max(g_totals.mostVisited, verdict.visited);
    }
    if (verdict.undecided) {
      ++result.undecided;
    } else if (!verdict.linearizable) {
      if (result.violations++ == 0) result.first = history::Describe(state, history);
      if (stopAtViolation) break;
    }
  }
  EXPECT_EQ(q.Clear(), 0);
  return result;
}

TEST(LinearizabilityTest, EveryHistoryHasASequentialOrder) {
  QueuePtr q = MakeOpenQueue(0, 0);
  ASSERT_NE(q, nullptr);
  Target target(q.get());
  const RunResult r = RunRounds(*q, target, 100, 2.0, Scaled(20000, 200),
                                /*stopAtViolation=*/false, /*count=*/true);
  g_totals.rounds += r.rounds;
  g_totals.violations += r.violations;
  g_totals.undecided += r.undecided;
  EXPECT_EQ(r.violations, 0) << "first history without an order:\n" << r.first;
  EXPECT_EQ(r.undecided, 0);
}

// ---- The checker itself -----------------------------------------------------

class FaultyQueueTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultyQueueTest, CheckerFindsTheFault) {
  QueuePtr q = MakeOpenQueue(0, 0);
  ASSERT_NE(q, nullptr);
  FaultyTarget target(q.get(), GetParam());
  const RunResult r = RunRounds(*q, target, 0, 10.0, 2000,
                                /*stopAtViolation=*/true, /*count=*/false);
  EXPECT_EQ(r.violations, 1) << "no violation in " << r.rounds << " rounds";
  if (r.violations != 0) {
    std::printf("found after %lld rounds:\n%s", r.rounds, r.first.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyQueueTest,
                         ::testing::Values(Fault::kDeferredPut, Fault::kDroppedPut,
                                           Fault::kStaleCount, Fault::kDeafPutWait),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(FaultName(info.param));
                         });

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
Op GetOp(std::uint32_t tag, std::int64_t s, std::int64_t e) {
  return Timed(OpKind::kGet, s, e, 0, tag);
}
Op EmptyGet(std::int64_t s, std::int64_t e) { return Timed(OpKind::kGet, s, e, 100); }
// A Put that waits up to ms for room (times in ns).
Op PutWaitOp(std::uint32_t tag, std::uint32_t ms, std::int64_t s, std::int64_t e,
             int code) {
  return Timed(OpKind::kPutWait, s, e, code, ms, tag);
}
constexpr std::int64_t kMs = 1000000;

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
  QueueState oneOfTwo = oneOfOne;
  oneOfTwo.maxDepth = 2;
  QueueState three;
  three.stored = {1, 2, 3};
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
  for (const HandCase& c : cases) {
    const history::Verdict v = history::Check(c.initial, c.history);
    EXPECT_FALSE(v.undecided) << c.name;
    EXPECT_EQ(v.linearizable, c.linearizable)
        << c.name << "\n" << history::Describe(c.initial, c.history);
  }
}

}  // namespace
}  // namespace qo_test
