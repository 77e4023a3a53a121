// The platform contract (platform/platform.h), one suite for every platform:
// only behaviour the header promises is asserted here.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qo {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Kind { kMutex, kEvent };

// Serves both as a suffix of test names, where googletest accepts just letters, digits and
// underscores, and as the text in failure messages.
const char* Name(Kind kind) { return kind == Kind::kMutex ? "Mutex" : "Event"; }

std::string KindName(const testing::TestParamInfo<Kind>& info) {
  return Name(info.param);
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Kind;
// the same holds for the other PrintTo overloads below.
void PrintTo(Kind kind, std::ostream* os) { *os << Name(kind); }

// A handle closed at the end of the test.
class Object {
 public:
  // A failed creation is not reported here: handle_ is then null, and the test sees it through
  // get() or through the first call that refuses the handle.
  explicit Object(Kind kind)
      : handle_(kind == Kind::kMutex ? CreateMutexHandle()
                                     : CreateEventHandle()) {}
  ~Object() {
    // A null handle is skipped because CloseHandle refuses it, and that refusal would replace the
    // thread's last error.
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  // A copy would own the same handle, and the second destructor would close it again.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Handle get() const { return handle_; }

 private:
  Handle handle_;
};

// The error number this platform gives for a null handle.
std::uint32_t InvalidHandleError() {
  // The failure has to come right before LastError, on the same thread, since the error is kept
  // per thread and later calls replace it. As a side effect, callers are left with a nonzero last
  // error.
  EXPECT_FALSE(SetEventHandle(nullptr));
  return LastError();
}

// Runs fn on a new thread and returns its result; the thread is joined, so
// whatever it obtained and did not release is left with the dead thread.
template <typename Fn>
auto OnOtherThread(Fn fn) -> decltype(fn()) {
  // The async policy is needed: with the default one the library may run fn on the calling thread
  // inside get(), and a mutex held by the caller would then be obtained recursively instead of
  // refused.
  return std::async(std::launch::async, fn).get();
}

// One attempt by another thread to obtain a mutex; released again if got.
std::uint32_t TryLockElsewhere(Handle mutex) {
  // The zero limit keeps the attempt from blocking: kWaitTimeout means some other thread holds the
  // mutex, kWaitObject0 that it was free. A caller that owns the mutex can therefore probe it
  // without losing it.
  return OnOtherThread([mutex] {
    const std::uint32_t r = WaitHandle(mutex, 0);
    if (r == kWaitObject0) {
      // The release has to happen on this thread, which is the owner; once the thread has ended
      // nobody could release the mutex.
      EXPECT_TRUE(ReleaseMutexHandle(mutex));
    }
    return r;
  });
}

// Holds a mutex on a thread of its own until Release or destruction.
class Holder {
 public:
  // Returns once the new thread has reported its wait, so a test may rely on the mutex being held
  // from the next line on. The wait has no limit: if the calling thread holds the mutex itself,
  // taken.get() blocks forever.
  explicit Holder(Handle mutex) : mutex_(mutex) {
    std::future<std::uint32_t> taken = taken_.get_future();
    std::future<void> release = release_.get_future();
    // The thread works on this object through the captured pointer, so the object must stay at its
    // address until the join. The release future is moved in as the thread's own argument, because
    // the local variable is gone when the constructor returns.
    thread_ = std::thread(
        [this](std::future<void> release) {
          taken_.set_value(WaitHandle(mutex_, kInfinite));
          release.wait();
          // Written before the thread ends and read after the join, so a plain bool is enough.
          released_ = ReleaseMutexHandle(mutex_);
        },
        std::move(release));
    EXPECT_EQ(taken.get(), kWaitObject0);
  }
  // Joins the thread if the test has not done so; destroying a std::thread that is still joinable
  // would end the process.
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Returns whether the holder's release succeeded.
  bool Release() {
    // Makes a repeated call harmless: after the join the thread is no longer joinable, and the
    // stored result is returned. Setting the promise a second time would throw std::future_error.
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
    return released_;
  }

 private:
  // Not owned: the handle must stay open until the holder is released, so tests declare the Object
  // before the Holder.
  Handle mutex_;
  std::promise<std::uint32_t> taken_;
  std::promise<void> release_;
  std::thread thread_;
  bool released_ = false;
};

// ---- Creation and invalid handles ------------------------------------------

class ObjectTest : public testing::TestWithParam<Kind> {};

TEST_P(ObjectTest, CreationLeavesNoErrorAndGivesDistinctHandles) {
  InvalidHandleError();  // a failure first, so that 0 is written by creation
  Object a(GetParam());
  ASSERT_NE(a.get(), nullptr);
  EXPECT_EQ(LastError(), 0u);
  // The first object is still open here, so the two handles have to differ; after a close, equal
  // values would prove less.
  Object b(GetParam());
  ASSERT_NE(b.get(), nullptr);
  EXPECT_EQ(LastError(), 0u);
  EXPECT_NE(a.get(), b.get());
}

// Only the null handle here; closed and foreign handles are refused by the
// handle table (platform_linux_test.cpp, platform_win32_test.cpp).
TEST(NullHandleTest, IsRefusedEverywhere) {
  const std::uint32_t invalid = InvalidHandleError();
  ASSERT_NE(invalid, 0u);
  const Handle handle = nullptr;
  EXPECT_EQ(WaitHandle(handle, 0), kWaitFailed);
  EXPECT_EQ(LastError(), invalid);
  EXPECT_EQ(WaitHandle(handle, 10), kWaitFailed);
  EXPECT_EQ(LastError(), invalid);
  // An unlimited wait must be refused before any sleep, or the test would hang here.
  EXPECT_EQ(WaitHandle(handle, kInfinite), kWaitFailed);
  EXPECT_EQ(LastError(), invalid);
  EXPECT_FALSE(SetEventHandle(handle));
  EXPECT_EQ(LastError(), invalid);
  EXPECT_FALSE(ReleaseMutexHandle(handle));
  EXPECT_EQ(LastError(), invalid);
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(LastError(), invalid);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ObjectTest,
                         testing::Values(Kind::kMutex, Kind::kEvent), KindName);

// Asks just for a nonzero error, because the number differs between platforms. The refused calls
// come first and the waits after them, so that the waits reveal any change they made.
TEST(HandleKindTest, MutexAndEventCallsRefuseTheOtherKind) {
  Object mutex(Kind::kMutex);
  Object event(Kind::kEvent);
  EXPECT_FALSE(SetEventHandle(mutex.get()));
  EXPECT_NE(LastError(), 0u);
  EXPECT_FALSE(ReleaseMutexHandle(event.get()));
  EXPECT_NE(LastError(), 0u);
  // Neither object was changed by the refused call.
  EXPECT_EQ(WaitHandle(event.get(), 0), kWaitTimeout);
  // Obtaining the mutex shows that it is still free and usable; an event that had been set by
  // mistake would have given kWaitObject0 in the line before.
  EXPECT_EQ(WaitHandle(mutex.get(), 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutexHandle(mutex.get()));
}

// One thread keeps failing while another keeps succeeding; each must read
// its own outcome right after its call.
TEST(LastErrorTest, IsKeptPerThread) {
  const std::uint32_t invalid = InvalidHandleError();
  ASSERT_NE(invalid, 0u);
  constexpr int kIterations = 20000;
  std::atomic<int> started{0};
  // A start gate: each thread counts itself in and yields until both have arrived. Without it the
  // first thread could finish its loop before the second one starts, and the two outcomes would
  // not overlap.
  auto startTogether = [&started] {
    ++started;
    while (started.load() < 2) std::this_thread::yield();
  };
  std::future<int> failing = std::async(std::launch::async, [&] {
    startTogether();
    int wrong = 0;
    for (int i = 0; i < kIterations; ++i) {
      SetEventHandle(nullptr);
      // Wrong readings are counted and returned, so that the test thread makes one assertion in
      // place of 20000.
      if (LastError() != invalid) ++wrong;
    }
    return wrong;
  });
  std::future<int> succeeding = std::async(std::launch::async, [&] {
    startTogether();
    int wrong = 0;
    for (int i = 0; i < kIterations; ++i) {
      Handle h = CreateEventHandle();
      // Read before CloseHandle, so that the outcome checked is that of the creation.
      if (LastError() != 0) ++wrong;
      CloseHandle(h);
    }
    return wrong;
  });
  EXPECT_EQ(failing.get(), 0);
  EXPECT_EQ(succeeding.get(), 0);
}

// Many threads create, use and close objects at once.
TEST(HandleTableTest, ConcurrentCreateAndClose) {
  // With these numbers up to 8 * 40 = 320 objects are open at once, and 8 * 50 * 40 = 16000 are
  // created in all, so slots are given back and taken again while other threads use theirs.
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  constexpr int kPerRound = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      std::vector<Handle> handles;
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
          Handle h = (i % 2 == 0) ? CreateMutexHandle() : CreateEventHandle();
          if (h == nullptr) {
            ++failures;
            continue;
          }
          handles.push_back(h);
        }
        for (std::size_t i = 0; i < handles.size(); ++i) {
          // Even positions are mutexes and odd ones events, as created above; a skipped creation
          // could shift this, but it has already counted as a failure. Each object ends as it
          // began: the mutex is released and the event's signal consumed.
          const bool ok = (i % 2 == 0)
                              ? WaitHandle(handles[i], 0) == kWaitObject0 &&
                                    ReleaseMutexHandle(handles[i])
                              : SetEventHandle(handles[i]) &&
                                    WaitHandle(handles[i], 0) == kWaitObject0;
          if (!ok) ++failures;
        }
        for (Handle h : handles) {
          if (!CloseHandle(h)) ++failures;
        }
        handles.clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Mutex -----------------------------------------------------------------

TEST(MutexTest, RecursiveOwnerReleasesOncePerTaking) {
  // Three takings need three releases. The probe runs before each release, so it meets the mutex
  // taken three times, twice and once, and has to time out each time.
  Object m(Kind::kMutex);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(WaitHandle(m.get(), kInfinite), kWaitObject0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TryLockElsewhere(m.get()), kWaitTimeout);
    EXPECT_TRUE(ReleaseMutexHandle(m.get()));
  }
  // The mutex is free now. The probe takes and releases it on another thread, so the fourth
  // release on this thread comes from a non-owner and must fail.
  EXPECT_EQ(TryLockElsewhere(m.get()), kWaitObject0);
  EXPECT_FALSE(ReleaseMutexHandle(m.get()));
  EXPECT_NE(LastError(), 0u);
}

// Covers three states in turn: free, held by the caller's own thread while another releases, and
// held by another thread.
TEST(MutexTest, NonOwnerCannotRelease) {
  Object m(Kind::kMutex);
  // Never taken.
  EXPECT_FALSE(ReleaseMutexHandle(m.get()));
  EXPECT_NE(LastError(), 0u);

  // Held by this thread, released by another.
  ASSERT_EQ(WaitHandle(m.get(), 0), kWaitObject0);
  // LastError is read inside the lambda because the error belongs to the thread that made the
  // failing call; this thread would read its own.
  const std::uint32_t error = OnOtherThread([&m] {
    EXPECT_FALSE(ReleaseMutexHandle(m.get()));
    return LastError();
  });
  EXPECT_NE(error, 0u);
  EXPECT_EQ(TryLockElsewhere(m.get()), kWaitTimeout);  // still held
  EXPECT_TRUE(ReleaseMutexHandle(m.get()));

  // Held by another thread.
  Holder holder(m.get());
  EXPECT_FALSE(ReleaseMutexHandle(m.get()));
  EXPECT_NE(LastError(), 0u);
  EXPECT_TRUE(holder.Release());
}

TEST(MutexTest, ZeroWaitOnlyTests) {
  Object m(Kind::kMutex);
  {
    // The end of this scope releases the mutex and joins the holder's thread, so the waits after
    // it find the mutex free.
    Holder holder(m.get());
    EXPECT_EQ(WaitHandle(m.get(), 0), kWaitTimeout);
    EXPECT_FALSE(ReleaseMutexHandle(m.get()));  // the test took nothing
  }
  EXPECT_EQ(WaitHandle(m.get(), 0), kWaitObject0);
  EXPECT_EQ(WaitHandle(m.get(), 0), kWaitObject0);  // recursive
  // Two successful waits mean two releases, even though both waits had a zero limit.
  EXPECT_TRUE(ReleaseMutexHandle(m.get()));
  EXPECT_TRUE(ReleaseMutexHandle(m.get()));
}

// ---- Event -----------------------------------------------------------------

struct AutoResetCase {
  const char* name;
  // Sets are made before any wait and do not add up: after five of them the first zero wait gives
  // kWaitObject0 and the next two kWaitTimeout.
  int sets;
  std::vector<std::uint32_t> zero_waits;  // results of successive Wait(0)
};

void PrintTo(const AutoResetCase& c, std::ostream* os) { *os << c.name; }

class AutoResetTest : public testing::TestWithParam<AutoResetCase> {};

TEST_P(AutoResetTest, SetsWithoutWaiterLetOneWaitThrough) {
  Object e(Kind::kEvent);
  for (int i = 0; i < GetParam().sets; ++i)
    ASSERT_TRUE(SetEventHandle(e.get()));
  for (std::uint32_t expected : GetParam().zero_waits) {
    EXPECT_EQ(WaitHandle(e.get(), 0), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoResetTest,
    testing::Values(AutoResetCase{"NotSet", 0, {kWaitTimeout, kWaitTimeout}},
                    AutoResetCase{"SetOnce", 1, {kWaitObject0, kWaitTimeout}},
                    AutoResetCase{"SetTwice", 2, {kWaitObject0, kWaitTimeout}},
                    AutoResetCase{"SetFiveTimes",
                                  5,
                                  {kWaitObject0, kWaitTimeout, kWaitTimeout}}),
    [](const testing::TestParamInfo<AutoResetCase>& info) {
      return std::string(info.param.name);
    });

// A signal belongs to the event and not to the thread that set it, unlike a mutex, which is tied
// to its owner.
TEST(EventTest, SignalSetOnOneThreadIsConsumedOnAnother) {
  Object e(Kind::kEvent);
  ASSERT_TRUE(SetEventHandle(e.get()));
  EXPECT_EQ(OnOtherThread([&e] { return WaitHandle(e.get(), 0); }),
            kWaitObject0);
  EXPECT_EQ(WaitHandle(e.get(), 0), kWaitTimeout);
}

TEST(EventTest, OneSetWakesExactlyOneOfTwoWaiters) {
  Object e(Kind::kEvent);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    const std::uint32_t r = WaitHandle(e.get(), kInfinite);
    // Counted after the wait returns, so the test can see a waiter wake without calling get(),
    // which would block on the one still waiting.
    ++woken;
    return r;
  };
  std::future<std::uint32_t> a = std::async(std::launch::async, waiter);
  std::future<std::uint32_t> b = std::async(std::launch::async, waiter);
  // The waiters may not have reached their wait yet. The result is the same: the event then stays
  // set and the first to arrive consumes it.
  ASSERT_TRUE(SetEventHandle(e.get()));
  // Whichever wakes, the other must still be waiting a while later.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (woken.load() == 0 && Clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(woken.load(), 1);
  // Gives a second waiter that was woken by mistake the time to show up in the counter.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(WaitHandle(e.get(), 0), kWaitTimeout);  // the set was consumed
  // Lets the remaining waiter go; without this set one of the two get() calls would not return.
  ASSERT_TRUE(SetEventHandle(e.get()));
  EXPECT_EQ(a.get(), kWaitObject0);
  EXPECT_EQ(b.get(), kWaitObject0);
}

// A set releases a waiting thread at once, so sets right after it release
// further waiting threads; only with nobody waiting does the event stay set.
TEST(EventTest, BackToBackSetsReleaseAsManyWaitingThreads) {
  constexpr int kWaiters = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Object e(Kind::kEvent);
    std::atomic<int> started{0};
    std::vector<std::future<std::uint32_t>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] {
        // Counted just before the wait, so a full count says that the waiters are about to sleep,
        // not that they sleep already; the pause below covers the rest.
        ++started;
        // The limit turns a lost set into kWaitTimeout, which fails the assertion, where an
        // unlimited wait would hang.
        return WaitHandle(e.get(), 5000);
      }));
    }
    while (started.load() < kWaiters) std::this_thread::yield();
    // Lets them fall asleep; a waiter that has not yet finds the event set
    // by a later set, and the assertions hold all the same.
    std::this_thread::sleep_for(milliseconds(50));
    for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(SetEventHandle(e.get()));
    for (std::future<std::uint32_t>& w : waiters)
      EXPECT_EQ(w.get(), kWaitObject0);
    // Four sets for four waiters leave nothing pending; a fifth signal would show here.
    EXPECT_EQ(WaitHandle(e.get(), 0), kWaitTimeout);
  }
}

