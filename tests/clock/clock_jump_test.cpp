// A timed Get, and a Put waiting for room, keep their length when the wall
// clock jumps during the wait.
//
// Runs with libqo_clock_shift.so preloaded, which shifts what the process
// reads from the wall clock; another thread makes it jump forward or back by
// an hour while the call waits. The queue is the built library's, driven through
// CreateObject and its operations. Durations are measured on the monotonic
// clock, which the shift leaves alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/suite_figure.h"
#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"

namespace qo_test {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long long kHour = 3600LL * 1000000000LL;  // nanoseconds
constexpr std::uint32_t kTimeoutMs = 300;
// A wait may end up to 5% early by the timer's rounding; later is allowed
// generously, as the machine may be loaded.
constexpr long long kLowerMs = kTimeoutMs * 95 / 100;
constexpr long long kUpperMs = 3000;

using ShiftFn = void (*)(long long);

ShiftFn ShiftClock() {
  return reinterpret_cast<ShiftFn>(dlsym(RTLD_DEFAULT, "qo_clock_shift_set"));
}

long long ElapsedMs(Steady::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Steady::now() - since)
      .count();
}

// Seconds the wall clock is ahead of the monotonic clock.
long long WallMinusMonotonic() {
  timespec wall{};
  timespec mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return static_cast<long long>(wall.tv_sec) -
         static_cast<long long>(mono.tv_sec);
}

struct QueueRelease {
  void operator()(qo::IMsgQueue* q) const { ReleaseObject(q); }
};
using QueuePtr = std::unique_ptr<qo::IMsgQueue, QueueRelease>;

QueuePtr WaitingQueue(std::uint32_t timeout) {
  qo::IObject* object = nullptr;
  EXPECT_EQ(CreateObject(&object, "CMsgQueueStl"), 0);
  QueuePtr q(static_cast<qo::IMsgQueue*>(object));
  if (q == nullptr) return q;
  EXPECT_EQ(q->Initialize(), 0);
  EXPECT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &timeout, 4), 0);
  return q;
}

class ClockTest : public testing::Test {
 protected:
  void SetUp() override {
    shift_ = ShiftClock();
    ASSERT_NE(shift_, nullptr)
        << "libqo_clock_shift.so is not preloaded (run through ctest)";
  }
  void TearDown() override {
    if (shift_ != nullptr) shift_(0);
  }
  ShiftFn shift_ = nullptr;
};

// The shim is in force for the calls a platform layer could use.
TEST_F(ClockTest, WallClockReadsAreShifted) {
  const long long base = WallMinusMonotonic();
  const time_t before = time(nullptr);
  shift_(kHour);
  EXPECT_NEAR(WallMinusMonotonic() - base, 3600, 2);
  EXPECT_NEAR(static_cast<double>(time(nullptr) - before), 3600, 2);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  EXPECT_NEAR(static_cast<double>(tv.tv_sec - before), 3600, 2);
  const auto system =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  EXPECT_NEAR(static_cast<double>(system - before), 3600, 2);
  shift_(-kHour);
  EXPECT_NEAR(WallMinusMonotonic() - base, -3600, 2);
  shift_(0);
  EXPECT_NEAR(WallMinusMonotonic() - base, 0, 2);
}

struct Jump {
  int atMs;         // after the Get began
  long long shift;  // the wall clock's shift from then on
};

