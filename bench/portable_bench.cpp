// The queue benchmark for the builds that have neither Google Benchmark nor
// oneTBB: the Windows DLLs (run under wine, or on Windows), and the Linux
// build beside them for reference. One run prints a table of this library's
// queue against the queue a developer of the system writes by hand (Windows:
// SRW lock, condition variable and std::deque; Linux: std::mutex,
// std::condition_variable and std::deque) and against moodycamel's blocking
// queue, with the ratios of this queue to each.
//
// Scenarios (every queue does the same work in each):
//   pair      one thread puts one message and gets it back: ns per pair
//   1p1c      1 producer and 1 consumer move a round of messages: M msg/s
//   4p4c, 8p8c
//             4 producers and 4 consumers, 8 and 8, the same
//   4p1c, 1p4c
//             fan-in (4 producers, 1 consumer) and fan-out (1 producer,
//             4 consumers), the same
//   pingpong  two threads bounce one message between two queues: ns per
//             round trip
// Every figure is the median of the repetitions, which run the queues in
// turn, each repetition starting with the next; a ratio is the median of
// the repetitions' ratios. A round's size is found first: multiplied by
// four from a few messages until it takes about the round time (0.1 s;
// --brief 0.02 s; each size run twice, the shorter time counted), at most
// 240 000 messages, so that a slow queue takes as long as a fast one.
//
// Flags:
//   --brief          one repetition, short rounds (a few seconds in all)
//   --reps N         repetitions (default 5)
//   --count-pairs N  only: N put-and-get pairs on the queue --queue names
//                    (0 = this library, 1 = the hand-written one, 2 =
//                    moodycamel), for counting what they cost in system
//                    calls from outside (scripts/bench.sh)
//   --transitions A,B,C  kernel transitions per pair of each queue, counted
//                    outside; printed as a row of the table
//   --syscalls A,B,C     system calls per pair, the same
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "queues.h"
#include "records.h"

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace qo {
namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#if defined(_WIN32)
using HandWrittenQueue = SrwDequeQueue;
#else
using HandWrittenQueue = MutexDequeQueue;
#endif

enum Column { kLibrary, kHandWritten, kMoodycamel, kColumns };
const char* const kColumnNames[kColumns] = {LibraryQueue::kName, HandWrittenQueue::kName,
                                            MoodycamelQueue::kName};

double g_roundSeconds = 0.1;
constexpr std::int64_t kMaxBatch = 240000;
// ---- Scenarios: each runs n units of work and returns its seconds ----------

template <typename Queue>
double Pairs(std::int64_t n) {
  Queue queue;
  alignas(64) CMsg in = MakeRecord();
  alignas(64) CMsg out{};
  const Clock::time_point start = Clock::now();
  for (std::int64_t i = 0; i < n; ++i) {
    Stamp(in, static_cast<std::uint64_t>(i));
    if (!queue.Put(in)) Fail("Put", 0);
    Take(queue, out);
    if (SeqOf(out) != static_cast<std::uint64_t>(i)) Fail("wrong message", 0);
  }
  return SecondsSince(start);
}

// Threads started before the clock, released together; the time runs from
// the release to the last finish.
double RunTogether(int threads, const std::function<void(int)>& task) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> crew;
  for (int t = 0; t < threads; ++t) {
    crew.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      task(t);
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : crew) t.join();
  return SecondsSince(start);
}

// n messages from `producers` producers to `consumers` consumers (n a
// multiple of both); every consumer checks the sum of the sequence numbers
// it got.
template <typename Queue>
double Flow(int producers, int consumers, std::int64_t n) {
  Queue queue;
  const std::int64_t share = n / producers;
  const std::int64_t take = n / consumers;
  std::vector<Progress> progress(static_cast<std::size_t>(producers + consumers));
  std::atomic<std::uint64_t> total{0};
  const double seconds = RunTogether(producers + consumers, [&](int worker) {
    Progress& mine = progress[static_cast<std::size_t>(worker)];
    CMsg msg = MakeRecord();
    if (worker < producers) {
      std::uint64_t seq = static_cast<std::uint64_t>(worker * share);
      for (std::int64_t i = 0; i < share; ++i) {
        WaitForRoom(progress, producers, i);
        Stamp(msg, seq++);
        if (!queue.Put(msg)) Fail("Put", worker);
        mine.Add();
      }
    } else {
      std::uint64_t sum = 0;
      for (std::int64_t i = 0; i < take; ++i) {
        Take(queue, msg);
        mine.Add();
        sum += SeqOf(msg);
      }
      total.fetch_add(sum);
    }
  });
  if (total.load() != SeqSum(static_cast<std::uint64_t>(n))) {
    Fail("messages lost or duplicated", producers);
  }
  return seconds;
}

