// Release hooks that misbehave: hooks that throw, and hooks that call Put,
// GetCount, Clear or Get on the queue whose Get or Clear runs them (under the
// queue's lock, which is recursive). No lock may stay held, nothing may leak
// or hang, no hook may run twice, and the queue must stay whole: messages
// keep their order and every one is delivered or released exactly once.
//
// Hooks that throw run only where the hook and the library share one C++
// runtime: on Windows each module has its own, and no exception may cross
// the DLL boundary.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "stress/stress_support.h"

namespace qo_test {
namespace {

using qo::CMsg;
using qo::IMsgQueue;
using namespace stress;

#if defined(_WIN32)
constexpr bool kHooksMayThrow = false;
#define QO_SKIP_THROWING_HOOKS() \
  GTEST_SKIP() << "an exception cannot cross the DLL boundary"
#else
constexpr bool kHooksMayThrow = true;
#define QO_SKIP_THROWING_HOOKS() (void)0
#endif

struct Totals {
  int cases = 0;
  long long hooks = 0;
  long long reentries = 0;
  long long throws = 0;
  long long twice = 0;
  long long never = 0;
};
Totals g_totals;

void PrintFigure() {
  if (g_totals.cases == 0) return;
  // A lock left held or a hang ends the process before this line.
  std::printf(
      "hostile hooks: %d cases, %lld hooks run, %lld re-entrant calls, "
      "%lld throws, %lld hooks run twice, %lld never run, 0 locks left "
      "held, 0 hangs\n",
      g_totals.cases, g_totals.hooks, g_totals.reentries, g_totals.throws,
      g_totals.twice, g_totals.never);
}
[[maybe_unused]] const bool g_figure = AddFigure(&PrintFigure);

// Another thread must get the queue's lock at once: GetCount, IsEmpty and
// SetOptions each take it, and none of them changes what is stored. A lock
// left held would block that thread; the process then ends.
void ExpectLockFree(IMsgQueue* q) {
  auto done = std::make_shared<Latch>();
  std::thread other([q, done] {
    q->GetCount();
    q->IsEmpty();
    std::int32_t param = 5;
    q->SetOptions(qo::OPT_MSGQUEUE_PARAM, &param, 4);
    done->Add();
  });
  if (!done->WaitFor(1, Clock::now() + std::chrono::seconds(10))) {
    std::printf("hostile hooks: the queue's lock stayed held\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  other.join();
}

// The tag a received record carries: an inline message's first four bytes,
// an external one's hookData.
std::intptr_t TagOfAny(const CMsg& msg) {
  if (msg.type == qo::kMsgExternal) {
    return reinterpret_cast<std::intptr_t>(msg.Block()->hookData);
  }
  return static_cast<std::intptr_t>(TagOf(msg));
}

void ExpectEachOnce(const std::vector<std::intptr_t>& ran,
                    const std::vector<std::intptr_t>& made) {
  std::map<std::intptr_t, int> runs;
  for (std::intptr_t tag : ran) ++runs[tag];
  for (std::intptr_t tag : made) {
    const int n = runs[tag];
    EXPECT_EQ(n, 1) << "hook of block " << tag;
    g_totals.twice += n > 1;
    g_totals.never += n == 0;
  }
  EXPECT_EQ(ran.size(), made.size());
  g_totals.hooks += static_cast<long long>(ran.size());
}

// ---- Hooks that call the queue ---------------------------------------------

enum class Where { kGet, kClear };
enum class Action { kPutInline, kPutExternal, kGetCount, kClear, kGet };

struct ReentryCase {
  const char* name;
  Where where;  // whose hook calls back: Get clearing the caller's record,
                // or Clear dropping the queue's reference
  Action action;
};
void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

constexpr std::intptr_t kReentrantTag = 1;
constexpr std::intptr_t kPutByHookTag = 20;

struct Reentry {
  IMsgQueue* q;
  Action action;
  HookLog log;
  int calls = 0;
  int result = -99;                      // of the call the hook made
  std::vector<std::intptr_t> delivered;  // taken by the hook's own Get

  static void Hook(void* hookData, void* hookCtx) {
    auto* self = static_cast<Reentry*>(hookCtx);
    HookLog::Hook(hookData, &self->log);
    ++self->calls;
    ++g_totals.reentries;
    switch (self->action) {
      case Action::kPutInline: {
        CMsg msg = Inline(static_cast<std::uint32_t>(kPutByHookTag));
        self->result = self->q->Put(&msg);
        break;
      }
      case Action::kPutExternal: {
        CMsg msg = External(self->log, kPutByHookTag);
        self->result = self->q->Put(&msg);
        msg.Clear();  // the stored copy keeps the block
        break;
      }
      case Action::kGetCount:
        self->result = static_cast<int>(self->q->GetCount());
        break;
      case Action::kClear:
        self->result = self->q->Clear();
        break;
      case Action::kGet: {
        CMsg msg{};
        self->result = self->q->Get(&msg);
        if (self->result == 0) self->delivered.push_back(TagOfAny(msg));
        msg.Clear();  // may run the hook of what it took, nested
        break;
      }
    }
  }
};

class ReentrantHookTest : public QueueTestP<ReentryCase> {};

TEST_P(ReentrantHookTest, QueueStaysWhole) {
  const ReentryCase& c = GetParam();
  Reentry ctx{q, c.action, {}, 0, -99, {}};
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);  // a Get inside a hook never waits
  std::vector<std::intptr_t> made = {kReentrantTag, 12, 13};
  if (c.where == Where::kGet) made.push_back(11);
  if (c.action == Action::kPutExternal) made.push_back(kPutByHookTag);

  auto put = [&](std::intptr_t tag, qo::MsgHook hook, void* ctxPtr) {
    CMsg msg{};
    msg.SetExternal(
        qo::NewMsgBlock(hook, reinterpret_cast<void*>(tag), ctxPtr));
    ASSERT_EQ(q->Put(&msg), 0);
    msg.Clear();  // the queue holds the only reference now
  };
  std::vector<std::intptr_t> delivered;
  if (c.where == Where::kGet) {
    for (std::intptr_t tag : {11, 12, 13}) put(tag, &HookLog::Hook, &ctx.log);
    CMsg mine{};
    mine.SetExternal(qo::NewMsgBlock(
        &Reentry::Hook, reinterpret_cast<void*>(kReentrantTag), &ctx));
    ASSERT_EQ(q->Get(&mine), 0);
    ASSERT_EQ(ctx.calls, 1);
    // Get found the oldest message before the hook ran: that one arrives.
    ASSERT_EQ(mine.type, qo::kMsgExternal);
    EXPECT_EQ(TagOfAny(mine), 11);
    delivered.push_back(TagOfAny(mine));
    mine.Clear();
  } else {
    put(kReentrantTag, &Reentry::Hook, &ctx);
    for (std::intptr_t tag : {12, 13}) put(tag, &HookLog::Hook, &ctx.log);
    ASSERT_EQ(q->Clear(), 0);
    ASSERT_EQ(ctx.calls, 1);
    // Clear drains until the queue is empty, messages its hooks put included.
    EXPECT_EQ(q->GetCount(), 0u);
  }
  EXPECT_EQ(q->GetErrorCode(), 0);
  ExpectLockFree(q);

  // GetCount no longer counts the message being taken or dropped.
  EXPECT_EQ(ctx.result, c.action == Action::kGetCount ? 2 : 0);
  delivered.insert(delivered.end(), ctx.delivered.begin(), ctx.delivered.end());
  CMsg rest{};
  while (q->Get(&rest) == 0) delivered.push_back(TagOfAny(rest));
  rest.Clear();
  EXPECT_EQ(q->GetCount(), 0u);
  // Whatever was delivered came once and in the order it was stored.
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()),
            delivered.end());
  ExpectEachOnce(ctx.log.Tags(), made);

