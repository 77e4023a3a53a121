// Shared by the stress, wake-up, timeout and hostile-hook suites: the seed and
// scale of a run, a queue made through the built library, and small thread
// helpers.
//
// QO_STRESS_SEED fixes the seed (printed at the start of every case);
// QO_STRESS_SCALE multiplies the amount of work (default 1; sanitizer and
// Windows builds start from a smaller default, see DefaultScale).
#ifndef QO_TESTS_STRESS_STRESS_SUPPORT_H_
#define QO_TESTS_STRESS_STRESS_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "support/queue_fixture.h"
#include "support/sanitizer.h"

namespace qo_test {
namespace stress {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sanitizers slow every access several times; under wine every lock and
// event call is a round trip to the wine server.
inline double DefaultScale() {
#if defined(QO_TEST_SANITIZED)
  return 0.5;
#elif defined(_WIN32)
  return 0.1;
#else
  return 1.0;
#endif
}

struct Settings {
  std::uint64_t seed;
  double scale;
};

inline const Settings& GetSettings() {
  static const Settings settings = [] {
    Settings s{0, DefaultScale()};
    if (const char* text = std::getenv("QO_STRESS_SEED")) {
      s.seed = std::strtoull(text, nullptr, 0);
    } else {
      std::random_device device;
      s.seed =
          (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
          static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    if (const char* text = std::getenv("QO_STRESS_SCALE")) {
      const double scale = std::strtod(text, nullptr);
      if (scale > 0) s.scale = scale;
    }
    return s;
  }();
  return settings;
}

// The amount of work of base at scale 1, never below floor.
inline int Scaled(int base, int floor = 1) {
  return std::max(floor, static_cast<int>(base * GetSettings().scale));
}

// A generator for the running case: the run's seed mixed with the case's
// name, so one case can be repeated on its own with the printed seed.
inline std::mt19937_64 CaseRandom() {
  const ::testing::TestInfo* info =
      ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) +
                                           "." + info->name()
                                     : std::string();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  const std::uint64_t seed = GetSettings().seed;
  std::printf("seed %llu (repeat with QO_STRESS_SEED=%llu), scale %g\n",
              static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed), GetSettings().scale);
  std::fflush(stdout);
  return std::mt19937_64(seed ^ h);
}

inline int Uniform(std::mt19937_64& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

// An initialised, opened queue with the given depth limit and wait time.
inline QueuePtr MakeOpenQueue(std::uint32_t maxDepth, std::uint32_t timeout) {
  QueuePtr queue = MakeQueue();
  if (queue == nullptr) return nullptr;
  if (queue->Initialize() != 0 || queue->Open(1, "stress", 0, nullptr) != 0) {
    return nullptr;
  }
  SetInt(*queue, qo::OPT_MSGQUEUE_MAX_DEPTH, maxDepth);
  SetInt(*queue, qo::OPT_MSGQUEUE_TIMEOUT, timeout);
  return queue;
}

// Prints a suite's closing figure after GoogleTest's own summary, so that it
// is the last line of the output. Not called when tests are only listed.
class Figure : public ::testing::EmptyTestEventListener {
 public:
  explicit Figure(void (*print)()) : print_(print) {}
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    print_();
    std::fflush(stdout);
  }

 private:
  void (*print_)();
};

inline bool AddFigure(void (*print)()) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Figure(print));
  return true;
}

// A count that threads raise and others wait on, with a time limit.
class Latch {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> hold(mutex_);
    count_ += n;
    changed_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  // True when the count reached target before deadline.
  bool WaitFor(int target, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline,
                               [&] { return count_ >= target; });
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace stress
}  // namespace qo_test

#endif  // QO_TESTS_STRESS_STRESS_SUPPORT_H_
