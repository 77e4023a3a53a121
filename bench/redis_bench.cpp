// The queue across processes beside the in-process one: CMsgQueueRedis on a
// local server against CMsgQueueStl, both loaded by file name as a host
// loads them, on the same 256-byte record. Ends with a table of the figures
// and the ratio of each Redis figure to the in-process one.
//
// Scenarios:
//   pair   one thread puts one message and gets it back: microseconds per
//          pair (two round trips to the server)
//   1p1c   one producer and one consumer move a batch: messages per second
//   4p4c   four producers and four consumers, on one shared object
// and, for CMsgQueueRedis's two ways of getting (the default, which keeps
// what Get takes until it is acknowledged, and mode=pop), with each thread
// an object of its own (so each consumer a consumer of the queue's own):
//   kept/NpMc, pop/NpMc  N producers and M consumers (1/1, 4/4, 1/16,
//          4/32) move a batch: messages per second
//   kept/latency, pop/latency  a consumer waits in Get, a producer puts one
//          record: microseconds from the Put to the Get's return, median
//
// The server: --connect TEXT (a redis:// connect text), or else a
// redis-server the benchmark starts itself on a free 127.0.0.1 port with a
// temporary directory, and stops at the end.
// Flags: the benchmark library's, --connect, and --brief (a smoke run).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crew.h"
#include "plugin_queue.h"
#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "records.h"

// Times two queue plug-ins, loaded at run time, through the same IMsgQueue calls. main turns the
// flags into the globals below, which the benchmarks read without a lock, so they must be settled
// before the first run. Each run opens a Queue, drives it from one thread (BM_Pair) or a Crew
// (BM_Flow), and checks the sequence numbers that come back. TableReporter passes results on to
// the library's display and keeps the figures for the closing table. A server started here is
// stopped after the last run or, when Fail ends the process early, by an exit handler.
extern char** environ;