  // Still a working FIFO.
  CMsg a = Inline(31), b = Inline(32), got{};
  ASSERT_EQ(q->Put(&a), 0);
  ASSERT_EQ(q->Put(&b), 0);
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_EQ(TagOf(got), 31u);
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_EQ(TagOf(got), 32u);
  EXPECT_EQ(q->Get(&got), 100);
  g_totals.cases += 1;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReentrantHookTest,
    ::testing::Values(
        ReentryCase{"get_put_inline", Where::kGet, Action::kPutInline},
        ReentryCase{"get_put_external", Where::kGet, Action::kPutExternal},
        ReentryCase{"get_get_count", Where::kGet, Action::kGetCount},
        ReentryCase{"get_clear", Where::kGet, Action::kClear},
        ReentryCase{"get_get", Where::kGet, Action::kGet},
        ReentryCase{"clear_put_inline", Where::kClear, Action::kPutInline},
        ReentryCase{"clear_put_external", Where::kClear, Action::kPutExternal},
        ReentryCase{"clear_get_count", Where::kClear, Action::kGetCount},
        ReentryCase{"clear_clear", Where::kClear, Action::kClear},
        ReentryCase{"clear_get", Where::kClear, Action::kGet}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) {
      return std::string(info.param.name);
    });

// A hook's nested Clear releases the rest oldest first, each hook once.
class NestedClearTest : public QueueTest {};

TEST_F(NestedClearTest, KeepsQueueOrder) {
  Reentry ctx{q, Action::kClear, {}, 0, -99, {}};
  CMsg first{};
  first.SetExternal(qo::NewMsgBlock(
      &Reentry::Hook, reinterpret_cast<void*>(kReentrantTag), &ctx));
  ASSERT_EQ(q->Put(&first), 0);
  first.Clear();
  std::vector<std::intptr_t> made = {kReentrantTag};
  for (std::intptr_t tag = 2; tag <= 6; ++tag) {
    CMsg msg = External(ctx.log, tag);
    ASSERT_EQ(q->Put(&msg), 0);
    if (tag % 2 == 0) {
      ASSERT_EQ(q->Put(&msg), 0);  // a second stored copy
    }
    msg.Clear();
    made.push_back(tag);
  }
  ASSERT_EQ(q->Clear(), 0);
  EXPECT_EQ(ctx.log.Tags(), made);
  EXPECT_EQ(q->GetCount(), 0u);
  ExpectLockFree(q);
  ExpectEachOnce(ctx.log.Tags(), made);
  g_totals.cases += 1;
}

// ---- Hooks that throw
// --------------------------------------------------------

enum class Throw { kStdException, kInteger, kAfterPut };

struct ThrowCase {
  const char* name;
  Throw what;
};
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

struct Thrower {
  IMsgQueue* q;
  Throw what;
  HookLog log;

