// Exactly-once delivery under load. Producers put inline, external and
// shared external messages (one block stored as several copies) tagged with
// their producer and sequence number into a queue with a small depth limit;
// consumers with various wait times take them. Every message must arrive
// once, in its producer's order as each consumer sees it, with its bytes
// intact; every block's hook must run once, and only after all its copies
// were delivered; the counters must equal the successful calls.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "stress/stress_support.h"

namespace qo_test {
namespace {

using qo::CMsg;
using qo::IMsgQueue;
using namespace stress;

// Producer threads draw message kinds from a seeded generator and put them; consumer threads
// decode each record back to its slot in LoadRun and count the delivery there, while StressHook
// counts hook runs in the same slot. A monitor samples the fill, and in one mode a further thread
// keeps changing the wait time. When the producers are joined, the main thread stores one stop
// record per consumer, waits for the consumers to leave, and only then adds up slots and
// per-thread statistics. Totals carry over from case to case for the closing line.
constexpr std::uint32_t kMessageMagic = 0x5153544Du;
constexpr std::uint32_t kStopMagic = 0x51535453u;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
// Sizes the records array in Produce and bounds its draw of copies, so the two cannot drift apart.
constexpr int kMaxCopies = 4;

// A new value needs a case in both WaitsName and InitialTimeout. kChanging also makes the test
// start the thread that changes the wait time.
enum class Waits { kPoll, kShort, kLong, kForever, kChanging };

const char* WaitsName(Waits waits) {
  switch (waits) {
    case Waits::kPoll:
      return "0 ms";
    case Waits::kShort:
      return "1 ms";
    case Waits::kLong:
      return "1000 ms";
    case Waits::kForever:
      return "unlimited";
    case Waits::kChanging:
      return "changing";
  }
  return "?";
}

std::uint32_t InitialTimeout(Waits waits) {
  switch (waits) {
    case Waits::kPoll:
      return 0;
    case Waits::kShort:
      return 1;
    case Waits::kLong:
      return 1000;
    case Waits::kForever:
      return kForever;
    case Waits::kChanging:
      return 5;
  }
  return 0;
}

// A maxDepth of 0 stands for no limit, and the test then skips its depth check.
struct StressCase {
  const char* name;
  int producers;  // 0: drawn from the seed, 1 to 16
  int consumers;  // 0: drawn from the seed, 1 to 16
  std::uint32_t maxDepth;
  Waits waits;
  int messages;  // per producer, at scale 1
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

// One message as its producer made it. A shared external message occupies
// `copies` sequence numbers; its slot is the first, the others stay unused.
struct Slot {
  std::atomic<int> delivered{0};
  // Atomic, so that a second run on another thread is counted rather than lost.
  std::atomic<int> hookRuns{0};
  int copies = 0;  // written by the producer before the first Put
  bool external = false;
};

// The state all threads of one case share. The slot array is never resized, because blocks carry
// raw pointers into it as hook data.
struct LoadRun {
  LoadRun(int p, int c, int n, std::uint32_t depth)
      : producers(p),
        consumers(c),
        perProducer(n),
        maxDepth(depth),
        slots(new Slot[static_cast<std::size_t>(p) * n]) {}

  // One row of perProducer slots per producer: with 100 messages each, producer 2 and sequence 5
  // give index 205. Decode reverses this by division and remainder.
  Slot& At(int producer, int seq) {
    return slots[static_cast<std::size_t>(producer) * perProducer + seq];
  }
  // Tells whether a pointer that came back through the queue lies within the slot array, so that
  // callers can check it before reading through it.
  bool Holds(const void* slot) const {
    const Slot* s = static_cast<const Slot*>(slot);
    return s >= slots.get() &&
           s < slots.get() + static_cast<std::size_t>(producers) * perProducer;
  }

