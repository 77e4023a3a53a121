// Compares this library's queue with the queues a user would otherwise pick,
// in one process, on the same 256-byte record, and ends with two tables of
// the figures and the ratios of this queue to each other one.
//
// Scenarios (every queue does the same work in each):
//   pair      one thread puts one message and gets it back: ns per pair
//             (the floor column: one uncontended lock and two copies of a
//             record aligned to a cache line)
//   NpNc      N producers and N consumers (N = 1, 2, 4, 8, 16, and one per
//             CPU the process may use: twice as many threads as CPUs) move
//             a batch: messages per second, and the time from Put to Get of
//             every 16th message (p50, p99)
//   4p1c, 1p4c
//             fan-in (four producers, one consumer) and fan-out (one
//             producer, four consumers), figured as NpNc
//   1p1c near, 1p1c far
//             1P/1C with the two threads pinned to the pair of CPUs that
//             hands a cache line over fastest, and to the slowest pair (the
//             benchmark measures every pair first)
//   drain     the one consumer's part of fan-in alone: 1024 records put
//             by 4 other threads (or by the consumer), then taken: ns per
//             Get, only the taking timed
//   pingpong  two threads bounce one message between two queues: ns per
//             round trip
//   memory    a million messages stored: heap bytes requested per message
// Consumers wait in Get with a time limit (oneTBB's pop has none) and go on
// waiting when it runs out; every consumer takes a fixed share of the batch
// and checks the sum of the sequence numbers it received. A wrong, lost or
// duplicated message fails its run, and the process ends with status 1.
//
// Flags: the benchmark library's (--benchmark_filter, --benchmark_min_time,
// ...), --rounds=N (every scenario of every queue N times, round after
// round; a figure is the median over the rounds, a ratio the median of the
// rounds' ratios) and --brief, a smoke run of a second or two (a tenth of
// the messages, and --benchmark_min_time=0.01 unless given).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "crew.h"
#include "heap_count.h"
#include "placement.h"
#include "queues.h"
#include "records.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace qo {
namespace bench {
namespace {

// ---- Put-to-Get latency ---------------------------------------------------

// A cheap clock for stamping messages: the time-stamp counter where there is
// one, converted with a rate measured against the steady clock.
std::uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

double MeasureNsPerTick() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  const std::uint64_t k0 = Ticks();
  while (Clock::now() - t0 < std::chrono::milliseconds(20)) {
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  return ns / static_cast<double>(Ticks() - k0);
}
double g_nsPerTick = 1;

// Every kSampleEvery-th message carries the time of its Put, after the
// sequence number; the others carry 0.
constexpr std::uint64_t kSampleEvery = 16;

void StampTime(CMsg& msg, std::uint64_t seq) {
  const std::uint64_t t = seq % kSampleEvery == 0 ? Ticks() : 0;
  std::memcpy(msg.data + 8, &t, sizeof t);
}

// The ns since the Put of a stamped message, or -1.
double Latency(const CMsg& msg) {
  std::uint64_t t;
  std::memcpy(&t, msg.data + 8, sizeof t);
  if (t == 0) return -1;
  const std::uint64_t now = Ticks();
  return now > t ? static_cast<double>(now - t) * g_nsPerTick : 0;
}

double Percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// ---- The floor ------------------------------------------------------------

// The least a locked queue can do per message: copy the record in under one
// uncontended lock, and out again. The lock is the bare minimum, inline: one
// compare-and-swap to take it and one exchange to release it (a call to
// std::mutex adds its own checks, and while the process has no second
// thread glibc's drops the bus lock, which no queue shared between threads
// can). Every record it touches starts a cache line (64 bytes): a record
// that does not straddles a page now and then, which costs a third more.
class Floor {
 public:
  void Pair(const CMsg& in, CMsg& out) {
    int unlocked = 0;
    while (!lock_.compare_exchange_weak(unlocked, 1, std::memory_order_acquire)) {
      unlocked = 0;
    }
    std::memcpy(&slot_, &in, sizeof slot_);
    lock_.exchange(0, std::memory_order_release);
    benchmark::ClobberMemory();
    std::memcpy(&out, &slot_, sizeof out);
  }

