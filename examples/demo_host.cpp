// qo_demo_host: a host program that loads the message queue library at run
// time by file name, lists its classes, creates a queue, and moves tagged
// inline and external messages between producer and consumer threads for a
// few seconds. It then checks that every message arrived exactly once and
// that every external block's release hook ran exactly once, and exits 0
// only if both hold.
//
// With --mode produce and --mode consume the two halves run in two
// processes on one queue that both reach by name, e.g. a CMsgQueueRedis of
// libqoMsgQueueRedis.so.1 at --connect redis://127.0.0.1:6379: the producers
// end with one closing record each that tells the consumers how many they
// sent, and the consumers check that each arrived exactly once and in the
// order of its producer.
//
// The host links nothing of the library: it compiles against the public
// headers and links qoMsgQueueStl_msg for the CMsg record operations it
// performs on its own side (Clear on the records it holds).

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "library.h"
#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char kProgram[] = "qo_demo_host";
constexpr const char kDefaultClass[] = "CMsgQueueStl";
constexpr int kQueueId = 1;
constexpr unsigned kWaitMs = 20;  // each consumer's Get waits this long
constexpr int kMaxThreads = 256;
constexpr double kMaxSeconds = 3600;
constexpr std::uint32_t kTagMagic = 0x51D0DE30u;
constexpr std::uint32_t kEndMagic = 0x51D0DE3Eu;  // a producer's closing record
// How long consumers of --mode consume wait for the next record before they
// give up on the producers.
constexpr double kConsumerPatienceSeconds = 30;

// ---------------------------------------------------------------------------
// Command line

// Which threads this process runs.
enum class Mode { kBoth, kProduce, kConsume };

struct Options {
  int producers = 4;
  int consumers = 4;
  double seconds = 3.0;
  std::uint32_t depth = 1000;  // 0: no limit
  std::string library;         // empty: beside the executable
  std::string className = kDefaultClass;
  std::string connect;         // Open's connect text
  std::string name;            // Open's queue name; empty: made from the id
  Mode mode = Mode::kBoth;
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
      "usage: %s [--producers N] [--consumers N] [--seconds S] [--depth D]\n"
      "       %*s [--library PATH] [--class NAME] [--connect TEXT]\n"
      "       %*s [--name QUEUE] [--mode both|produce|consume] [--help]\n"
      "\n"
      "Loads the qoMsgQueueStl library at run time, creates a CMsgQueueStl\n"
      "queue and moves inline and external messages between producer and\n"
      "consumer threads, then checks that every message arrived exactly once\n"
      "and every external block was released exactly once.\n"
      "\n"
      "  --producers N   producer threads, 1 to %d (default 4)\n"
      "  --consumers N   consumer threads, 1 to %d (default 4)\n"
      "  --seconds S     how long the producers run, above 0 and up to %.0f\n"
      "                  (default 3; fractions allowed)\n"
      "  --depth D       the queue's depth limit; 0 means no limit, and the\n"
      "                  queue then grows while producers outrun consumers\n"
      "                  (default 1000)\n"
      "  --library PATH  the library file to load (default: %s beside\n"
      "                  this program)\n"
      "  --class NAME    the queue class to create (default CMsgQueueStl;\n"
      "                  CMsgQueueRedis in libqoMsgQueueRedis.so.1)\n"
      "  --connect TEXT  the connect text Open passes on, for CMsgQueueRedis\n"
      "                  redis://[[user]:password@]host[:port][/db]\n"
      "  --name QUEUE    the queue's name (default qoMQID.0001)\n"
      "  --mode MODE     both (default): producers and consumers here;\n"
      "                  produce: only the producers, for --seconds, then one\n"
      "                  closing record each; consume: only the consumers,\n"
      "                  until every producer's closing record and records\n"
      "                  arrived (--producers says how many producers there\n"
      "                  are). A queue whose kind is not \"mem\" carries\n"
      "                  inline messages only\n"
      "  --help          show this text and exit\n"
      "\n"
      "Exit status: 0 all checks passed, 1 a check or a call failed,\n"
      "2 bad command line.\n",
      kProgram, static_cast<int>(sizeof kProgram - 1), "",
      static_cast<int>(sizeof kProgram - 1), "", kMaxThreads,
      kMaxThreads, kMaxSeconds, demo::LibraryFileName());
}

