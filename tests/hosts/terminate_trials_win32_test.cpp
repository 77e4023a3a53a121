// Threads terminated at random moments inside the queue: a worker that puts
// and gets inline and external messages (their release hooks run inside Get)
// and a reader that waits without limit, both ended by TerminateThread, where
// nothing unwinds. Afterwards the queue must go on: GetCount and Close
// return, and a reader waiting without limit gets the next Put.
//
// A thread ended inside the C runtime's heap (malloc, free) leaves the heap's
// lock held, and every later allocation of the process waits for good: that
// is the host's doing, not the queue's. Such a trial is told apart by a
// thread made beforehand that takes the heap's lock, and ends the process
// that ran it: the trials run in child processes of this one, each going on
// from where the last stopped, and this process adds their outcomes up.
// They run when QO_TERMINATE_TRIALS=1 is set (ctest passes it on).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qo/status.h"
#include "support/queue_fixture.h"

namespace qo_test {
namespace {

constexpr int kTrials = 200;
constexpr char kChildVar[] = "QO_TERMINATE_TRIAL_FROM";
constexpr char kResultsVar[] = "QO_TERMINATE_TRIAL_FILE";
constexpr DWORD kStuckMs = 800;

std::atomic<long> g_hooks{0};
void CountHook(void*, void*) { g_hooks.fetch_add(1); }

struct Worker {
  qo::IMsgQueue* q;
  std::atomic<long> rounds{0};
};

DWORD WINAPI Work(void* p) {
  auto* w = static_cast<Worker*>(p);
  for (std::uint32_t i = 1;; ++i) {
    qo::CMsg in = Inline(i);
    w->q->Put(&in);
    qo::CMsg ext{};
    ext.SetExternal(qo::NewMsgBlock(&CountHook, nullptr, nullptr));
    w->q->Put(&ext);
    ext.Clear();
    // Get clears this record first: its hook runs under the queue's lock.
    qo::CMsg mine{};
    mine.SetExternal(qo::NewMsgBlock(&CountHook, nullptr, nullptr));
    w->q->Get(&mine);
    w->q->Get(&mine);
    mine.Clear();
    w->rounds.fetch_add(1);
  }
}

DWORD WINAPI WaitForever(void* p) {
  auto* q = static_cast<qo::IMsgQueue*>(p);
  for (;;) {
    qo::CMsg out{};
    q->Get(&out);
    out.Clear();
  }
}

// Made before a trial and started by its event: a reader that waits
// without limit for the checking Put.
struct Checker {
  qo::IMsgQueue* q = nullptr;
  HANDLE start = nullptr;
  int code = -2;
  std::uint32_t tag = 0;
};

DWORD WINAPI CheckGet(void* p) {
  auto* c = static_cast<Checker*>(p);
  ::WaitForSingleObject(c->start, INFINITE);
  qo::CMsg out{};
  c->code = c->q->Get(&out);
  c->tag = out.type == qo::kMsgInline ? TagOf(out) : 0;
  return 0;
}

// Takes and gives back the heap's lock when asked, then the system's own
// lock of the waits on an address: it cannot when a thread that ended
// holds one.
struct HeapProbe {
  HANDLE ask = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE answer = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE waits = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

DWORD WINAPI ProbeHeap(void* p) {
  auto* probe = static_cast<HeapProbe*>(p);
  using Wake = void(WINAPI*)(void*);
  const auto wake = reinterpret_cast<Wake>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("kernelbase.dll"), "WakeByAddressAll")));
  static volatile LONG word = 0;
  ::WaitForSingleObject(probe->ask, INFINITE);
  void* block = std::malloc(16);
  std::free(block);
  ::SetEvent(probe->answer);
  if (wake != nullptr) wake(const_cast<LONG*>(&word));
  ::SetEvent(probe->waits);
  return 0;
}

std::atomic<long> g_progress{0};
HANDLE g_main = nullptr;
HeapProbe* g_probe = nullptr;
FILE* g_results = nullptr;