 private:
  alignas(64) std::atomic<int> lock_{0};
  alignas(64) CMsg slot_{};
};

// ---- Scenarios ------------------------------------------------------------

template <typename Queue>
void BM_Pair(benchmark::State& state) {
  Queue queue;
  alignas(64) CMsg in = MakeRecord();
  alignas(64) CMsg out{};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    Stamp(in, seq++);
    if (!queue.Put(in)) Fail("Put", 0);
    Take(queue, out);
    benchmark::DoNotOptimize(out);
  }
  if (SeqOf(out) != seq - 1) state.SkipWithError("wrong message");
}

void BM_PairFloor(benchmark::State& state) {
  Floor floor;
  benchmark::DoNotOptimize(&floor);
  alignas(64) CMsg in = MakeRecord();
  alignas(64) CMsg out{};
  benchmark::DoNotOptimize(&in);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    Stamp(in, seq++);
    floor.Pair(in, out);
    benchmark::DoNotOptimize(out);
  }
  if (SeqOf(out) != seq - 1) state.SkipWithError("wrong message");
}

// Messages per round of the producer and consumer scenarios (each round
// moves the largest multiple of both thread counts not above it), and
// messages stored in the memory scenario. --brief divides both by ten.
std::int64_t g_batch = 240000;
std::int64_t g_stored = 1000000;

// The CPUs this process may run on (taskset narrows them).
int CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  return std::max(1, CPU_COUNT(&set));
}

// A thread count of a scenario: kPerCpu stands for one thread per CPU on
// each side, twice as many threads as CPUs in all.
constexpr int kPerCpu = -1;
int Threads(int count) { return count == kPerCpu ? CpuCount() : count; }

struct alignas(64) ConsumerResult {
  std::uint64_t sum = 0;
  std::vector<float> latencies;  // ns
};

// The CPUs of the pinned scenarios, measured before the first of them runs.
bool g_quickPlacement = false;
Placement g_placement;
std::once_flag g_placementOnce;
const Placement& Pairs() {
  std::call_once(g_placementOnce, [] { g_placement = FindPairs(g_quickPlacement); });
  return g_placement;
}
enum Pin { kUnpinned, kNear, kFar };
// The one error a run may end with that is no fault of a queue: the system
// refused to pin the threads.
constexpr const char* kNoPair = "no pair of CPUs to pin to";

