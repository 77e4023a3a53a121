// Rounds of concurrent histories on one queue, for the checker of
// history_check.h: 3 to 6 threads start together and make a few operations
// each (Put, Get with wait time 0, GetCount, IsEmpty, Clear, the input and
// output counters; in some rounds with a depth limit, Puts that wait up to a
// few ms for room), each timed on the monotonic clock. Rounds vary the depth
// limit and the messages stored before them. Any class of the interface: a
// suite runs them against its queue, or against a stand-in (Target).
#ifndef QO_TESTS_SUPPORT_HISTORY_ROUNDS_H_
#define QO_TESTS_SUPPORT_HISTORY_ROUNDS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "support/history_check.h"
#include "support/messages.h"
#include "support/options.h"

namespace qo_test {
namespace history {

using qo::CMsg;
using qo::IMsgQueue;

constexpr int kMaxRoundThreads = 6;

// What a round may hold besides the plain operations.
struct RoundShape {
  bool putWaits = true;  // a third of the rounds with a limit: waiting Puts
  bool counters = true;  // the input and output counters
  int maxThreads = kMaxRoundThreads;  // 3 or more threads, up to this
  int maxOps = 5;                     // 2 or more operations each, up to this
};

// What the rounds did, for a suite's closing figure.
struct RoundTally {
  long long ops = 0;
  long long overlapping = 0;  // operations overlapping one of another thread
  std::size_t mostVisited = 0;  // states the search visited in one round
};

inline std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int Pick(std::mt19937_64& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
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
    for (int i = 0; i < kMaxRoundThreads; ++i) threads_.emplace_back([this, i] { Serve(i); });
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
    while (done_.load(std::memory_order_acquire) != kMaxRoundThreads) {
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
                                                      : kWrongBytes;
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

inline OpKind RandomKind(std::mt19937_64& random, const RoundShape& shape) {
  const int r = Pick(random, 0, shape.counters ? 99 : 91);
  if (r < 36) return OpKind::kPut;
  if (r < 72) return OpKind::kGet;
  if (r < 82) return OpKind::kGetCount;
  if (r < 87) return OpKind::kIsEmpty;
  if (r < 92) return OpKind::kClear;
  return r < 96 ? OpKind::kInputCount : OpKind::kOutputCount;
}

// Sets the queue up for a round (through the queue itself, never a
// stand-in) and returns its state and the round's scripts.
inline QueueState PrepareRound(IMsgQueue& q, std::mt19937_64& random,
                        const RoundShape& shape,
                        std::vector<std::vector<Step>>& scripts) {
  static const std::uint32_t kDepths[] = {0, 0, 1, 2, 3};
  QueueState state;
  EXPECT_EQ(q.Clear(), 0);
  state.maxDepth = kDepths[Pick(random, 0, 4)];
  SetInt(q, qo::OPT_MSGQUEUE_MAX_DEPTH, state.maxDepth);
  const int stored = Pick(random, 0, state.maxDepth != 0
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
      shape.putWaits && state.maxDepth != 0 && Pick(random, 0, 2) == 0
          ? static_cast<std::uint32_t>(Pick(random, 1, 3))
          : 0;
  SetInt(q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, putWaitMs);
  scripts.assign(static_cast<std::size_t>(Pick(random, 3, shape.maxThreads)), {});
  for (std::size_t t = 0; t < scripts.size(); ++t) {
    const int n = Pick(random, 2, shape.maxOps);
    for (int i = 0; i < n; ++i) {
      OpKind kind = RandomKind(random, shape);
      if (kind == OpKind::kPut && putWaitMs != 0) kind = OpKind::kPutWait;
      const auto tag = static_cast<std::uint32_t>(1000 * (t + 1) + i);
      scripts[t].push_back({kind, tag,
                            Pick(random, 0, 3) == 0 ? Pick(random, 0, 400) : 0,
                            kind == OpKind::kPutWait ? putWaitMs : 0});
    }
  }
  return state;
}

inline long long Overlapping(const History& h) {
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
// first history without an order. Adds to tally when given.
inline RunResult RunRounds(IMsgQueue& q, Target& target, std::mt19937_64& random,
                           const RoundShape& shape, long long minRounds,
                           double seconds, long long maxRounds,
                           bool stopAtViolation, RoundTally* tally) {
  Crew crew;
  RunResult result;
  std::vector<std::vector<Step>> scripts;
  History history;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  while (result.rounds < maxRounds &&
         (result.rounds < minRounds || Clock::now() < end)) {
    const QueueState state = PrepareRound(q, random, shape, scripts);
    crew.Run(target, scripts, history);
    const Verdict verdict = Check(state, history);
    ++result.rounds;
    if (tally != nullptr) {
      for (const auto& ops : history) tally->ops += static_cast<long long>(ops.size());
      tally->overlapping += Overlapping(history);
      tally->mostVisited = std::max(tally->mostVisited, verdict.visited);
    }
    if (verdict.undecided) {
      ++result.undecided;
    } else if (!verdict.linearizable) {
      if (result.violations++ == 0) result.first = Describe(state, history);
      if (stopAtViolation) break;
    }
  }
  EXPECT_EQ(q.Clear(), 0);
  return result;
}

}  // namespace history
}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_HISTORY_ROUNDS_H_