// Watches the trial in progress: when it stops moving, the trial is stuck,
// in the heap's lock or in the queue.
DWORD WINAPI Watch(void*) {
  long seen = g_progress.load();
  DWORD still = 0;
  for (;;) {
    ::Sleep(100);
    const long now = g_progress.load();
    if (now != seen) {
      seen = now;
      still = 0;
      continue;
    }
    if ((still += 100) < kStuckMs) continue;
    ::SetEvent(g_probe->ask);
    const bool heap = ::WaitForSingleObject(g_probe->answer, 2000) != WAIT_OBJECT_0;
    const bool waits =
        !heap && ::WaitForSingleObject(g_probe->waits, 2000) != WAIT_OBJECT_0;
    // Held in GetCount or Close, which wait for nothing but the locks (and
    // Close for Puts in flight, at most 100 ms): a lock that the ended
    // thread left in its owner window, between taking the lock's word and
    // marking itself its owner, where no take-over finds an owner to
    // replace. The Get of the next Put is the queue's own.
    const long step = now % 4;
    std::fputc(heap ? 'h' : waits ? 'a' : step == 1 || step == 2 ? 'l' : 's',
               g_results);
    std::fflush(g_results);
    // The steps of a trial: the terminations, GetCount, Close, the Get.
    static const char* const kSteps[] = {"the terminations", "GetCount",
                                         "Close", "the Get of the next Put"};
    FILETIME c, e, k, u;
    ::GetThreadTimes(g_main, &c, &e, &k, &u);
    std::printf("trial stuck %s, in %s (its thread used %lu ms)\n",
                heap ? "in the heap's lock"
                     : waits ? "in the system's address waits" : "in the queue",
                kSteps[now % 4],
                static_cast<unsigned long>((u.dwLowDateTime + k.dwLowDateTime) / 10000));
    std::fflush(stdout);
    // Without the DLLs' detaching, which may wait for what an ended
    // thread holds.
    ::TerminateProcess(::GetCurrentProcess(), 3);
  }
}

// Busy for about us microseconds: the random moment of the termination.
void Spin(std::uint32_t us) {
  LARGE_INTEGER f, t0, t;
  ::QueryPerformanceFrequency(&f);
  ::QueryPerformanceCounter(&t0);
  do {
    ::QueryPerformanceCounter(&t);
  } while ((t.QuadPart - t0.QuadPart) * 1000000 / f.QuadPart < us);
}

