// Waiting in Get, waking readers, and many producers and consumers on one
// queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/queue_fixture.h"
#include "support/sanitizer.h"
#include "support/waiting_readers.h"

namespace qo_test {
namespace {

using qo::CMsg;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Runs Get on another thread. The thread keeps its own state alive, so that
// a reader that never returns can be left behind.
class Reader {
 public:
  explicit Reader(qo::IMsgQueue* q) : state_(std::make_shared<State>()) {
    started_ = state_->started.get_future();
    result_ = state_->done.get_future();
    thread_ = std::thread([q, state = state_] {
      state->started.set_value();
      state->done.set_value(q->Get(&state->msg));
    });
  }

  ~Reader() {
    if (thread_.joinable()) thread_.detach();  // only when a test failed
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void WaitStarted() { started_.wait(); }

  // True when the Get returned within limit; otherwise the thread is left
  // running (it still uses the queue).
  bool Finish(Clock::duration limit) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      thread_.detach();
      return false;
    }
    thread_.join();
    return true;
  }
  // After Finish.
  int Result() { return result_.get(); }
  const CMsg& Msg() const { return state_->msg; }

 private:
  struct State {
    std::promise<void> started;
    std::promise<int> done;
    CMsg msg{};
  };
  std::shared_ptr<State> state_;
  std::future<void> started_;
  std::future<int> result_;
  std::thread thread_;
};

using ThreadsTest = QueueTest;

TEST_F(ThreadsTest, GetWaitsForTimeoutOnEmptyQueue) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 50);
  CMsg record = Inline(1);
  const auto start = Clock::now();
  EXPECT_EQ(q->Get(&record), 100);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(47));
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(q->GetErrorCode(), 100);
  EXPECT_TRUE(SameBytes(record, Inline(1)));
}

TEST_F(ThreadsTest, InfiniteWaitEndsWithPut) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, kInfinite);
  Reader reader(q);
  reader.WaitStarted();
  if (!WaitForWaitingReaders(q, 1)) {
    queue_.release();  // the reader may still use it
    FAIL() << "the reader never waited";
  }
  CMsg sent = Inline(5);
  ASSERT_EQ(q->Put(&sent), 0);
  if (!reader.Finish(std::chrono::seconds(10))) {
    queue_.release();  // the reader still uses it
    FAIL() << "the reader was not woken";
  }
  EXPECT_EQ(reader.Result(), 0);
  EXPECT_TRUE(SameBytes(reader.Msg(), sent));
}

// Two readers wait far longer than the test allows; two messages stored back
// to back must release both. In every second round both readers wait
// before the Puts; in the others the Puts race the readers' own looks at
// the queue.
TEST_F(ThreadsTest, EachStoredMessageWakesAWaitingReader) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 30000);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Reader a(q);
    Reader b(q);
    a.WaitStarted();
    b.WaitStarted();
    if (round % 2 == 0 && !WaitForWaitingReaders(q, 2)) {
      queue_.release();  // the readers may still use it
      FAIL() << "the readers never both waited";
    }
    CMsg first = Inline(1);
    CMsg second = Inline(2);
    ASSERT_EQ(q->Put(&first), 0);
    ASSERT_EQ(q->Put(&second), 0);
    const bool finishedA = a.Finish(std::chrono::seconds(5));
    const bool finishedB = b.Finish(std::chrono::seconds(5));
    if (!finishedA || !finishedB) {
      queue_.release();  // a reader still uses it
      FAIL() << "a reader stayed asleep while a message was stored";
    }
    ASSERT_EQ(a.Result(), 0);
    ASSERT_EQ(b.Result(), 0);
    EXPECT_EQ((std::set<std::uint32_t>{TagOf(a.Msg()), TagOf(b.Msg())}),
              (std::set<std::uint32_t>{1, 2}));
  }
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 80u);
}

// ---- Producers and consumers ----------------------------------------------

// Messages in all, unless QO_STRESS_MESSAGES says otherwise.
int StressMessages() {
  if (const char* env = std::getenv("QO_STRESS_MESSAGES")) {
    const int n = std::atoi(env);
    if (n > 0) return n;
  }
#if defined(QO_TEST_SANITIZED)
  return 60000;  // every access is instrumented
#elif defined(_WIN32)
  return 20000;  // under wine every lock and event call is a server call
#else
  return 300000;
#endif
}

constexpr std::uint32_t kStop = 0xFFFFFFFFu;  // producer id of a stop message

struct Stress {
  int producers;
  int consumers;
  int perProducer;
  std::vector<std::atomic<int>> received;  // per message
  std::vector<std::atomic<int>> hookRuns;  // per message
  std::atomic<int> failures{0};            // calls that did not return 0
  std::atomic<int> disorder{0};  // a producer's messages out of order
  std::atomic<int> corrupt{0};   // payloads not as sent

  Stress(int p, int c, int n)
      : producers(p),
        consumers(c),
        perProducer(n / p),
        received(static_cast<std::size_t>(p) * (n / p)),
        hookRuns(static_cast<std::size_t>(p) * (n / p)) {}

  std::size_t Index(std::uint32_t producer, std::uint32_t seq) const {
    return static_cast<std::size_t>(producer) * perProducer + seq;
  }
  static bool IsExternal(std::size_t index) { return index % 3 == 0; }

