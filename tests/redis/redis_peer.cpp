// qo_redis_peer: a host process of its own for the suites across processes.
// It loads the Redis plug-in by file name, as any host does.
//
//   qo_redis_peer produce CONNECT NAME THREADS COUNT
//       THREADS threads each put COUNT records tagged (thread << 20 | n),
//       retrying a Put refused as full.
//   qo_redis_peer consume CONNECT NAME THREADS TOTAL
//       THREADS threads get until TOTAL records arrived; checks that none
//       came twice and that each thread saw each producer's records in
//       order. Prints "received TOTAL" and exits 0, or says what was wrong.
//   qo_redis_peer put CONNECT NAME DEPTH
//       one Put with the depth limit DEPTH; prints its code and text.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "redis_paths.h"
#include "support/messages.h"

namespace {

qo::CreateObjectFn g_create = nullptr;
qo::ReleaseObjectFn g_release = nullptr;

qo::IMsgQueue* OpenQueue(const char* connect, const char* name) {
  qo::IObject* object = nullptr;
  if (g_create(&object, "CMsgQueueRedis") != 0 || object == nullptr) return nullptr;
  auto* q = static_cast<qo::IMsgQueue*>(object);
  if (q->Initialize() != 0 || q->Open(1, name, 0, connect) != 0) {
    std::fprintf(stderr, "open: %d %s\n", q->GetErrorCode(), q->GetErrorText());
    return nullptr;
  }
  return q;
}

int Produce(qo::IMsgQueue* q, int threads, std::uint32_t count) {
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < count; ++i) {
        qo::CMsg msg = qo_test::Inline(static_cast<std::uint32_t>(t) << 20 | i);
        int r;
        while ((r = q->Put(&msg)) == qo::kQueueFull) std::this_thread::yield();
        if (r != 0) {
          std::fprintf(stderr, "put: %d %s\n", r, q->GetErrorText());
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return failures == 0 ? 0 : 1;
}

int Consume(qo::IMsgQueue* q, int threads, long total) {
  std::uint32_t wait = 200;
  q->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &wait, 4);
  std::atomic<long> arrived{0};
  std::atomic<int> idle{0};
  std::mutex mutex;
  std::set<std::uint32_t> seen;
  std::vector<std::string> faults;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::map<std::uint32_t, std::uint32_t> last;
      while (arrived < total && idle < 100) {
        qo::CMsg out{};
        const int r = q->Get(&out);
        if (r == qo::kNoMessage) {
          ++idle;  // 100 empty waits of 200 ms in all: the producer is gone
          continue;
        }
        std::lock_guard<std::mutex> hold(mutex);
        if (r != 0) {
          faults.push_back("get: " + std::to_string(r) + " " + q->GetErrorText());
          return;
        }
        const std::uint32_t tag = qo_test::TagOf(out);
        if (!seen.insert(tag).second) faults.push_back("twice: " + std::to_string(tag));
        const std::uint32_t producer = tag >> 20;
        if (last.count(producer) != 0 && last[producer] >= (tag & 0xFFFFF)) {
          faults.push_back("out of order: " + std::to_string(tag));
        }
        last[producer] = tag & 0xFFFFF;
        ++arrived;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const std::string& f : faults) std::printf("%s\n", f.c_str());
  std::printf("received %ld\n", arrived.load());
  return faults.empty() && arrived == total ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qo_redis_peer produce|consume|put CONNECT NAME N [M]\n");
    return 2;
  }
  void* library = dlopen(QO_REDIS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  g_create = reinterpret_cast<qo::CreateObjectFn>(dlsym(library, "CreateObject"));
  g_release = reinterpret_cast<qo::ReleaseObjectFn>(dlsym(library, "ReleaseObject"));
  qo::IMsgQueue* q = OpenQueue(argv[2], argv[3]);
  if (q == nullptr) return 2;
  const std::string mode = argv[1];
  int result = 2;
  if (mode == "produce" && argc == 6) {
    result = Produce(q, std::atoi(argv[4]), static_cast<std::uint32_t>(std::atol(argv[5])));
  } else if (mode == "consume" && argc == 6) {
    result = Consume(q, std::atoi(argv[4]), std::atol(argv[5]));
  } else if (mode == "put") {
    std::uint32_t depth = static_cast<std::uint32_t>(std::atol(argv[4]));
    q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4);
    qo::CMsg msg = qo_test::Inline(0);
    const int r = q->Put(&msg);
    std::printf("%d %s\n", r, r == 0 ? "" : q->GetErrorText());
    result = 0;
  }
  q->Uninitialize();
  g_release(q);
  return result;
}
