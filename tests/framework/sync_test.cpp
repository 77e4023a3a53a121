// CMutex and CEvent: status codes and failure texts of each call, on top of
// the real platform objects.
#include "framework/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qo/status.h"

namespace qo {
namespace {

using Clock = std::chrono::steady_clock;

// The error number this platform gives for a null or closed handle.
std::uint32_t InvalidHandleError() {
  EXPECT_FALSE(platform::SetEventHandle(nullptr));
  return platform::LastError();
}

std::string MutexFailure(const std::string& operation,
                         const std::string& function, std::uint32_t error) {
  return "[" + operation + "][" + function + "][" + std::to_string(error) + "]";
}

// With the system's message as the platform gives it, line break included.
std::string EventFailure(const std::string& operation,
                         const std::string& function, std::uint32_t error) {
  char* message = platform::SystemMessage(error);
  const std::string text = "[" + operation + "][" + function + "][" +
                           std::to_string(error) + " - " +
                           (message != nullptr ? message : "(null)") + "]";
  platform::FreeSystemMessage(message);
  return text;
}

// A handle value that once named an object and is closed now.
platform::Handle ClosedHandle(platform::Handle (*make)()) {
  platform::Handle h = make();
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(platform::CloseHandle(h));
  return h;
}

template <typename Fn>
auto OnOtherThread(Fn fn) -> decltype(fn()) {
  return std::async(std::launch::async, fn).get();
}

// Whether another thread can obtain the mutex right now (released at once).
bool FreeForOthers(platform::Handle mutex) {
  return OnOtherThread([mutex] {
    if (platform::WaitHandle(mutex, 0) != platform::kWaitObject0) return false;
    EXPECT_TRUE(platform::ReleaseMutexHandle(mutex));
    return true;
  });
}

// ---- CMutex ----------------------------------------------------------------

TEST(CMutexTest, NewWrapperHasNoHandleAndNoStatus) {
  CMutex m;
  EXPECT_EQ(m.handle, nullptr);
  EXPECT_EQ(m.code, kOk);
  EXPECT_TRUE(m.text.empty());
}

struct NoHandleCase {
  const char* name;
  std::function<int(CMutex&)> call;  // returns the call's result or code
  int code;
};

void PrintTo(const NoHandleCase& c, std::ostream* os) { *os << c.name; }

class CMutexNoHandleTest : public testing::TestWithParam<NoHandleCase> {};

TEST_P(CMutexNoHandleTest, CallSetsCodeAndNoText) {
  CMutex m;
  m.code = 12345;  // shows that the call writes the code
  EXPECT_EQ(GetParam().call(m), GetParam().code);
  EXPECT_EQ(m.code, GetParam().code);
  EXPECT_TRUE(m.text.empty());
  EXPECT_EQ(m.handle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CMutexNoHandleTest,
    testing::Values(NoHandleCase{"Lock", [](CMutex& m) { return m.Lock(); },
                                 kFailed},
                    NoHandleCase{"Unlock",
                                 [](CMutex& m) {
                                   m.Unlock();
                                   return static_cast<int>(m.code);
                                 },
                                 kFailed},
                    NoHandleCase{"Close",
                                 [](CMutex& m) {
                                   m.Close();
                                   return static_cast<int>(m.code);
                                 },
                                 kOk}),
    [](const testing::TestParamInfo<NoHandleCase>& info) {
      return std::string(info.param.name);
    });

TEST(CMutexTest, CreateTwiceClosesTheFirstHandle) {
  CMutex m;
  ASSERT_EQ(m.Create(), kOk);
  const platform::Handle first = m.handle;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(m.Create(), kOk);
  EXPECT_EQ(m.code, kOk);
  EXPECT_TRUE(m.text.empty());
  ASSERT_NE(m.handle, nullptr);
  // A platform may hand out the closed value again.
  if (m.handle != first) {
    EXPECT_EQ(platform::WaitHandle(first, 0), platform::kWaitFailed);
  }
  EXPECT_EQ(m.Lock(), kOk);
  m.Unlock();
  EXPECT_EQ(m.code, kOk);
}

TEST(CMutexTest, DestructionClosesTheHandle) {
  platform::Handle h;
  {
    CMutex m;
    ASSERT_EQ(m.Create(), kOk);
    h = m.handle;
  }
  EXPECT_EQ(platform::WaitHandle(h, 0), platform::kWaitFailed);
}

TEST(CMutexTest, FailedCloseKeepsTheHandleAndNamesCloseHandle) {
  const std::uint32_t invalid = InvalidHandleError();
  CMutex m;
  m.handle = ClosedHandle(platform::CreateMutexHandle);
  const platform::Handle dead = m.handle;
  m.Close();
  EXPECT_EQ(m.code, kFailed);
  EXPECT_EQ(m.text, MutexFailure("CMutex::Close", "CloseHandle", invalid));
  EXPECT_EQ(m.handle, dead);
  m.handle = nullptr;
}

struct NextCall {
  const char* name;
  std::function<void(CMutex&)> call;
  int code;
};

void PrintTo(const NextCall& c, std::ostream* os) { *os << c.name; }

class CMutexCreateFailureTest : public testing::TestWithParam<NextCall> {};

// A Create whose close of the old handle fails still creates and returns 0,
// but keeps the close's failure until the next call, whatever its outcome.
TEST_P(CMutexCreateFailureTest, TextLastsUntilTheNextCall) {
  const std::uint32_t invalid = InvalidHandleError();
  CMutex m;
  m.handle = ClosedHandle(platform::CreateMutexHandle);
  EXPECT_EQ(m.Create(), kOk);
  EXPECT_EQ(m.code, kFailed);
  EXPECT_EQ(m.text, MutexFailure("CMutex::Close", "CloseHandle", invalid));
  ASSERT_NE(m.handle, nullptr);

  GetParam().call(m);
  EXPECT_EQ(m.code, GetParam().code);
  EXPECT_TRUE(m.text.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CMutexCreateFailureTest,
    testing::Values(
        NextCall{"SucceedingLock", [](CMutex& m) { m.Lock(); }, kOk},
        NextCall{"FailingUnlock", [](CMutex& m) { m.Unlock(); }, kFailed},
        NextCall{"SucceedingCreate", [](CMutex& m) { m.Create(); }, kOk},
        NextCall{"SucceedingClose", [](CMutex& m) { m.Close(); }, kOk}),
    [](const testing::TestParamInfo<NextCall>& info) {
      return std::string(info.param.name);
    });

TEST(CMutexTest, HolderLocksAgainAndUnlocksOncePerLock) {
  CMutex m;
  ASSERT_EQ(m.Create(), kOk);
  ASSERT_EQ(m.Lock(), kOk);
  ASSERT_EQ(m.Lock(), kOk);
  EXPECT_FALSE(FreeForOthers(m.handle));
  m.Unlock();
  EXPECT_EQ(m.code, kOk);
  EXPECT_FALSE(FreeForOthers(m.handle));
  m.Unlock();
  EXPECT_EQ(m.code, kOk);
  EXPECT_TRUE(FreeForOthers(m.handle));
  m.Unlock();  // one more than taken
  EXPECT_EQ(m.code, kFailed);
  EXPECT_TRUE(m.text.empty());
}

TEST(CMutexTest, UnlockByAnotherThreadFailsWithoutText) {
  CMutex m;
  ASSERT_EQ(m.Create(), kOk);
  ASSERT_EQ(m.Lock(), kOk);
  OnOtherThread([&m] { m.Unlock(); });
  EXPECT_EQ(m.code, kFailed);
  EXPECT_TRUE(m.text.empty());
  EXPECT_FALSE(FreeForOthers(m.handle));
  m.Unlock();
  EXPECT_EQ(m.code, kOk);
}

TEST(CMutexTest, LockOnAClosedHandleFailsWithoutText) {
  CMutex m;
  m.handle = ClosedHandle(platform::CreateMutexHandle);
  EXPECT_EQ(m.Lock(), kFailed);
  EXPECT_TRUE(m.text.empty());
  m.Unlock();
  EXPECT_EQ(m.code, kFailed);
  EXPECT_TRUE(m.text.empty());
  m.handle = nullptr;
}

// ---- CEvent ----------------------------------------------------------------

TEST(CEventTest, NewWrapperHasNoHandleAndNoStatus) {
  CEvent e;
  EXPECT_EQ(e.handle, nullptr);
  EXPECT_EQ(e.code, kOk);
  EXPECT_TRUE(e.text.empty());
  e.Close();
  EXPECT_EQ(e.code, kOk);
  EXPECT_TRUE(e.text.empty());
}

struct EventCall {
  const char* name;
  std::function<int(CEvent&)> call;  // returns the call's result
  const char* operation;
  const char* function;
};

void PrintTo(const EventCall& c, std::ostream* os) { *os << c.name; }

class CEventInvalidHandleTest
    : public testing::TestWithParam<std::tuple<EventCall, bool>> {};

// SetEvent and WaitEvent hand a missing or closed handle to the platform,
// whose refusal is reported with its number and message.
TEST_P(CEventInvalidHandleTest, ReportsThePlatformRefusal) {
  const EventCall& c = std::get<0>(GetParam());
  const bool closed = std::get<1>(GetParam());
  const std::uint32_t invalid = InvalidHandleError();
  CEvent e;
  if (closed) e.handle = ClosedHandle(platform::CreateEventHandle);
  EXPECT_EQ(c.call(e), kFailed);
  EXPECT_EQ(e.code, kFailed);
  const std::string expected = EventFailure(c.operation, c.function, invalid);
  EXPECT_EQ(e.text, expected);
  EXPECT_EQ(e.text.rfind(std::string("[") + c.operation + "][" + c.function +
                             "][" + std::to_string(invalid) + " - ",
                         0),
            0u);
  e.handle = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CEventInvalidHandleTest,
    testing::Combine(
        testing::Values(
            EventCall{"SetEvent", [](CEvent& e) { return e.SetEvent(); },
                      "CEvent::SetEvent", "SetEvent"},
            EventCall{"WaitEventZero", [](CEvent& e) { return e.WaitEvent(0); },
                      "CEvent::WaitEvent", "WaitForSingleObject"},
            EventCall{"WaitEventLimited",
                      [](CEvent& e) { return e.WaitEvent(50); },
                      "CEvent::WaitEvent", "WaitForSingleObject"},
            EventCall{"WaitEventInfinite",
                      [](CEvent& e) { return e.WaitEvent(0xFFFFFFFFu); },
                      "CEvent::WaitEvent", "WaitForSingleObject"}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<EventCall, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "ClosedHandle" : "NoHandle");
    });

TEST(CEventTest, FailedCloseNamesCloseHandleWithTheSystemMessage) {
  const std::uint32_t invalid = InvalidHandleError();
  CEvent e;
  e.handle = ClosedHandle(platform::CreateEventHandle);
  const platform::Handle dead = e.handle;
  e.Close();
  EXPECT_EQ(e.code, kFailed);
  EXPECT_EQ(e.text, EventFailure("CEvent::Close", "CloseHandle", invalid));
  EXPECT_EQ(e.handle, dead);

  // Create tries the close again, records it, and still replaces the handle.
  EXPECT_EQ(e.Create(), kOk);
  EXPECT_EQ(e.code, kFailed);
  EXPECT_EQ(e.text, EventFailure("CEvent::Close", "CloseHandle", invalid));
  ASSERT_NE(e.handle, nullptr);

  // Gone with the next call.
  EXPECT_EQ(e.WaitEvent(0), kWaitTimedOut);
  EXPECT_TRUE(e.text.empty());
}

TEST(CEventTest, CreateTwiceClosesTheFirstHandle) {
  CEvent e;
  ASSERT_EQ(e.Create(), kOk);
  const platform::Handle first = e.handle;
  ASSERT_EQ(e.Create(), kOk);
  EXPECT_EQ(e.code, kOk);
  EXPECT_TRUE(e.text.empty());
  ASSERT_NE(e.handle, nullptr);
  if (e.handle != first) {
    EXPECT_EQ(platform::WaitHandle(first, 0), platform::kWaitFailed);
  }
}

TEST(CEventTest, DestructionClosesTheHandle) {
  platform::Handle h;
  {
    CEvent e;
    ASSERT_EQ(e.Create(), kOk);
    h = e.handle;
  }
  EXPECT_FALSE(platform::SetEventHandle(h));
}

TEST(CEventTest, ZeroWaitTestsAndConsumesOneSignal) {
  CEvent e;
  ASSERT_EQ(e.Create(), kOk);
  EXPECT_EQ(e.WaitEvent(0), kWaitTimedOut);
  EXPECT_EQ(e.code, kWaitTimedOut);
  EXPECT_TRUE(e.text.empty());
  EXPECT_EQ(e.SetEvent(), kOk);
  EXPECT_EQ(e.WaitEvent(0), kOk);
  EXPECT_EQ(e.code, kOk);
  EXPECT_EQ(e.WaitEvent(0), kWaitTimedOut);
}

TEST(CEventTest, TwoSetsWithoutWaiterLetOneWaitThrough) {
  CEvent e;
  ASSERT_EQ(e.Create(), kOk);
  EXPECT_EQ(e.SetEvent(), kOk);
  EXPECT_EQ(e.SetEvent(), kOk);
  EXPECT_EQ(e.WaitEvent(0), kOk);
  EXPECT_EQ(e.WaitEvent(0), kWaitTimedOut);
}

TEST(CEventTest, LimitedWaitTimesOutWithoutText) {
  CEvent e;
  ASSERT_EQ(e.Create(), kOk);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(e.WaitEvent(40), kWaitTimedOut);
  const double elapsed =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GE(elapsed, 0.95 * 40);
  EXPECT_LE(elapsed, 40 + 2000.0);
  EXPECT_TRUE(e.text.empty());
}

// ---- Overlapping calls -----------------------------------------------------

// The way a queue uses its pair: producers lock, count, set and unlock;
// consumers wait outside the lock and then take under it. All calls on one
// wrapper overlap, and every produced item is consumed.
TEST(SyncOverlapTest, ProducersAndConsumersShareOneMutexAndEvent) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kItems = 3000;  // per producer
  CMutex lock;
  CEvent ready;
  ASSERT_EQ(lock.Create(), kOk);
  ASSERT_EQ(ready.Create(), kOk);
  int available = 0;  // under lock
  int consumed = 0;   // under lock
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        if (lock.Lock() != kOk) ++failures;
        ++available;
        if (ready.SetEvent() != kOk) ++failures;
        lock.Unlock();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        if (lock.Lock() != kOk) ++failures;
        if (consumed == kProducers * kItems) {
          lock.Unlock();
          ready.SetEvent();  // passes the end on to the next consumer
          return;
        }
        if (available > 0) {
          --available;
          ++consumed;
          lock.Unlock();
          continue;
        }
        lock.Unlock();
        if (ready.WaitEvent(20000) != kOk) {
          ++failures;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(consumed, kProducers * kItems);
  EXPECT_EQ(available, 0);
}

// Lock's result is its own outcome, whatever other threads' calls on the
// same wrapper write into its status meanwhile.
TEST(SyncOverlapTest, LockResultIsNotTakenFromOtherCalls) {
  constexpr int kLockers = 3;
  constexpr int kIterations = 5000;
  CMutex m;
  ASSERT_EQ(m.Create(), kOk);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // Fails over and over: it never holds the lock.
  std::thread spoiler([&] {
    while (!done.load()) m.Unlock();
  });
  std::vector<std::thread> lockers;
  for (int t = 0; t < kLockers; ++t) {
    lockers.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        if (m.Lock() != kOk) ++wrong;
        m.Unlock();
      }
    });
  }
  for (std::thread& t : lockers) t.join();
  done = true;
  spoiler.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A queue whose event could not be made still takes Puts and Gets from
// several threads: SetEvent (under the queue's lock) and WaitEvent (outside
// it) then fail at the same time and both write the event's text. The text
// stays one whole failure text (and the thread sanitizer sees no race).
TEST(SyncOverlapTest, OverlappingFailuresKeepTheTextWhole) {
  constexpr int kIterations = 3000;
  CEvent e;  // no handle: every call fails and writes its text
  std::thread setter([&] {
    for (int i = 0; i < kIterations; ++i) EXPECT_EQ(e.SetEvent(), kFailed);
  });
  std::thread waiter([&] {
    for (int i = 0; i < kIterations; ++i) EXPECT_EQ(e.WaitEvent(0), kFailed);
  });
  setter.join();
  waiter.join();
  const bool whole =
      e.text.rfind("[CEvent::SetEvent][SetEvent][", 0) == 0 ||
      e.text.rfind("[CEvent::WaitEvent][WaitForSingleObject][", 0) == 0;
  EXPECT_TRUE(whole) << e.text;
  EXPECT_EQ(e.text.back(), ']');
}

}  // namespace
}  // namespace qo