  const int producers;
  const int consumers;
  const int perProducer;
  const std::uint32_t maxDepth;
  std::unique_ptr<Slot[]> slots;
  std::atomic<int> hooksEarly{0};  // ran while a copy was still undelivered
  std::atomic<int> hooksForeign{0};
};

// Runs on whichever thread drops the last reference, consumer or producer, hence the atomic
// counters. Foreign hook data is counted and never dereferenced.
void StressHook(void* hookData, void* hookCtx) {
  auto* run = static_cast<LoadRun*>(hookCtx);
  if (!run->Holds(hookData)) {
    run->hooksForeign.fetch_add(1);
    return;
  }
  auto* slot = static_cast<Slot*>(hookData);
  // Consumers count a delivery before letting go of their record, so at this point all copies must
  // already be counted. With copies at 3, a delivered count of 2 means the block was released too
  // soon.
  if (slot->delivered.load() != slot->copies) run->hooksEarly.fetch_add(1);
  slot->hookRuns.fetch_add(1);
}

// Each thread writes its own object without locking; the main thread sums them only after joining.
struct ProducerStats {
  long long puts = 0;
  // Counts refusals, not messages: one message may be refused several times before it is stored.
  long long full = 0;
  long long putErrors = 0;
  long long refTakenWhenFull = 0;  // a refused Put touched the record
  long long inlineCount = 0, externalCount = 0, sharedCopies = 0;

  ProducerStats& operator+=(const ProducerStats& s) {
    puts += s.puts;
    full += s.full;
    putErrors += s.putErrors;
    refTakenWhenFull += s.refTakenWhenFull;
    inlineCount += s.inlineCount;
    externalCount += s.externalCount;
    sharedCopies += s.sharedCopies;
    return *this;
  }
};

struct ConsumerStats {
  long long gets = 0;
  long long timeouts = 0;
  long long getErrors = 0;
  long long corrupt = 0;
  long long reordered = 0;