namespace qo {
namespace bench {

// std::exit runs the atexit handlers, so a server started here is still stopped; destructors of
// local objects, such as a Queue's Clear, do not run.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "redis_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

std::string g_connect;
std::string g_libraryDir;
std::int64_t g_batch = 24000;  // a multiple of every thread count

// ---- The plug-ins -----------------------------------------------------------

Plugin& Stl() {
  static Plugin p = LoadPlugin(g_libraryDir + QO_STL_FILE, "CMsgQueueStl");
  return p;
}

Plugin& Redis() {
  static Plugin p = LoadPlugin(g_libraryDir + QO_REDIS_FILE, "CMsgQueueRedis");
  return p;
}

// One opened queue on the benchmark's server: a fresh name, or name with the
// connect text's options (a "?..." suffix).
std::unique_ptr<Queue> Open(Plugin& plugin, const std::string& name = Queue::NewName(),
                            const std::string& options = "") {
  return std::make_unique<Queue>(plugin, name, g_connect + options);
}

// ---- Scenarios ------------------------------------------------------------

void BM_Pair(benchmark::State& state, Plugin& (*plugin)()) {
  const std::unique_ptr<Queue> owned = Open(plugin());
  Queue& queue = *owned;
  CMsg out{};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    CMsg in = MakeRecord();
    Stamp(in, seq++);
    queue.Put(in);
    queue.Get(out);
  }
  if (SeqOf(out) != seq - 1) state.SkipWithError("wrong message");
}

void BM_Flow(benchmark::State& state, Plugin& (*plugin)(), int threads) {
  const std::unique_ptr<Queue> owned = Open(plugin());
  Queue& queue = *owned;
  const std::int64_t each = g_batch / threads;
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
  Crew crew(2 * threads, [&](int worker) {
    if (worker < threads) {
      std::uint64_t seq = static_cast<std::uint64_t>(worker * each);
      for (std::int64_t i = 0; i < each; ++i) {
        CMsg msg = MakeRecord();
        Stamp(msg, seq++);
        queue.Put(msg);
      }
    } else {
      CMsg msg{};
      std::uint64_t sum = 0;
      for (std::int64_t i = 0; i < each; ++i) {
        queue.Get(msg);
        sum += SeqOf(msg);
      }
      sums[static_cast<std::size_t>(worker - threads)] = sum;
    }
  });
  const auto n = static_cast<std::uint64_t>(g_batch);
  for (auto _ : state) {
    state.SetIterationTime(crew.Run());
    std::uint64_t sum = 0;
    for (std::uint64_t s : sums) sum += s;
    if (sum != SeqSum(n)) {
      state.SkipWithError("messages lost or duplicated");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * g_batch);
}

// The two ways of getting, each thread an object of its own.
void BM_Ways(benchmark::State& state, const std::string& options, int producers,
             int consumers) {
  const std::string name = Queue::NewName();
  std::vector<std::unique_ptr<Queue>> objects;
  for (int i = 0; i < producers + consumers; ++i) {
    objects.push_back(Open(Redis(), name, i < producers ? "" : options));
  }
  const std::int64_t put = g_batch / producers;
  const std::int64_t got = g_batch / consumers;
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(consumers));
  Crew crew(producers + consumers, [&](int worker) {
    Queue& q = *objects[static_cast<std::size_t>(worker)];
    if (worker < producers) {
      std::uint64_t seq = static_cast<std::uint64_t>(worker * put);
      for (std::int64_t i = 0; i < put; ++i) {
        CMsg msg = MakeRecord();
        Stamp(msg, seq++);
        q.Put(msg);
      }
    } else {
      CMsg msg{};
      std::uint64_t sum = 0;
      for (std::int64_t i = 0; i < got; ++i) {
        q.Get(msg);
        sum += SeqOf(msg);
      }
      sums[static_cast<std::size_t>(worker - producers)] = sum;
    }
  });
  const auto n = static_cast<std::uint64_t>(g_batch);
  for (auto _ : state) {
    state.SetIterationTime(crew.Run());
    std::uint64_t sum = 0;
    for (std::uint64_t s : sums) sum += s;
    if (sum != SeqSum(n)) {
      state.SkipWithError("messages lost or duplicated");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * g_batch);
}

// A consumer waiting in Get (in the server), one Put: the time from the
// Put's start to the Get's return. The median goes to the counter "p50_us".
void BM_Latency(benchmark::State& state, const std::string& options) {
  const std::string name = Queue::NewName();
  const std::unique_ptr<Queue> producer = Open(Redis(), name);
  const std::unique_ptr<Queue> consumer = Open(Redis(), name, options);
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<bool> waiting{false};
    Crew::Clock::time_point got;
    std::thread reader([&] {
      CMsg msg{};
      waiting = true;
      consumer->Get(msg);
      got = Crew::Clock::now();
    });
    while (!waiting) std::this_thread::yield();
    // Long enough for the Get's command to be waiting in the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    CMsg msg = MakeRecord();
    const auto start = Crew::Clock::now();
    producer->Put(msg);
    reader.join();
    const double seconds = std::chrono::duration<double>(got - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples.empty() ? 0 : samples[samples.size() / 2];
}

// ---- The table ------------------------------------------------------------

// Collects each run's figure and prints "scenario | in-process | Redis |
// Redis / in-process" at the end, beside the library's own output.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  explicit TableReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

  bool ReportContext(const Context& context) override {
    return display_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      const std::string scenario = name.substr(0, slash);
      const std::string queue = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      if (scenario == "kept" || scenario == "pop") {
        const std::string row = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
        const double figure =
            row == "latency"
                ? (run.counters.count("p50_us") != 0 ? static_cast<double>(run.counters.at("p50_us"))
                                                     : 0)
                : (run.counters.count("items_per_second") != 0
                       ? static_cast<double>(run.counters.at("items_per_second"))
                       : 0);
        ways_[row][scenario].push_back(figure);
        continue;
      }
      double figure;
      if (scenario == "pair") {
        figure = run.GetAdjustedRealTime() / 1e3;  // ns -> us
      } else {
        figure = run.counters.count("items_per_second") != 0
                     ? static_cast<double>(run.counters.at("items_per_second"))
                     : 0;
      }
      figures_[scenario][queue].push_back(figure);
    }
  }
  void Finalize() override {
    display_->Finalize();
    std::printf("\n| scenario | in-process (CMsgQueueStl) | Redis (CMsgQueueRedis) | "
                "Redis / in-process |\n|---|---|---|---|\n");
    for (const char* scenario : {"pair", "1p1c", "4p4c"}) {
      const double stl = Median(figures_[scenario]["stl"]);
      const double redis = Median(figures_[scenario]["redis"]);
      const bool pair = std::string(scenario) == "pair";
      const char* unit = pair ? "us per pair" : "msg/s";
      std::printf("| %s | %.3g %s | %.3g %s | %.3g |\n", scenario, stl, unit, redis, unit,
                  stl > 0 ? redis / stl : 0);
    }
    std::printf("(pair: lower is better; msg/s: higher is better)\n");
    if (ways_.empty()) return;
    std::printf("\n| scenario | kept (default) | mode=pop | kept / mode=pop |\n|---|---|---|---|\n");
    for (const char* row : {"1p1c", "4p4c", "1p16c", "4p32c", "latency"}) {
      const double kept = Median(ways_[row]["kept"]);
      const double pop = Median(ways_[row]["pop"]);
      const bool latency = std::string(row) == "latency";
      const char* unit = latency ? "us (p50)" : "msg/s";
      std::printf("| %s | %.3g %s | %.3g %s | %.3g |\n", latency ? "Put to waiting Get" : row,
                  kept, unit, pop, unit, pop > 0 ? kept / pop : 0);
    }
    std::printf("(each thread an object of its own; latency: lower is better)\n");
  }

 private:
  // Takes the upper of the two middle values for an even count: 1, 2, 3, 4 gives 3. The vector is
  // a copy, so sorting leaves the collected figures in order.
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  benchmark::BenchmarkReporter* display_;
  std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
  std::map<std::string, std::map<std::string, std::vector<double>>> ways_;
};

// ---- A server of its own ----------------------------------------------------

pid_t g_server = 0;
std::string g_serverDir;

void StopServer() {
  if (g_server == 0) return;
  kill(g_server, SIGTERM);
  // Waits for the server to exit before its directory is removed. Resetting g_server makes the
  // exit handler's second call return at once.
  waitpid(g_server, nullptr, 0);
  g_server = 0;
  const std::string rm = "rm -rf '" + g_serverDir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", g_serverDir.c_str());
}

// The port is left at zero in the bind, so the kernel picks a free one, which getsockname reads
// back. The socket is closed so that the server can bind the port.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

void StartServer() {
  char dir[] = "/tmp/qo-redis-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) Fail("mkdtemp");
  g_serverDir = dir;
  const std::string port = std::to_string(FreePort());
  std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--port", port,
                                   "--dir", g_serverDir, "--save", "", "--appendonly", "no",
                                   "--loglevel", "warning",
                                   "--logfile", g_serverDir + "/redis.log"};
  std::vector<char*> argv;
  // These pointers refer to the strings' own buffers, so args must stay unchanged until the spawn;
  // the list must end with a null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&g_server, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    Fail("cannot start redis-server (Debian: redis-server)");
  }
  std::atexit(StopServer);
  g_connect = "redis://127.0.0.1:" + port;
  // Ready once a queue can be opened on it.
  for (int i = 0; i < 200; ++i) {
    // Each try uses a fresh object and releases it whatever Open returns. 200 tries with 50 ms
    // pauses allow at least ten seconds.
    IObject* object = nullptr;
    Redis().create(&object, "CMsgQueueRedis");
    auto* q = static_cast<IMsgQueue*>(object);
    q->Initialize();
    const int r = q->Open(1, "bench.ping", 0, g_connect.c_str());
    q->Uninitialize();
    Redis().release(q);
    if (r == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Fail("redis-server did not answer on " + g_connect);
}

}  // namespace
}  // namespace bench
}  // namespace qo

