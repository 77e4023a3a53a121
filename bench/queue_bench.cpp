// Compares this library's queue with the queues a user would otherwise pick,
// in one process, on the same 256-byte record, and ends with a table of the
// figures and the ratios of this queue to each other one.
//
// Scenarios (every queue does the same work in each):
//   pair      one thread puts one message and gets it back: ns per pair
//   NpNc      N producers and N consumers move a batch: messages per second,
//             and the time from Put to Get of every 16th message (p50, p99,
//             p99.9)
//   4p1c, 1p4c
//             fan-in (four producers, one consumer) and fan-out (one
//             producer, four consumers), figured as NpNc
//   1p1c near, 1p1c far
//             1P/1C with the two threads pinned to the pair of CPUs that
//             hands a cache line over fastest, and to the slowest pair (the
//             benchmark measures every pair first)
//   pingpong  two threads bounce one message between two queues: ns per
//             round trip
//   memory    a million messages stored: heap bytes requested per message
// Consumers wait in Get with a time limit (oneTBB's pop has none) and go on
// waiting when it runs out; every consumer takes a fixed share of the batch
// and checks the sum of the sequence numbers it received.
//
// Flags: the benchmark library's (--benchmark_filter, --benchmark_min_time,
// --benchmark_repetitions, ...) and --brief, a smoke run of a second or two
// (a tenth of the messages, and --benchmark_min_time=0.01 unless given).
// With repetitions the table shows each figure's median.

#include <benchmark/benchmark.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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
// uncontended lock, and out again.
class Floor {
 public:
  void Pair(const CMsg& in, CMsg& out) {
    lock_.lock();
    std::memcpy(&slot_, &in, sizeof slot_);
    lock_.unlock();
    benchmark::ClobberMemory();
    std::memcpy(&out, &slot_, sizeof out);
  }

 private:
  std::mutex lock_;
  CMsg slot_{};
};

// ---- Scenarios ------------------------------------------------------------

template <typename Queue>
void BM_Pair(benchmark::State& state) {
  Queue queue;
  CMsg in = MakeRecord();
  CMsg out{};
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
  CMsg in = MakeRecord();
  CMsg out{};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    Stamp(in, seq++);
    floor.Pair(in, out);
    benchmark::DoNotOptimize(out);
  }
  if (SeqOf(out) != seq - 1) state.SkipWithError("wrong message");
}

// Messages per round of the producer and consumer scenarios (a multiple of
// every thread count used), and messages stored in the memory scenario.
// --brief divides both by ten.
std::int64_t g_batch = 240000;
std::int64_t g_stored = 1000000;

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