  ConsumerStats& operator+=(const ConsumerStats& s) {
    gets += s.gets;
    timeouts += s.timeouts;
    getErrors += s.getErrors;
    corrupt += s.corrupt;
    reordered += s.reordered;
    return *this;
  }
};

// Builds the whole record from magic, producer and sequence alone, so Decode can build it again
// and compare all bytes. For producer 2 and sequence 3, byte 12 is 21 + 26 + 12 = 59 and extra is
// 3 ^ 2 = 1.
void FillInline(CMsg& msg, std::uint32_t magic, int producer, int seq) {
  // Resets what the caller's record held, so that no old content enters the byte comparison.
  msg = CMsg{};
  const auto p = static_cast<std::uint32_t>(producer);
  const auto s = static_cast<std::uint32_t>(seq);
  std::memcpy(msg.data, &magic, 4);
  std::memcpy(msg.data + 4, &p, 4);
  std::memcpy(msg.data + 8, &s, 4);
  for (std::size_t i = 12; i < qo::kMsgDataSize; ++i) {
    msg.data[i] = static_cast<std::uint8_t>(s * 7u + p * 13u + i);
  }
  msg.extra = static_cast<std::uint8_t>(s ^ p);
  msg.type = qo::kMsgInline;
  // The mask keeps the top bit clear: sequence 200 gives 72.
  msg.flags = static_cast<std::uint8_t>(s & 0x7Fu);
}

// Puts msg until the queue has room. Returns false on any failure other than
// a full queue. After a refusal it waits for room first, so that the full
// path is hit often but not on every turn (each refusal writes a debug line).
bool PutUntilStored(IMsgQueue* q, CMsg& msg, ProducerStats& stats,
                    std::uint32_t maxDepth) {
  for (;;) {
    const std::uint8_t flagsBefore = msg.flags;
    const int r = q->Put(&msg);
    if (r == 0) {
      ++stats.puts;
      return true;
    }
    if (r != qo::kQueueFull) {
      ++stats.putErrors;
      return false;
    }
    ++stats.full;
    if (msg.flags != flagsBefore) ++stats.refTakenWhenFull;
    // The count is only a hint, since another producer may take the room first; Put decides. The
    // bound on the turns brings the loop back to Put even if the count never seems to fall.
    for (int i = 0; i < 100000 && q->GetCount() >= maxDepth; ++i) {
      std::this_thread::yield();
    }
  }
}

// The mix is 40% inline, 30% single external and 30% shared. All choices come from this thread's
// own generator, so adding or reordering draws changes what a printed seed reproduces.
void Produce(IMsgQueue* q, LoadRun& run, int producer, std::uint64_t seed,
             ProducerStats& stats) {
  std::mt19937_64 random(seed);
  int seq = 0;
  while (seq < run.perProducer) {
    const int pick = Uniform(random, 0, 99);
    Slot& slot = run.At(producer, seq);
    if (pick < 40) {
      slot.copies = 1;
      CMsg msg;
      FillInline(msg, kMessageMagic, producer, seq);
      PutUntilStored(q, msg, stats, run.maxDepth);
      ++stats.inlineCount;
      seq += 1;
      continue;
    }
    // Cut to the sequence numbers left, so a shared message never runs into the next producer's
    // slots. With one number left, copies becomes 1 and the message counts as a plain external
    // one.
    const int copies = pick < 70 ? 1
                                 : std::min(Uniform(random, 2, kMaxCopies),
                                            run.perProducer - seq);
    slot.copies = copies;
    slot.external = true;
    qo::MsgBlock* block = qo::NewMsgBlock(&StressHook, &slot, &run);
    if (block == nullptr) {
      ++stats.putErrors;
      return;
    }
    CMsg records[kMaxCopies] = {};
    records[0].SetExternal(block);
    // Or-ed in, so that the bits SetExternal set survive; Decode insists on kMsgShared.
    records[0].flags |= static_cast<std::uint8_t>(seq & 0x7F);
    if (copies > 1 && Uniform(random, 0, 1) == 0) {
      // Copies made by the producer, each put once.
      for (int i = 1; i < copies; ++i) records[0].CopyTo(&records[i]);
      for (int i = 0; i < copies; ++i)
        PutUntilStored(q, records[i], stats, run.maxDepth);
      for (int i = 0; i < copies; ++i) records[i].Clear();
    } else {
      // One record put `copies` times.
      for (int i = 0; i < copies; ++i)
        PutUntilStored(q, records[0], stats, run.maxDepth);
      // The producer's reference goes only after the last Put. Cleared between Puts, the block
      // could lose its last reference to a fast consumer and run its hook with copies still to be
      // stored.
      records[0].Clear();
    }
    if (copies == 1) {
      ++stats.externalCount;
    } else {
      stats.sharedCopies += copies;
    }
    seq += copies;
  }
}

// Finds the producer and sequence of a received record; false when the
// record is not one the producers made.
bool Decode(LoadRun& run, const CMsg& msg, int* producer, int* seq,
            bool* stop) {
  *stop = false;
  if (msg.type == qo::kMsgInline) {
    std::uint32_t magic, p, s;
    std::memcpy(&magic, msg.data, 4);
    std::memcpy(&p, msg.data + 4, 4);
    std::memcpy(&s, msg.data + 8, 4);
    // Tested before the range checks, because a stop's sequence number only numbers the stops and
    // belongs to no slot.
    if (magic == kStopMagic) {
      *stop = true;
      return true;
    }
    if (magic != kMessageMagic ||
        p >= static_cast<std::uint32_t>(run.producers) ||
        s >= static_cast<std::uint32_t>(run.perProducer)) {
      return false;
    }
    CMsg expected;
    FillInline(expected, kMessageMagic, static_cast<int>(p),
               static_cast<int>(s));
    // Covers type, flags and extra as well as the data, so one changed byte anywhere makes the
    // record corrupt.
    if (std::memcmp(&expected, &msg, sizeof msg) != 0) return false;
    Slot& slot = run.At(static_cast<int>(p), static_cast<int>(s));
    // An intact inline record must also match what the producer noted in the slot before its Put.
    if (slot.external || slot.copies != 1) return false;
    *producer = static_cast<int>(p);
    *seq = static_cast<int>(s);
    return true;
  }
  if (msg.type != qo::kMsgExternal || (msg.flags & qo::kMsgShared) == 0) {
    return false;
  }
  const qo::MsgBlock* block = msg.Block();
  // The hook, context and slot range are checked before the slot is read, as the hook data is a
  // bare pointer.
  if (block == nullptr || block->hook != &StressHook ||
      block->hookCtx != &run || !run.Holds(block->hookData)) {
    return false;
  }
  const auto* slot = static_cast<const Slot*>(block->hookData);
  if (!slot->external) return false;
  const auto index = static_cast<int>(slot - run.slots.get());
  *producer = index / run.perProducer;
  *seq = index % run.perProducer;
  return true;
}

// Each consumer checks order only for what it receives itself; gaps are normal, because other
// consumers take the rest.
void Consume(IMsgQueue* q, LoadRun& run, ConsumerStats& stats, Latch& exited) {
  CMsg msg{};
  std::vector<int> last(static_cast<std::size_t>(run.producers), -1);
  for (;;) {
    const int r = q->Get(&msg);
    if (r == qo::kNoMessage) {
      ++stats.timeouts;
      continue;
    }
    if (r != 0) {
      // Never expected; stop after a few rather than spin.
      if (++stats.getErrors > 100) break;
      std::this_thread::yield();
      continue;
    }
    ++stats.gets;
    int producer = 0, seq = 0;
    bool stop = false;
    if (!Decode(run, msg, &producer, &seq, &stop)) {
      // A corrupt record still counts as a Get but credits no slot, so its message also shows up
      // as lost.
      ++stats.corrupt;
      continue;
    }
    if (stop) break;
    // Counted while this record still holds its reference, so the hook can
    // tell whether every copy had arrived before it ran.
    run.At(producer, seq).delivered.fetch_add(1);
    int& seen = last[static_cast<std::size_t>(producer)];
    // Copies of one shared message carry the same sequence number, so equal is in order: 5, 5, 5,
    // 8 is fine, while 7, 3 counts once.
    if (seq < seen) ++stats.reordered;
    seen = std::max(seen, seq);
  }
  msg.Clear();
  // Lets the main thread wait with a time limit, which join cannot do.
  exited.Add();
}

// Totals over every case this process ran, for the closing line.
struct Totals {
  int runs = 0;
  int maxProducers = 0, maxConsumers = 0;
  long long messages = 0, lost = 0, doubled = 0, reordered = 0, corrupt = 0;
  long long hooksOnce = 0, hooksExpected = 0;
  long long counterMismatches = 0;
};
Totals g_totals;

void PrintFigure() {
  // Prints nothing when no case ran, for instance because a filter left them all out.
  if (g_totals.runs == 0) return;
  std::printf(
      "stress: %d runs, up to %dx%d threads, %lld messages, %lld lost, "
      "%lld doubled, %lld reordered, %lld corrupt, hooks %lld/%lld once, "
      "%lld counter mismatches\n",
      g_totals.runs, g_totals.maxProducers, g_totals.maxConsumers,
      g_totals.messages, g_totals.lost, g_totals.doubled, g_totals.reordered,
      g_totals.corrupt, g_totals.hooksOnce, g_totals.hooksExpected,
      g_totals.counterMismatches);
}
// Its initialiser registers the listener during static initialisation; the value itself is not
// read.
[[maybe_unused]] const bool g_figure = AddFigure(&PrintFigure);

class StressTest : public ::testing::TestWithParam<StressCase> {};

TEST_P(StressTest, EveryMessageOnceInProducerOrder) {
  const StressCase& c = GetParam();
  std::mt19937_64 random = CaseRandom();
  const int producers = c.producers > 0 ? c.producers : Uniform(random, 1, 16);
  const int consumers = c.consumers > 0 ? c.consumers : Uniform(random, 1, 16);
  // Declared before the queue and so destroyed after it: a hook run while the queue is torn down
  // would still find its slots.
  LoadRun run(producers, consumers, Scaled(c.messages, 16), c.maxDepth);

  QueuePtr queue = MakeOpenQueue(c.maxDepth, InitialTimeout(c.waits));
  ASSERT_NE(queue, nullptr);
  IMsgQueue* q = queue.get();

  // Sized before any thread starts, because the threads keep references to the elements.
  std::vector<ProducerStats> producerStats(static_cast<std::size_t>(producers));
  std::vector<ConsumerStats> consumerStats(static_cast<std::size_t>(consumers));
  // Stays true until every consumer has left, not just until the producers finish, so the monitor
  // and the changer also run through the stop phase.
  std::atomic<bool> producing{true};
  std::atomic<unsigned> deepest{0};
  Latch exited;

  std::vector<std::thread> consumerThreads;
  // Consumers start first, so that some Gets meet an empty queue.
  for (int i = 0; i < consumers; ++i) {
    consumerThreads.emplace_back(
        Consume, q, std::ref(run),
        std::ref(consumerStats[static_cast<std::size_t>(i)]), std::ref(exited));
  }
  // Reads the fill while everything else runs: it never exceeds the limit.
  std::thread monitor([&] {
    while (producing.load()) {
      unsigned count = q->GetCount();
      std::uint32_t option = 0;
      if (q->GetOptions(qo::OPT_MSGQUEUE_COUNT, &option, 4) == 0) {
        count = std::max(count, option);
      }
      // The result is dropped; the call only adds another concurrent reader.
      q->IsEmpty();
      unsigned seen = deepest.load();
      // A failed exchange reloads seen, so the loop ends once the maximum is stored or no longer
      // exceeded.
      while (count > seen && !deepest.compare_exchange_weak(seen, count)) {
      }
      std::this_thread::yield();
    }
  });
  std::thread changer;
  if (c.waits == Waits::kChanging) {
    // The seed is drawn here on the main thread; the generator is not shared between threads.
    changer = std::thread([&, seed = random()] {
      std::mt19937_64 r(seed);
      const std::uint32_t choices[] = {0, 1, 5, 50, 1000, kForever};
      while (producing.load()) {
        std::uint32_t t = choices[Uniform(r, 0, 5)];
        q->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &t, 4);
        std::this_thread::sleep_for(
            std::chrono::microseconds(Uniform(r, 50, 2000)));
      }
    });
  }
  std::vector<std::thread> producerThreads;
  for (int i = 0; i < producers; ++i) {
    producerThreads.emplace_back(
        Produce, q, std::ref(run), i, random(),
        std::ref(producerStats[static_cast<std::size_t>(i)]));
  }
  for (auto& t : producerThreads) t.join();