  static void Hook(void* hookData, void* hookCtx) {
    auto* self = static_cast<Thrower*>(hookCtx);
    HookLog::Hook(hookData, &self->log);
    ++g_totals.throws;
    switch (self->what) {
      case Throw::kStdException:
        throw std::runtime_error("hook failed");
      case Throw::kInteger:
        throw 42;
      case Throw::kAfterPut: {
        CMsg msg = Inline(static_cast<std::uint32_t>(kPutByHookTag));
        self->q->Put(&msg);
        throw std::logic_error("hook failed after Put");
      }
    }
  }
};

class ThrowingHookTest : public QueueTestP<ThrowCase> {
 protected:
  CMsg Throwing(Thrower& t, std::intptr_t tag) {
    CMsg msg{};
    msg.SetExternal(
        qo::NewMsgBlock(&Thrower::Hook, reinterpret_cast<void*>(tag), &t));
    return msg;
  }
};

// Get into a record whose last reference has a throwing hook: Get fails with
// "fatal error", the record is empty and its block freed, and what was
// stored stays stored, in order.
TEST_P(ThrowingHookTest, GetKeepsStoredMessages) {
  QO_SKIP_THROWING_HOOKS();
  Thrower t{q, GetParam().what, {}};
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  CMsg a = Inline(7), b = External(t.log, 8);
  ASSERT_EQ(q->Put(&a), 0);
  ASSERT_EQ(q->Put(&b), 0);
  b.Clear();
  CMsg mine = Throwing(t, 1);
  EXPECT_EQ(q->Get(&mine), -1);
  EXPECT_EQ(q->GetErrorCode(), -1);
  EXPECT_STREQ(q->GetErrorText(), "fatal error");
  EXPECT_EQ(mine.type, qo::kMsgEmpty);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
  ExpectLockFree(q);
  const unsigned putByHook = GetParam().what == Throw::kAfterPut ? 1u : 0u;
  EXPECT_EQ(q->GetCount(), 2u + putByHook);

  CMsg got{};
  ASSERT_EQ(q->Get(&got), 0);  // the empty record: no hook this time
  EXPECT_TRUE(SameBytes(got, a));
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_EQ(TagOfAny(got), 8);
  got.Clear();
  EXPECT_EQ(q->Clear(), 0);
  ExpectEachOnce(t.log.Tags(), {1, 8});
  g_totals.cases += 1;
}

// Clear meets a throwing hook: it fails with "fatal error" after removing the
// messages up to that one; the rest stay stored and the next Clear releases
// them, without running the thrower again.
TEST_P(ThrowingHookTest, ClearStopsAfterThrowingHook) {
  QO_SKIP_THROWING_HOOKS();
  Thrower t{q, GetParam().what, {}};
  CMsg e1 = External(t.log, 1);
  CMsg bad = Throwing(t, 2);
  CMsg in = Inline(3);
  CMsg e4 = External(t.log, 4);
  CMsg shared = External(t.log, 5);
  for (CMsg* m : {&e1, &bad, &in, &e4, &shared, &shared})
    ASSERT_EQ(q->Put(m), 0);
  for (CMsg* m : {&e1, &bad, &e4, &shared}) m->Clear();
  EXPECT_EQ(q->Clear(), -1);
  EXPECT_STREQ(q->GetErrorText(), "fatal error");
  EXPECT_EQ(t.log.Tags(), (std::vector<std::intptr_t>{1, 2}));
  ExpectLockFree(q);
  const unsigned putByHook = GetParam().what == Throw::kAfterPut ? 1u : 0u;
  EXPECT_EQ(q->GetCount(), 4u + putByHook);
  EXPECT_EQ(q->Clear(), 0);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(t.log.Tags(), (std::vector<std::intptr_t>{1, 2, 4, 5}));
  ExpectEachOnce(t.log.Tags(), {1, 2, 4, 5});
  g_totals.cases += 1;
}

// A hook that empties the queue and then throws: the message its Get took
// out goes back into storage that has no block left, and counts as stored
// again, not as a second Put.
class ClearingHookTest : public QueueTest {};

TEST_F(ClearingHookTest, ClearThenThrowLeavesThePutCountsAlone) {
  QO_SKIP_THROWING_HOOKS();
  struct Clearer {
    static void Hook(void* queue, void*) {
      static_cast<IMsgQueue*>(queue)->Clear();
      throw std::runtime_error("hook failed after Clear");
    }
  };
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  CMsg a = Inline(7), b = Inline(8);
  ASSERT_EQ(q->Put(&a), 0);
  ASSERT_EQ(q->Put(&b), 0);
  CMsg mine{};
  mine.SetExternal(qo::NewMsgBlock(&Clearer::Hook, q, nullptr));
  EXPECT_EQ(q->Get(&mine), -1);
  ExpectLockFree(q);
  EXPECT_EQ(q->GetCount(), 1u);  // a, back; the hook's Clear dropped b
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 2u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
  CMsg got{};
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_TRUE(SameBytes(got, a));
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 2u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 1u);
  CMsg c = Inline(9);
  ASSERT_EQ(q->Put(&c), 0);  // the storage goes on from the put-back
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_TRUE(SameBytes(got, c));
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 3u);
  EXPECT_EQ(q->GetCount(), 0u);
  g_totals.cases += 1;
}