struct JumpCase {
  const char* name;
  long long startShift;
  std::vector<Jump> jumps;
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

long long g_shortestMs = -1;
long long g_longestMs = -1;

class ClockJumpTest : public ClockTest,
                      public testing::WithParamInterface<JumpCase> {};

// The call that waits out its time while the wall clock jumps: a Get of an
// empty queue, or a Put into a full one (a queue of one place, taken).
enum class Waiting { kGet, kPut };

void WaitKeepsItsLength(Waiting call, const JumpCase& jumps,
                        const ShiftFn shift) {
  Tally& tally = SuiteTally();
  tally.subjects.insert(jumps.name);
  PointScope point(tally);
  QueuePtr q = WaitingQueue(kTimeoutMs);
  ASSERT_NE(q, nullptr);
  if (call == Waiting::kPut) {
    std::uint32_t depth = 1;
    std::uint32_t timeout = kTimeoutMs;
    ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4), 0);
    ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_PUT_TIMEOUT, &timeout, 4), 0);
    qo::CMsg first{};
    first.SetInline("1", 1);
    ASSERT_EQ(q->Put(&first), 0);
  }
  shift(jumps.startShift);

  const Steady::time_point start = Steady::now();
  std::atomic<bool> returned{false};
  std::thread jumper([&] {
    for (const Jump& jump : jumps.jumps) {
      std::this_thread::sleep_until(start + milliseconds(jump.atMs));
      shift(jump.shift);
    }
    // A wait that took the jump for time passing never ends by itself:
    // release it with a message, or with room for one.
    while (!returned && Steady::now() < start + milliseconds(2 * kUpperMs)) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (!returned) {
      qo::CMsg rescue{};
      rescue.SetInline("!", 1);
      EXPECT_EQ(call == Waiting::kPut ? q->Get(&rescue) : q->Put(&rescue), 0);
    }
  });
  qo::CMsg msg{};
  msg.SetInline("2", 1);
  const int result = call == Waiting::kPut ? q->Put(&msg) : q->Get(&msg);
  returned = true;
  const long long elapsed = ElapsedMs(start);
  jumper.join();

  EXPECT_EQ(result, call == Waiting::kPut ? qo::kQueueFull : qo::kNoMessage)
      << "the call still waited after " << 2 * kUpperMs << " ms";
  EXPECT_GE(elapsed, kLowerMs);
  EXPECT_LE(elapsed, kUpperMs);
  g_shortestMs = g_shortestMs < 0 ? elapsed : std::min(g_shortestMs, elapsed);
  g_longestMs = std::max(g_longestMs, elapsed);
}

TEST_P(ClockJumpTest, TimedGetKeepsItsLength) {
  WaitKeepsItsLength(Waiting::kGet, GetParam(), shift_);
}

TEST_P(ClockJumpTest, TimedPutKeepsItsLength) {
  WaitKeepsItsLength(Waiting::kPut, GetParam(), shift_);
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, ClockJumpTest,
    testing::Values(JumpCase{"ForwardAnHour", 0, {{100, kHour}}},
                    JumpCase{"BackAnHour", 0, {{100, -kHour}}},
                    JumpCase{"ForwardThenBack", 0, {{60, kHour}, {150, 0}}},
                    JumpCase{"BackThenForward", 0, {{60, -kHour}, {150, 0}}},
                    JumpCase{"StartedAnHourAheadThenBack", kHour, {{100, 0}}},
                    JumpCase{
                        "StartedAnHourBehindThenForward", -kHour, {{100, 0}}},
                    JumpCase{"Flapping",
                             0,
                             {{20, kHour},
                              {40, -kHour},
                              {60, kHour},
                              {80, -kHour},
                              {100, kHour},
                              {120, -kHour},
                              {140, kHour},
                              {160, -kHour},
                              {180, kHour},
                              {200, -kHour},
                              {220, kHour},
                              {240, 0}}}),
    [](const testing::TestParamInfo<JumpCase>& info) {
      return std::string(info.param.name);
    });

// A message put after the wall clock went back an hour still wakes the
// waiting Get at once.
TEST_F(ClockTest, PutAfterBackJumpWakesTheWaiter) {
  QueuePtr q = WaitingQueue(10000);
  ASSERT_NE(q, nullptr);
  const Steady::time_point start = Steady::now();
  std::thread producer([&] {
    std::this_thread::sleep_until(start + milliseconds(50));
    shift_(-kHour);
    std::this_thread::sleep_until(start + milliseconds(150));
    qo::CMsg msg{};
    msg.SetInline("x", 1);
    EXPECT_EQ(q->Put(&msg), 0);
  });
  qo::CMsg got{};
  const int result = q->Get(&got);
  const long long elapsed = ElapsedMs(start);
  producer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got.type, qo::kMsgInline);
  EXPECT_GE(elapsed, 150 * 95 / 100);
  EXPECT_LE(elapsed, kUpperMs);
}

}  // namespace
}  // namespace qo_test

int main(int argc, char** argv) {
  return qo_test::RunSuite(argc, argv, [] {
    const qo_test::Tally& t = qo_test::SuiteTally();
    return "clock jumps: " + std::to_string(t.subjects.size()) +
           " jump patterns of +-1 h during a " +
           std::to_string(qo_test::kTimeoutMs) + " ms Get or Put, waits of " +
           std::to_string(qo_test::g_shortestMs) + " to " +
           std::to_string(qo_test::g_longestMs) + " ms, " +
           std::to_string(t.wrong) + " wrong";
  });
}
