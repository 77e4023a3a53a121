// Puts that a thread leaves between the claim of its place and its publish:
// the host's own record faults inside Put (an external block whose count
// sits on a page without access), and the host's signal handler jumps out of
// the Put, ends the thread there, or holds it for a while before it lets the
// Put go on. (A Put makes no cancellation point between its claim and its
// publish, so a deferred cancellation cannot leave a place; an unwinding
// begun in the handler depends on the compiler's tables at the faulting
// instruction, which no host can count on.) The queue gives the place up and goes on: every acknowledged
// message arrives, in order, the counts stay exact, and a reader waiting at
// the hole sleeps rather than spins and keeps nobody else out for long.
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "qo/status.h"
#include "support/queue_fixture.h"
#include "support/sanitizer.h"

namespace qo_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Leave { kJump, kEnd, kStall };

// What the host's handler does with the faulting thread.
std::atomic<Leave> g_leave{Leave::kJump};
std::atomic<int> g_faults{0};
std::atomic<bool> g_release{false};
thread_local sigjmp_buf t_jump;

// A block whose count lies on a page without access; the other fields are
// readable. Released only by unmapping.
class TrapBlock {
 public:
  TrapBlock() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
    EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    block_ = reinterpret_cast<qo::MsgBlock*>(base_ + page_ -
                                             offsetof(qo::MsgBlock, refs));
  }
  ~TrapBlock() { munmap(base_, 2 * page_); }
  TrapBlock(const TrapBlock&) = delete;
  TrapBlock& operator=(const TrapBlock&) = delete;

  qo::CMsg Record() const {
    qo::CMsg msg{};
    msg.SetExternal(block_);
    return msg;
  }
  // Async-signal-safe: gives the count's page access.
  void Open() const { mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE); }
  void Shut() const { mprotect(base_ + page_, page_, PROT_NONE); }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
  qo::MsgBlock* block_ = nullptr;
};

const TrapBlock* g_trap = nullptr;

void OnFault(int, siginfo_t*, void*) {
  g_faults.fetch_add(1);
  switch (g_leave.load()) {
    case Leave::kJump:
      siglongjmp(t_jump, 1);
    case Leave::kEnd:
      syscall(SYS_exit, 0);  // the thread only, nothing unwinds
      break;
    case Leave::kStall: {
      const timespec tick{0, 1000000};
      while (!g_release.load()) nanosleep(&tick, nullptr);
      g_trap->Open();  // the faulting store runs again and the Put goes on
      break;
    }
  }
}

class FaultHandler {
 public:
  FaultHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = &OnFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_);
  }
  ~FaultHandler() { sigaction(SIGSEGV, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// CPU time the calling thread used so far, in milliseconds.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Got {
  int code;
  std::uint32_t tag;
  double wallMs, cpuMs;
};

// A reader in a thread of its own that takes messages on request and
// reports each, so that the test waits on conditions, never on sleeps.
class Reader {
 public:
  explicit Reader(qo::IMsgQueue* q) : q_(q), thread_([this] { Run(); }) {}
  ~Reader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Ask() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_;
    changed_.notify_all();
  }
  // The n-th answer (from 0), or false after the bound.
  bool Answer(std::size_t n, Got* got) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, seconds(20),
                           [&] { return got_.size() > n; })) {
      return false;
    }
    *got = got_[n];
    return true;
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || asked_ > got_.size(); });
        if (stop_) return;
      }
      qo::CMsg out{};
      const auto start = std::chrono::steady_clock::now();
      const double cpu = ThreadCpuMs();
      const int code = q_->Get(&out);
      const std::chrono::duration<double, std::milli> wall =
          std::chrono::steady_clock::now() - start;
      const std::uint32_t tag = out.type == qo::kMsgExternal ? 0 : TagOf(out);
      const Got got{code, tag, wall.count(), ThreadCpuMs() - cpu};
      out.Clear();
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(got);
      changed_.notify_all();
    }
  }

  qo::IMsgQueue* q_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t asked_ = 0;
  bool stop_ = false;
  std::vector<Got> got_;
  std::thread thread_;
};

struct Figures {
  int trials = 0, stuck = 0, lost = 0;
  double slowestHoleMs = 0, mostCpuMs = 0;
  ~Figures() {
    std::printf(
        "puts left: %d trials, %d stuck, %d lost, hole passed in up to %.0f "
        "ms, up to %.1f ms of CPU for it\n",
        trials, stuck, lost, slowestHoleMs, mostCpuMs);
  }
} g_figures;

[[noreturn]] void Stuck(const char* what) {
  ++g_figures.stuck;
  ADD_FAILURE() << what << " never returned";
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);  // a thread stays inside the queue: it cannot be joined
}

