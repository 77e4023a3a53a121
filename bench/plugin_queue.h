// What the Redis benchmarks share (redis_bench.cpp, with the benchmark
// library on Linux, and redis_portable_bench.cpp, without it, for Linux and
// Windows): a plug-in loaded by file name as a host loads it, and one opened
// queue of it on a connect text, cleared when done. Each program defines
// Fail, which reports and ends it.
#ifndef QO_BENCH_PLUGIN_QUEUE_H_
#define QO_BENCH_PLUGIN_QUEUE_H_

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"

namespace qo {
namespace bench {

[[noreturn]] void Fail(const std::string& what);

struct Plugin {
  const char* className;
  CreateObjectFn create = nullptr;
  ReleaseObjectFn release = nullptr;
};

// The plug-in at path, making objects of className.
inline Plugin LoadPlugin(const std::string& path, const char* className) {
  Plugin p{className};
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) Fail("cannot load " + path);
  FARPROC create = GetProcAddress(handle, "CreateObject");
  FARPROC release = GetProcAddress(handle, "ReleaseObject");
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(dlerror());
  void* create = dlsym(handle, "CreateObject");
  void* release = dlsym(handle, "ReleaseObject");
#endif
  std::memcpy(&p.create, &create, sizeof p.create);
  std::memcpy(&p.release, &release, sizeof p.release);
  if (p.create == nullptr || p.release == nullptr) Fail("exports missing in " + path);
  return p;
}

// One opened queue, named name, on connect; Gets wait up to a second.
class Queue {
 public:
  Queue(Plugin& plugin, const std::string& name, const std::string& connect)
      : plugin_(plugin) {
    IObject* object = nullptr;
    if (plugin.create(&object, plugin.className) != 0 || object == nullptr) {
      Fail(std::string("CreateObject ") + plugin.className);
    }
    q_ = static_cast<IMsgQueue*>(object);
    if (q_->Initialize() != 0 || q_->Open(1, name.c_str(), 0, connect.c_str()) != 0) {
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

  // A name no other queue of this process or another has had.
  static std::string NewName() {
    static int serial = 0;
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    return "bench." + std::to_string(pid) + "." + std::to_string(serial++);
  }

  void Put(CMsg& msg) {
    if (q_->Put(&msg) != 0) Fail(std::string("Put: ") + q_->GetErrorText());
  }
  // Gets one message, allowing ten empty answers in a row.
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

}  // namespace bench
}  // namespace qo

#endif  // QO_BENCH_PLUGIN_QUEUE_H_