// ---- Waits with a limit ----------------------------------------------------

struct TimedCase {
  Kind kind;
  std::uint32_t ms;
};

void PrintTo(const TimedCase& c, std::ostream* os) {
  *os << Name(c.kind) << " " << c.ms << " ms";
}

class TimedWaitTest : public testing::TestWithParam<TimedCase> {};

TEST_P(TimedWaitTest, TimesOutNoEarlierThanTheLimit) {
  const TimedCase c = GetParam();
  Object object(c.kind);
  std::unique_ptr<Holder> holder;
  // The mutex has to be held by another thread, since a wait by its owner succeeds at once. An
  // event needs no preparation: it is created unset.
  if (c.kind == Kind::kMutex) holder.reset(new Holder(object.get()));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(WaitHandle(object.get(), c.ms), kWaitTimeout);
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Allows the wait to end up to 5 percent early by this clock and up to two seconds late on a
  // loaded machine: a 200 ms limit must take between 190 and 2200 ms.
  EXPECT_GE(elapsedMs, 0.95 * c.ms);
  EXPECT_LE(elapsedMs, c.ms + 2000.0);
  if (holder) {
    EXPECT_TRUE(holder->Release());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TimedWaitTest,
    testing::Values(TimedCase{Kind::kMutex, 10}, TimedCase{Kind::kMutex, 50},
                    TimedCase{Kind::kMutex, 200}, TimedCase{Kind::kEvent, 10},
                    TimedCase{Kind::kEvent, 50}, TimedCase{Kind::kEvent, 200}),
    [](const testing::TestParamInfo<TimedCase>& info) {
      return std::string(Name(info.param.kind)) +
             std::to_string(info.param.ms) + "ms";
    });

struct WakeCase {
  // A limit of 60000 ms is far beyond the delays used, so kWaitObject0 there means a real wake-up.
  // A delay of 0 lets the wake race with the start of the wait.
  Kind kind;
  std::uint32_t limit;
  int delayMs;  // before waking, so that the waiter is likely asleep
};

void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << Name(c.kind) << " limit " << c.limit << " woken after " << c.delayMs
      << " ms";
}