struct LeaveCase {
  const char* name;
  Leave leave;
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

// A producer in a thread without heap state of its own (a thread that ends
// inside the handler frees nothing): it puts the faulting record and, after
// a jump out of the handler, the record `next` if it has one.
struct Producer {
  qo::IMsgQueue* q;
  const TrapBlock* trap;
  std::uint32_t next;  // 0: none
  std::atomic<int> trapped{-1}, after{-1};
  std::atomic<bool> goOn{false};  // next goes after the test's own Put
  pthread_t thread{};

  static void* Run(void* arg) {
    auto* self = static_cast<Producer*>(arg);
    if (sigsetjmp(t_jump, 1) == 0) {
      qo::CMsg record = self->trap->Record();
      self->trapped = self->q->Put(&record);  // held up only: it comes back
      return nullptr;
    }
    if (self->next != 0) {
      while (!self->goOn.load()) std::this_thread::yield();
      qo::CMsg msg = Inline(self->next);
      self->after = self->q->Put(&msg);
    }
    return nullptr;
  }
  void Start() {
    ASSERT_EQ(pthread_create(&thread, nullptr, &Run, this), 0);
    while (g_faults.load() == 0) std::this_thread::yield();
  }
  void Join() { pthread_join(thread, nullptr); }
};

class PutLeftTest : public QueueTestP<LeaveCase> {};

// The producer puts the faulting record; after a jump out of the handler
// it goes on with its next Put (tag 3). Main puts 1 before and 4 after the
// fault.
TEST_P(PutLeftTest, HoleIsPassedAndNothingAcknowledgedIsLost) {
  const Leave leave = GetParam().leave;
#if defined(QO_TEST_SANITIZED)
  // The sanitizers' runtime cannot follow a thread that ends where nothing
  // unwinds.
  if (leave == Leave::kEnd) GTEST_SKIP() << "not under a sanitizer";
#endif
  ++g_figures.trials;
  TrapBlock trap;
  g_trap = &trap;
  g_leave = leave;
  g_faults = 0;
  g_release = false;
  FaultHandler handler;
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  Reader reader(q);

  qo::CMsg first = Inline(1);
  ASSERT_EQ(q->Put(&first), 0);
  Producer producer{q, &trap, 3};
  producer.Start();
  qo::CMsg later = Inline(4);
  ASSERT_EQ(q->Put(&later), 0);
  producer.goOn = true;

  // The message before the hole, then the one behind it, whose Get waits
  // at the hole until the place is given up: asleep, and not holding up
  // GetCount, IsEmpty or a Get with a limit meanwhile.
  Got got{};
  reader.Ask();
  if (!reader.Answer(0, &got)) Stuck("Get before the hole");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.tag, 1u);
  reader.Ask();
  auto others = std::async(std::launch::async, [&] {
    const unsigned count = q->GetCount();
    const bool empty = q->IsEmpty();
    return std::make_pair(count, empty);
  });
  if (others.wait_for(seconds(20)) != std::future_status::ready) {
    Stuck("GetCount behind a reader at the hole");
  }
  others.get();
  if (!reader.Answer(1, &got)) Stuck("Get at the hole");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.tag, 4u);
  g_figures.slowestHoleMs = std::max(g_figures.slowestHoleMs, got.wallMs);
  g_figures.mostCpuMs = std::max(g_figures.mostCpuMs, got.cpuMs);
  EXPECT_LT(got.cpuMs, 0.5 * got.wallMs + 5)
      << "the reader spun at the hole for " << got.wallMs << " ms";

  std::vector<std::uint32_t> rest;
  if (leave == Leave::kJump) rest = {3};
  if (leave == Leave::kStall) {
    // A producer that was only held up keeps its record: its Put finds the
    // place given up and puts it again, behind 4.
    g_release = true;
    rest = {0};  // the external record: no tag of ours
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    reader.Ask();
    if (!reader.Answer(2 + i, &got)) {
      ++g_figures.lost;
      Stuck("Get of the message after the hole");
    }
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.tag, rest[i]);
  }
  producer.Join();
  if (leave == Leave::kJump) {
    EXPECT_EQ(producer.after.load(), 0);
  }
  if (leave == Leave::kStall) {
    EXPECT_EQ(producer.trapped.load(), 0);
  }

  const unsigned acknowledged = 2u + static_cast<unsigned>(rest.size());
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), acknowledged);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), acknowledged);

  // A second hole, and Close with it still open: Close returns, and the
  // queue works on.
  g_faults = 0;
  g_release = false;
  trap.Shut();
  Producer again{q, &trap, 0};
  again.Start();
  auto closed = std::async(std::launch::async, [&] { return q->Close(); });
  if (closed.wait_for(seconds(20)) != std::future_status::ready) {
    Stuck("Close with a hole");
  }
  EXPECT_EQ(closed.get(), 0);
  g_release = true;
  again.Join();
  qo::CMsg after = Inline(5);
  ASSERT_EQ(q->Put(&after), 0);
  // The held-up Put of the second hole went on after Close, and its record
  // is stored before 5.
  std::vector<std::uint32_t> tags = {5};
  if (leave == Leave::kStall) tags = {0, 5};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    reader.Ask();
    if (!reader.Answer(2 + rest.size() + i, &got)) Stuck("Get after Close");
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.tag, tags[i]);
  }
  EXPECT_EQ(q->GetCount(), 0u);
}