[[noreturn]] void UsageError(const char* format, ...) {
  std::fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProgram);
  std::exit(kExitUsage);
}

long ParseInteger(const std::string& option, const std::string& text, long low,
                  long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    UsageError("%s wants a whole number from %ld to %ld, not '%s'",
               option.c_str(), low, high, text.c_str());
  }
  return value;
}

double ParseSeconds(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(value > 0) ||
      value > kMaxSeconds) {
    UsageError("%s wants a number of seconds above 0 and up to %.0f, not '%s'",
               option.c_str(), kMaxSeconds, text.c_str());
  }
  return value;
}

// Accepts "--name value" and "--name=value".
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    const std::size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") {
      if (hasValue) UsageError("%s takes no value", arg.c_str());
      PrintUsage(stdout);
      std::exit(kExitOk);
    }
    const bool known = arg == "--producers" || arg == "--consumers" ||
                       arg == "--seconds" || arg == "--depth" ||
                       arg == "--library" || arg == "--class" ||
                       arg == "--connect" || arg == "--name" || arg == "--mode";
    if (!known) {
      UsageError(arg.compare(0, 1, "-") == 0 ? "unknown option '%s'"
                                              : "unexpected argument '%s'",
                 argv[i]);
    }
    if (!hasValue) {
      if (i + 1 >= argc) UsageError("%s needs a value", arg.c_str());
      value = argv[++i];
    }
    if (arg == "--producers") {
      options.producers = static_cast<int>(ParseInteger(arg, value, 1, kMaxThreads));
    } else if (arg == "--consumers") {
      options.consumers = static_cast<int>(ParseInteger(arg, value, 1, kMaxThreads));
    } else if (arg == "--seconds") {
      options.seconds = ParseSeconds(arg, value);
    } else if (arg == "--depth") {
      options.depth = static_cast<std::uint32_t>(ParseInteger(arg, value, 0, 0x7FFFFFFF));
    } else if (arg == "--class") {
      if (value.empty()) UsageError("%s needs a class name", arg.c_str());
      options.className = value;
    } else if (arg == "--connect") {
      options.connect = value;
    } else if (arg == "--name") {
      options.name = value;
    } else if (arg == "--mode") {
      if (value == "both") {
        options.mode = Mode::kBoth;
      } else if (value == "produce") {
        options.mode = Mode::kProduce;
      } else if (value == "consume") {
        options.mode = Mode::kConsume;
      } else {
        UsageError("%s wants both, produce or consume, not '%s'", arg.c_str(), value.c_str());
      }
    } else {
      if (value.empty()) UsageError("%s needs a file name", arg.c_str());
      options.library = value;
    }
  }
  return options;
}

// ---------------------------------------------------------------------------
// Output helpers

// The constant's name of a status code, from the library's own table.
const char* StatusName(int code) {
#define QO_DEMO_STATUS_NAME(name, value, tmpl) \
  if (code == (value)) return #name;
  QO_STATUS_TABLE(QO_DEMO_STATUS_NAME)
#undef QO_DEMO_STATUS_NAME
  return "unknown code";
}

std::string Code(int code) {
  return std::to_string(code) + " " + StatusName(code);
}