template <typename Queue>
double PingPong(std::int64_t n) {
  Queue there;
  Queue back;
  bool ok = true;
  const double seconds = RunTogether(2, [&](int worker) {
    CMsg msg = MakeRecord();
    for (std::int64_t i = 0; i < n; ++i) {
      if (worker == 0) {
        Stamp(msg, static_cast<std::uint64_t>(i));
        if (!there.Put(msg)) Fail("Put", 0);
        Take(back, msg);
        ok = ok && SeqOf(msg) == static_cast<std::uint64_t>(i);
      } else {
        Take(there, msg);
        if (!back.Put(msg)) Fail("Put", 1);
      }
    }
  });
  if (!ok) Fail("wrong message", 0);
  return seconds;
}

// ---- Measuring --------------------------------------------------------------

struct Scenario {
  const char* title;
  bool perSecond;  // M msg/s, higher is better; otherwise ns per unit
  std::int64_t step;  // the unit count is a multiple of it
  double (*run[kColumns])(std::int64_t);
};

template <int Producers, int Consumers>
struct FlowOf {
  template <typename Queue>
  static double Run(std::int64_t n) {
    return Flow<Queue>(Producers, Consumers, n);
  }
};

const Scenario kScenarios[] = {
    {"put+get pair, 1 thread (ns)", false, 1,
     {Pairs<LibraryQueue>, Pairs<HandWrittenQueue>, Pairs<MoodycamelQueue>}},
    {"1 producer, 1 consumer (M msg/s)", true, 1,
     {FlowOf<1, 1>::Run<LibraryQueue>, FlowOf<1, 1>::Run<HandWrittenQueue>,
      FlowOf<1, 1>::Run<MoodycamelQueue>}},
    {"4 producers, 4 consumers (M msg/s)", true, 4,
     {FlowOf<4, 4>::Run<LibraryQueue>, FlowOf<4, 4>::Run<HandWrittenQueue>,
      FlowOf<4, 4>::Run<MoodycamelQueue>}},
    {"8 producers, 8 consumers (M msg/s)", true, 8,
     {FlowOf<8, 8>::Run<LibraryQueue>, FlowOf<8, 8>::Run<HandWrittenQueue>,
      FlowOf<8, 8>::Run<MoodycamelQueue>}},
    {"fan-in, 4 producers, 1 consumer (M msg/s)", true, 4,
     {FlowOf<4, 1>::Run<LibraryQueue>, FlowOf<4, 1>::Run<HandWrittenQueue>,
      FlowOf<4, 1>::Run<MoodycamelQueue>}},
    {"fan-out, 1 producer, 4 consumers (M msg/s)", true, 4,
     {FlowOf<1, 4>::Run<LibraryQueue>, FlowOf<1, 4>::Run<HandWrittenQueue>,
      FlowOf<1, 4>::Run<MoodycamelQueue>}},
    {"ping-pong round trip (ns)", false, 1,
     {PingPong<LibraryQueue>, PingPong<HandWrittenQueue>, PingPong<MoodycamelQueue>}},
};
constexpr int kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

// The unit count whose run takes about g_roundSeconds. Each size runs
// twice and counts the shorter time, so that one stall of the machine (a
// thread kept off its CPU for milliseconds) does not pass for the queue's
// speed and leave a round of a few hundred messages.
std::int64_t Calibrate(double (*run)(std::int64_t), std::int64_t step) {
  std::int64_t n = 16 * step;
  for (;;) {
    const double seconds = std::min(run(n), run(n));
    if (seconds >= g_roundSeconds / 2 || n >= kMaxBatch) {
      const double scaled = static_cast<double>(n) * g_roundSeconds / std::max(seconds, 1e-9);
      std::int64_t best = std::min<std::int64_t>(kMaxBatch, static_cast<std::int64_t>(scaled));
      best = std::max<std::int64_t>(step, best / step * step);
      return best;
    }
    n *= 4;
  }
}

std::string Machine() {
  char buf[256];
#if defined(_WIN32)
  using WineVersionFn = const char*(__cdecl*)();
  const char* wine = nullptr;
  if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
    FARPROC proc = GetProcAddress(ntdll, "wine_get_version");
    WineVersionFn version = nullptr;
    static_assert(sizeof proc == sizeof version, "function pointers");
    std::memcpy(&version, &proc, sizeof proc);
    if (version != nullptr) wine = version();
  }
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  std::snprintf(buf, sizeof buf, "%d-bit Windows DLL%s%s, %lu CPUs; compiler %s",
                static_cast<int>(8 * sizeof(void*)), wine ? " under wine " : " on Windows",
                wine ? wine : "", static_cast<unsigned long>(info.dwNumberOfProcessors),
                __VERSION__);
#else
  utsname os{};
  uname(&os);
  std::snprintf(buf, sizeof buf, "Linux build, %s %s, %u CPUs; compiler %s", os.sysname,
                os.release, std::thread::hardware_concurrency(), __VERSION__);
#endif
  return buf;
}

// "A,B,C" as one figure per column; a missing or empty one is -1.
void ParseRow(const char* text, double (&row)[kColumns]) {
  for (double& v : row) v = -1;
  for (int c = 0; c < kColumns && text != nullptr && *text != '\0'; ++c) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end != text) row[c] = v;
    text = std::strchr(end, ',');
    if (text != nullptr) ++text;
  }
}

