// Get's wait time: waits of 0, 1 and 50 ms and without limit, with a message
// stored before the call, put during the wait or never, with a signal left
// over from a message taken without waiting, and with the wait time changed
// while Get waits (the running wait keeps the time it started with). A wait
// never ends early; it may end late only within a loose allowance.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "stress/stress_support.h"

namespace qo_test {
namespace {

using qo::CMsg;
using namespace stress;

constexpr std::uint32_t kForever = 0xFFFFFFFFu;
// Generous: a loaded machine, a sanitizer or wine may wake a waiter late.
constexpr double kLateAllowanceMs = 1000;
constexpr std::uint32_t kPutTag = 0x7001, kRescueTag = 0x7002,
                        kKeepTag = 0x7003;

enum class Arrival { kBefore, kDuring, kNever };

struct TimeoutCase {
  const char* name;
  std::uint32_t timeout;
  Arrival arrival;
  int putAtMs;        // kDuring: when the message is put, after Get began
  bool eventLeftSet;  // a signal left over from a message taken without waiting
  int changeAtMs;     // when the wait time changes, -1: never
  std::uint32_t changeTo;
  int result;    // expected from Get
  double minMs;  // Get must not return earlier
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

struct Totals {
  int cases = 0, early = 0, late = 0;
  double latestMs = 0;  // largest delay past the earliest allowed return
};
Totals g_totals;

void PrintFigure() {
  if (g_totals.cases == 0) return;
  std::printf(
      "timeouts: %d cases, %d early, %d late beyond %.0f ms, latest %.1f ms "
      "after its bound\n",
      g_totals.cases, g_totals.early, g_totals.late, kLateAllowanceMs,
      g_totals.latestMs);
}
[[maybe_unused]] const bool g_figure = AddFigure(&PrintFigure);

// Runs at the given offsets from start on its own thread: the put, the
// change of wait time, and a rescue put that ends a Get which would
// otherwise wait too long, so that no case can hang.
class Timeline {
 public:
  Timeline(qo::IMsgQueue* q, const TimeoutCase& c, Clock::time_point start)
      : thread_([=] { Run(q, c, start); }) {}
  ~Timeline() { thread_.join(); }

  void GetReturned() {
    std::lock_guard<std::mutex> hold(mutex_);
    returned_ = true;
    changed_.notify_all();
  }

 private:
  // Sleeps until at, or less if Get returned; true when Get returned.
  bool SleepUntil(Clock::time_point at) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, at, [&] { return returned_; });
  }

  void Run(qo::IMsgQueue* q, const TimeoutCase& c, Clock::time_point start) {
    using std::chrono::milliseconds;
    struct Step {
      int atMs;
      int what;  // 0 put, 1 change
    } steps[2];
    int n = 0;
    if (c.arrival == Arrival::kDuring) steps[n++] = {c.putAtMs, 0};
    if (c.changeAtMs >= 0) steps[n++] = {c.changeAtMs, 1};
    std::sort(steps, steps + n,
              [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
    for (int i = 0; i < n; ++i) {
      // Made even after Get returned: the message must then stay stored.
      std::this_thread::sleep_until(start + milliseconds(steps[i].atMs));
      if (steps[i].what == 0) {
        CMsg msg = Inline(kPutTag);
        EXPECT_EQ(q->Put(&msg), 0);
      } else {
        std::uint32_t t = c.changeTo;
        EXPECT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &t, 4), 0);
      }
    }
    const double rescueMs =
        std::max(c.minMs,
                 static_cast<double>(std::max(c.putAtMs, c.changeAtMs))) +
        kLateAllowanceMs + 500;
    if (!SleepUntil(start + milliseconds(static_cast<int>(rescueMs)))) {
      CMsg msg = Inline(kRescueTag);
      EXPECT_EQ(q->Put(&msg), 0);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool returned_ = false;
  std::thread thread_;
};

class TimeoutTest : public QueueTestP<TimeoutCase> {};

TEST_P(TimeoutTest, WaitsItsTimeAndNoLonger) {
  const TimeoutCase& c = GetParam();
  ASSERT_EQ(q->Open(4, "timeouts", 0, nullptr), 0);
  FailReadOnly(*q);  // a text that a timeout must leave in place
  if (c.eventLeftSet) {
    // Taken on the first look, without waiting: its signal stays set.
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    CMsg msg = Inline(1);
    ASSERT_EQ(q->Put(&msg), 0);
    ASSERT_EQ(q->Get(&msg), 0);
    ASSERT_EQ(q->GetCount(), 0u);
  }
  if (c.arrival == Arrival::kBefore) {
    CMsg msg = Inline(kPutTag);
    ASSERT_EQ(q->Put(&msg), 0);
  }
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, c.timeout);
  const std::uint32_t inputBefore = GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT);