// Producers and consumers on one queue, each with an equal share of g_batch,
// at most kInFlight messages stored at a time; the time of a round runs from
// the common start to the last finish. (The
// library's own thread mode would average the threads' times, and producers
// finish before consumers.)
template <typename Queue>
void BM_Flow(benchmark::State& state, int producers, int consumers, Pin pin) {
  Queue queue;
  const std::int64_t perProducer = g_batch / producers;
  const std::int64_t perConsumer = g_batch / consumers;
  std::vector<ConsumerResult> results(static_cast<std::size_t>(consumers));
  for (auto& r : results) {
    r.latencies.reserve(static_cast<std::size_t>(perConsumer / kSampleEvery * 2 + 16));
  }
  std::vector<Progress> progress(static_cast<std::size_t>(producers + consumers));
  std::vector<int> cpus;
  if (pin != kUnpinned) {
    const CpuPair& pair = pin == kNear ? Pairs().nearest : Pairs().farthest;
    if (!pair.valid()) {
      state.SkipWithError("no pair of CPUs to pin to");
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
  const std::uint64_t n = static_cast<std::uint64_t>(g_batch);
  const std::uint64_t expected = SeqSum(n);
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
  state.SetItemsProcessed(state.iterations() * g_batch);
  state.counters["Mmsg/s"] =
      static_cast<double>(state.iterations() * g_batch) / seconds / 1e6;
  state.counters["p50us"] = Percentile(latencies, 0.5) / 1e3;
  state.counters["p99us"] = Percentile(latencies, 0.99) / 1e3;
  state.counters["p999us"] = Percentile(latencies, 0.999) / 1e3;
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

// ---- The table --------------------------------------------------------------

enum Column { kLibrary, kMutexDeque, kTbb, kMoodycamel, kFloor, kColumns };
const char* const kColumnNames[kColumns] = {
    LibraryQueue::kName, MutexDequeQueue::kName, TbbQueue::kName,
    MoodycamelQueue::kName, "floor"};

// kLatency rows run nothing of their own: they show a counter of the runs
// of the kFlow row with the same key.
enum Kind { kPair, kFlow, kLatency, kPingPong, kMemory };
enum Figure { kNsPerOp, kMillionsPerSecond, kMicroseconds, kBytesPerMessage };

struct Scenario {
  const char* key;      // benchmark name prefix
  const char* title;    // table row; "@" stands for the count stored, "%"
                        // for the pinned pair
  Kind kind;
  Figure figure;
  int producers;        // kFlow
  int consumers;        // kFlow
  Pin pin;              // kFlow
  const char* counter;  // the run's counter shown, unless the figure is time
};
const Scenario kScenarios[] = {
    {"pair", "put+get pair, 1 thread (ns)", kPair, kNsPerOp, 0, 0, kUnpinned, nullptr},
    {"1p1c", "1 producer, 1 consumer (M msg/s)", kFlow, kMillionsPerSecond, 1, 1,
     kUnpinned, "Mmsg/s"},
    {"1p1c-near", "1P/1C pinned near, % (M msg/s)", kFlow, kMillionsPerSecond, 1, 1,
     kNear, "Mmsg/s"},
    {"1p1c-far", "1P/1C pinned far, % (M msg/s)", kFlow, kMillionsPerSecond, 1, 1,
     kFar, "Mmsg/s"},
    {"4p4c", "4 producers, 4 consumers (M msg/s)", kFlow, kMillionsPerSecond, 4, 4,
     kUnpinned, "Mmsg/s"},
    {"8p8c", "8 producers, 8 consumers (M msg/s)", kFlow, kMillionsPerSecond, 8, 8,
     kUnpinned, "Mmsg/s"},
    {"4p1c", "fan-in, 4 producers, 1 consumer (M msg/s)", kFlow, kMillionsPerSecond,
     4, 1, kUnpinned, "Mmsg/s"},
    {"1p4c", "fan-out, 1 producer, 4 consumers (M msg/s)", kFlow, kMillionsPerSecond,
     1, 4, kUnpinned, "Mmsg/s"},
    {"1p1c", "1P/1C Put-to-Get p50 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p50us"},
    {"1p1c", "1P/1C Put-to-Get p99 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p99us"},
    {"1p1c", "1P/1C Put-to-Get p99.9 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p999us"},
    {"4p4c", "4P/4C Put-to-Get p50 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p50us"},
    {"4p4c", "4P/4C Put-to-Get p99 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p99us"},
    {"4p4c", "4P/4C Put-to-Get p99.9 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p999us"},
    {"8p8c", "8P/8C Put-to-Get p50 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p50us"},
    {"8p8c", "8P/8C Put-to-Get p99 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p99us"},
    {"8p8c", "8P/8C Put-to-Get p99.9 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p999us"},
    {"4p1c", "4P/1C Put-to-Get p50 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p50us"},
    {"4p1c", "4P/1C Put-to-Get p99 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p99us"},
    {"4p1c", "4P/1C Put-to-Get p99.9 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p999us"},
    {"1p4c", "1P/4C Put-to-Get p50 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p50us"},
    {"1p4c", "1P/4C Put-to-Get p99 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p99us"},
    {"1p4c", "1P/4C Put-to-Get p99.9 (us)", kLatency, kMicroseconds, 0, 0, kUnpinned,
     "p999us"},
    {"pingpong", "ping-pong round trip (ns)", kPingPong, kNsPerOp, 0, 0, kUnpinned,
     nullptr},
    {"memory", "memory, @ stored (B/msg)", kMemory, kBytesPerMessage, 0, 0, kUnpinned,
     "B/msg"},
};
constexpr int kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

bool HigherIsBetter(Figure f) { return f == kMillionsPerSecond; }

std::string PairText(const CpuPair& pair) {
  if (!pair.valid()) return "not measured";
  char buf[64];
  std::snprintf(buf, sizeof buf, "CPUs %d+%d, %.0f ns hand-off", pair.a, pair.b, pair.ns);
  return buf;
}

std::string Title(const Scenario& scenario) {
  std::string title = scenario.title;
  std::size_t at = title.find('@');
  if (at != std::string::npos) {
    title.replace(at, 1, g_stored % 1000000 == 0
                             ? std::to_string(g_stored / 1000000) + "M"
                             : std::to_string(g_stored / 1000) + "k");
  }
  at = title.find('%');
  if (at != std::string::npos) {
    title.replace(at, 1, PairText(scenario.pin == kNear ? g_placement.nearest
                                                        : g_placement.farthest));
  }
  return title;
}

// Passes everything to the usual display and keeps each run's figure.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  // display belongs to the benchmark library.
  explicit TableReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

  void Expect(const std::string& name, int scenario, int column) {
    names_[name].push_back({scenario, column});
  }
  // Figures that need no run.
  void Set(int scenario, int column, double value) {
    figures_[scenario][column].push_back(value);
  }

  bool ReportContext(const Context& context) override {
    cpus_ = context.cpu_info.num_cpus;
    mhz_ = context.cpu_info.cycles_per_second / 1e6;
    return display_->ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = names_.find(run.run_name.function_name);
      if (it == names_.end()) continue;
      for (const auto& [scenario, column] : it->second) {
        const Scenario& row = kScenarios[scenario];
        const double value =
            row.figure == kNsPerOp
                ? run.GetAdjustedRealTime() /
                      benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9
                : CounterOf(run, row.counter);
        figures_[scenario][column].push_back(value);
      }
    }
  }

  void Finalize() override { display_->Finalize(); }

  void PrintTable(std::FILE* out) const {
    std::fprintf(out, "\n%s\n\n", Machine().c_str());
    std::fprintf(out,
                 "Ratios: %s's figure against each other one, oriented so "
                 "that > 1 means %s is better\n(faster, more messages per "
                 "second, fewer bytes).\n\n",
                 kColumnNames[kLibrary], kColumnNames[kLibrary]);
    std::fprintf(out, "| scenario |");
    for (const char* name : kColumnNames) std::fprintf(out, " %s |", name);
    for (int c = 1; c < kColumns; ++c) {
      std::fprintf(out, " vs %s |", kColumnNames[c]);
    }
    std::fprintf(out, "\n|---|");
    for (int c = 1; c < 2 * kColumns; ++c) std::fprintf(out, "---:|");
    std::fprintf(out, "\n");
    for (int s = 0; s < kScenarioCount; ++s) {
      const Figure figure = kScenarios[s].figure;
      double value[kColumns];
      std::fprintf(out, "| %s |", Title(kScenarios[s]).c_str());
      for (int c = 0; c < kColumns; ++c) {
        value[c] = Median(s, c);
        if (value[c] > 0) {
          std::fprintf(out, " %s |", Format(figure, value[c]).c_str());
        } else {
          std::fprintf(out, " - |");
        }
      }
      for (int c = 1; c < kColumns; ++c) {
        if (value[0] > 0 && value[c] > 0) {
          const double ratio =
              HigherIsBetter(figure) ? value[0] / value[c] : value[c] / value[0];
          std::fprintf(out, " %.2f |", ratio);
        } else {
          std::fprintf(out, " - |");
        }
      }
      std::fprintf(out, "\n");
    }
    std::fflush(out);
  }

 private:
  static double CounterOf(const Run& run, const char* name) {
    const auto it = run.counters.find(name);
    return it == run.counters.end() ? 0 : it->second.value;
  }

  double Median(int scenario, int column) const {
    const auto s = figures_.find(scenario);
    if (s == figures_.end()) return 0;
    const auto c = s->second.find(column);
    if (c == s->second.end() || c->second.empty()) return 0;
    return bench::Median(c->second);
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
    std::snprintf(buf, sizeof buf, "Machine: %s, %d CPUs at %.0f MHz; %s %s; %s",
                  model.c_str(), cpus_, mhz_, os.sysname, os.release,
                  "compiler " __VERSION__);
    return buf;
  }

  benchmark::BenchmarkReporter* display_;
  std::map<std::string, std::vector<std::pair<int, int>>> names_;
  std::map<int, std::map<int, std::vector<double>>> figures_;
  int cpus_ = 0;
  double mhz_ = 0;
};

// ---- Registration ---------------------------------------------------------

struct Entry {
  Column column;
  void (*pair)(benchmark::State&);
  void (*flow)(benchmark::State&, int, int, Pin);
  void (*pingpong)(benchmark::State&);
  void (*memory)(benchmark::State&);
};

template <typename Queue>
Entry EntryFor(Column column) {
  return {column, BM_Pair<Queue>, BM_Flow<Queue>, BM_PingPong<Queue>, BM_Memory<Queue>};
}

void RegisterAll(TableReporter& table) {
  const Entry entries[] = {
      EntryFor<LibraryQueue>(kLibrary), EntryFor<MutexDequeQueue>(kMutexDeque),
      EntryFor<TbbQueue>(kTbb), EntryFor<MoodycamelQueue>(kMoodycamel)};
  for (int s = 0; s < kScenarioCount; ++s) {
    const Scenario& scenario = kScenarios[s];
    if (scenario.kind == kLatency) continue;
    auto name = [&](Column c) {
      const std::string n = std::string(scenario.key) + "/" + kColumnNames[c];
      table.Expect(n, s, c);
      for (int l = 0; l < kScenarioCount; ++l) {
        if (kScenarios[l].kind == kLatency &&
            std::strcmp(kScenarios[l].key, scenario.key) == 0) {
          table.Expect(n, l, c);
        }
      }
      return n;
    };
    if (scenario.kind == kPair) {
      benchmark::RegisterBenchmark(name(kFloor).c_str(), BM_PairFloor);
    } else if (scenario.kind == kMemory) {
      table.Set(s, kFloor, static_cast<double>(sizeof(CMsg)));  // the records
    }
    for (const Entry& e : entries) {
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
        case kPingPong:
          benchmark::RegisterBenchmark(n.c_str(), e.pingpong)
              ->Threads(2)
              ->UseRealTime();
          break;
        case kMemory:
          benchmark::RegisterBenchmark(n.c_str(), e.memory)
              ->Iterations(1)
              ->Unit(benchmark::kMillisecond);
          break;
        case kLatency:
          break;
      }
    }
  }
}

}  // namespace
}  // namespace bench
}  // namespace qo

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const auto brief = std::find_if(args.begin(), args.end(), [](const char* a) {
    return std::strcmp(a, "--brief") == 0;
  });
  std::string minTime = "--benchmark_min_time=0.01";
  const bool isBrief = brief != args.end();
  if (isBrief) {
    args.erase(brief);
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
  qo::bench::g_nsPerTick = qo::bench::MeasureNsPerTick();
  qo::bench::g_quickPlacement = isBrief;
  qo::bench::TableReporter table(benchmark::CreateDefaultDisplayReporter());
  qo::bench::RegisterAll(table);
  benchmark::RunSpecifiedBenchmarks(&table);
  table.PrintTable(stdout);
  benchmark::Shutdown();
  return 0;
}