  static void Hook(void* hookData, void* hookCtx) {
    static_cast<Stress*>(hookCtx)
        ->hookRuns[reinterpret_cast<std::uintptr_t>(hookData)]
        .fetch_add(1, std::memory_order_relaxed);
  }

  // Inline: producer, seq, then bytes derived from both. External: the
  // block's hookData is the message's index.
  CMsg Make(std::uint32_t producer, std::uint32_t seq) {
    const std::size_t index = Index(producer, seq);
    CMsg msg{};
    if (IsExternal(index)) {
      msg.SetExternal(qo::NewMsgBlock(
          &Hook, reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)),
          this));
      return msg;
    }
    std::memcpy(msg.data, &producer, 4);
    std::memcpy(msg.data + 4, &seq, 4);
    for (std::size_t i = 8; i < qo::kMsgDataSize; ++i) {
      msg.data[i] = static_cast<std::uint8_t>(index * 7 + i);
    }
    msg.type = qo::kMsgInline;
    return msg;
  }

  // Index of a received message; false for a stop message.
  bool Identify(const CMsg& msg, std::size_t* index) {
    if (msg.type == qo::kMsgExternal) {
      *index = reinterpret_cast<std::uintptr_t>(msg.Block()->hookData);
      return true;
    }
    std::uint32_t producer, seq;
    std::memcpy(&producer, msg.data, 4);
    std::memcpy(&seq, msg.data + 4, 4);
    if (producer == kStop) return false;
    *index = Index(producer, seq);
    for (std::size_t i = 8; i < qo::kMsgDataSize; ++i) {
      if (msg.data[i] != static_cast<std::uint8_t>(*index * 7 + i)) {
        corrupt.fetch_add(1);
        break;
      }
    }
    return true;
  }

  void Produce(qo::IMsgQueue* q, std::uint32_t producer) {
    for (int seq = 0; seq < perProducer; ++seq) {
      CMsg msg = Make(producer, static_cast<std::uint32_t>(seq));
      if (q->Put(&msg) != 0) failures.fetch_add(1);
      msg.Clear();  // races with the consumer's release: either may be last
    }
  }

  void Consume(qo::IMsgQueue* q) {
    std::vector<long> lastSeq(static_cast<std::size_t>(producers), -1);
    CMsg msg{};
    for (long taken = 0;; ++taken) {
      if (q->Get(&msg) != 0) {
        failures.fetch_add(1);
        break;
      }
      std::size_t index;
      if (!Identify(msg, &index)) break;
      received[index].fetch_add(1, std::memory_order_relaxed);
      const auto producer = index / static_cast<std::size_t>(perProducer);
      const long seq = static_cast<long>(index % perProducer);
      if (seq <= lastSeq[producer]) disorder.fetch_add(1);
      lastSeq[producer] = seq;
      // Mostly the next Get lets go of the message; sometimes the consumer.
      if (taken % 5 == 0) msg.Clear();
    }
    msg.Clear();
  }
};

TEST_F(ThreadsTest, ProducersAndConsumersLoseNothing) {
  Stress s(4, 4, StressMessages());
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 10000);

  std::vector<std::thread> consumers;
  for (int c = 0; c < s.consumers; ++c) {
    consumers.emplace_back([&] { s.Consume(q); });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < s.producers; ++p) {
    producers.emplace_back(
        [&, p] { s.Produce(q, static_cast<std::uint32_t>(p)); });
  }
  for (std::thread& t : producers) t.join();
  for (int c = 0; c < s.consumers; ++c) {
    CMsg stop = Inline(0);
    std::memcpy(stop.data, &kStop, 4);
    EXPECT_EQ(q->Put(&stop), 0);
  }
  for (std::thread& t : consumers) t.join();

  EXPECT_EQ(s.failures.load(), 0);
  EXPECT_EQ(s.disorder.load(), 0);
  EXPECT_EQ(s.corrupt.load(), 0);
  int lost = 0, doubled = 0, hookMismatch = 0;
  for (std::size_t i = 0; i < s.received.size(); ++i) {
    const int n = s.received[i].load();
    lost += n == 0;
    doubled += n > 1;
    hookMismatch += s.hookRuns[i].load() != (Stress::IsExternal(i) ? 1 : 0);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(hookMismatch, 0);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_TRUE(q->IsEmpty());
  const auto calls =
      static_cast<std::uint32_t>(s.received.size()) + s.consumers;
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), calls);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), calls);
}

// IsOpen, IsEmpty and GetCount read the state that Open, Close and Put
// change on other threads; each reads it under the queue's lock (the thread
// sanitizer build reports a read that is not).
TEST_F(ThreadsTest, QueriesReadUnderTheLock) {
  std::atomic<bool> done{false};
  std::thread changer([&] {
    CMsg msg = Inline(1);
    for (int i = 0; i < 2000; ++i) {
      EXPECT_EQ(q->Open(i, i % 2 != 0 ? "a name too long for the string itself"
                                      : nullptr,
                        0, nullptr),
                0);
      EXPECT_EQ(q->Put(&msg), 0);
      EXPECT_EQ(q->Close(), 0);
    }
    done.store(true);
  });
  while (!done.load()) {
    q->IsOpen();
    q->IsEmpty();
    q->GetCount();
  }
  changer.join();
  EXPECT_FALSE(q->IsOpen());
  EXPECT_TRUE(q->IsEmpty());
}

}  // namespace
}  // namespace qo_test