// 1234567 -> "1,234,567"
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Rate(double perSecond) {
  char text[32];
  if (perSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f M/s", perSecond / 1e6);
  } else if (perSecond >= 1e3) {
    std::snprintf(text, sizeof text, "%.0f k/s", perSecond / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f /s", perSecond);
  }
  return text;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Message tags and the exactly-once check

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

// Whether the queue carries external messages: only one whose kind is "mem"
// (in-process) can. Set once before the threads start.
bool g_externals = true;

// Every third message is external, where the queue carries them; the rest
// travel inline.
bool IsExternalSeq(std::uint64_t seq) { return g_externals && seq % 3 == 2; }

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

// ---------------------------------------------------------------------------
// The run

enum class Role { kMain, kProducer, kConsumer };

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

struct Totals {
  std::uint64_t sent = 0, sentExternal = 0, received = 0, receivedExternal = 0,
                refused = 0, blocksMade = 0, hooksRun = 0, hooksOnProducers = 0,
                hooksOnConsumers = 0, duplicates = 0, damaged = 0;
};

struct Run {
  Run(qo::IMsgQueue* q, const Options& o)
      : queue(q),
        options(o),
        seen(new SeenSet[static_cast<std::size_t>(o.producers)]),
        producerStats(new ThreadStats[static_cast<std::size_t>(o.producers)]),
        consumerStats(new ThreadStats[static_cast<std::size_t>(o.consumers)]) {}

  qo::IMsgQueue* queue;
  Options options;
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

thread_local ThreadStats* t_stats = nullptr;

// The release hook of every external block: frees the tag the block carried
// and counts. It runs once, on whichever thread lets go of the block last:
// here a consumer's Clear of the record it received, or the producer's Clear
// of its own record when the consumer was quicker. (When the queue itself
// lets go last, in Get or Clear, the hook runs under the queue's lock.) It
// must not throw and must not wait for anything.
void OnBlockReleased(void* hookData, void* hookCtx) {
  delete static_cast<Tag*>(hookData);
  ThreadStats* stats = t_stats != nullptr ? t_stats : &static_cast<Run*>(hookCtx)->mainStats;
  ThreadStats::Add(stats->hooksRun);
}

// A producer sends tagged messages until told to stop. A full queue (521)
// is not an error: the same record is offered again after a short pause.
void Producer(Run& run, int index) {
  ThreadStats& stats = run.producerStats[index];
  t_stats = &stats;
  SeenSet& seen = run.seen[index];
  const auto producer = static_cast<std::uint32_t>(index);
  for (std::uint64_t seq = 0; !run.stop.load(std::memory_order_relaxed); ++seq) {
    if (!seen.Reserve(seq)) break;
    qo::CMsg msg{};
    const Tag tag = MakeTag(producer, seq);
    const bool external = IsExternalSeq(seq);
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

void CheckReceived(Run& run, ThreadStats& stats, const qo::CMsg& msg,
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
  intact = intact && TagValid(tag, run.options.producers) && IsExternalSeq(tag.seq) == external;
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
void Consumer(Run& run, int index) {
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

// Redraws one line in place on a terminal; elsewhere prints a plain line
// about once a second.
class Progress {
 public:
  explicit Progress(bool terminal) : terminal_(terminal), lastPlain_(Clock::now()) {}

  // force: a plain line even if the last one is less than a second old.
  void Show(std::string line, bool force) {
    const auto now = Clock::now();
    if (terminal_) {
      // A line that wraps could not be redrawn in place.
      if (line.size() > kMaxWidth) line.resize(kMaxWidth);
      std::string padded = line;
      if (padded.size() < width_) padded.append(width_ - padded.size(), ' ');
      width_ = line.size();
      std::printf("\r%s", padded.c_str());
    } else {
      if (!force && now - lastPlain_ < std::chrono::seconds(1)) return;
      std::printf("%s\n", line.c_str());
      lastPlain_ = now;
    }
    std::fflush(stdout);
  }

  void Finish() {
    if (terminal_) std::printf("\n");
    std::fflush(stdout);
  }

  std::chrono::milliseconds Tick() const {
    return std::chrono::milliseconds(terminal_ ? 100 : 250);
  }

 private:
  static constexpr std::size_t kMaxWidth = 79;

  bool terminal_;
  std::size_t width_ = 0;
  Clock::time_point lastPlain_{};
};

// "  1.0 s running  moved 763,120 (762 k/s)  queued 54  full 497  blocks out 19"
std::string ProgressLine(const Run& run, double elapsed, const char* state) {
  const Totals t = run.Sum();
  const double rate = elapsed > 0 ? static_cast<double>(t.received) / elapsed : 0;
  const std::uint64_t out = t.blocksMade > t.hooksRun ? t.blocksMade - t.hooksRun : 0;
  char line[200];
  std::snprintf(line, sizeof line, "%5.1f s %-8s moved %s (%s)  queued %u  full %s  blocks out %s",
                elapsed, state, Grouped(t.received).c_str(), Rate(rate).c_str(),
                run.queue->GetCount(), Grouped(t.refused).c_str(), Grouped(out).c_str());
  return line;
}

// ---------------------------------------------------------------------------
// The host

// The host environment handed to SetEnv; the library calls OnSetEnv once
// per accepted SetEnv.
class DemoHost final : public qo::IHost {
 public:
  std::int32_t OnSetEnv() override {
    ++calls;
    return 1;
  }
  int calls = 0;
};

struct Exports {
  qo::CreateObjectFn createObject = nullptr;
  qo::QueryObjectsFn queryObjects = nullptr;
  qo::ReleaseObjectFn releaseObject = nullptr;
  qo::SetEnvFn setEnv = nullptr;
};

template <typename Fn>
bool Resolve(demo::Library& library, const char* name, Fn* fn) {
  void* address = library.Symbol(name);
  if (address == nullptr) {
    std::printf("  export %s not found: %s\n", name, library.Error().c_str());
    return false;
  }
  *fn = reinterpret_cast<Fn>(address);
  return true;
}

std::uint32_t GetIntOption(qo::IMsgQueue* queue, int option, int* rc) {
  std::uint32_t value = 0;
  *rc = queue->GetOptions(option, &value, sizeof value);
  return value;
}

std::string GetTextOption(qo::IMsgQueue* queue, int option, int* rc) {
  char text[64] = {};
  *rc = queue->GetOptions(option, text, sizeof text);
  return text;
}

// Tracks the checks the host makes; any failed one makes the exit status 1.
class Verdict {
 public:
  bool Check(bool ok, const std::string& what) {
    if (!ok) failures_.push_back(what);
    return ok;
  }
  bool Ok() const { return failures_.empty(); }
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

// Runs the threads and reports what they did.
void MoveMessages(qo::IMsgQueue* queue, const Options& options, Verdict& verdict) {
  Run run(queue, options);
  t_stats = &run.mainStats;

  Progress progress(demo::StdoutIsTerminal());
  const int producers = options.mode == Mode::kConsume ? 0 : options.producers;
  const int consumers = options.mode == Mode::kProduce ? 0 : options.consumers;
  const char* what = !g_externals ? "inline messages only"
                                  : "every third message external";
  if (options.mode == Mode::kBoth) {
    std::printf("\nrunning %d producer%s and %d consumer%s for %.1f s (%s)\n",
                options.producers, options.producers == 1 ? "" : "s", options.consumers,
                options.consumers == 1 ? "" : "s", options.seconds, what);
  } else if (options.mode == Mode::kProduce) {
    std::printf("\nrunning %d producer%s for %.1f s (%s), then a closing record each\n",
                producers, producers == 1 ? "" : "s", options.seconds, what);
  } else {
    std::printf("\nrunning %d consumer%s until %d producer%s closing records and "
                "records arrived\n",
                consumers, consumers == 1 ? "" : "s", options.producers,
                options.producers == 1 ? "'s" : "s'");
  }
  // Every refused Put writes a debugger line; on a terminal they would bury
  // the progress line.
  demo::DebugLineTrap trap;
  const bool trapped = trap.Start();
  if (trapped) {
    std::printf("(the library's debugger lines on %s are set aside meanwhile)\n",
                demo::DebugOutputName());
  }
  std::fflush(stdout);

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
    progress.Show(ProgressLine(run, SecondsSince(start),
                               finished ? "done" : stopping ? "draining" : "running"),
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
  const double elapsed = std::chrono::duration<double>(finished - start).count();
  progress.Finish();
  trap.Stop();

  // Whatever a failed run left stored goes back now, running its hooks. (A
  // producing process leaves its records to the consumers.)
  const unsigned left = options.mode == Mode::kProduce ? 0 : queue->GetCount();
  if (left != 0) {
    const int rc = queue->Clear();
    std::printf("  %u message%s left in the queue; Clear returned %s\n", left,
                left == 1 ? "" : "s", Code(rc).c_str());
  }

  const Totals t = run.Sum();
  std::uint64_t unique = 0;
  for (int i = 0; i < options.producers; ++i) unique += run.seen[i].Count();
  // What should have arrived: what this process sent, or in --mode consume
  // what the producers' closing records announced.
  std::uint64_t expected = t.sent;
  if (options.mode == Mode::kConsume) {
    expected = 0;
    for (int i = 0; i < options.producers; ++i) expected += run.announced[i].load();
  }
  const std::uint64_t missing = expected > unique ? expected - unique : 0;

  std::printf("\nmoved     %s messages in %.2f s: %s\n", Grouped(t.received).c_str(), elapsed,
              Rate(elapsed > 0 ? static_cast<double>(t.received) / elapsed : 0).c_str());
  std::printf("          %s inline, %s external\n",
              Grouped(t.received - t.receivedExternal).c_str(),
              Grouped(t.receivedExternal).c_str());
  std::printf("sent      %s by %d producer%s, received %s by %d consumer%s\n",
              Grouped(t.sent).c_str(), producers, producers == 1 ? "" : "s",
              Grouped(t.received).c_str(), consumers, consumers == 1 ? "" : "s");
  std::printf("full      %s Put%s refused with %s and offered again\n",
              Grouped(t.refused).c_str(), t.refused == 1 ? "" : "s",
              Code(qo::kQueueFull).c_str());
  if (options.mode == Mode::kProduce) {
    std::printf("check     the consuming process checks what arrived\n");
  } else {
    const bool closed = options.mode != Mode::kConsume ||
                        run.closingSeen.load() == options.producers;
    const bool once = closed && expected == t.received && unique == expected &&
                      t.duplicates == 0 && t.damaged == 0 && run.outOfOrder.load() == 0;
    std::printf("check     every message arrived exactly once and in order: %s "
                "(%s missing, %s twice, %s damaged, %s out of order)\n",
                once ? "yes" : "NO", Grouped(missing).c_str(), Grouped(t.duplicates).c_str(),
                Grouped(t.damaged).c_str(), Grouped(run.outOfOrder.load()).c_str());
    if (options.mode == Mode::kConsume) {
      std::printf("          %d of %d closing records, announcing %s messages\n",
                  run.closingSeen.load(), options.producers, Grouped(expected).c_str());
    }
    verdict.Check(once, "a message was lost, duplicated, damaged or out of order");
  }
  const bool hooksOnce = t.blocksMade == t.hooksRun && t.sentExternal == t.receivedExternal;
  std::printf("blocks    %s made, %s hooks run: %s\n"
              "          (on consumer threads %s, on producer threads %s)\n",
              Grouped(t.blocksMade).c_str(), Grouped(t.hooksRun).c_str(),
              hooksOnce ? "each exactly once" : "MISMATCH",
              Grouped(t.hooksOnConsumers).c_str(), Grouped(t.hooksOnProducers).c_str());
  verdict.Check(hooksOnce, "blocks made and hooks run differ");
  if (trapped) {
    std::printf("debugger  %s line%s set aside%s\n", Grouped(trap.lines).c_str(),
                trap.lines == 1 ? "" : "s",
                trap.lines > 0 && static_cast<std::uint64_t>(trap.lines) == t.refused
                    ? ", one per refused Put"
                    : "");
    if (trap.lines > 0) std::printf("          the first: %s\n", trap.first.c_str());
    if (trap.otherLines > 0) {
      std::printf("          %ld other line%s written through to %s\n", trap.otherLines,
                  trap.otherLines == 1 ? "" : "s", demo::DebugOutputName());
    }
  } else {
    std::printf("debugger  the library's failure lines went to %s\n", demo::DebugOutputName());
  }
  if (!run.failure.empty()) {
    std::printf("failure   %s\n", run.failure.c_str());
    verdict.Check(false, run.failure);
  }

  // The counters are 32-bit; compare them modulo 2^32.
  int rc = 0;
  int worst = 0;
  const std::uint32_t count = GetIntOption(queue, qo::OPT_MSGQUEUE_COUNT, &rc);
  worst = worst != 0 ? worst : rc;
  const std::uint32_t input = GetIntOption(queue, qo::OPT_MSGQUEUE_INPUT_COUNT, &rc);
  worst = worst != 0 ? worst : rc;
  const std::uint32_t output = GetIntOption(queue, qo::OPT_MSGQUEUE_OUTPUT_COUNT, &rc);
  worst = worst != 0 ? worst : rc;
  std::printf("counters  GetOptions: COUNT %u, INPUT_COUNT %s (Gets), OUTPUT_COUNT %s (Puts)\n",
              count, Grouped(input).c_str(), Grouped(output).c_str());
  // The closing records of --mode produce and consume count as well.
  const std::uint64_t closingPut = options.mode == Mode::kProduce ? producers : 0;
  const std::uint64_t closingGot =
      options.mode == Mode::kConsume ? static_cast<std::uint64_t>(run.closingSeen.load()) : 0;
  const bool countersAgree = worst == 0 && (count == 0 || options.mode == Mode::kProduce) &&
                             input == static_cast<std::uint32_t>(t.received + closingGot) &&
                             output == static_cast<std::uint32_t>(t.sent + closingPut);
  if (!countersAgree) std::printf("          they do NOT match what the threads counted\n");
  verdict.Check(countersAgree, "the queue's counters differ from the threads' counts");
  t_stats = nullptr;
}

// The two answers a host meets besides success: a full queue and a wait that
// ends without a message.
void ShowRefusals(qo::IMsgQueue* queue, Verdict& verdict) {
  std::uint32_t depth = 2;
  int rc = queue->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, sizeof depth);
  qo::CMsg msg{};
  const char text[] = "hello";
  msg.SetInline(text, sizeof text);
  const int first = queue->Put(&msg);
  const int second = queue->Put(&msg);
  demo::DebugLineTrap trap;
  const bool trapped = trap.Start();
  const int third = queue->Put(&msg);
  trap.Stop();
  std::printf("\nfull queue       MAX_DEPTH %u: Put %d, Put %d, Put %s\n", depth, first, second,
              Code(third).c_str());
  std::printf("                 GetErrorCode %d, GetErrorText \"%s\"\n", queue->GetErrorCode(),
              queue->GetErrorText());
  if (trapped) {
    std::printf("                 debugger line on %s:\n                 %s\n",
                demo::DebugOutputName(), trap.lines > 0 ? trap.first.c_str() : "(none)");
  } else {
    std::printf("                 (its debugger line went to %s)\n", demo::DebugOutputName());
  }
  verdict.Check(rc == 0 && first == 0 && second == 0 && third == qo::kQueueFull,
                "a queue at its depth limit did not answer 521");
  const int cleared = queue->Clear();

  std::uint32_t waitMs = 100;
  rc = queue->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &waitMs, sizeof waitMs);
  const auto start = Clock::now();
  const int got = queue->Get(&msg);
  const double waited = SecondsSince(start) * 1000;
  std::printf("timed-out wait   Clear %d, TIMEOUT %u ms: Get %s after %.1f ms\n", cleared,
              waitMs, Code(got).c_str(), waited);
  std::printf("                 GetErrorCode %d, GetErrorText \"%s\"\n"
              "                 (a timeout is no failure: the last failure's text stays)\n",
              queue->GetErrorCode(), queue->GetErrorText());
  verdict.Check(rc == 0 && cleared == 0 && got == qo::kNoMessage,
                "a wait on an empty queue did not answer 100");
  msg.Clear();
}

int RunHost(const Options& options) {
  Verdict verdict;
  const std::string path = !options.library.empty()
                               ? options.library
                               : demo::ExecutableDir() + demo::LibraryFileName();
  std::printf("%s: %d producer%s, %d consumer%s, %.1f s, depth limit %u%s, wait %u ms\n",
              kProgram, options.producers, options.producers == 1 ? "" : "s",
              options.consumers, options.consumers == 1 ? "" : "s", options.seconds,
              options.depth, options.depth == 0 ? " (none)" : "", kWaitMs);

  demo::Library library;
  if (!library.Open(path)) {
    std::printf("library   cannot load %s: %s\n", path.c_str(), library.Error().c_str());
    return kExitFailed;
  }
  std::printf("library   %s (loaded at run time)\n", path.c_str());

  Exports exports;
  if (!Resolve(library, "CreateObject", &exports.createObject) ||
      !Resolve(library, "QueryObjects", &exports.queryObjects) ||
      !Resolve(library, "ReleaseObject", &exports.releaseObject) ||
      !Resolve(library, "SetEnv", &exports.setEnv)) {
    return kExitFailed;
  }
  std::printf("exports   CreateObject, QueryObjects, ReleaseObject, SetEnv\n");

  // The library keeps the record's address; it lives until after unloading.
  static DemoHost host;
  static qo::HostEnv env{&host, 1};
  int rc = exports.setEnv(&env);
  std::printf("SetEnv    %s (OnSetEnv called %d time%s)\n", Code(rc).c_str(), host.calls,
              host.calls == 1 ? "" : "s");
  verdict.Check(rc == 0, "SetEnv refused the host's record");

  qo::ClassInfo* classes[32] = {};
  unsigned short count = 0;
  rc = exports.queryObjects(&count, classes, 32);
  std::printf("classes   QueryObjects %s: %u creatable\n", Code(rc).c_str(), count);
  for (unsigned short i = 0; i < count; ++i) {
    const qo::ClassInfo* c = classes[i];
    std::printf("          %-14s version %s  id 0x%08" PRIX32, c->name, c->version, c->id);
    if (c->parent != nullptr) {
      std::printf("  (implements %s %s)", c->parent->name, c->parent->version);
    }
    std::printf("\n");
  }

  qo::IObject* object = nullptr;
  const char* className = options.className.c_str();
  rc = exports.createObject(&object, className);
  if (rc != 0 || object == nullptr) {
    std::printf("queue     CreateObject(\"%s\") returned %s and %s\n", className,
                Code(rc).c_str(), object == nullptr ? "no object" : "an object");
    if (object != nullptr) exports.releaseObject(object);
    return kExitFailed;
  }
  if (std::strcmp(object->GetClassInfo()->name, className) != 0) {
    std::printf("queue     CreateObject made a %s\n", object->GetClassInfo()->name);
    exports.releaseObject(object);
    return kExitFailed;
  }
  auto* queue = static_cast<qo::IMsgQueue*>(object);

  const int initialized = queue->Initialize();
  const int opened = queue->Open(kQueueId, options.name.c_str(), 0, options.connect.c_str());
  if (opened != 0) {
    std::printf("queue     Open returned %s: %s\n", Code(opened).c_str(), queue->GetErrorText());
  }
  std::uint32_t depth = options.depth;
  std::uint32_t waitMs = kWaitMs;
  const int depthSet = queue->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, sizeof depth);
  const int waitSet = queue->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &waitMs, sizeof waitMs);
  int nameRc = 0;
  int kindRc = 0;
  const std::string name = GetTextOption(queue, qo::OPT_MSGQUEUE_NAME, &nameRc);
  const std::string kind = GetTextOption(queue, qo::OPT_MSGQUEUE_KIND, &kindRc);
  std::printf("queue     CreateObject(\"%s\") 0, Initialize %d, Open %d: name \"%s\", kind \"%s\"\n",
              className, initialized, opened, name.c_str(), kind.c_str());
  std::printf("options   SetOptions MAX_DEPTH %u: %d, TIMEOUT %u ms: %d\n", depth, depthSet,
              waitMs, waitSet);
  // Only an in-process queue carries external messages.
  g_externals = kind == "mem";
  const bool ready = verdict.Check(initialized == 0 && opened == 0 && depthSet == 0 &&
                                       waitSet == 0 && nameRc == 0 && kindRc == 0,
                                   "the queue could not be prepared");
  if (ready) {
    MoveMessages(queue, options, verdict);
    if (options.mode == Mode::kBoth) ShowRefusals(queue, verdict);
  }

  // A producing process leaves its records to the consumers.
  const int cleared = options.mode == Mode::kProduce ? 0 : queue->Clear();
  const int closed = queue->Close();
  const int uninitialized = queue->Uninitialize();
  const int released = exports.releaseObject(object);
  library.Close();
  std::printf("\nreleased  Clear %d, Close %d, Uninitialize %d, ReleaseObject %d, "
              "library unloaded\n",
              cleared, closed, uninitialized, released);
  verdict.Check(cleared == 0 && closed == 0 && uninitialized == 0 && released == 0,
                "releasing the queue failed");

  // Flushed now: a leak checker may end the process before stdio would.
  if (verdict.Ok()) {
    std::printf("result    OK\n");
    std::fflush(stdout);
    return kExitOk;
  }
  for (const std::string& failure : verdict.Failures()) {
    std::printf("result    FAILED: %s\n", failure.c_str());
  }
  std::fflush(stdout);
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  return RunHost(options);
}