class WakeTest : public testing::TestWithParam<WakeCase> {};

TEST_P(WakeTest, WaiterIsWokenByAnotherThread) {
  const WakeCase c = GetParam();
  Object object(c.kind);
  if (c.kind == Kind::kMutex) {
    // Taken before the waiter starts, or the waiter could obtain the mutex without having to be
    // woken.
    ASSERT_EQ(WaitHandle(object.get(), 0), kWaitObject0);
  }
  std::promise<void> started;
  std::future<std::uint32_t> waiter = std::async(std::launch::async, [&] {
    started.set_value();
    const std::uint32_t r = WaitHandle(object.get(), c.limit);
    // The waiter owns the mutex after its wait and has to release it itself, before its thread
    // ends.
    if (c.kind == Kind::kMutex && r == kWaitObject0) {
      EXPECT_TRUE(ReleaseMutexHandle(object.get()));
    }
    return r;
  });
  // Shows that the waiter runs, not that it waits yet. If the wake comes first, the event stays
  // set or the mutex is free, and the wait succeeds all the same.
  started.get_future().wait();
  std::this_thread::sleep_for(milliseconds(c.delayMs));
  if (c.kind == Kind::kMutex) {
    EXPECT_TRUE(ReleaseMutexHandle(object.get()));
  } else {
    EXPECT_TRUE(SetEventHandle(object.get()));
  }
  EXPECT_EQ(waiter.get(), kWaitObject0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeTest,
                         testing::Values(WakeCase{Kind::kMutex, kInfinite, 0},
                                         WakeCase{Kind::kMutex, kInfinite, 30},
                                         WakeCase{Kind::kMutex, 60000, 30},
                                         WakeCase{Kind::kEvent, kInfinite, 0},
                                         WakeCase{Kind::kEvent, kInfinite, 30},
                                         WakeCase{Kind::kEvent, 60000, 30}),
                         [](const testing::TestParamInfo<WakeCase>& info) {
                           // Builds names such as MutexInfiniteAfter0ms and EventLimitedAfter30ms;
                           // limit and delay both have to appear, because googletest requires the
                           // names within a suite to be unique.
                           return std::string(Name(info.param.kind)) +
                                  (info.param.limit == kInfinite ? "Infinite"
                                                                 : "Limited") +
                                  "After" +
                                  std::to_string(info.param.delayMs) + "ms";
                         });

// ---- Stress ----------------------------------------------------------------

// Several threads increment a plain counter under the mutex, some of them
// taking it twice; a lost exclusion shows as a missing increment.
class MutexStressTest : public testing::TestWithParam<std::uint32_t> {};

TEST_P(MutexStressTest, ExcludesOtherThreads) {
  constexpr int kThreads = 6;
  constexpr int kIterations = 10000;
  const std::uint32_t limit = GetParam();
  Object m(Kind::kMutex);
  // Deliberately neither atomic nor volatile: the mutex alone has to order the increments and make
  // each visible to the next owner.
  long counter = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        std::uint32_t r;
        // With the 1 ms limit a timeout under contention is expected and the wait is tried again;
        // with kInfinite a timeout is not expected and the first result ends the loop.
        while ((r = WaitHandle(m.get(), limit)) == kWaitTimeout) {
        }
        if (r != kWaitObject0) {
          ++failures;
          return;
        }
        // Adding t spreads the double takings over the threads: thread 0 takes the mutex twice at
        // i = 0, 7, 14, thread 1 at i = 6, 13, 20.
        const bool twice = (i + t) % 7 == 0;
        // The thread already owns the mutex, so this must succeed at once; even with the 1 ms
        // limit a timeout is a failure here and is not retried.
        if (twice && WaitHandle(m.get(), limit) != kWaitObject0) ++failures;
        ++counter;
        // After this release the mutex is still held once, and the next one frees it.
        if (twice && !ReleaseMutexHandle(m.get())) ++failures;
        if (!ReleaseMutexHandle(m.get())) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 * 10000 = 60000; two threads inside at once could overwrite each other's increment and leave
  // less.
  EXPECT_EQ(counter, long{kThreads} * kIterations);
}

INSTANTIATE_TEST_SUITE_P(Limits, MutexStressTest,
                         testing::Values(kInfinite, 1u),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return info.param == kInfinite
                                      ? std::string("Infinite")
                                      : std::string("Timed");
                         });