// Producers and consumers on one queue, each with an equal share of g_batch,
// at most kInFlight messages stored at a time; the time of a round runs from
// the common start to the last finish. (The
// library's own thread mode would average the threads' times, and producers
// finish before consumers.)
template <typename Queue>
void BM_Flow(benchmark::State& state, int producerCount, int consumerCount, Pin pin) {
  Queue queue;
  const int producers = Threads(producerCount);
  const int consumers = Threads(consumerCount);
  const std::int64_t unit = std::lcm<std::int64_t>(producers, consumers);
  const std::int64_t batch = g_batch / unit * unit;
  const std::int64_t perProducer = batch / producers;
  const std::int64_t perConsumer = batch / consumers;
  std::vector<ConsumerResult> results(static_cast<std::size_t>(consumers));
  for (auto& r : results) {
    r.latencies.reserve(static_cast<std::size_t>(perConsumer / kSampleEvery * 2 + 16));
  }
  std::vector<Progress> progress(static_cast<std::size_t>(producers + consumers));
  std::vector<int> cpus;
  if (pin != kUnpinned) {
    const CpuPair& pair = pin == kNear ? Pairs().nearest : Pairs().farthest;
    if (!pair.valid()) {
      state.SkipWithError(kNoPair);
      return;
    }
    cpus = {pair.a, pair.b};
  }
  Crew crew(producers + consumers, [&](int worker) {
    if (worker < producers) {
      CMsg msg = MakeRecord();
      std::uint64_t seq = static_cast<std::uint64_t>(worker * perProducer);
      Progress& mine = progress[static_cast<std::size_t>(worker)];
      for (std::int64_t i = 0; i < perProducer; ++i) {
        WaitForRoom(progress, producers, i);
        StampTime(msg, static_cast<std::uint64_t>(i));
        Stamp(msg, seq++);
        if (!queue.Put(msg)) Fail("Put", worker);
        mine.Add();
      }
    } else {
      ConsumerResult& result = results[static_cast<std::size_t>(worker - producers)];
      result.latencies.clear();
      CMsg msg{};
      std::uint64_t sum = 0;
      Progress& mine = progress[static_cast<std::size_t>(worker)];
      for (std::int64_t i = 0; i < perConsumer; ++i) {
        Take(queue, msg);
        mine.Add();
        const double ns = Latency(msg);
        if (ns >= 0) result.latencies.push_back(static_cast<float>(ns));
        sum += SeqOf(msg);
      }
      result.sum = sum;
    }
  }, cpus);
  std::vector<float> latencies;
  const std::uint64_t expected = SeqSum(static_cast<std::uint64_t>(batch));
  double seconds = 0;
  for (auto _ : state) {
    const double round = crew.Run();
    state.SetIterationTime(round);
    seconds += round;
    std::uint64_t sum = 0;
    for (const auto& r : results) {
      sum += r.sum;
      latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
    }
    if (sum != expected) {
      state.SkipWithError("messages lost or duplicated");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["Mmsg/s"] =
      static_cast<double>(state.iterations() * batch) / seconds / 1e6;
  state.counters["p50us"] = Percentile(latencies, 0.5) / 1e3;
  state.counters["p99us"] = Percentile(latencies, 0.99) / 1e3;
  state.counters["p999us"] = Percentile(latencies, 0.999) / 1e3;
}

// What the one consumer of fan-in pays per record, without the producers
// running: kDrainRecords records put (by kDrainPutters other threads, or by
// the consumer itself), then taken by the consumer, only the taking timed.
// Records put by other threads reach the consumer from their cores' caches,
// as in fan-in; the difference between the two is those lines' cost.
constexpr int kDrainPutters = 4;
constexpr std::int64_t kDrainRecords = 1024;  // 266 KB: within one core's cache

template <typename Queue>
void BM_Drain(benchmark::State& state, bool remote) {
  Queue queue;
  const std::int64_t share = kDrainRecords / kDrainPutters;
  auto put = [&queue](std::int64_t first, std::int64_t n) {
    CMsg msg = MakeRecord();
    for (std::int64_t i = first; i < first + n; ++i) {
      Stamp(msg, static_cast<std::uint64_t>(i));
      if (!queue.Put(msg)) Fail("Put", 0);
    }
  };
  Crew crew(kDrainPutters, [&](int worker) { put(worker * share, share); });
  const std::uint64_t expected = SeqSum(static_cast<std::uint64_t>(kDrainRecords));
  CMsg msg{};
  double seconds = 0;
  for (auto _ : state) {
    if (remote) {
      crew.Run();
    } else {
      put(0, kDrainRecords);
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; i < kDrainRecords; ++i) {
      Take(queue, msg);
      sum += SeqOf(msg);
    }
    const double round =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(round);
    seconds += round;
    if (sum != expected) {
      state.SkipWithError("messages lost or duplicated");
      break;
    }
  }
  state.counters["ns/Get"] =
      seconds * 1e9 / static_cast<double>(state.iterations() * kDrainRecords);
}

// Two threads, two queues: thread 0 puts into the first and waits on the
// second, thread 1 answers. An iteration is one round trip.
template <typename Queue>
void BM_PingPong(benchmark::State& state) {
  static Queue* there;
  static Queue* back;
  if (state.thread_index() == 0) {
    there = new Queue;
    back = new Queue;
  }
  CMsg msg = MakeRecord();
  std::uint64_t seq = 0;
  bool ok = true;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      Stamp(msg, seq);
      if (!there->Put(msg)) Fail("Put", 0);
      Take(*back, msg);
      ok = ok && SeqOf(msg) == seq;
      ++seq;
    } else {
      Take(*there, msg);
      if (!back->Put(msg)) Fail("Put", 1);
    }
  }
  if (!ok) state.SkipWithError("wrong message");
  if (state.thread_index() == 0) {
    delete there;
    delete back;
  }
}

