// CMsgQueueRedis on a given server, without the benchmark library, so that
// the Linux plug-in and both Windows DLLs (under wine) run the same work on
// the same server in one run (scripts/bench.sh --wine). The plug-in is
// loaded by file name from beside the program, as a host loads it; the
// record is the 256-byte one of records.h.
//
//   qo_redis_portable_bench --connect=TEXT [--brief]
//
// Scenarios, as bench/redis_bench.cpp has them:
//   pair   one thread puts one message and gets it back: microseconds per
//          pair (two round trips to the server)
//   1p1c   one producer and one consumer move a batch: messages per second
// Each is repeated and its median printed, one line each:
//   redis pair: <us> us per pair
//   redis 1p1c: <n> messages per second
#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "records.h"

namespace qo {
namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string g_connect;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "redis_portable_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Plugin {
  CreateObjectFn create = nullptr;
  ReleaseObjectFn release = nullptr;
};

Plugin Load(const std::string& path) {
  Plugin p;
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) Fail("cannot load " + path);
  FARPROC create = GetProcAddress(handle, "CreateObject");
  FARPROC release = GetProcAddress(handle, "ReleaseObject");
  std::memcpy(&p.create, &create, sizeof p.create);
  std::memcpy(&p.release, &release, sizeof p.release);
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(dlerror());
  void* create = dlsym(handle, "CreateObject");
  void* release = dlsym(handle, "ReleaseObject");
  std::memcpy(&p.create, &create, sizeof p.create);
  std::memcpy(&p.release, &release, sizeof p.release);
#endif
  if (p.create == nullptr || p.release == nullptr) Fail("exports missing in " + path);
  return p;
}

int ProcessId() {
#if defined(_WIN32)
  return _getpid();
#else
  return getpid();
#endif
}

// One opened queue of a fresh name, cleared when done.
class Queue {
 public:
  explicit Queue(Plugin& plugin) : plugin_(plugin) {
    static int serial = 0;
    IObject* object = nullptr;
    if (plugin.create(&object, "CMsgQueueRedis") != 0 || object == nullptr) {
      Fail("CreateObject CMsgQueueRedis");
    }
    q_ = static_cast<IMsgQueue*>(object);
    const std::string name =
        "bench." + std::to_string(ProcessId()) + "." + std::to_string(serial++);
    if (q_->Initialize() != 0 || q_->Open(1, name.c_str(), 0, g_connect.c_str()) != 0) {
      Fail(std::string("Open: ") + q_->GetErrorText());
    }
    std::uint32_t wait = 1000;
    q_->SetOptions(OPT_MSGQUEUE_TIMEOUT, &wait, 4);
  }
  ~Queue() {
    q_->Clear();
    q_->Uninitialize();
    plugin_.release(q_);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Put(CMsg& msg) {
    if (q_->Put(&msg) != 0) Fail(std::string("Put: ") + q_->GetErrorText());
  }
  void Get(CMsg& msg) {
    for (int misses = 0;; ++misses) {
      const int r = q_->Get(&msg);
      if (r == 0) return;
      if (r != kNoMessage || misses == 10) Fail(std::string("Get: ") + q_->GetErrorText());
    }
  }

 private:
  Plugin& plugin_;
  IMsgQueue* q_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per put-and-get pair over pairs pairs.
double Pair(Plugin& plugin, int pairs) {
  Queue queue(plugin);
  CMsg out{};
  const auto start = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    CMsg in = MakeRecord();
    Stamp(in, static_cast<std::uint64_t>(i));
    queue.Put(in);
    queue.Get(out);
    if (SeqOf(out) != static_cast<std::uint64_t>(i)) Fail("pair: wrong message");
  }
  const std::chrono::duration<double, std::micro> took = Clock::now() - start;
  return took.count() / pairs;
}

// Messages per second from one producer to one consumer.
double Flow(Plugin& plugin, int batch) {
  Queue queue(plugin);
  std::uint64_t sum = 0;
  const auto start = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < batch; ++i) {
      CMsg msg = MakeRecord();
      Stamp(msg, static_cast<std::uint64_t>(i));
      queue.Put(msg);
    }
  });
  std::thread consumer([&] {
    CMsg msg{};
    for (int i = 0; i < batch; ++i) {
      queue.Get(msg);
      sum += SeqOf(msg);
    }
  });
  producer.join();
  consumer.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  if (sum != SeqSum(static_cast<std::uint64_t>(batch))) Fail("1p1c: messages lost or doubled");
  return batch / took.count();
}

}  // namespace
}  // namespace bench
}  // namespace qo

int main(int argc, char** argv) {
  using namespace qo::bench;
  bool brief = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
    } else if (std::strncmp(argv[i], "--connect=", 10) == 0) {
      g_connect = argv[i] + 10;
    } else {
      Fail(std::string("unknown argument ") + argv[i]);
    }
  }
  if (g_connect.empty()) Fail("--connect=redis://HOST:PORT is required");
  std::string dir = argv[0];
  const std::size_t slash = dir.find_last_of("/\\");
  dir = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
  Plugin plugin = Load(dir + QO_REDIS_FILE);
  const int repetitions = brief ? 3 : 7;
  const int pairs = brief ? 500 : 5000;
  const int batch = brief ? 2000 : 20000;
  Pair(plugin, pairs / 10);  // connections made, caches warm
  std::vector<double> pairUs;
  std::vector<double> flowRate;
  for (int r = 0; r < repetitions; ++r) {
    pairUs.push_back(Pair(plugin, pairs));
    flowRate.push_back(Flow(plugin, batch));
  }
  std::printf("redis pair: %.1f us per pair\n", Median(pairUs));
  std::printf("redis 1p1c: %.0f messages per second\n", Median(flowRate));
  return 0;
}