INSTANTIATE_TEST_SUITE_P(
    Throws, ThrowingHookTest,
    ::testing::Values(ThrowCase{"std_exception", Throw::kStdException},
                      ThrowCase{"integer", Throw::kInteger},
                      ThrowCase{"after_put", Throw::kAfterPut}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) {
      return std::string(info.param.name);
    });

// ---- All of it at once
// -------------------------------------------------------

enum class Chaos {
  kNone,
  kPutInline,
  kPutExternal,
  kGetCount,
  kClear,
  kGet,
  kThrow
};
constexpr int kChaosActions = 7;

// Blocks made by the workers and by hooks, each with the action its hook
// takes; hookData is the block's index.
struct ChaosRun {
  explicit ChaosRun(IMsgQueue* queue, int capacity)
      : q(queue),
        size(capacity),
        runs(new std::atomic<int>[capacity]),
        actions(new Chaos[capacity]) {
    for (int i = 0; i < capacity; ++i) runs[i] = 0;
  }

  // A new external message whose hook takes action; an empty record when
  // every slot is used.
  CMsg Make(Chaos action) {
    CMsg msg{};
    const int index = next.fetch_add(1);
    if (index >= size) return msg;
    actions[index] = action;
    msg.SetExternal(qo::NewMsgBlock(
        &Hook, reinterpret_cast<void*>(static_cast<std::intptr_t>(index)),
        this));
    return msg;
  }