template <typename Queue>
void BM_Memory(benchmark::State& state) {
  double perMessage = 0;
  for (auto _ : state) {
    HeapCountStart();
    auto queue = std::make_unique<Queue>();
    CMsg msg = MakeRecord();
    for (std::int64_t i = 0; i < g_stored; ++i) {
      Stamp(msg, static_cast<std::uint64_t>(i));
      if (!queue->Put(msg)) Fail("Put", 0);
    }
    perMessage = static_cast<double>(HeapCountBytes()) / g_stored;
    HeapCountStop();
    for (std::int64_t i = 0; i < g_stored; ++i) {
      Take(*queue, msg);
      if (SeqOf(msg) != static_cast<std::uint64_t>(i)) {
        state.SkipWithError("wrong message");
        break;
      }
    }
  }
  state.counters["B/msg"] = perMessage;
}

// ---- What runs, and the tables --------------------------------------------

enum Column { kLibrary, kMutexDeque, kTbb, kMoodycamel, kFloor, kColumns };
const char* const kColumnNames[kColumns] = {
    LibraryQueue::kName, MutexDequeQueue::kName, TbbQueue::kName,
    MoodycamelQueue::kName, "floor"};

enum Kind { kPair, kFlow, kDrain, kPingPong, kMemory };

// One benchmark per queue and round.
struct Scenario {
  const char* key;  // benchmark name prefix
  Kind kind;
  int producers;    // kFlow; kPerCpu: one per CPU
  int consumers;    // kFlow; kPerCpu: one per CPU
  Pin pin;          // kFlow; kDrain: kFar for records put by other threads
};
const Scenario kScenarios[] = {
    {"pair", kPair, 0, 0, kUnpinned},
    {"1p1c", kFlow, 1, 1, kUnpinned},
    {"1p1c-near", kFlow, 1, 1, kNear},
    {"1p1c-far", kFlow, 1, 1, kFar},
    {"2p2c", kFlow, 2, 2, kUnpinned},
    {"4p4c", kFlow, 4, 4, kUnpinned},
    {"8p8c", kFlow, 8, 8, kUnpinned},
    {"16p16c", kFlow, 16, 16, kUnpinned},
    {"cpus", kFlow, kPerCpu, kPerCpu, kUnpinned},
    {"4p1c", kFlow, 4, 1, kUnpinned},
    {"1p4c", kFlow, 1, 4, kUnpinned},
    {"drain-own", kDrain, 0, 0, kUnpinned},
    {"drain-others", kDrain, 0, 0, kFar},
    {"pingpong", kPingPong, 0, 0, kUnpinned},
    {"memory", kMemory, 0, 0, kUnpinned},
};
constexpr int kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

int ScenarioOf(const std::string& key) {
  for (int s = 0; s < kScenarioCount; ++s) {
    if (key == kScenarios[s].key) return s;
  }
  return -1;
}

enum Figure { kNsPerOp, kMillionsPerSecond, kMicroseconds, kBytesPerMessage };
bool HigherIsBetter(Figure f) { return f == kMillionsPerSecond; }

