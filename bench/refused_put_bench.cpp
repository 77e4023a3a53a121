// The cost of a refused Put (a full queue), which raises a failure and sends
// its debugger line, beside an accepted put-and-get pair: with nobody
// listening on the debug channel, and with a listener draining it. And a
// worker pool through a small queue, its producers retrying each refused
// Put (/0) or waiting in it (/1, a put timeout without limit).
//
//   build/bench/bin/qo_refused_put_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"

namespace {

qo::IMsgQueue* MakeQueue(unsigned depth) {
  qo::IObject* object = nullptr;
  if (CreateObject(&object, "CMsgQueueStl") != 0 || object == nullptr) {
    std::abort();
  }
  auto* q = static_cast<qo::IMsgQueue*>(object);
  q->Initialize();
  q->Open(1, "bench", 0, "");
  q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4);
  return q;
}

// A listener of the debug channel in a directory of its own, reading until
// the process ends.
class Listener {
 public:
  Listener() {
    char dir[] = "/tmp/qo-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/debug.sock",
                  dir);
    path_ = address.sun_path;
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0) {
      std::abort();
    }
    std::thread([fd = fd_] {
      const int c = accept(fd, nullptr, nullptr);
      char buf[1024];
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
    }).detach();
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

void RefusedPut(benchmark::State& state) {
  qo::IMsgQueue* q = MakeQueue(1);
  qo::CMsg msg{};
  msg.type = qo::kMsgInline;
  q->Put(&msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(q->Put(&msg));
  }
  ReleaseObject(q);
}

void PutGetPair(benchmark::State& state) {
  qo::IMsgQueue* q = MakeQueue(0);
  qo::CMsg msg{};
  msg.type = qo::kMsgInline;
  for (auto _ : state) {
    q->Put(&msg);
    q->Get(&msg);
  }
  ReleaseObject(q);
}

void RefusedPutNoListener(benchmark::State& state) {
  unsetenv("QO_DEBUG_DIR");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-qo-bench", 1);
  RefusedPut(state);
}

void RefusedPutListener(benchmark::State& state) {
  static Listener listener;
  setenv("QO_DEBUG_DIR", listener.dir().c_str(), 1);
  RefusedPut(state);
}

// Four producers and one consumer, depth 16, 40 000 messages a round.
void FullQueuePool(benchmark::State& state) {
  unsetenv("QO_DEBUG_DIR");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-qo-bench", 1);
  constexpr int kProducers = 4;
  constexpr int kEach = 10000;
  qo::IMsgQueue* q = MakeQueue(16);
  std::uint32_t putMs = state.range(0) != 0 ? 0xFFFFFFFFu : 0;
  std::uint32_t getMs = 0xFFFFFFFFu;
  q->SetOptions(qo::OPT_MSGQUEUE_PUT_TIMEOUT, &putMs, 4);
  q->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &getMs, 4);
  long long refused = 0;
  for (auto _ : state) {
    std::atomic<long long> round{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        qo::CMsg msg{};
        msg.type = qo::kMsgInline;
        long long mine = 0;
        for (int i = 0; i < kEach; ++i) {
          while (q->Put(&msg) != 0) ++mine;
        }
        round += mine;
      });
    }
    qo::CMsg out{};
    for (int n = 0; n < kProducers * kEach; ++n) q->Get(&out);
    for (auto& t : producers) t.join();
    refused += round;
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["refused/round"] = benchmark::Counter(refused / rounds);
  state.SetItemsProcessed(state.iterations() * kProducers * kEach);
  ReleaseObject(q);
}

BENCHMARK(PutGetPair);
BENCHMARK(FullQueuePool)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RefusedPutNoListener);
BENCHMARK(RefusedPutListener);

// Prints each case's time as a multiple of the accepted pair's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto pair = times_.find("PutGetPair");
    if (pair == times_.end() || pair->second <= 0) return;
    for (const auto& [name, time] : times_) {
      std::printf("%-24s %6.2f x PutGetPair\n", name.c_str(),
                  time / pair->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