  // In FIFO order every message comes before these; each consumer ends at
  // the first it takes.
  ProducerStats mainStats;
  for (int i = 0; i < consumers; ++i) {
    CMsg stop;
    FillInline(stop, kStopMagic, 0, i);
    PutUntilStored(q, stop, mainStats, c.maxDepth);
  }
  int extraStops = 0;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  // Allows 30 seconds, then adds a stop every 100 ms. After 100 extra stops, about 40 seconds in
  // all, the process gives up.
  while (!exited.WaitFor(consumers, deadline)) {
    // A consumer still waits while its stop is stored: release it, and fail.
    if (++extraStops > 100) {
      std::printf("stress: %d consumers never returned; giving up\n",
                  consumers - exited.Count());
      std::fflush(stdout);
      // A normal return would destroy threads that are still joinable, which terminates the
      // program, and the queue they are using.
      std::_Exit(1);
    }
    CMsg stop;
    FillInline(stop, kStopMagic, 0, consumers + extraStops);
    PutUntilStored(q, stop, mainStats, c.maxDepth);
    deadline = Clock::now() + std::chrono::milliseconds(100);
  }
  producing.store(false);
  for (auto& t : consumerThreads) t.join();
  monitor.join();
  if (changer.joinable()) changer.join();

  // Starts from the stops the main thread put, since the queue's counters include them.
  ProducerStats put = mainStats;
  for (const auto& s : producerStats) put += s;
  ConsumerStats got;
  for (const auto& s : consumerStats) got += s;
  long long messages = 0, lost = 0, doubled = 0;
  long long hooksExpected = 0, hooksOnce = 0, hooksTwice = 0, hooksMissing = 0;
  for (int p = 0; p < producers; ++p) {
    for (int s = 0; s < run.perProducer; ++s) {
      const Slot& slot = run.At(p, s);
      // Skips numbers taken up by a shared message: copies of 1, 3 and 1 sit in slots 0, 1 and 4
      // and still add up to 5 messages.
      if (slot.copies == 0) continue;
      const int delivered = slot.delivered.load();
      messages += slot.copies;
      // Lost and doubled are taken per slot, so a missing copy of one message cannot cancel an
      // extra copy of another.
      lost += std::max(0, slot.copies - delivered);
      doubled += std::max(0, delivered - slot.copies);
      if (!slot.external) continue;
      ++hooksExpected;
      const int runs = slot.hookRuns.load();
      if (runs == 1) ++hooksOnce;
      if (runs > 1) ++hooksTwice;
      if (runs == 0) ++hooksMissing;
    }
  }
  const unsigned left = q->GetCount();
  // The input counter is held against Gets and the output counter against Puts, whatever the names
  // suggest.
  const std::uint32_t inputCount = GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT);
  const std::uint32_t outputCount = GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT);
  const int counterMismatches =
      (inputCount != static_cast<std::uint32_t>(got.gets)) +
      (outputCount != static_cast<std::uint32_t>(put.puts));