// A token passes round a ring of threads, each waiting on its own event, so
// every set finds its event unset: any lost signal stops the ring.
TEST(EventStressTest, RingPassesEverySignal) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::vector<Handle> events;
  for (int i = 0; i < kThreads; ++i) {
    events.push_back(CreateEventHandle());
    ASSERT_NE(events.back(), nullptr);
  }
  std::atomic<int> passes{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The limit ends the test when a signal is lost: every thread then times out in turn and
        // counts a failure, and the joins below still return.
        if (WaitHandle(events[t], 20000) != kWaitObject0) {
          ++failures;
          return;
        }
        ++passes;
        // Thread 5 sets event 0 again, which closes the ring.
        if (!SetEventHandle(events[(t + 1) % kThreads])) ++failures;
      }
    });
  }
  // Puts the one token into the ring. The threads may start late, as the event stays set until
  // thread 0 waits.
  ASSERT_TRUE(SetEventHandle(events[0]));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 * 3000 = 18000 passes.
  EXPECT_EQ(passes.load(), kThreads * kRounds);
  // The last pass set the first event again, and nothing else is set.
  EXPECT_EQ(WaitHandle(events[0], 0), kWaitObject0);
  for (Handle e : events) {
    // The wait above consumed the last signal, so event 0 has to time out like the others.
    EXPECT_EQ(WaitHandle(e, 0), kWaitTimeout);
    EXPECT_TRUE(CloseHandle(e));
  }
}

