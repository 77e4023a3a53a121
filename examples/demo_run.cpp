// The demo's run: the tags that make each message checkable, the record of
// what arrived, the producer and consumer threads, and the loop that shows
// their progress until they have finished.

#include "demo_run.h"

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_report.h"
#include "qo/msg.h"
#include "qo/status.h"

namespace demo {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

namespace {

constexpr std::uint32_t kTagMagic = 0x51D0DE30u;
constexpr std::uint32_t kEndMagic = 0x51D0DE3Eu;  // a producer's closing record
// How long consumers of --mode consume wait for the next record before they
// give up on the producers.
constexpr double kConsumerPatienceSeconds = 30;

// What every message carries: its producer and its place in that producer's
// sequence, with a check value over both.
struct Tag {
  std::uint32_t magic;
  std::uint32_t producer;
  std::uint64_t seq;
  std::uint32_t check;
};

std::uint32_t TagCheck(std::uint32_t producer, std::uint64_t seq) {
  std::uint64_t x = (seq + 1) * 0x9E3779B97F4A7C15ull ^ (producer + 1) * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 29;
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

Tag MakeTag(std::uint32_t producer, std::uint64_t seq) {
  return Tag{kTagMagic, producer, seq, TagCheck(producer, seq)};
}

bool TagValid(const Tag& tag, int producers) {
  return tag.magic == kTagMagic && tag.producer < static_cast<std::uint32_t>(producers) &&
         tag.check == TagCheck(tag.producer, tag.seq);
}

// Inline records carry the tag followed by a pattern over the rest of data
// and extra, so that a record damaged anywhere is noticed.
std::uint8_t PatternByte(const Tag& tag, std::size_t i) {
  return static_cast<std::uint8_t>(tag.check + i * 7u);
}

void FillInline(qo::CMsg& msg, const Tag& tag) {
  std::uint8_t bytes[qo::kMsgDataSize];
  std::memcpy(bytes, &tag, sizeof tag);
  for (std::size_t i = sizeof tag; i < sizeof bytes; ++i) bytes[i] = PatternByte(tag, i);
  msg.SetInline(bytes, sizeof bytes);
  msg.extra = PatternByte(tag, qo::kMsgDataSize);
}

bool InlineIntact(const qo::CMsg& msg, Tag* tag) {
  std::memcpy(tag, msg.data, sizeof *tag);
  for (std::size_t i = sizeof *tag; i < qo::kMsgDataSize; ++i) {
    if (msg.data[i] != PatternByte(*tag, i)) return false;
  }
  return msg.extra == PatternByte(*tag, qo::kMsgDataSize);
}

// One bit per message a producer sent, set by the consumer that takes it.
// The bits live in chunks the producer allocates before it sends the first
// message of each; the queue's hand-over orders that before the consumer's
// look.
class SeenSet {
 public:
  static constexpr std::uint64_t kChunkBits = std::uint64_t{1} << 20;
  static constexpr std::size_t kChunkWords = kChunkBits / 64;
  static constexpr std::size_t kMaxChunks = 4096;

  enum class Mark { kFirst, kAgain, kUnknown };

  SeenSet() : chunks_(new std::atomic<std::atomic<std::uint64_t>*>[kMaxChunks]) {
    for (std::size_t i = 0; i < kMaxChunks; ++i) chunks_[i].store(nullptr);
  }
  ~SeenSet() {
    for (std::size_t i = 0; i < kMaxChunks; ++i) delete[] chunks_[i].load();
  }
  SeenSet(const SeenSet&) = delete;
  SeenSet& operator=(const SeenSet&) = delete;

  // Any thread: makes room for seq, as Reserve does.
  bool ReserveShared(std::uint64_t seq) {
    const std::uint64_t c = seq / kChunkBits;
    if (c >= kMaxChunks) return false;
    if (chunks_[c].load(std::memory_order_acquire) != nullptr) return true;
    std::lock_guard<std::mutex> hold(reserving_);
    return Reserve(seq);
  }

  // Producer only: makes room for seq. False when seq is beyond every chunk.
  bool Reserve(std::uint64_t seq) {
    const std::uint64_t c = seq / kChunkBits;
    if (c >= kMaxChunks) return false;
    if (chunks_[c].load(std::memory_order_relaxed) == nullptr) {
      auto* words = new std::atomic<std::uint64_t>[kChunkWords];
      for (std::size_t i = 0; i < kChunkWords; ++i) words[i].store(0, std::memory_order_relaxed);
      chunks_[c].store(words, std::memory_order_release);
    }
    return true;
  }

  Mark Set(std::uint64_t seq) {
    const std::uint64_t c = seq / kChunkBits;
    if (c >= kMaxChunks) return Mark::kUnknown;
    std::atomic<std::uint64_t>* words = chunks_[c].load(std::memory_order_acquire);
    if (words == nullptr) return Mark::kUnknown;
    const std::uint64_t bit = seq % kChunkBits;
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    const std::uint64_t old = words[bit / 64].fetch_or(mask, std::memory_order_relaxed);
    return (old & mask) != 0 ? Mark::kAgain : Mark::kFirst;
  }

  // The number of bits set; only once every thread has finished.
  std::uint64_t Count() const {
    std::uint64_t n = 0;
    for (std::size_t c = 0; c < kMaxChunks; ++c) {
      const std::atomic<std::uint64_t>* words = chunks_[c].load();
      if (words == nullptr) continue;
      for (std::size_t i = 0; i < kChunkWords; ++i) {
        n += std::bitset<64>(words[i].load()).count();
      }
    }
    return n;
  }

 private:
  std::unique_ptr<std::atomic<std::atomic<std::uint64_t>*>[]> chunks_;
  std::mutex reserving_;
};

// Counters of one thread. Only the owner writes them (a load and a store, so
// no thread waits on another's cache line); the main thread reads them for
// the progress line.
struct alignas(64) ThreadStats {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> sentExternal{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> receivedExternal{0};
  std::atomic<std::uint64_t> refused{0};     // Puts answered kQueueFull
  std::atomic<std::uint64_t> blocksMade{0};
  std::atomic<std::uint64_t> hooksRun{0};    // hooks run on this thread
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint64_t> damaged{0};

  static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

}  // namespace

// Everything the threads share.
struct RunState {
  RunState(qo::IMsgQueue* q, const Options& o, bool e)
      : queue(q),
        options(o),
        externals(e),
        seen(new SeenSet[static_cast<std::size_t>(o.producers)]),
        producerStats(new ThreadStats[static_cast<std::size_t>(o.producers)]),
        consumerStats(new ThreadStats[static_cast<std::size_t>(o.consumers)]) {}

  qo::IMsgQueue* queue;
  Options options;
  bool externals;  // every third message external
  std::unique_ptr<SeenSet[]> seen;  // one per producer
  std::unique_ptr<ThreadStats[]> producerStats;
  std::unique_ptr<ThreadStats[]> consumerStats;
  ThreadStats mainStats;
  std::atomic<bool> stop{false};     // producers: send no more
  std::atomic<bool> abort{false};    // everybody: a call failed
  std::atomic<int> producersDone{0};
  std::atomic<int> consumersDone{0};
  std::atomic<Clock::rep> lastConsumerDone{0};  // time_since_epoch
  // --mode consume: what the producers' closing records said, and how many
  // records arrived for the first time.
  std::unique_ptr<std::atomic<std::uint64_t>[]> announced{
      new std::atomic<std::uint64_t>[static_cast<std::size_t>(options.producers)]()};
  std::atomic<int> closingSeen{0};
  std::atomic<std::uint64_t> firstArrivals{0};
  std::atomic<std::uint64_t> outOfOrder{0};
  std::mutex failureLock;
  std::string failure;  // the first failure
  double elapsed = 0;  // seconds until the last consumer finished

  // Every third message is external, where the queue carries them; the rest
  // travel inline.
  bool IsExternalSeq(std::uint64_t seq) const { return externals && seq % 3 == 2; }

  void Fail(const std::string& what) {
    {
      std::lock_guard<std::mutex> hold(failureLock);
      if (failure.empty()) failure = what;
    }
    abort.store(true);
  }

  Totals Sum() const {
    Totals t;
    auto add = [&t](const ThreadStats& s) {
      t.sent += s.sent.load(std::memory_order_relaxed);
      t.sentExternal += s.sentExternal.load(std::memory_order_relaxed);
      t.received += s.received.load(std::memory_order_relaxed);
      t.receivedExternal += s.receivedExternal.load(std::memory_order_relaxed);
      t.refused += s.refused.load(std::memory_order_relaxed);
      t.blocksMade += s.blocksMade.load(std::memory_order_relaxed);
      t.hooksRun += s.hooksRun.load(std::memory_order_relaxed);
      t.duplicates += s.duplicates.load(std::memory_order_relaxed);
      t.damaged += s.damaged.load(std::memory_order_relaxed);
    };
    for (int i = 0; i < options.producers; ++i) {
      add(producerStats[i]);
      t.hooksOnProducers += producerStats[i].hooksRun.load(std::memory_order_relaxed);
    }
    for (int i = 0; i < options.consumers; ++i) {
      add(consumerStats[i]);
      t.hooksOnConsumers += consumerStats[i].hooksRun.load(std::memory_order_relaxed);
    }
    add(mainStats);
    return t;
  }
};

namespace {

thread_local ThreadStats* t_stats = nullptr;

// The release hook of every external block: frees the tag the block carried
// and counts. It runs once, on whichever thread lets go of the block last:
// here a consumer's Clear of the record it received, or the producer's Clear
// of its own record when the consumer was quicker. (When the queue itself
// lets go last, in Get or Clear, the hook runs under the queue's lock.) It
// must not throw and must not wait for anything.
void OnBlockReleased(void* hookData, void* hookCtx) {
  delete static_cast<Tag*>(hookData);
  ThreadStats* stats = t_stats != nullptr ? t_stats : &static_cast<RunState*>(hookCtx)->mainStats;
  ThreadStats::Add(stats->hooksRun);
}

// A producer sends tagged messages until told to stop. A full queue (521)
// is not an error: the same record is offered again after a short pause.
void Producer(RunState& run, int index) {
  ThreadStats& stats = run.producerStats[index];
  t_stats = &stats;
  SeenSet& seen = run.seen[index];
  const auto producer = static_cast<std::uint32_t>(index);
  for (std::uint64_t seq = 0; !run.stop.load(std::memory_order_relaxed); ++seq) {
    if (!seen.Reserve(seq)) break;
    qo::CMsg msg{};
    const Tag tag = MakeTag(producer, seq);
    const bool external = run.IsExternalSeq(seq);
    if (external) {
      auto* data = new Tag(tag);
      qo::MsgBlock* block = qo::NewMsgBlock(&OnBlockReleased, data, &run);
      if (block == nullptr) {
        delete data;
        run.Fail("producer: out of memory for a message block");
        break;
      }
      msg.SetExternal(block);
      ThreadStats::Add(stats.blocksMade);
    } else {
      FillInline(msg, tag);
    }

    int rc;
    int tries = 0;
    while ((rc = run.queue->Put(&msg)) == qo::kQueueFull) {
      ThreadStats::Add(stats.refused);
      if (run.abort.load(std::memory_order_relaxed)) break;
      if (++tries < 8) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    if (rc == qo::kOk) {
      ThreadStats::Add(stats.sent);
      if (external) ThreadStats::Add(stats.sentExternal);
    } else if (rc != qo::kQueueFull) {
      run.Fail("producer " + std::to_string(index) + ": Put returned " + Code(rc));
    }
    // The producer's own reference. The hook runs here when the consumer
    // has already let go, and here as well when the message was not sent.
    msg.Clear();
    if (rc != qo::kOk) break;
  }
  if (run.options.mode == Mode::kProduce && !run.abort.load()) {
    // The closing record: how many records this producer sent.
    qo::CMsg last{};
    const std::uint64_t sent = stats.sent.load(std::memory_order_relaxed);
    FillInline(last, Tag{kEndMagic, producer, sent, TagCheck(producer, sent)});
    int rc;
    while ((rc = run.queue->Put(&last)) == qo::kQueueFull && !run.abort.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (rc != qo::kOk && rc != qo::kQueueFull) {
      run.Fail("producer " + std::to_string(index) + ": Put returned " + Code(rc));
    }
  }
  run.producersDone.fetch_add(1);
}

void CheckReceived(RunState& run, ThreadStats& stats, const qo::CMsg& msg,
                   std::vector<std::uint64_t>& next) {
  Tag tag{};
  bool intact = false;
  bool external = false;
  if (msg.type == qo::kMsgInline) {
    intact = InlineIntact(msg, &tag);
  } else if (msg.type == qo::kMsgExternal) {
    external = true;
    const qo::MsgBlock* block = msg.Block();
    intact = block != nullptr && block->hook == &OnBlockReleased &&
             block->hookCtx == &run && block->hookData != nullptr;
    if (intact) tag = *static_cast<const Tag*>(block->hookData);
  }
  if (intact && tag.magic == kEndMagic && tag.producer < static_cast<std::uint32_t>(run.options.producers) &&
      tag.check == TagCheck(tag.producer, tag.seq)) {
    run.announced[tag.producer].store(tag.seq);
    run.closingSeen.fetch_add(1);
    return;
  }
  intact = intact && TagValid(tag, run.options.producers) && run.IsExternalSeq(tag.seq) == external;
  ThreadStats::Add(stats.received);
  if (external) ThreadStats::Add(stats.receivedExternal);
  if (!intact) {
    ThreadStats::Add(stats.damaged);
    return;
  }
  // One consumer takes each producer's records in the order they were put.
  if (tag.seq < next[tag.producer]) run.outOfOrder.fetch_add(1);
  next[tag.producer] = tag.seq + 1;
  // Without producers in this process, the consumers make room themselves.
  if (run.options.mode == Mode::kConsume && !run.seen[tag.producer].ReserveShared(tag.seq)) {
    ThreadStats::Add(stats.damaged);
    return;
  }
  switch (run.seen[tag.producer].Set(tag.seq)) {
    case SeenSet::Mark::kFirst: run.firstArrivals.fetch_add(1); break;
    case SeenSet::Mark::kAgain: ThreadStats::Add(stats.duplicates); break;
    case SeenSet::Mark::kUnknown: ThreadStats::Add(stats.damaged); break;
  }
}

// A consumer takes messages until every producer is done and the queue is
// empty. Get waits up to the queue's wait time; 100 (no message) only means
// "look again".
void Consumer(RunState& run, int index) {
  ThreadStats& stats = run.consumerStats[index];
  t_stats = &stats;
  qo::CMsg msg{};
  std::vector<std::uint64_t> next(static_cast<std::size_t>(run.options.producers), 0);
  auto lastArrival = Clock::now();
  for (;;) {
    const int rc = run.queue->Get(&msg);
    if (rc == qo::kOk) {
      lastArrival = Clock::now();
      CheckReceived(run, stats, msg, next);
      // Giving up the received reference; the hook runs here when the
      // producer has already let go.
      msg.Clear();
      continue;
    }
    if (rc != qo::kNoMessage) {
      run.Fail("consumer " + std::to_string(index) + ": Get returned " + Code(rc));
      break;
    }
    if (run.abort.load()) break;
    if (run.options.mode == Mode::kConsume) {
      if (run.closingSeen.load() == run.options.producers) {
        std::uint64_t expected = 0;
        for (int p = 0; p < run.options.producers; ++p) expected += run.announced[p].load();
        if (run.firstArrivals.load() >= expected) break;
      }
      if (SecondsSince(lastArrival) > kConsumerPatienceSeconds) {
        run.Fail("consumer " + std::to_string(index) + ": nothing arrived for " +
                 std::to_string(static_cast<int>(kConsumerPatienceSeconds)) + " s");
        break;
      }
      continue;
    }
    if (run.producersDone.load() == run.options.producers && run.queue->GetCount() == 0) {
      break;
    }
  }
  msg.Clear();
  run.lastConsumerDone.store(Clock::now().time_since_epoch().count());
  run.consumersDone.fetch_add(1);
}

}  // namespace

Run::Run(qo::IMsgQueue* queue, const Options& options, bool externals)
    : state_(new RunState(queue, options, externals)) {
  t_stats = &state_->mainStats;
}

Run::~Run() { t_stats = nullptr; }

void Run::Go(Progress& progress) {
  RunState& run = *state_;
  const Options& options = run.options;
  const int producers = options.mode == Mode::kConsume ? 0 : options.producers;
  const int consumers = options.mode == Mode::kProduce ? 0 : options.consumers;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto stopAt = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.seconds));
  for (int i = 0; i < consumers; ++i) threads.emplace_back(Consumer, std::ref(run), i);
  for (int i = 0; i < producers; ++i) threads.emplace_back(Producer, std::ref(run), i);
  if (consumers == 0) run.lastConsumerDone.store(start.time_since_epoch().count());

  for (;;) {
    const auto now = Clock::now();
    const bool stopping = now >= stopAt || run.abort.load();
    if (stopping) run.stop.store(true);
    const bool finished = run.producersDone.load() == producers &&
                          run.consumersDone.load() == consumers;
    progress.Show(ProgressLine(run.Sum(), SecondsSince(start),
                               finished ? "done" : stopping ? "draining" : "running",
                               run.queue->GetCount(), consumers == 0),
                  finished);
    if (finished) break;
    // While draining, look often: the consumers finish within a wait time.
    auto next = now + (stopping ? std::chrono::milliseconds(kWaitMs) : progress.Tick());
    if (!stopping && next > stopAt) next = stopAt;
    std::this_thread::sleep_until(next);
  }
  for (std::thread& t : threads) t.join();
  if (consumers == 0) run.lastConsumerDone.store(Clock::now().time_since_epoch().count());
  const Clock::time_point finished{Clock::duration(run.lastConsumerDone.load())};
  run.elapsed = std::chrono::duration<double>(finished - start).count();
}

RunOutcome Run::Outcome() const {
  const RunState& run = *state_;
  const Options& options = run.options;
  RunOutcome outcome;
  outcome.totals = run.Sum();
  outcome.producers = options.mode == Mode::kConsume ? 0 : options.producers;
  outcome.consumers = options.mode == Mode::kProduce ? 0 : options.consumers;
  outcome.elapsed = run.elapsed;
  for (int i = 0; i < options.producers; ++i) outcome.unique += run.seen[i].Count();
  outcome.expected = outcome.totals.sent;
  if (options.mode == Mode::kConsume) {
    outcome.expected = 0;
    for (int i = 0; i < options.producers; ++i) outcome.expected += run.announced[i].load();
  }
  outcome.closingSeen = run.closingSeen.load();
  outcome.outOfOrder = run.outOfOrder.load();
  outcome.failure = run.failure;
  return outcome;
}

}  // namespace demo