  // Clears a record the test holds: the hook that runs may throw.
  void Drop(CMsg& msg) {
    try {
      msg.Clear();
    } catch (...) {
      ++caught;
    }
  }

  static void Hook(void* hookData, void* hookCtx) {
    auto* run = static_cast<ChaosRun*>(hookCtx);
    const auto index =
        static_cast<int>(reinterpret_cast<std::intptr_t>(hookData));
    run->runs[index].fetch_add(1);
    IMsgQueue* q = run->q;
    switch (run->actions[index]) {
      case Chaos::kNone:
        return;
      case Chaos::kPutInline: {
        CMsg msg = Inline(0xC0DE);
        run->Expect(q->Put(&msg), {0, qo::kQueueFull});
        break;
      }
      case Chaos::kPutExternal: {
        CMsg msg = run->Make(Chaos::kNone);
        if (msg.type == qo::kMsgExternal) {
          run->Expect(q->Put(&msg), {0, qo::kQueueFull});
          msg.Clear();  // no throwing hook: kNone
        }
        break;
      }
      case Chaos::kGetCount:
        q->GetCount();
        break;
      case Chaos::kClear:
        run->Expect(q->Clear(), {0, -1});
        break;
      case Chaos::kGet: {
        CMsg msg{};
        run->Expect(q->Get(&msg), {0, qo::kNoMessage, -1});
        run->Drop(msg);
        break;
      }
      case Chaos::kThrow:
        run->thrown.fetch_add(1);
        throw std::runtime_error("chaos");
    }
    run->reentries.fetch_add(1);
  }

  void Expect(int result, std::initializer_list<int> allowed) {
    if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
      unexpected.fetch_add(1);
    }
  }

  IMsgQueue* q;
  const int size;
  std::unique_ptr<std::atomic<int>[]> runs;
  std::unique_ptr<Chaos[]> actions;
  std::atomic<int> next{0};
  std::atomic<long long> reentries{0}, thrown{0}, caught{0}, unexpected{0};
};

// Threads put, get and clear while hooks call back into the queue and, where
// they can, throw. Afterwards every block's hook has run exactly once.
TEST(HostileHookLoadTest, EveryHookOnceUnderReentry) {
  std::mt19937_64 random = CaseRandom();
  QueuePtr queue = MakeOpenQueue(64, 0);
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();
  const int threads = 6;
  const int steps = Scaled(40000, 500);
  ChaosRun run(q, threads * steps * 2 + 16);
  const int lastAction = kHooksMayThrow ? kChaosActions - 1 : kChaosActions - 2;

  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, seed = random()] {
      std::mt19937_64 r(seed);
      CMsg held{};
      for (int i = 0; i < steps; ++i) {
        const int pick = Uniform(r, 0, 99);
        if (pick < 45) {
          CMsg msg = run.Make(static_cast<Chaos>(Uniform(r, 0, lastAction)));
          if (msg.type != qo::kMsgExternal) continue;
          const int copies = Uniform(r, 1, 2);
          for (int k = 0; k < copies; ++k) {
            run.Expect(q->Put(&msg), {0, qo::kQueueFull});
          }
          run.Drop(msg);
        } else if (pick < 55) {
          CMsg msg = Inline(static_cast<std::uint32_t>(i));
          run.Expect(q->Put(&msg), {0, qo::kQueueFull});
        } else if (pick < 90) {
          // held keeps its message until the next Get clears it, running
          // its hook inside Get when it is the last holder.
          run.Expect(q->Get(&held), {0, qo::kNoMessage, -1});
          if (Uniform(r, 0, 3) == 0) run.Drop(held);
        } else if (pick < 95) {
          run.Expect(q->Clear(), {0, -1});
        } else {
          q->GetCount();
          q->IsEmpty();
        }
      }
      run.Drop(held);
    });
  }
  for (auto& t : workers) t.join();
  // Clear fails once per throwing hook it meets; each pass removes more.
  int passes = 0;
  while ((q->Clear() != 0 || q->GetCount() != 0) && passes < 1000000) ++passes;
  ExpectLockFree(q);

  const int made = std::min(run.next.load(), run.size);
  int once = 0, twice = 0, never = 0;
  for (int i = 0; i < made; ++i) {
    const int n = run.runs[i].load();
    once += n == 1;
    twice += n > 1;
    never += n == 0;
  }
  std::printf(
      "hostile hooks under load: %d threads, %d blocks, %lld re-entrant "
      "calls, %lld throws, %lld caught by the test, %d run twice, %d "
      "never run\n",
      threads, made, run.reentries.load(), run.thrown.load(), run.caught.load(),
      twice, never);
  std::fflush(stdout);
  g_totals.cases += 1;
  g_totals.hooks += once + twice;
  g_totals.reentries += run.reentries.load();
  g_totals.throws += run.thrown.load();
  g_totals.twice += twice;
  g_totals.never += never;

  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(once, made);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(never, 0);
  EXPECT_EQ(run.unexpected.load(), 0);
  EXPECT_LT(run.next.load(), run.size) << "raise the capacity";
}