// A row of a table: one figure of one scenario's runs.
struct Row {
  int table;  // 0: the single-thread, pinned, ping-pong and memory rows;
              // 1: the producers and consumers (the scaling table)
  int scenario;
  std::string title;
  Figure figure;
  const char* counter;  // the run's counter shown; nullptr: its time
};

std::string PairText(const CpuPair& pair) {
  if (!pair.valid()) return "not measured";
  char buf[64];
  std::snprintf(buf, sizeof buf, "CPUs %d+%d, %.0f ns hand-off", pair.a, pair.b, pair.ns);
  return buf;
}

// A flow scenario's name in the rows: "4P/4C", or for one thread per CPU
// on each side "15P/15C (2x the 15 CPUs)".
std::string SidesText(const Scenario& scenario) {
  const std::string text = std::to_string(Threads(scenario.producers)) + "P/" +
                           std::to_string(Threads(scenario.consumers)) + "C";
  if (scenario.producers != kPerCpu) return text;
  return text + " (2x the " + std::to_string(CpuCount()) + " CPUs)";
}

std::vector<Row> MakeRows() {
  std::vector<Row> rows;
  auto add = [&](int table, const char* key, std::string title, Figure figure,
                 const char* counter) {
    rows.push_back({table, ScenarioOf(key), std::move(title), figure, counter});
  };
  add(0, "pair", "put+get pair, 1 thread (ns)", kNsPerOp, nullptr);
  add(0, "1p1c", "1 producer, 1 consumer (M msg/s)", kMillionsPerSecond, "Mmsg/s");
  add(0, "1p1c-near", "1P/1C pinned near, " + PairText(g_placement.nearest) + " (M msg/s)",
      kMillionsPerSecond, "Mmsg/s");
  add(0, "1p1c-far", "1P/1C pinned far, " + PairText(g_placement.farthest) + " (M msg/s)",
      kMillionsPerSecond, "Mmsg/s");
  add(0, "drain-own", "get, records the consumer put (ns per Get)", kNsPerOp, "ns/Get");
  add(0, "drain-others", "get, records 4 other threads put (ns per Get)", kNsPerOp,
      "ns/Get");
  add(0, "pingpong", "ping-pong round trip (ns)", kNsPerOp, nullptr);
  const std::string stored = g_stored % 1000000 == 0
                                 ? std::to_string(g_stored / 1000000) + "M"
                                 : std::to_string(g_stored / 1000) + "k";
  add(0, "memory", "memory, " + stored + " stored (B/msg)", kBytesPerMessage, "B/msg");
  for (const char* key : {"1p1c", "2p2c", "4p4c", "8p8c", "16p16c", "cpus", "4p1c", "1p4c"}) {
    const Scenario& scenario = kScenarios[ScenarioOf(key)];
    std::string name = SidesText(scenario);
    if (std::strcmp(key, "4p1c") == 0) name = "fan-in " + name;
    if (std::strcmp(key, "1p4c") == 0) name = "fan-out " + name;
    add(1, key, name + " (M msg/s)", kMillionsPerSecond, "Mmsg/s");
    add(1, key, name + " Put-to-Get p50 (us)", kMicroseconds, "p50us");
    add(1, key, name + " Put-to-Get p99 (us)", kMicroseconds, "p99us");
  }
  return rows;
}

