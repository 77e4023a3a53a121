// What the Redis suites share: the plug-ins loaded as a host loads them (by
// file name, each with its own four exports), queues made through them, and
// the servers the test fixture started (redis_servers.sh), reached directly
// with hiredis to look at or disturb them. On Windows (under wine) the
// plug-ins load with LoadLibrary, the direct connections are WinSock
// sockets carrying hiredis's formatter and reader, and the fixture's script
// runs as the Linux program it is (wine starts it), its end awaited through
// a file it writes.
//
// redis_paths.h, written by redis_fixture.cmake, names QO_STL_LIBRARY and
// QO_REDIS_LIBRARY, the two plug-ins; QO_REDIS_DIR, where the fixture keeps
// its servers; QO_REDIS_SERVERS, its script; QO_REDIS_PEER, the peer host.
#ifndef QO_TESTS_SUPPORT_REDIS_ENV_H_
#define QO_TESTS_SUPPORT_REDIS_ENV_H_

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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
#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) {
      error = "LoadLibrary failed with error " + std::to_string(GetLastError());
      return;
    }
    auto symbol = [handle](const char* name) {
      return reinterpret_cast<void*>(GetProcAddress(handle, name));
    };
#else
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error = dlerror();
      return;
    }
    auto symbol = [handle](const char* name) { return dlsym(handle, name); };
#endif
    create = reinterpret_cast<qo::CreateObjectFn>(symbol("CreateObject"));
    query = reinterpret_cast<qo::QueryObjectsFn>(symbol("QueryObjects"));
    release = reinterpret_cast<qo::ReleaseObjectFn>(symbol("ReleaseObject"));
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

// Runs a shell command line on the machine the servers run on; its exit
// status.
inline int RunShell(const std::string& line) {
#if defined(_WIN32)
  // Wine starts a Linux program, but a wait on it ends at once and without
  // its status: the shell writes the status to a file of this call's own
  // when the command is done, which the call waits for (60 s at most). The
  // file is made here first, so that its name is no other call's. A name
  // made of the process id is not: wine reuses process ids, and each wine
  // server (one per run) numbers its processes alike, so a call could read
  // another's status (a shell of a process that ended, or of a run beside
  // this one), return before its own command was done, and leave its own
  // status unread.
  char made[MAX_PATH];
  if (GetTempFileNameA(QO_REDIS_DIR, "ctl", 0, made) == 0) return -1;
  std::string file = made;
  const std::size_t cut = file.find_last_of("\\/");
  if (cut != std::string::npos) file = file.substr(cut + 1);
  const std::string done = std::string(QO_REDIS_DIR) + "/" + file;
  const std::string shell = "/bin/sh -c \"" + line + "; echo $? >'" + done +
                            ".part' && mv '" + done + ".part' '" + done + "'\"";
  // Started directly, not through cmd, which would take the line apart.
  std::vector<char> commandLine(shell.begin(), shell.end());
  commandLine.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    std::remove(done.c_str());
    return -1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Empty until the shell's status replaces it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = -1;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(done);
    if (in >> status) break;
    status = -1;
    in.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::remove(done.c_str());
  return status;
#else
  return std::system(line.c_str());
#endif
}

// Runs the fixture's script on server name: "kill", "crash" or "revive".
// Its exit status.
inline int ServerControl(const char* command, const std::string& name) {
  return RunShell(std::string("'") + QO_REDIS_SERVERS + "' " + command + " '" +
                  std::string(QO_REDIS_DIR) + "' " + name);
}

// Stops (SIGSTOP) or continues (SIGCONT) the server process pid; 0 when
// done.
inline int StallServer(int pid, bool stop) {
#if defined(_WIN32)
  return RunShell(std::string("kill -") + (stop ? "STOP " : "CONT ") +
                  std::to_string(pid));
#else
  return kill(pid, stop ? SIGSTOP : SIGCONT);
#endif
}

inline int ThisProcessId() {
#if defined(_WIN32)
  return _getpid();
#else
  return getpid();
#endif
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
  return stem + "." + test + "." + std::to_string(ThisProcessId()) + "." +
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

#if defined(_WIN32)
// hiredis's connections need POSIX sockets: on Windows a blocking WinSock
// socket carries what hiredis's formatter writes, and its reader takes the
// replies.
class DirectSocket {
 public:
  explicit DirectSocket(int port) {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s_ != INVALID_SOCKET &&
        connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
    reader_ = redisReaderCreate();
  }
  ~DirectSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    if (reader_ != nullptr) redisReaderFree(reader_);
    if (started_) WSACleanup();
  }
  DirectSocket(const DirectSocket&) = delete;
  DirectSocket& operator=(const DirectSocket&) = delete;

  bool ok() const { return s_ != INVALID_SOCKET && reader_ != nullptr; }

  redisReply* Command(int argc, const char** argv, const std::size_t* sizes) {
    if (!ok()) return nullptr;
    char* command = nullptr;
    const int length = redisFormatCommandArgv(&command, argc, argv, sizes);
    if (length < 0) return nullptr;
    int sent = 0;
    while (sent < length) {
      const int n = send(s_, command + sent, length - sent, 0);
      if (n <= 0) break;
      sent += n;
    }
    redisFreeCommand(command);
    if (sent < length) return nullptr;
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK) return nullptr;
      if (reply != nullptr) return static_cast<redisReply*>(reply);
      char buf[16384];
      const int n = recv(s_, buf, sizeof buf, 0);
      if (n <= 0) return nullptr;
      redisReaderFeed(reader_, buf, static_cast<std::size_t>(n));
    }
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  redisReader* reader_ = nullptr;
  bool started_ = false;
};
#endif

class Direct {
 public:
#if defined(_WIN32)
  explicit Direct(int port) : socket_(new DirectSocket(port)) {}

  bool ok() const { return socket_->ok(); }
#else
  explicit Direct(int port) {
    context_ = redisConnect("127.0.0.1", port);
  }
  ~Direct() {
    if (context_ != nullptr) redisFree(context_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  bool ok() const { return context_ != nullptr && context_->err == 0; }
#endif

  // Sends the words as one command, each binary safe.
  Reply Command(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> sizes;
    for (const std::string& w : words) {
      argv.push_back(w.data());
      sizes.push_back(w.size());
    }
#if defined(_WIN32)
    return Reply(socket_->Command(static_cast<int>(argv.size()), argv.data(),
                                  sizes.data()));
#else
    return Reply(static_cast<redisReply*>(redisCommandArgv(
        context_, static_cast<int>(argv.size()), argv.data(), sizes.data())));
#endif
  }

  std::string Text(const std::vector<std::string>& words) {
    Reply r = Command(words);
    if (r == nullptr) return "<no reply>";
    if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
    if (r->str == nullptr) return "";
    return std::string(r->str, r->len);
  }

 private:
#if defined(_WIN32)
  std::unique_ptr<DirectSocket> socket_;
#else
  redisContext* context_ = nullptr;
#endif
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

#endif  // QO_TESTS_SUPPORT_REDIS_ENV_H_