  CMsg got = Inline(kKeepTag, 0x11, 0x22);
  const CMsg kept = got;
  int result, errorCode;
  double elapsed;
  {
    const Clock::time_point start = Clock::now();
    Timeline timeline(q, c, start);
    result = q->Get(&got);
    elapsed = Ms(Clock::now() - start);
    errorCode = q->GetErrorCode();  // before a late Put records its own
    timeline.GetReturned();
  }
  // Tolerance for rounding to the clock's and the wait's resolution.
  const double lowest = c.minMs > 0 ? c.minMs * 0.98 - 0.5 : 0;
  const double latest = c.minMs + kLateAllowanceMs;
  g_totals.cases += 1;
  g_totals.early += elapsed < lowest;
  g_totals.late += elapsed > latest;
  g_totals.latestMs = std::max(g_totals.latestMs, elapsed - c.minMs);
  std::printf("timeouts %s: result %d after %.2f ms (bounds %.1f to %.0f)\n",
              c.name, result, elapsed, lowest, latest);
  std::fflush(stdout);

  EXPECT_EQ(result, c.result);
  EXPECT_GE(elapsed, lowest);
  EXPECT_LE(elapsed, latest);
  EXPECT_EQ(errorCode, c.result);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
  if (c.result == 0) {
    EXPECT_EQ(TagOf(got), kPutTag);
    EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), inputBefore + 1);
  } else {
    EXPECT_TRUE(SameBytes(got, kept))
        << "a Get that found nothing changed the record";
    EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), inputBefore);
  }
  // A message that came after Get gave up is stored for the next reader.
  const unsigned stored =
      c.arrival != Arrival::kNever && c.result != 0 ? 1u : 0u;
  EXPECT_EQ(q->GetCount(), stored);
}

constexpr Arrival kBefore = Arrival::kBefore;
constexpr Arrival kDuring = Arrival::kDuring;
constexpr Arrival kNever = Arrival::kNever;

// clang-format off
const TimeoutCase kTimeoutCases[] = {
   // name                        ms        arrival  putAt left   chg to        result min
    {"t0_before",                 0,        kBefore, 0,    false, -1, 0,        0,     0},
    {"t0_never",                  0,        kNever,  0,    false, -1, 0,        100,   0},
    {"t0_never_left_set",         0,        kNever,  0,    true,  -1, 0,        100,   0},
    {"t0_message_after",          0,        kDuring, 30,   false, -1, 0,        100,   0},
    {"t1_before",                 1,        kBefore, 0,    false, -1, 0,        0,     0},
    {"t1_never",                  1,        kNever,  0,    false, -1, 0,        100,   1},
    {"t1_never_left_set",         1,        kNever,  0,    true,  -1, 0,        100,   1},
    {"t1_message_after",          1,        kDuring, 300,  false, -1, 0,        100,   1},
    {"t50_before",                50,       kBefore, 0,    false, -1, 0,        0,     0},
    {"t50_before_left_set",       50,       kBefore, 0,    true,  -1, 0,        0,     0},
    {"t50_never",                 50,       kNever,  0,    false, -1, 0,        100,   50},
    {"t50_never_left_set",        50,       kNever,  0,    true,  -1, 0,        100,   50},
    {"t50_during",                50,       kDuring, 20,   false, -1, 0,        0,     20},
    {"t50_during_left_set",       50,       kDuring, 20,   true,  -1, 0,        0,     20},
    {"t50_message_after",         50,       kDuring, 300,  false, -1, 0,        100,   50},
    {"unlimited_before",          kForever, kBefore, 0,    false, -1, 0,        0,     0},
    {"unlimited_during",          kForever, kDuring, 30,   false, -1, 0,        0,     30},
    {"unlimited_during_left_set", kForever, kDuring, 30,   true,  -1, 0,        0,     30},
    {"unlimited_quiet_300ms",     kForever, kDuring, 300,  false, -1, 0,        0,     300},
    // The running wait keeps the time it began with.
    {"t50_changed_to_unlimited",  50,       kNever,  0,    false, 10, kForever, 100,   50},
    {"t400_changed_to_0",         400,      kNever,  0,    false, 20, 0,        100,   400},
    {"unlimited_changed_to_50",   kForever, kDuring, 250,  false, 20, 50,       0,     250},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Waits, TimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qo_test