// Several threads wait on one event; each set, made when no signal is
// pending, releases exactly one of them, which acknowledges on a second
// event.
TEST(EventStressTest, EachSetReleasesOneOfManyWaiters) {
  constexpr int kWaiters = 5;
  constexpr int kRounds = 3000;
  Object work(Kind::kEvent);
  Object ack(Kind::kEvent);
  std::atomic<bool> stop{false};
  std::atomic<int> released{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      for (;;) {
        if (WaitHandle(work.get(), kInfinite) != kWaitObject0) {
          ++failures;
          return;
        }
        // Counted before the acknowledgement, so the test thread, once it has that, reads exactly
        // round + 1.
        ++released;
        // Must be read before the acknowledgement. Afterwards the test thread may already set stop
        // for the next round; a waiter released in round 2999 would then leave too, and one of the
        // five closing rounds would find no waiter.
        const bool last = stop.load();
        if (!SetEventHandle(ack.get())) ++failures;
        if (last) return;
      }
    });
  }
  // Rounds 0 to 2999 leave the waiters running. From round 3000 on stop is true, and each of the
  // last five sets ends one waiter, so that all can be joined.
  for (int round = 0; round < kRounds + kWaiters; ++round) {
    if (round == kRounds) stop = true;
    ASSERT_TRUE(SetEventHandle(work.get()));
    // Waiting here before the next set keeps at most one signal pending; two sets with nobody
    // waiting would merge into one and the counts would fall behind.
    ASSERT_EQ(WaitHandle(ack.get(), 20000), kWaitObject0) << "round " << round;
    ASSERT_EQ(released.load(), round + 1) << "round " << round;
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(released.load(), kRounds + kWaiters);
  EXPECT_EQ(WaitHandle(work.get(), 0), kWaitTimeout);
  EXPECT_EQ(WaitHandle(ack.get(), 0), kWaitTimeout);
}