int main(int argc, char** argv) {
  using namespace qo::bench;
  std::vector<char*> args;
  bool brief = false;
  bool minTimeGiven = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
    } else if (std::strncmp(argv[i], "--connect=", 10) == 0) {
      g_connect = argv[i] + 10;
    } else {
      if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) minTimeGiven = true;
      args.push_back(argv[i]);
    }
  }
  static char minTime[] = "--benchmark_min_time=0.01";
  if (brief) {
    g_batch /= 10;
    if (!minTimeGiven) args.push_back(minTime);
  }
  const std::string self = argv[0];
  const std::size_t slash = self.rfind('/');
  g_libraryDir = slash == std::string::npos ? "./" : self.substr(0, slash + 1);
  if (g_connect.empty()) StartServer();
  std::printf("Redis server: %s\n", g_connect.c_str());

  struct Entry {
    const char* name;
    Plugin& (*plugin)();
  };
  const Entry queues[] = {{"stl", &Stl}, {"redis", &Redis}};
  for (const Entry& e : queues) {
    benchmark::RegisterBenchmark((std::string("pair/") + e.name).c_str(),
                                 [p = e.plugin](benchmark::State& s) { BM_Pair(s, p); });
    for (int threads : {1, 4}) {
      const std::string n = std::to_string(threads) + "p" + std::to_string(threads) + "c/" + e.name;
      benchmark::RegisterBenchmark(n.c_str(), [p = e.plugin, threads](benchmark::State& s) {
        BM_Flow(s, p, threads);
      })->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  struct Way {
    const char* name;
    const char* options;
  };
  for (const Way& w : {Way{"kept", ""}, Way{"pop", "?mode=pop"}}) {
    const std::string options = w.options;
    for (const auto& [p, c] : {std::pair<int, int>{1, 1}, {4, 4}, {1, 16}, {4, 32}}) {
      const std::string n = std::string(w.name) + "/" + std::to_string(p) + "p" +
                            std::to_string(c) + "c";
      benchmark::RegisterBenchmark(n.c_str(), [options, p = p, c = c](benchmark::State& s) {
        BM_Ways(s, options, p, c);
      })->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark((std::string(w.name) + "/latency").c_str(),
                                 [options](benchmark::State& s) { BM_Latency(s, options); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(brief ? 50 : 500);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  TableReporter table(benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  StopServer();
  return 0;
}