// Passes everything to the usual display and keeps each run's figures by
// round, for the tables.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  // display belongs to the benchmark library.
  explicit TableReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

  void Expect(const std::string& name, int scenario, int column, int round) {
    names_[name] = {scenario, column, round};
  }
  // Figures that need no run: the same in every round.
  void Set(int scenario, int column, double value) { fixed_[{scenario, column}] = value; }

  bool ReportContext(const Context& context) override {
    cpus_ = context.cpu_info.num_cpus;
    mhz_ = context.cpu_info.cycles_per_second / 1e6;
    return display_->ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred && run.error_message != kNoPair) {
        failed_ = true;  // a wrong, lost or duplicated message
      }
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = names_.find(run.run_name.function_name);
      if (it == names_.end()) continue;
      Measured m;
      // With Threads(n) the library divides the wall time by the iterations
      // of all n threads; ping-pong's threads share each round trip, so
      // the time per iteration of one thread is n times that.
      m.ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) *
             1e9 * static_cast<double>(run.threads);
      for (const auto& [name, counter] : run.counters) m.counters[name] = counter.value;
      runs_[{it->second.scenario, it->second.column}][it->second.round].push_back(m);
    }
  }

  void Finalize() override { display_->Finalize(); }

  // Whether a run got a wrong message, or lost or duplicated one.
  bool Failed() const { return failed_; }

  void PrintTables(std::FILE* out, int rounds) {
    rows_ = MakeRows();
    std::fprintf(out, "\n%s\n\n", Machine().c_str());
    std::fprintf(out,
                 "Figures: medians over %d round%s. Ratios: %s's figure against each "
                 "other one in the same round,\nthe median over the rounds, oriented "
                 "so that > 1 means %s is better (faster, more messages\nper second, "
                 "less time from Put to Get, fewer bytes).\n",
                 rounds, rounds == 1 ? "" : "s", kColumnNames[kLibrary],
                 kColumnNames[kLibrary]);
    PrintTable(out, 0, "Single thread, pinned pairs, ping-pong, memory");
    PrintTable(out, 1, "Producers and consumers, from 1P/1C to twice as many threads as CPUs");
    std::fflush(out);
  }

 private:
  struct Target {
    int scenario;
    int column;
    int round;
  };
  struct Measured {
    double ns = 0;
    std::map<std::string, double> counters;
  };

  // The figure of one round: the median of its runs (one, unless the
  // benchmark library repeats them); 0 when there is none.
  double RoundFigure(const Row& row, const std::vector<Measured>& runs) const {
    std::vector<double> v;
    for (const Measured& m : runs) {
      if (row.counter == nullptr) {
        v.push_back(m.ns);
      } else {
        const auto c = m.counters.find(row.counter);
        if (c != m.counters.end()) v.push_back(c->second);
      }
    }
    return v.empty() ? 0 : bench::Median(v);
  }

  // round -> figure, for one row and column; a fixed figure has round -1.
  std::map<int, double> Figures(const Row& row, int column) const {
    std::map<int, double> result;
    const auto f = fixed_.find({row.scenario, column});
    if (f != fixed_.end()) result[-1] = f->second;
    const auto r = runs_.find({row.scenario, column});
    if (r == runs_.end()) return result;
    for (const auto& [round, runs] : r->second) {
      const double v = RoundFigure(row, runs);
      if (v > 0) result[round] = v;
    }
    return result;
  }

  static double MedianOf(const std::map<int, double>& figures) {
    if (figures.empty()) return 0;
    std::vector<double> v;
    for (const auto& [round, value] : figures) v.push_back(value);
    return bench::Median(v);
  }

  // The median of the per-round ratios; a fixed figure pairs with every
  // round. 0 when no round has both.
  static double RatioOf(Figure figure, const std::map<int, double>& mine,
                        const std::map<int, double>& theirs) {
    std::vector<double> ratios;
    const auto fixed = theirs.find(-1);
    for (const auto& [round, value] : mine) {
      const auto t = fixed != theirs.end() ? fixed : theirs.find(round);
      if (t == theirs.end()) continue;
      ratios.push_back(HigherIsBetter(figure) ? value / t->second : t->second / value);
    }
    return ratios.empty() ? 0 : bench::Median(ratios);
  }

  void PrintTable(std::FILE* out, int table, const char* heading) const {
    // The columns that have a figure in this table.
    std::vector<int> columns;
    for (int c = 0; c < kColumns; ++c) {
      for (const Row& row : rows_) {
        if (row.table == table && !Figures(row, c).empty()) {
          columns.push_back(c);
          break;
        }
      }
    }
    if (columns.empty() || columns[0] != kLibrary) return;
    std::fprintf(out, "\n%s:\n\n| scenario |", heading);
    for (int c : columns) std::fprintf(out, " %s |", kColumnNames[c]);
    for (std::size_t i = 1; i < columns.size(); ++i) {
      std::fprintf(out, " vs %s |", kColumnNames[columns[i]]);
    }
    std::fprintf(out, "\n|---|");
    for (std::size_t i = 1; i < 2 * columns.size(); ++i) std::fprintf(out, "---:|");
    std::fprintf(out, "\n");
    for (const Row& row : rows_) {
      if (row.table != table) continue;
      std::map<int, double> figures[kColumns];
      bool any = false;
      for (int c : columns) {
        figures[c] = Figures(row, c);
        any = any || !figures[c].empty();
      }
      if (!any) continue;
      std::fprintf(out, "| %s |", row.title.c_str());
      for (int c : columns) {
        const double v = MedianOf(figures[c]);
        if (v > 0) {
          std::fprintf(out, " %s |", Format(row.figure, v).c_str());
        } else {
          std::fprintf(out, " - |");
        }
      }
      for (std::size_t i = 1; i < columns.size(); ++i) {
        const double ratio = RatioOf(row.figure, figures[kLibrary], figures[columns[i]]);
        if (ratio >= 0.1) {
          std::fprintf(out, " %.2f |", ratio);
        } else if (ratio > 0) {
          std::fprintf(out, " %.2g |", ratio);  // not 0.00 for a latency far behind
        } else {
          std::fprintf(out, " - |");
        }
      }
      std::fprintf(out, "\n");
    }
  }

  static std::string Format(Figure figure, double v) {
    char buf[32];
    switch (figure) {
      case kNsPerOp:
        std::snprintf(buf, sizeof buf, v < 100 ? "%.1f" : "%.0f", v);
        break;
      case kMillionsPerSecond:
        std::snprintf(buf, sizeof buf, "%.2f", v);
        break;
      case kMicroseconds:
        std::snprintf(buf, sizeof buf, v < 10 ? "%.2f" : v < 100 ? "%.1f" : "%.0f", v);
        break;
      case kBytesPerMessage:
        std::snprintf(buf, sizeof buf, "%.1f", v);
        break;
    }
    return buf;
  }

  std::string Machine() const {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
      if (line.rfind("model name", 0) == 0) {
        model = line.substr(line.find(':') + 2);
        break;
      }
    }
    utsname os{};
    uname(&os);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "Machine: %s, %d CPUs at %.0f MHz, this process on %d of them; %s %s; %s",
                  model.c_str(), cpus_, mhz_, CpuCount(), os.sysname, os.release,
                  "compiler " __VERSION__);
    return buf;
  }

  benchmark::BenchmarkReporter* display_;
  std::map<std::string, Target> names_;
  // (scenario, column) -> round -> the runs of that round
  std::map<std::pair<int, int>, std::map<int, std::vector<Measured>>> runs_;
  std::map<std::pair<int, int>, double> fixed_;
  std::vector<Row> rows_;
  int cpus_ = 0;
  double mhz_ = 0;
  bool failed_ = false;
};

