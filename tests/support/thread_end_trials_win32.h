// Trials of a Windows thread terminated at a random moment while it loops
// on a lock: each trial starts a thread that calls `step` over and over,
// lets it run for a random while once it has made its first call,
// terminates it, and then asks `usable` (on a thread of its own, within a
// limit) whether the object it used still serves every call. A thread
// terminated inside the C runtime's heap lock leaves every later
// allocation of the process stuck, whatever the library does: a trial
// tells those apart by freeing and allocating on a thread of its own, and
// the trials stop there, as the process cannot go on.
//
//   ThreadEndTrials trials;
//   trials.Run(n, step, usable);   // step: void(); usable: bool()
//
// Each object is the trial's own: a stuck one is left behind with the
// thread that waits on it.
#ifndef QO_TESTS_SUPPORT_THREAD_END_TRIALS_WIN32_H_
#define QO_TESTS_SUPPORT_THREAD_END_TRIALS_WIN32_H_

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>

namespace qo_test {

class ThreadEndTrials {
 public:
  int trials = 0;
  int stuck = 0;       // an object no later call could use
  int heapLocked = 0;  // the thread ended holding the heap's lock

  // Runs n trials; false when one found the heap lock held (the process can
  // then only end).
  bool Run(int n, const std::function<void()>& step,
           const std::function<bool()>& usable) {
    std::mt19937 random(20270103u + static_cast<unsigned>(trials));
    for (int i = 0; i < n; ++i) {
      // Up to about a millisecond of the loop, so that the end falls on
      // every step of it.
      const std::uint32_t pauses =
          std::uniform_int_distribution<std::uint32_t>(0, 20000)(random);
      if (!Trial(step, usable, pauses)) return false;
    }
    return true;
  }

 private:
  struct Looper {
    const std::function<void()>* step;
    std::atomic<bool> running{false};
  };

  static DWORD WINAPI Loop(void* p) {
    Looper& looper = *static_cast<Looper*>(p);
    (*looper.step)();
    looper.running.store(true);
    for (;;) (*looper.step)();
  }

  // Runs call on a thread of its own: true when it returned true within
  // the limit. A thread that does not return is left waiting.
  struct Call {
    std::function<bool()> call;
    std::atomic<bool> result{false};
  };

  static DWORD WINAPI RunCall(void* p) {
    auto* c = static_cast<Call*>(p);
    c->result.store(c->call());
    return 0;
  }

  static bool Within(const std::function<bool()>& call, DWORD ms) {
    auto* c = new Call{call};
    HANDLE thread = ::CreateThread(nullptr, 0, &RunCall, c, 0, nullptr);
    if (thread == nullptr) {
      delete c;
      return false;
    }
    const bool done = ::WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    if (!done) return false;  // c stays with the waiting thread
    const bool result = c->result.load();
    delete c;
    return result;
  }

  bool Trial(const std::function<void()>& step,
             const std::function<bool()>& usable, std::uint32_t pauses) {
    Looper looper;
    looper.step = &step;
    HANDLE thread = ::CreateThread(nullptr, 0, &Loop, &looper, 0, nullptr);
    if (thread == nullptr) return true;
    while (!looper.running.load()) ::SwitchToThread();
    for (std::uint32_t p = 0; p < pauses; ++p) YieldProcessor();
    ::TerminateThread(thread, 9);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    ++trials;
    // The loop allocates nothing once it runs, but wine's own code may.
    if (!Within([] {
          std::free(std::malloc(64));
          return true;
        },
                5000)) {
      ++heapLocked;
      return false;
    }
    // Longer than any take-over (every 50 ms) on a loaded machine.
    if (!Within(usable, 5000)) ++stuck;
    return true;
  }
};

// Prints "name: N trials, N stuck, N in the heap lock" as the last line of
// the program's output, when trials ran.
class TrialFigure : public ::testing::EmptyTestEventListener {
 public:
  TrialFigure(const char* name, const ThreadEndTrials& trials)
      : name_(name), trials_(trials) {}
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (trials_.trials == 0) return;
    std::printf("%s: %d trials, %d stuck, %d in the heap lock\n", name_,
                trials_.trials, trials_.stuck, trials_.heapLocked);
    std::fflush(stdout);
  }

 private:
  const char* name_;
  const ThreadEndTrials& trials_;
};

inline bool AddTrialFigure(const char* name, const ThreadEndTrials& trials) {
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new TrialFigure(name, trials));
  return true;
}

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_THREAD_END_TRIALS_WIN32_H_