// ---- The other services ----------------------------------------------------

TEST(SystemMessageTest, InvalidHandleNumberHasALineOfText) {
  const std::uint32_t invalid = InvalidHandleError();
  char* message = SystemMessage(invalid);
  ASSERT_NE(message, nullptr);
  const std::size_t length = std::strlen(message);
  // More than one character, so that there is text before the line break.
  ASSERT_GT(length, 1u);
  EXPECT_EQ(message[length - 1], '\n');
  FreeSystemMessage(message);
  // A null pointer has to be accepted, so callers may pass on a message they did not get.
  FreeSystemMessage(nullptr);
}

struct AtomicCase {
  const char* name;
  // The function under test. Its return value is compared with result and the variable it changed
  // with after, so the two are checked separately.
  std::int32_t (*op)(volatile std::int32_t*);
  std::int32_t before;
  std::int32_t result;
  std::int32_t after;
};

void PrintTo(const AtomicCase& c, std::ostream* os) { *os << c.name; }

class AtomicTest : public testing::TestWithParam<AtomicCase> {};

TEST_P(AtomicTest, ReturnsTheDocumentedValue) {
  volatile std::int32_t value = GetParam().before;
  EXPECT_EQ(GetParam().op(&value), GetParam().result);
  EXPECT_EQ(value, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Ops, AtomicTest,
    testing::Values(AtomicCase{"IncrementReturnsNew", AtomicIncrement, 1, 2, 2},
                    AtomicCase{"DecrementReturnsNew", AtomicDecrement, 1, 0, 0},
                    AtomicCase{"DecrementBelowZero", AtomicDecrement, 0, -1,
                               -1}),
    [](const testing::TestParamInfo<AtomicCase>& info) {
      return std::string(info.param.name);
    });

TEST(AtomicConcurrencyTest, ChangesAreNotLost) {
  constexpr int kThreads = 6;
  constexpr int kIterations = 50000;
  volatile std::int32_t value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&value] {
      for (int i = 0; i < kIterations; ++i) {
        // Two increments and one decrement add 1 per iteration, which gives 6 * 50000 = 300000.
        // Mixing the two operations also shows a change lost between an increment and a decrement.
        AtomicIncrement(&value);
        AtomicIncrement(&value);
        AtomicDecrement(&value);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(value, kThreads * kIterations);
}

// Read back through the C library, the local time lies between two readings
// of its clock (within a second: time() may run on a coarser clock).
TEST(LocalTimeTest, AgreesWithTheCLibrary) {
  // The order matters: the reading under test has to lie between the two calls to time().
  const std::time_t before = std::time(nullptr);
  const LocalTime t = CurrentLocalTime();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_GE(t.hour, 0);
  EXPECT_LE(t.hour, 23);
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.second, 0);
  EXPECT_LE(t.second, 59);
  EXPECT_GE(t.milliseconds, 0);
  EXPECT_LE(t.milliseconds, 999);
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, while LocalTime holds the full year and
  // months from 1.
  fields.tm_year = t.year - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  fields.tm_hour = t.hour;
  fields.tm_min = t.minute;
  fields.tm_sec = t.second;
  // A negative value lets mktime work out whether daylight saving time applies; a fixed 0 would
  // put the result an hour off while it does.
  fields.tm_isdst = -1;
  const std::time_t reading = std::mktime(&fields);
  EXPECT_GE(reading, before - 1);
  EXPECT_LE(reading, after + 1);
}

TEST(IdentityTest, ProcessIsSharedAndThreadsDiffer) {
  const int process = ProcessId();
  const std::uint32_t thread = ThreadId();
  EXPECT_GT(process, 0);
  EXPECT_NE(thread, 0u);
  EXPECT_EQ(ThreadId(), thread);
  EXPECT_EQ(OnOtherThread([] { return ProcessId(); }), process);
  // The calling thread is still running, so the system cannot have given its id to the other
  // thread.
  EXPECT_NE(OnOtherThread([] { return ThreadId(); }), thread);
}

}  // namespace
}  // namespace platform
}  // namespace qo
