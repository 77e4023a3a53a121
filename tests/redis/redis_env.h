// What the Redis suites share: the plug-ins loaded as a host loads them (by
// file name, each with its own four exports), queues made through them, and
// the servers the test fixture started (redis_servers.sh), reached directly
// with hiredis to look at or disturb them.
//
// redis_paths.h, written by CMakeLists.txt, names QO_STL_LIBRARY and
// QO_REDIS_LIBRARY, the two plug-ins; QO_REDIS_DIR, where the fixture keeps
// its servers; QO_REDIS_SERVERS, its script; QO_REDIS_PEER, the peer host.
#ifndef QO_TESTS_REDIS_REDIS_ENV_H_
#define QO_TESTS_REDIS_REDIS_ENV_H_

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qo/msg.h"
#include "redis_paths.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "support/messages.h"
#include "support/module_queue.h"
#include "support/options.h"

namespace qo_redis_test {

// One plug-in, loaded once per process and never unloaded.
struct Plugin {
  qo::CreateObjectFn create = nullptr;
  qo::QueryObjectsFn query = nullptr;
  qo::ReleaseObjectFn release = nullptr;
  std::string error;

  explicit Plugin(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error = dlerror();
      return;
    }
    create = reinterpret_cast<qo::CreateObjectFn>(dlsym(handle, "CreateObject"));
    query = reinterpret_cast<qo::QueryObjectsFn>(dlsym(handle, "QueryObjects"));
    release =
        reinterpret_cast<qo::ReleaseObjectFn>(dlsym(handle, "ReleaseObject"));
    if (create == nullptr || query == nullptr || release == nullptr) {
      error = "missing export in " + path;
    }
  }
};

inline Plugin& StlPlugin() {
  static Plugin plugin(QO_STL_LIBRARY);
  return plugin;
}

inline Plugin& RedisPlugin() {
  static Plugin plugin(QO_REDIS_LIBRARY);
  return plugin;
}

// The port of server name ("plain", "secured", "spare", "node1".."node3").
inline int ServerPort(const std::string& name) {
  std::ifstream in(std::string(QO_REDIS_DIR) + "/" + name + ".port");
  int port = 0;
  in >> port;
  return port;
}

inline std::string ServerUrl(const std::string& name) {
  return "redis://127.0.0.1:" + std::to_string(ServerPort(name));
}

// Runs the fixture's script on server name: "kill", "crash" or "revive".
inline int ServerControl(const char* command, const std::string& name) {
  const std::string line = std::string("'") + QO_REDIS_SERVERS +
                           "' " + command + " '" + std::string(QO_REDIS_DIR) +
                           "' " + name;
  return std::system(line.c_str());
}

// A name no other test, and no earlier run, uses.
inline std::string UniqueName(const std::string& stem) {
  static std::atomic<int> serial{0};
  const ::testing::TestInfo* info =
      ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info != nullptr ? info->name() : "";
  for (char& c : test) {
    if (c == '/') c = '.';
  }
  return stem + "." + test + "." + std::to_string(getpid()) + "." +
         std::to_string(serial++);
}

using QueuePtr = qo_test::ModuleQueuePtr;

// An initialised queue of the plug-in's class, not yet opened.
inline QueuePtr NewQueue(Plugin& plugin, const char* className) {
  if (plugin.create == nullptr) return QueuePtr(nullptr, {nullptr});
  qo::IObject* object = nullptr;
  if (plugin.create(&object, className) != 0 || object == nullptr) {
    return QueuePtr(nullptr, {plugin.release});
  }
  QueuePtr queue(static_cast<qo::IMsgQueue*>(object), {plugin.release});
  if (queue->Initialize() != 0) return QueuePtr(nullptr, {plugin.release});
  return queue;
}

// A CMsgQueueRedis opened on name at connect.
inline QueuePtr OpenRedis(const std::string& name, const std::string& connect,
                          int id = 1) {
  QueuePtr queue = NewQueue(RedisPlugin(), "CMsgQueueRedis");
  if (queue != nullptr) {
    EXPECT_EQ(queue->Open(id, name.c_str(), 0, connect.c_str()), 0)
        << queue->GetErrorText();
  }
  return queue;
}

// The shared record and option helpers.
using qo_test::GetInt;
using qo_test::GetText;
using qo_test::Inline;
using qo_test::SetInt;
using qo_test::TagOf;

// A direct connection to a server, for looking and disturbing.
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class Direct {
 public:
  explicit Direct(int port) {
    context_ = redisConnect("127.0.0.1", port);
  }
  ~Direct() {
    if (context_ != nullptr) redisFree(context_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  bool ok() const { return context_ != nullptr && context_->err == 0; }

  // Sends the words as one command, each binary safe.
  Reply Command(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> sizes;
    for (const std::string& w : words) {
      argv.push_back(w.data());
      sizes.push_back(w.size());
    }
    return Reply(static_cast<redisReply*>(redisCommandArgv(
        context_, static_cast<int>(argv.size()), argv.data(), sizes.data())));
  }

  std::string Text(const std::vector<std::string>& words) {
    Reply r = Command(words);
    if (r == nullptr) return "<no reply>";
    if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
    if (r->str == nullptr) return "";
    return std::string(r->str, r->len);
  }

 private:
  redisContext* context_ = nullptr;
};

// The closing figure of the Redis suites: the records each process moved
// through a server and how many of them were lost or arrived twice, in the
// ordinary runs and in those where the server was killed mid-run (where,
// without a consumer id, a broken Get may lose the record it took, and a
// retried Put may store its record twice). Printed after GoogleTest's own
// summary by every case that moved records, as
//   redis: N moved, N lost, N doubled; server killed mid-run: N moved, N lost
//   in broken Gets, N doubled by retries
// (one line), which the test command's summary merges over the cases.
struct RedisTally {
  std::atomic<long long> moved{0}, lost{0}, doubled{0};
  std::atomic<long long> restartMoved{0}, restartLost{0}, restartDoubled{0};
};

inline RedisTally& Tally() {
  static RedisTally tally;
  return tally;
}

class RedisFigure : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    const RedisTally& t = Tally();
    if (t.moved + t.restartMoved == 0) return;
    std::printf("redis: %lld moved, %lld lost, %lld doubled; server killed mid-run: "
                "%lld moved, %lld lost in broken Gets, %lld doubled by retries\n",
                t.moved.load(), t.lost.load(), t.doubled.load(), t.restartMoved.load(),
                t.restartLost.load(), t.restartDoubled.load());
    std::fflush(stdout);
  }
};

inline bool AddRedisFigure() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RedisFigure);
  return true;
}
[[maybe_unused]] inline const bool g_redisFigure = AddRedisFigure();

// The list key of the queue named name (mode=pop's and earlier versions'
// records, read by every Get).
inline std::string KeyOf(const std::string& name) { return "qoMsgQueue:{" + name + "}"; }
// The stream of the queue named name, where Put appends, and its group.
inline std::string StreamOf(const std::string& name) { return KeyOf(name) + ":entries"; }
constexpr char kGroup[] = "qo";

}  // namespace qo_redis_test

#endif  // QO_TESTS_REDIS_REDIS_ENV_H_