// A Get whose own record's hook throws puts the message it took back at the
// front, while producers fill the queue to its depth limit without a lock.
// No Put may take the place the message left meanwhile: the queue never
// holds more than the limit, and every message still arrives once, in each
// producer's order.
TEST(PutBackUnderLoadTest, DepthLimitHoldsWhileMessagesComeBack) {
  QO_SKIP_THROWING_HOOKS();
  constexpr std::uint32_t kDepth = 4;
  QueuePtr queue = MakeOpenQueue(kDepth, 0);
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();
  constexpr int kProducers = 4;
  const std::uint32_t each = static_cast<std::uint32_t>(Scaled(5000, 300));

  std::atomic<bool> done{false};
  std::atomic<unsigned> most{0};
  std::atomic<long long> refused{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < each;) {
        CMsg msg = Inline(static_cast<std::uint32_t>(p) << 24 | i);
        const int rc = q->Put(&msg);
        if (rc == 0) {
          ++i;
        } else {
          EXPECT_EQ(rc, qo::kQueueFull);
          ++refused;
          std::this_thread::yield();
        }
      }
    });
  }
  std::thread watcher([&] {
    while (!done.load()) {
      const unsigned n = q->GetCount();
      unsigned seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
    }
  });

  // Every second Get's own record has a hook that throws.
  struct Flaky {
    static void Hook(void*, void* ctx) {
      if (++*static_cast<int*>(ctx) % 2 == 0) throw std::runtime_error("no");
    }
  };
  int hookRuns = 0;
  long long putBack = 0;
  std::vector<std::uint32_t> next(kProducers, 0);
  CMsg mine{};
  for (std::uint32_t got = 0; got < each * kProducers;) {
    if (mine.type != qo::kMsgExternal) {
      mine.SetExternal(qo::NewMsgBlock(&Flaky::Hook, nullptr, &hookRuns));
    }
    const int rc = q->Get(&mine);
    if (rc == -1) {
      ++putBack;  // the hook threw: the message went back
      continue;
    }
    if (rc == qo::kNoMessage) {  // the record is kept for the next Get
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(rc, 0);
    const std::uint32_t tag = TagOf(mine);
    const std::uint32_t p = tag >> 24;
    ASSERT_LT(p, static_cast<std::uint32_t>(kProducers));
    ASSERT_EQ(tag & 0xffffffu, next[p]) << "producer " << p;
    ++next[p];
    ++got;
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  std::printf(
      "put back under load: %d producers, %u messages each, depth %u, %lld "
      "put back, %lld Puts refused, at most %u stored\n",
      kProducers, each, kDepth, putBack, refused.load(), most.load());
  std::fflush(stdout);
  EXPECT_LE(most.load(), kDepth);
  EXPECT_GT(putBack, 0);
  EXPECT_EQ(q->GetCount(), 0u);
}

}  // namespace
}  // namespace qo_test