// A Get with a limit that meets a place whose Put is held up waits for it
// asleep, beyond its limit but no longer than the give-up: the place counts
// as stored (GetCount said so), so a Get that found nothing there would
// contradict it. Then it takes the message behind the hole, and the held-up
// Put, let go, stores its record again after it.
TEST_F(QueueTest, GetWithALimitAtAHeldUpPutWaitsAsleepUntilTheGiveUp) {
  struct Case {
    std::uint32_t limitMs;
  } const cases[] = {{0}, {20}};
  for (const Case& c : cases) {
    TrapBlock trap;
    g_trap = &trap;
    g_leave = Leave::kStall;
    g_faults = 0;
    g_release = false;
    FaultHandler handler;
    Producer producer{q, &trap, 0};
    producer.Start();
    qo::CMsg behind = Inline(7);
    ASSERT_EQ(q->Put(&behind), 0);
    EXPECT_EQ(q->GetCount(), 2u);

    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, c.limitMs);
    Got got{};
    {
      Reader reader(q);
      reader.Ask();
      if (!reader.Answer(0, &got)) Stuck("Get with a limit at the hole");
    }
    EXPECT_EQ(got.code, 0) << "limit " << c.limitMs;
    EXPECT_EQ(got.tag, 7u) << "limit " << c.limitMs;
    EXPECT_LT(got.cpuMs, 0.5 * got.wallMs + 5) << "limit " << c.limitMs;

    g_release = true;
    producer.Join();
    EXPECT_EQ(producer.trapped.load(), 0);
    qo::CMsg out{};
    EXPECT_EQ(q->Get(&out), 0);  // the held-up Put's record, stored again
    EXPECT_EQ(out.type, qo::kMsgExternal);
    out.Clear();
    EXPECT_EQ(q->GetCount(), 0u);
  }
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 4u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 4u);
}

qo::IMsgQueue* g_hookQueue = nullptr;
std::atomic<int> g_hookGot{-2};

// The hook of the record a Get clears: it gets once more (with the queue's
// limit, 0), passing the place of a held-up Put once it is given up, then
// fails, so that the outer Get puts its message back.
void GetThenThrowHook(void* hookData, void* hookCtx) {
  HookLog::Hook(hookData, hookCtx);
  qo::CMsg inner{};
  g_hookGot = g_hookQueue->Get(&inner);
  inner.Clear();
  throw std::runtime_error("hook failed");
}

// A record put back in front of a place given up goes to a place of its
// own: the held-up Put, let go, still copies into the given-up place, and
// stores its record again behind.
TEST_F(QueueTest, RecordPutBackOverAGivenUpPlaceKeepsItsOwnPlace) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  qo::CMsg first = Inline(7);
  ASSERT_EQ(q->Put(&first), 0);
  TrapBlock trap;
  g_trap = &trap;
  g_leave = Leave::kStall;
  g_faults = 0;
  g_release = false;
  FaultHandler handler;
  Producer producer{q, &trap, 0};
  producer.Start();

  HookLog log;
  g_hookQueue = q;
  qo::CMsg record = External(log, 1, &GetThenThrowHook);
  EXPECT_EQ(q->Get(&record), -1);
  EXPECT_EQ(g_hookGot.load(), 100);  // the inner Get: the hole, then nothing
  EXPECT_EQ(q->GetCount(), 1u);

  g_release = true;
  producer.Join();
  EXPECT_EQ(producer.trapped.load(), 0);
  qo::CMsg out{};
  ASSERT_EQ(q->Get(&out), 0);
  EXPECT_EQ(out.type, qo::kMsgInline);
  if (out.type == qo::kMsgInline) {
    EXPECT_EQ(TagOf(out), 7u);
  }
  out.Clear();
  ASSERT_EQ(q->Get(&out), 0);  // the held-up Put's record, stored again
  EXPECT_EQ(out.type, qo::kMsgExternal);
  out.Clear();
  EXPECT_EQ(q->GetCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, PutLeftTest,
    testing::Values(LeaveCase{"jump", Leave::kJump},
                    LeaveCase{"thread_ends", Leave::kEnd},
                    LeaveCase{"held_up", Leave::kStall}),
    [](const testing::TestParamInfo<LeaveCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qo_test