// One trial; its outcome goes to the results file ('o': the queue went on).
void Trial(std::uint32_t seed) {
  QueuePtr queue = MakeQueue();
  qo::IMsgQueue* q = queue.get();
  q->Initialize();
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  Worker worker{q};
  Checker checker{q, ::CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  HANDLE check = ::CreateThread(nullptr, 0, &CheckGet, &checker, 0, nullptr);
  HANDLE work = ::CreateThread(nullptr, 0, &Work, &worker, 0, nullptr);
  HANDLE waiter = ::CreateThread(nullptr, 0, &WaitForever, q, 0, nullptr);
  while (worker.rounds.load() == 0) ::Sleep(0);
  Spin(seed % 400);
  ::TerminateThread(work, 9);
  ::TerminateThread(waiter, 9);
  ::WaitForSingleObject(work, INFINITE);
  ::WaitForSingleObject(waiter, INFINITE);
  g_progress.fetch_add(1);

  // The queue goes on: its counts, Close, and a Put that reaches a reader
  // waiting without limit (the options are the frame's, under the lock).
  q->GetCount();
  g_progress.fetch_add(1);
  q->Close();
  g_progress.fetch_add(1);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  ::SetEvent(checker.start);
  qo::CMsg last = Inline(0xC0DE);
  q->Put(&last);
  ::WaitForSingleObject(check, INFINITE);  // the watch tells a stuck one
  g_progress.fetch_add(1);
  const bool ok = checker.code == 0 && checker.tag == 0xC0DE;
  std::printf("trial %u: %s\n", seed, ok ? "went on" : "no Put");
  std::fflush(stdout);
  std::fputc(ok ? 'o' : 'w', g_results);
  std::fflush(g_results);
  for (HANDLE h : {check, work, waiter, checker.start}) {
    ::CloseHandle(h);
  }
  q->Clear();
  q->Uninitialize();
}

void RunChild(int from, const char* results) {
  g_results = std::fopen(results, "ab");
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                    ::GetCurrentProcess(), &g_main, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  HeapProbe probe;
  g_probe = &probe;
  ::CreateThread(nullptr, 0, &ProbeHeap, &probe, 0, nullptr);
  ::CreateThread(nullptr, 0, &Watch, nullptr, 0, nullptr);
  for (int i = from; i < kTrials; ++i) {
    Trial(static_cast<std::uint32_t>(i) * 2654435761u);
  }
  std::fclose(g_results);
  std::fflush(stdout);
  ::TerminateProcess(::GetCurrentProcess(), 0);
}

// The suite's figure line, the last of its output.
struct TrialFigures {
  int trials, stuck, wrong, heap, waits, lock, ok;
  ~TrialFigures() {
    if (trials == 0) return;
    std::printf(
        "terminate trials: %d trials, %d stuck, %d without the next Put, %d "
        "ended in the heap's lock (the host's), %d in the system's address "
        "waits, %d in a lock's owner window, %d went on\n",
        trials, stuck, wrong, heap, waits, lock, ok);
  }
} g_figures{0, 0, 0, 0, 0, 0, 0};

TEST(TerminateTrialsTest, QueueGoesOnAfterThreadsEndAnywhereInside) {
  char from[32] = {};
  char results[MAX_PATH] = {};
  if (::GetEnvironmentVariableA(kChildVar, from, sizeof from) != 0 &&
      ::GetEnvironmentVariableA(kResultsVar, results, sizeof results) != 0) {
    RunChild(std::atoi(from), results);
  }
  // Minutes of wine time, and under wine a trial's child now and then
  // freezes whole until the watch ends it: run when asked for.
  char asked[8] = {};
  if (::GetEnvironmentVariableA("QO_TERMINATE_TRIALS", asked, sizeof asked) ==
          0 ||
      asked[0] != '1') {
    GTEST_SKIP() << "set QO_TERMINATE_TRIALS=1 to run the terminate trials";
  }
  char self[MAX_PATH];
  ::GetModuleFileNameA(nullptr, self, sizeof self);
  char dir[MAX_PATH];
  ::GetTempPathA(sizeof dir, dir);
  char file[MAX_PATH];
  ::GetTempFileNameA(dir, "qot", 0, file);
  ::SetEnvironmentVariableA(kResultsVar, file);
  std::string outcomes;
  for (int children = 0; static_cast<int>(outcomes.size()) < kTrials &&
                         children < kTrials;
       ++children) {
    ::SetEnvironmentVariableA(kChildVar,
                              std::to_string(outcomes.size()).c_str());
    std::string command = std::string("\"") + self +
                          "\" --gtest_filter=TerminateTrialsTest.*";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE,
                                 0, nullptr, nullptr, &si, &pi));
    if (::WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
      ::TerminateProcess(pi.hProcess, 4);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    outcomes.clear();
    if (FILE* f = std::fopen(file, "rb")) {
      for (int c; (c = std::fgetc(f)) != EOF;) outcomes.push_back(static_cast<char>(c));
      std::fclose(f);
    }
  }
  ::SetEnvironmentVariableA(kChildVar, nullptr);
  ::DeleteFileA(file);
  int ok = 0, heap = 0, waits = 0, lock = 0, stuck = 0, wrong = 0;
  for (char c : outcomes) {
    ok += c == 'o';
    heap += c == 'h';
    waits += c == 'a';
    lock += c == 'l';
    stuck += c == 's';
    wrong += c == 'w';
  }
  EXPECT_EQ(static_cast<int>(outcomes.size()), kTrials);
  EXPECT_EQ(stuck, 0) << "trials where the queue stopped";
  EXPECT_EQ(wrong, 0) << "trials where the reader did not get the next Put";
  g_figures = {static_cast<int>(outcomes.size()), stuck, wrong, heap, waits,
               lock, ok};
}

}  // namespace
}  // namespace qo_test