// Three significant digits, without an exponent for the usual ranges.
std::string Format(double v) {
  char buf[32];
  if (v >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (v >= 0.1) {
    std::snprintf(buf, sizeof buf, "%.*f", v >= 10 ? 1 : 2, v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2g", v);
  }
  return buf;
}

void PrintCounted(const char* title, const double (&row)[kColumns]) {
  if (row[0] < 0) return;
  std::printf("| %s |", title);
  for (double v : row) v < 0 ? std::printf(" - |") : std::printf(" %.2f |", v);
  for (int c = 1; c < kColumns; ++c) std::printf(" - |");
  std::printf("\n");
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--brief] [--reps N] [--transitions A,B,C] [--syscalls A,B,C]\n"
               "       %s --count-pairs N [--queue 0|1|2]\n",
               self, self);
  return 2;
}

int Main(int argc, char** argv) {
  int reps = 5;
  std::int64_t countPairs = -1;
  int queue = 0;
  double transitions[kColumns];
  double syscalls[kColumns];
  ParseRow(nullptr, transitions);
  ParseRow(nullptr, syscalls);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--brief") {
      reps = 1;
      g_roundSeconds = 0.02;
    } else if (arg == "--reps" && value) {
      reps = std::max(1, std::atoi(value));
      ++i;
    } else if (arg == "--count-pairs" && value) {
      countPairs = std::atoll(value);
      ++i;
    } else if (arg == "--queue" && value) {
      queue = std::atoi(value);
      ++i;
    } else if (arg == "--transitions" && value) {
      ParseRow(value, transitions);
      ++i;
    } else if (arg == "--syscalls" && value) {
      ParseRow(value, syscalls);
      ++i;
    } else {
      return Usage(argv[0]);
    }
  }
  if (countPairs >= 0) {
    if (queue < 0 || queue >= kColumns) return Usage(argv[0]);
    kScenarios[0].run[queue](countPairs);
    return 0;
  }

  // A process that shares a queue has more than one thread; until it starts
  // its second, glibc's std::mutex takes and releases its lock without the
  // bus lock, which would make mutex+deque's pair (the first scenario)
  // faster than any queue shared between threads can be.
  std::thread([] {}).join();
  std::printf("%s\n", Machine().c_str());
  double figure[kScenarioCount][kColumns];
  double ratio[kScenarioCount][kColumns];
  for (int s = 0; s < kScenarioCount; ++s) {
    const Scenario& scenario = kScenarios[s];
    std::int64_t units[kColumns];
    for (int c = 0; c < kColumns; ++c) units[c] = Calibrate(scenario.run[c], scenario.step);
    std::vector<double> samples[kColumns];
    for (int r = 0; r < reps; ++r) {
      // Each repetition starts with the next queue, so that none always
      // runs first (or right after the same one).
      for (int k = 0; k < kColumns; ++k) {
        const int c = (k + r) % kColumns;
        const double seconds = scenario.run[c](units[c]);
        samples[c].push_back(scenario.perSecond ? units[c] / seconds / 1e6
                                                : seconds * 1e9 / units[c]);
      }
    }
    for (int c = 1; c < kColumns; ++c) {
      std::vector<double> ratios;
      for (int r = 0; r < reps; ++r) {
        const double mine = samples[kLibrary][static_cast<std::size_t>(r)];
        const double theirs = samples[c][static_cast<std::size_t>(r)];
        ratios.push_back(scenario.perSecond ? mine / theirs : theirs / mine);
      }
      ratio[s][c] = Median(ratios);
    }
    for (int c = 0; c < kColumns; ++c) {
      figure[s][c] = Median(samples[c]);
      std::printf("%-36s %-14s %10s  (%lld per round, %d rounds)\n", scenario.title,
                  kColumnNames[c], Format(figure[s][c]).c_str(),
                  static_cast<long long>(units[c]), reps);
    }
    std::fflush(stdout);
  }

  std::printf(
      "\nRatios: %s's figure against each other one in the same repetition, the median "
      "over the\nrepetitions, oriented so that > 1 means %s is better.\n\n| scenario |",
      kColumnNames[kLibrary], kColumnNames[kLibrary]);
  for (const char* name : kColumnNames) std::printf(" %s |", name);
  for (int c = 1; c < kColumns; ++c) std::printf(" vs %s |", kColumnNames[c]);
  std::printf("\n|---|");
  for (int c = 1; c < 2 * kColumns; ++c) std::printf("---:|");
  std::printf("\n");
  for (int s = 0; s < kScenarioCount; ++s) {
    const double* v = figure[s];
    std::printf("| %s |", kScenarios[s].title);
    for (int c = 0; c < kColumns; ++c) std::printf(" %s |", Format(v[c]).c_str());
    for (int c = 1; c < kColumns; ++c) std::printf(" %s |", Format(ratio[s][c]).c_str());
    std::printf("\n");
  }
  PrintCounted("kernel transitions per uncontended pair", transitions);
  PrintCounted("system calls per uncontended pair", syscalls);
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace qo

int main(int argc, char** argv) { return qo::bench::Main(argc, argv); }