  std::printf(
      "stress %s: %dx%d threads, depth %u, waits %s, %lld messages (%lld "
      "inline, %lld external, %lld shared copies), queue full %lld times, "
      "%lld timeouts, %lld lost, %lld doubled, %lld reordered, %lld corrupt, "
      "hooks %lld/%lld once\n",
      c.name, producers, consumers, c.maxDepth, WaitsName(c.waits), messages,
      put.inlineCount, put.externalCount, put.sharedCopies, put.full,
      got.timeouts, lost, doubled, got.reordered, got.corrupt, hooksOnce,
      hooksExpected);
  std::fflush(stdout);
  g_totals.runs += 1;
  g_totals.maxProducers = std::max(g_totals.maxProducers, producers);
  g_totals.maxConsumers = std::max(g_totals.maxConsumers, consumers);
  g_totals.messages += messages;
  g_totals.lost += lost;
  g_totals.doubled += doubled;
  g_totals.reordered += got.reordered;
  g_totals.corrupt += got.corrupt;
  g_totals.hooksOnce += hooksOnce;
  g_totals.hooksExpected += hooksExpected;
  g_totals.counterMismatches += counterMismatches;

  // The totals are updated before these checks, and EXPECT does not end the case, so a failing run
  // still reaches the closing line.
  EXPECT_EQ(put.putErrors, 0);
  EXPECT_EQ(got.getErrors, 0);
  EXPECT_EQ(put.refTakenWhenFull, 0) << "a refused Put changed the record";
  EXPECT_EQ(messages, static_cast<long long>(producers) * run.perProducer);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(got.reordered, 0);
  EXPECT_EQ(got.corrupt, 0);
  EXPECT_EQ(hooksOnce, hooksExpected)
      << hooksTwice << " ran twice or more, " << hooksMissing << " never ran";
  EXPECT_EQ(run.hooksEarly.load(), 0) << "hooks ran before every copy arrived";
  EXPECT_EQ(run.hooksForeign.load(), 0);
  EXPECT_EQ(extraStops, 0)
      << "consumers stayed waiting while a message was stored";
  // Consumers leave at their first stop, so extra stops may remain stored, but nothing else.
  EXPECT_LE(left, static_cast<unsigned>(extraStops)) << "messages left stored";
  EXPECT_EQ(inputCount, static_cast<std::uint32_t>(got.gets));
  EXPECT_EQ(outputCount, static_cast<std::uint32_t>(put.puts));
  // Each consumer also takes one stop: 16 producers with 4000 messages each and 16 consumers make
  // 64016 Gets.
  EXPECT_EQ(got.gets, messages + consumers);
  if (c.maxDepth != 0) {
    EXPECT_LE(deepest.load(), c.maxDepth);
  }
  EXPECT_EQ(q->Clear(), 0);
}

// The cases vary thread counts, depth and wait mode; the last draws its thread counts from the
// seed. Names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Loads, StressTest,
    ::testing::Values(
        StressCase{"p16c16_depth8_changing", 16, 16, 8, Waits::kChanging, 4000},
        StressCase{"p16c16_depth2_long", 16, 16, 2, Waits::kLong, 2000},
        StressCase{"p1c1_depth1_forever", 1, 1, 1, Waits::kForever, 10000},
        StressCase{"p8c1_depth4_short", 8, 1, 4, Waits::kShort, 3000},
        StressCase{"p1c16_depth16_short", 1, 16, 16, Waits::kShort, 20000},
        StressCase{"p4c4_depth3_poll", 4, 4, 3, Waits::kPoll, 5000},
        StressCase{"p16c4_unlimited_forever", 16, 4, 0, Waits::kForever, 4000},
        StressCase{"seeded_depth5_changing", 0, 0, 5, Waits::kChanging, 3000}),
    [](const ::testing::TestParamInfo<StressCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qo_test