// ---- Registration ---------------------------------------------------------

struct Entry {
  Column column;
  void (*pair)(benchmark::State&);
  void (*flow)(benchmark::State&, int, int, Pin);
  void (*drain)(benchmark::State&, bool);
  void (*pingpong)(benchmark::State&);
  void (*memory)(benchmark::State&);
};

template <typename Queue>
Entry EntryFor(Column column) {
  return {column,          BM_Pair<Queue>,     BM_Flow<Queue>,
          BM_Drain<Queue>, BM_PingPong<Queue>, BM_Memory<Queue>};
}

// Round after round, every scenario once per queue, the queues of a
// scenario one after the other in an order drawn for each round: a round's
// ratios compare runs made moments apart.
void RegisterAll(TableReporter& table, int rounds) {
  const Entry entries[] = {
      EntryFor<LibraryQueue>(kLibrary), EntryFor<MutexDequeQueue>(kMutexDeque),
      EntryFor<TbbQueue>(kTbb), EntryFor<MoodycamelQueue>(kMoodycamel)};
  std::mt19937 shuffle(std::random_device{}());
  table.Set(ScenarioOf("memory"), kFloor, static_cast<double>(sizeof(CMsg)));  // the records
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < kScenarioCount; ++s) {
      const Scenario& scenario = kScenarios[s];
      auto name = [&](Column c) {
        std::string n = std::string(scenario.key) + "/" + kColumnNames[c];
        if (rounds > 1) n += "/round" + std::to_string(round + 1);
        table.Expect(n, s, c, round);
        return n;
      };
      std::vector<int> order = {0, 1, 2, 3};
      if (scenario.kind == kPair) order.push_back(-1);  // the floor
      std::shuffle(order.begin(), order.end(), shuffle);
      for (int index : order) {
        if (index < 0) {
          benchmark::RegisterBenchmark(name(kFloor).c_str(), BM_PairFloor);
          continue;
        }
        const Entry& e = entries[index];
        const std::string n = name(e.column);
        switch (scenario.kind) {
          case kPair:
            benchmark::RegisterBenchmark(n.c_str(), e.pair);
            break;
          case kFlow:
            benchmark::RegisterBenchmark(n.c_str(), e.flow, scenario.producers,
                                         scenario.consumers, scenario.pin)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            break;
          case kDrain:
            benchmark::RegisterBenchmark(n.c_str(), e.drain, scenario.pin == kFar)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            break;
          case kPingPong:
            benchmark::RegisterBenchmark(n.c_str(), e.pingpong)->Threads(2)->UseRealTime();
            break;
          case kMemory:
            benchmark::RegisterBenchmark(n.c_str(), e.memory)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace bench
}  // namespace qo

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  auto take = [&](const char* flag) {
    const std::size_t n = std::strlen(flag);
    for (auto it = args.begin() + 1; it != args.end(); ++it) {
      if (std::strncmp(*it, flag, n) == 0 && ((*it)[n] == '\0' || (*it)[n] == '=')) {
        const char* value = (*it)[n] == '=' ? *it + n + 1 : "";
        args.erase(it);
        return std::string(value);
      }
    }
    return std::string("-");
  };
  const bool isBrief = take("--brief") != "-";
  const std::string roundsText = take("--rounds");
  const int rounds = roundsText == "-" ? 1 : std::max(1, std::atoi(roundsText.c_str()));
  std::string minTime = "--benchmark_min_time=0.01";
  if (isBrief) {
    qo::bench::g_batch /= 10;
    qo::bench::g_stored /= 10;
    const bool timed = std::any_of(args.begin(), args.end(), [](const char* a) {
      return std::strncmp(a, "--benchmark_min_time", 20) == 0;
    });
    if (!timed) args.insert(args.begin() + 1, &minTime[0]);
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A process that shares a queue has more than one thread; until it starts
  // its second, glibc's std::mutex takes and releases its lock without the
  // bus lock, which would make mutex+deque's pair faster in the first round
  // than in the others (and in every round of a run that starts no thread).
  std::thread([] {}).join();
  qo::bench::g_nsPerTick = qo::bench::MeasureNsPerTick();
  qo::bench::g_quickPlacement = isBrief;
  qo::bench::TableReporter table(benchmark::CreateDefaultDisplayReporter());
  qo::bench::RegisterAll(table, rounds);
  benchmark::RunSpecifiedBenchmarks(&table);
  table.PrintTables(stdout, rounds);
  benchmark::Shutdown();
  if (table.Failed()) {
    std::fprintf(stderr, "benchmark failure: a queue lost, duplicated or changed a message\n");
    return 1;
  }
  return 0;
}
