// How CMsgQueueRedis reaches its servers: TLS and Unix sockets, what it
// does with replies it cannot use (passing states, echoed secrets, replies
// too large or too slow), and a cluster that fails over. Servers that
// misbehave on purpose are played by a small fake server in this file.
//
// On Windows (under wine) the cases of the fake server, the fixture's
// servers and a silent listener run over WinSock. Not there: TLS with PEM
// files (tls_win32_test.cpp has Schannel's cases), Unix sockets (Windows
// refuses them), and the servers this suite starts and stops itself (a
// replica, a stopped seed, a cluster that fails over), which it drives with
// POSIX signals.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_env.h"
#include "support/debug_capture.h"

namespace qo_redis_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

#if !defined(_WIN32)
std::string Dir() { return QO_REDIS_DIR; }
#endif

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- A fake server ------------------------------------------------------------

// The sockets of the fake servers and listeners.
#if defined(_WIN32)
using Sock = SOCKET;
const Sock kNoSock = INVALID_SOCKET;
constexpr int kNoSignal = 0;
void CloseSock(Sock s) { closesocket(s); }
void StopSock(Sock s) { shutdown(s, SD_BOTH); }
// WinSock started once for the process.
void NeedSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using Sock = int;
constexpr Sock kNoSock = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
void CloseSock(Sock s) { close(s); }
void StopSock(Sock s) { shutdown(s, SHUT_RDWR); }
void NeedSockets() {}
#endif

// A loopback listener on a free port; its port in *port.
Sock Listen(int backlog, int* port) {
  NeedSockets();
  const Sock s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog > 0) listen(s, backlog);
  socklen_t size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  *port = ntohs(a.sin_port);
  return s;
}

// Accepts connections on a loopback port, one at a time, and answers each
// command: PING with PONG, CLUSTER with "no cluster" (unless cluster says
// that answer answers it too), any other with what answer(fd, name) writes
// to the socket itself.
class FakeServer {
 public:
  using Answer = std::function<void(Sock fd, const std::string& name)>;

  explicit FakeServer(Answer answer, bool cluster = false)
      : answer_(std::move(answer)), cluster_(cluster) {
    listener_ = Listen(8, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    StopSock(listener_);
    CloseSock(listener_);
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string Url(const std::string& query = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + query;
  }
  std::string Name() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      const Sock fd = accept(listener_, nullptr, nullptr);
      if (fd == kNoSock) return;
      char buf[4096];
      for (;;) {
        const int n = static_cast<int>(recv(fd, buf, sizeof buf, 0));
        if (n <= 0) break;
        // "*N\r\n$L\r\nNAME\r\n...": the first word names the command.
        const std::string text(buf, static_cast<std::size_t>(n));
        const std::size_t dollar = text.find('$');
        const std::size_t start = text.find("\r\n", dollar) + 2;
        const std::string name = text.substr(start, text.find("\r\n", start) - start);
        if (name == "PING") {
          send(fd, "+PONG\r\n", 7, kNoSignal);
        } else if (name == "CLUSTER" && !cluster_) {
          const char kNone[] = "-ERR This instance has cluster support disabled\r\n";
          send(fd, kNone, sizeof kNone - 1, kNoSignal);
        } else {
          answer_(fd, name);
        }
      }
      CloseSock(fd);
    }
  }

  Answer answer_;
  bool cluster_;
  Sock listener_ = kNoSock;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};


// A listener that takes connections into its backlog and never reads or
// answers: a node that hangs.
class SilentListener {
 public:
  SilentListener() { fd_ = Listen(64, &port_); }
  ~SilentListener() { CloseSock(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  Sock fd_ = kNoSock;
  int port_ = 0;
};

#if !defined(_WIN32)
// A loopback port nothing listens on now.
int FreePort() {
  int port = 0;
  CloseSock(Listen(0, &port));
  return port;
}

// A redis-server of the test's own on a free loopback port, which it may
// stop (SIGSTOP) and always resumes and ends when it goes.
class OwnServer {
 public:
  explicit OwnServer(const std::string& extra = "") : port_(FreePort()) {
    const std::string stem = Dir() + "/own-" + std::to_string(port_);
    pidFile_ = stem + ".pid";
    const std::string line = "redis-server --bind 127.0.0.1 --port " +
                             std::to_string(port_) + " --dir '" + Dir() +
                             "' --daemonize yes --pidfile '" + pidFile_ +
                             "' --logfile '" + stem + ".log' --save '' --appendonly no " +
                             extra + " >/dev/null";
    if (std::system(line.c_str()) != 0) return;
    for (int i = 0; i < 200 && !up_; ++i) {
      Direct d(port_);
      up_ = d.ok() && d.Text({"PING"}) == "PONG";
      if (!up_) std::this_thread::sleep_for(milliseconds(25));
    }
    std::ifstream in(pidFile_);
    in >> pid_;
  }
  ~OwnServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && kill(pid_, 0) == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(25));
    }
    kill(pid_, SIGKILL);
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool Up() const { return up_ && pid_ > 0; }
  int Port() const { return port_; }
  std::string Name() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

 private:
  int port_;
  std::string pidFile_;
  pid_t pid_ = 0;
  bool up_ = false;
};

#endif  // !_WIN32

void SendText(Sock fd, const std::string& text) {
  send(fd, text.data(), static_cast<int>(text.size()), kNoSignal);
}

// ---- Codes of replies -----------------------------------------------------------

TEST(RedisRepliesTest, PassingStatesAreTryAgainAndOtherErrorsRefusals) {
  struct Case {
    const char* reply;
    int code;
  };
  const Case cases[] = {
      {"LOADING Redis is loading the dataset in memory", 534},
      {"TRYAGAIN Multiple keys request during rehashing of slot", 534},
      {"CLUSTERDOWN The cluster is down", 534},
      {"MASTERDOWN Link with MASTER is down", 534},
      {"BUSY Redis is busy running a script.", 534},
      {"BUSYGROUP Consumer Group name already exists", 533},
      {"ERR something else", 533},
      {"LOADINGX not a passing state", 533},
  };
  for (const Case& c : cases) {
    FakeServer server([&](Sock fd, const std::string&) {
      SendText(fd, std::string("-") + c.reply + "\r\n");
    });
    QueuePtr q = OpenRedis(UniqueName("passing"), server.Url());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(q->GetErrorCode(), c.code) << c.reply;
    const std::string text = q->GetErrorText();
    const std::string want =
        c.code == 534 ? "server " + server.Name() + " cannot serve EVALSHA (GetCount) now, try again: "
                      : "server " + server.Name() + " refused EVALSHA (GetCount): ";
    EXPECT_EQ(text, want + c.reply);
  }
}

// READONLY from a server that is no cluster node comes from a replica, and
// a replica stays one: no try-again, and the text says what the address
// names. In a cluster it is a failover under way (RedisFailoverTest).
#if !defined(_WIN32)
TEST(RedisRepliesTest, AWriteToAPlainReplicaIsRefusedForGood) {
  OwnServer replica("--replicaof 127.0.0.1 " + std::to_string(ServerPort("plain")));
  ASSERT_TRUE(replica.Up());
  QueuePtr q = OpenRedis(UniqueName("replica"),
                         "redis://127.0.0.1:" + std::to_string(replica.Port()));
  ASSERT_NE(q, nullptr);
  qo::CMsg msg = Inline(1);
  EXPECT_EQ(q->Put(&msg), 533);
  const std::string text = q->GetErrorText();
  EXPECT_EQ(text.rfind("server " + replica.Name() + " refused ", 0), 0u) << text;
  EXPECT_TRUE(Contains(text, ": the address names a replica, which takes no writes: "
                             "READONLY You can't write against a read only replica."))
      << text;
}
#endif

// A server that echoes what it got (a renamed AUTH answers "unknown
// command" with its arguments) never shows the password.
TEST(RedisRepliesTest, AnEchoedPasswordIsMaskedInTextAndDebuggerLine) {
  const std::string port = std::to_string(ServerPort("renamed"));
  const std::string connect = "redis://:qo-renamed-secret@127.0.0.1:" + port;
  std::vector<std::string> lines;
  std::string text;
  {
    qo::DebugCapture capture;
    QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Open(1, "renamed", 0, connect.c_str()), 533);
    text = q->GetErrorText();
    lines = capture.Lines();
  }
  EXPECT_EQ(text, "server 127.0.0.1:" + port +
                      " refused AUTH: ERR unknown command 'AUTH', with args "
                      "beginning with: ***");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_FALSE(Contains(line, "secret")) << line;
  }
}

// A server that answers one command twice: the reply that cannot belong
// drops the connection (531), and no later call takes it for its own,
// whether it came with the first reply or after it, while the connection
// waited in the pool.
TEST(RedisRepliesTest, ASecondReplyToOneCommandShiftsNothing) {
  std::atomic<int> answered{0};
  std::atomic<bool> together{true};
  std::atomic<bool> extraSent{false};
  FakeServer server([&](Sock fd, const std::string&) {
    const std::string own = ":" + std::to_string(++answered) + "\r\n";
    if (together) {
      SendText(fd, own + ":999\r\n");
    } else {
      SendText(fd, own);
      SendText(fd, ":999\r\n");
      extraSent = true;
    }
  });
  QueuePtr q = OpenRedis(UniqueName("twice"), server.Url());
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(q->GetErrorCode(), 531);
    EXPECT_EQ(std::string(q->GetErrorText()),
              "server " + server.Name() +
                  " connection lost during EVALSHA (GetCount): the server sent more "
                  "than one reply; the connection is dropped");
  }
  together = false;
  for (int i = 0; i < 5; ++i) {
    extraSent = false;
    const std::uint32_t count = q->GetCount();
    const int code = q->GetErrorCode();
    while (!extraSent) std::this_thread::yield();
    if (code == 0) {
      EXPECT_EQ(count, static_cast<std::uint32_t>(answered.load()));
    } else {
      EXPECT_EQ(code, 531) << q->GetErrorText();  // the extra reply came at once
    }
  }
}

// A server that ends a blocking wait at once with "nothing": a waiting Get
// still waits out its time in slices, and does not spin.
TEST(RedisRepliesTest, ABlockingCommandAnsweredAtOnceLetsNoGetSpin) {
  for (const char* query : {"", "?mode=pop"}) {
    SCOPED_TRACE(query);
    std::atomic<int> blocking{0};
    FakeServer server([&](Sock fd, const std::string& name) {
      if (name == "XREADGROUP") {
        ++blocking;
        SendText(fd, "*-1\r\n");  // at once
      } else {
        SendText(fd, "*2\r\n:0\r\n:-1\r\n");  // the scripts: nothing there
      }
    });
    QueuePtr q = OpenRedis(UniqueName("at-once"), server.Url(query));
    ASSERT_NE(q, nullptr);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 1000);
    const auto start = steady_clock::now();
    qo::CMsg out{};
    EXPECT_EQ(q->Get(&out), 100) << q->GetErrorText();
    EXPECT_GE(steady_clock::now() - start, milliseconds(990));
    // Slices of at most 200 ms: 5 of them, and a few more where the server
    // took its time to answer.
    EXPECT_GE(blocking.load(), 1);
    EXPECT_LE(blocking.load(), 10);
  }
}

// A node that keeps sending the command on (a slot moving back and forth)
// is a passing state: try again.
TEST(RedisRepliesTest, EndlessRedirectionsAreTryAgain) {
  int port = 0;
  FakeServer server([&](Sock fd, const std::string&) {
    SendText(fd, "-MOVED 1 127.0.0.1:" + std::to_string(port) + "\r\n");
  });
  port = std::stoi(server.Name().substr(server.Name().rfind(':') + 1));
  QueuePtr q = OpenRedis(UniqueName("moving"), server.Url());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(q->GetErrorCode(), 534);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "server " + server.Name() +
                " cannot serve EVALSHA (GetCount) now, try again: too many cluster "
                "redirections");
}

// A server may echo the password in part, or in another case: every part
// of 4 bytes or more is masked wherever it appears, and no shorter one;
// a text is cut at 512 bytes, but never through the password.
TEST(RedisRepliesTest, PartsOfThePasswordInAnyCaseAreMasked) {
  const std::string filler(505, 'x');
  const struct {
    std::string reply;
    std::string shown;
  } cases[] = {
      {"WRONGPASS QO-FAKE-SECRET is not it", "WRONGPASS *** is not it"},
      {"ERR 'fake-sec' then 'SECRET' and 'Ret'", "ERR '***' then '***' and 'Ret'"},
      {"ERR qo-fakeqo-fake", "ERR ***"},
      {"ERR the word Fake alone", "ERR the word *** alone"},
      {"ERR three of it: ake", "ERR three of it: ake"},
      // "ERR " and the filler are 509 bytes: the cut comes 3 bytes into
      // the password.
      {"ERR " + filler + "Qo-Fake-Secret and more", "ERR " + filler + "***"},
      {"ERR " + filler + "abcdefgh", "ERR " + filler + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeServer server([&](Sock fd, const std::string&) {
      SendText(fd, "-" + c.reply + "\r\n");
    });
    std::vector<std::string> lines;
    std::string text;
    {
      qo::DebugCapture capture;
      QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
      ASSERT_NE(q, nullptr);
      const std::string connect = "redis://:Qo-Fake-Secret@" + server.Name();
      EXPECT_EQ(q->Open(1, "echo", 0, connect.c_str()), 533);
      text = q->GetErrorText();
      lines = capture.Lines();
    }
    EXPECT_EQ(text, "server " + server.Name() + " refused AUTH: " + c.shown);
    for (const std::string& line : lines) {
      std::string lower = line;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(Contains(lower, "secret")) << line;
      EXPECT_FALSE(Contains(lower, "fake-")) << line;
    }
  }
}

// ---- Never open ---------------------------------------------------------------

TEST(RedisOpenStateTest, AQueueNotOpenSendsNothing) {
  FakeServer server([](Sock fd, const std::string&) { SendText(fd, ":0\r\n"); });
  struct Case {
    const char* why;
    std::function<void(qo::IMsgQueue&)> before;
    const char* text;
  };
  const Case cases[] = {
      {"never opened", [](qo::IMsgQueue&) {}, "it is not open"},
      {"closed",
       [&](qo::IMsgQueue& q) {
         EXPECT_EQ(q.Open(1, "x", 0, server.Url().c_str()), 0);
         EXPECT_EQ(q.Close(), 0);
       },
       "it is not open"},
      {"malformed Open",
       [](qo::IMsgQueue& q) { EXPECT_EQ(q.Open(1, "x", 0, "redis://h:0"), -3); },
       "its Open failed"},
  };
  for (const Case& c : cases) {
    QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
    ASSERT_NE(q, nullptr);
    c.before(*q);
    EXPECT_FALSE(q->IsOpen()) << c.why;
    qo::CMsg msg = Inline(1);
    EXPECT_EQ(q->Put(&msg), -3) << c.why;
    EXPECT_EQ(std::string(q->GetErrorText()),
              std::string("invalid parameter this of function CMsgQueueRedis, "
                          "expect an open queue but ") + c.text)
        << c.why;
    qo::CMsg out = Inline(2);
    EXPECT_EQ(q->Get(&out), -3) << c.why;
    EXPECT_EQ(TagOf(out), 2u);
    EXPECT_EQ(q->Clear(), -3) << c.why;
  }
}

// ---- Time and size limits --------------------------------------------------------

TEST(RedisLimitsTest, TheTimeoutBoundsTheWholeCommand) {
  // An answer that trickles in, a byte every 200 ms, never whole.
  std::atomic<bool> done{false};
  FakeServer server([&](Sock fd, const std::string&) {
    SendText(fd, ":");
    for (int i = 0; i < 50 && !done; ++i) {
      std::this_thread::sleep_for(milliseconds(200));
      if (send(fd, "1", 1, kNoSignal) != 1) return;
    }
  });
  QueuePtr q = OpenRedis(UniqueName("trickle"), server.Url("?timeout=1000"));
  ASSERT_NE(q, nullptr);
  const auto start = steady_clock::now();
  EXPECT_EQ(q->GetCount(), 0u);
  const auto took = steady_clock::now() - start;
  done = true;
  EXPECT_EQ(q->GetErrorCode(), 532);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "server " + server.Name() + " gave no answer to EVALSHA (GetCount) within 1000 ms");
  // Without the whole command's deadline it took the trickle's 10 s; the
  // margin above the timeout is for a loaded machine (and wine).
  EXPECT_GE(took, milliseconds(990));
  EXPECT_LT(took, milliseconds(3000));
}

// A reply whose last bytes came late, read with little of the timeout left,
// leaves the next command on that connection its whole timeout.
TEST(RedisLimitsTest, ALateReplyLeavesTheNextCommandItsWholeTimeout) {
  std::atomic<int> calls{0};
  FakeServer server([&](Sock fd, const std::string&) {
    if (++calls == 1) {
      SendText(fd, ":");
      std::this_thread::sleep_for(milliseconds(1500));
      SendText(fd, "0");
      std::this_thread::sleep_for(milliseconds(100));
      SendText(fd, "\r\n");
    } else {
      std::this_thread::sleep_for(milliseconds(1200));
      SendText(fd, ":0\r\n");
    }
  });
  QueuePtr q = OpenRedis(UniqueName("late"), server.Url("?timeout=2000"));
  ASSERT_NE(q, nullptr);
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(q->GetErrorCode(), 0) << q->GetErrorText();
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST(RedisLimitsTest, AReplyAboveTheCapDropsTheConnection) {
  std::atomic<std::uint64_t> sent{0};
  FakeServer server([&](Sock fd, const std::string&) {
    SendText(fd, "$1500000000\r\n");
    const std::string chunk(1 << 16, 'x');
    while (sent < (std::uint64_t{1} << 31)) {
      const int n = static_cast<int>(
          send(fd, chunk.data(), static_cast<int>(chunk.size()), kNoSignal));
      if (n <= 0) return;
      sent += static_cast<std::uint64_t>(n);
    }
  });
  QueuePtr q = OpenRedis(UniqueName("huge"), server.Url());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(q->GetErrorCode(), 531);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "server " + server.Name() +
                " connection lost during EVALSHA (GetCount): the reply exceeded 4194304 "
                "bytes; the connection is dropped");
  // The server could send the cap and what the sockets buffer, no more.
  EXPECT_LT(sent.load(), std::uint64_t{64} << 20);
}

// The peak of the process's address space, in bytes (VmPeak; on Windows
// the peak of its committed memory).
std::uint64_t PeakAddressSpace() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS m{};
  m.cb = sizeof m;
  return GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m) ? m.PeakPagefileUsage : 0;
#else
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmPeak: %llu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
#endif
}

TEST(RedisLimitsTest, AHeaderAnnouncingMoreThanTheCapDropsTheConnection) {
  // Each header announces more than 4 MiB can hold and nothing follows it:
  // the reply is refused on its header (531, not the timeout's 532), and
  // nothing of the announced size is allocated.
  const std::string exceeded = "the reply exceeded 4194304 bytes; the connection is dropped";
  const struct {
    const char* header;
    std::string cause;
  } cases[] = {
      {"*2000000000\r\n", exceeded},            // an array's element count
      {"$2000000000\r\n", exceeded},            // a bulk string's length
      {"*2\r\n:1\r\n*2000000000\r\n", exceeded},  // a nested array's
      {"*1\r\n$2000000000\r\n", exceeded},      // a bulk string inside an array
      {"*1398102\r\n", exceeded},  // one element more than 4 MiB can hold
      // Beyond any size: the reader's own protocol error.
      {"$99999999999999999999999\r\n", "Bad bulk string length"},
      {"*3000000000\r\n", "Multi-bulk length out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    FakeServer server([&](Sock fd, const std::string&) { SendText(fd, c.header); });
    QueuePtr q = OpenRedis(UniqueName("announced"), server.Url("?timeout=2000"));
    ASSERT_NE(q, nullptr);
    const std::uint64_t peakBefore = PeakAddressSpace();
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(q->GetErrorCode(), 531);
    EXPECT_EQ(std::string(q->GetErrorText()),
              "server " + server.Name() + " connection lost during EVALSHA (GetCount): " + c.cause);
    EXPECT_LT(PeakAddressSpace() - peakBefore, std::uint64_t{256} << 20);
  }
}

// The peak of the process's resident memory, in bytes (VmHWM; on Windows
// its peak working set).
std::uint64_t PeakResident() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS m{};
  m.cb = sizeof m;
  return GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m) ? m.PeakWorkingSetSize : 0;
#else
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
#endif
}

// A slot map of 1.4 million tiny values within the byte cap is refused on
// its header, costs no memory of its size, and is not read again on every
// call: only a redirection or a failure says the map changed.
TEST(RedisLimitsTest, AnOversizedSlotMapIsRefusedAndNotReadAgain) {
  std::string map = "*1398101\r\n";
  for (int i = 0; i < 1398101; ++i) map += "+\r\n";
  std::atomic<int> maps{0};
  FakeServer server(
      [&](Sock fd, const std::string& name) {
        if (name == "CLUSTER") {
          ++maps;
          SendText(fd, map);
        } else {
          SendText(fd, ":4\r\n");
        }
      },
      true);
  const std::uint64_t peakBefore = PeakResident();
  QueuePtr q = OpenRedis(UniqueName("big-map"), server.Url());
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(q->GetCount(), 4u) << q->GetErrorText();
    // Calls further apart than the least gap between two reads of the map.
    std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_EQ(maps.load(), 1);
  EXPECT_LT(PeakResident() - peakBefore, std::uint64_t{32} << 20);
}

#if !defined(_WIN32)
// ---- TLS and Unix sockets -----------------------------------------------------

TEST(RedisTlsTest, CertificatesAndNamesAreChecked) {
  const std::string t = Dir() + "/tls/";
  const std::string port = std::to_string(ServerPort("tls"));
  const std::string client = "cert=" + t + "client.crt&key=" + t + "client.key";
  const std::string ca = "ca=" + t + "ca.crt";
  struct Case {
    std::string connect;
    int code;
    const char* cause;  // part of the text on failure
    const char* orCause;  // or this part, when not null
  };
  const Case cases[] = {
      {"rediss://127.0.0.1:" + port + "?" + ca + "&" + client, 0, "", nullptr},
      {"rediss://localhost:" + port + "?" + ca + "&" + client, 0, "", nullptr},
      {"rediss://127.0.0.1:" + port + "?" + ca + "&" + client +
           "&servername=other.example",
       530, "TLS: handshake failed: hostname mismatch", nullptr},
      {"rediss://127.0.0.1:" + port + "?" + ca + "&" + client +
           "&servername=other.example&checkname=no",
       0, "", nullptr},
      {"rediss://127.0.0.1:" + port + "?ca=" + t + "other-ca.crt&" + client, 530,
       "TLS: handshake failed: self-signed certificate in certificate chain",
       nullptr},
      // A chain that ends at a CA of the same name and serial number as the
      // CA file's, but not at that very certificate.
      {"rediss://127.0.0.1:" + std::to_string(ServerPort("tls-forged")) + "?" + ca, 530,
       "TLS: handshake failed: ", nullptr},
      // Under TLS 1.3 the server's refusal of a client without a
      // certificate arrives after the handshake, with the first command;
      // when the server has closed by the time that command is written,
      // the alert is lost and the client sees the connection reset (or a
      // broken pipe).
      {"rediss://127.0.0.1:" + port + "?" + ca, 531, "certificate required",
       "connection lost during"},
      {"rediss://127.0.0.1:" + port + "?ca=" + t + "missing.crt&" + client, 530,
       "TLS: cannot read the CA file", nullptr},
  };
  const std::string name = UniqueName("tls");
  for (const Case& c : cases) {
    QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
    ASSERT_NE(q, nullptr);
    const int opened = q->Open(1, name.c_str(), 0, c.connect.c_str());
    EXPECT_EQ(opened, c.code) << c.connect << ": " << q->GetErrorText();
    if (c.code != 0) {
      EXPECT_TRUE(Contains(q->GetErrorText(), c.cause) ||
                  (c.orCause != nullptr && Contains(q->GetErrorText(), c.orCause)))
          << q->GetErrorText();
      continue;
    }
    qo::CMsg msg = Inline(7);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
    qo::CMsg out{};
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    EXPECT_EQ(TagOf(out), 7u);
  }
}

// A server without TLS behind rediss:// is told at once, not after the
// handshake's whole timeout; the padded ClientHello the plain server answers
// is what the TLS server above took.
TEST(RedisTlsTest, APlainServerIsToldAtOnce) {
  const std::string port = std::to_string(ServerPort("plain"));
  const std::string connect =
      "rediss://127.0.0.1:" + port + "?timeout=5000&ca=" + Dir() + "/tls/ca.crt";
  QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
  ASSERT_NE(q, nullptr);
  const auto start = steady_clock::now();
  EXPECT_EQ(q->Open(1, "plain-tls", 0, connect.c_str()), 530);
  EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
  EXPECT_EQ(std::string(q->GetErrorText()),
            "server 127.0.0.1:" + port +
                " unreachable: TLS: the server does not speak TLS (it answered the "
                "handshake in plain text)");
}

TEST(RedisTlsTest, ThreadsShareTlsLinksAndTheirPool) {
  const std::string t = Dir() + "/tls/";
  QueuePtr q = OpenRedis(UniqueName("tls-threads"),
                         "rediss://127.0.0.1:" + std::to_string(ServerPort("tls")) +
                             "?ca=" + t + "ca.crt&cert=" + t + "client.crt&key=" +
                             t + "client.key");
  ASSERT_NE(q, nullptr);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 2000);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        qo::CMsg msg = Inline(static_cast<std::uint32_t>(i));
        if (q->Put(&msg) != 0) ++failures;
        qo::CMsg out{};
        if (q->Get(&out) != 0) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(q->GetCount(), 0u);
}

TEST(RedisUnixTest, AQueueOnAUnixSocket) {
  const std::string socket = Dir() + "/unix.sock";
  const std::string name = UniqueName("unix");
  QueuePtr q = OpenRedis(name, "unix://" + socket + "?db=3");
  ASSERT_NE(q, nullptr);
  qo::CMsg msg = Inline(4);
  ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
  QueuePtr other = OpenRedis(name, "unix://" + socket);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->GetCount(), 0u) << "database 0 holds no such queue";
  qo::CMsg out{};
  ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 4u);

  QueuePtr missing = NewQueue(RedisPlugin(), "CMsgQueueRedis");
  ASSERT_NE(missing, nullptr);
  const std::string nowhere = "unix://" + Dir() + "/no-such.sock";
  EXPECT_EQ(missing->Open(1, "x", 0, nowhere.c_str()), 530);
  EXPECT_EQ(std::string(missing->GetErrorText()),
            "server " + Dir() + "/no-such.sock unreachable: No such file or directory");
}

#endif  // !_WIN32

// ---- Nodes that hang -----------------------------------------------------------

// A first seed that takes connections and never answers, or a server that
// is stopped: the second seed serves the queue, within the timeout.
TEST(RedisHungNodeTest, AHungFirstSeedLeavesTheTimeForTheNext) {
  SilentListener silent;
  std::vector<int> firsts = {silent.Port()};
#if !defined(_WIN32)
  OwnServer stopped;
  ASSERT_TRUE(stopped.Up());
  stopped.Stop();
  firsts.push_back(stopped.Port());
#endif
  const std::string plain = std::to_string(ServerPort("plain"));
  for (const int first : firsts) {
    SCOPED_TRACE(first == silent.Port() ? "a silent listener" : "a stopped server");
    const std::string connect = "redis://127.0.0.1:" + std::to_string(first) +
                                ",127.0.0.1:" + plain + "?timeout=1000";
    const auto start = steady_clock::now();
    QueuePtr q = OpenRedis(UniqueName("hung-seed"), connect);
    ASSERT_NE(q, nullptr);
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    qo::CMsg msg = Inline(3);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
    qo::CMsg out{};
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    EXPECT_EQ(TagOf(out), 3u);
    EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_CONNECTSTR), connect);
  }
}

#if !defined(_WIN32)
// The node in use stops. A command whose repeat changes nothing (GetCount's
// script, which counts and renews the lease) goes
// on to the other seed within its timeout. A Put that may have run there is
// not sent again: it fails after its whole timeout, and the next Put goes to
// the other seed, which then holds that record once.
TEST(RedisHungNodeTest, ANodeThatStopsSendsOnlyHarmlessRepeatsElsewhere) {
  OwnServer first;
  OwnServer second;
  ASSERT_TRUE(first.Up() && second.Up());
  const std::string seeds = "redis://127.0.0.1:" + std::to_string(first.Port()) +
                            ",127.0.0.1:" + std::to_string(second.Port()) +
                            "?timeout=600";
  const std::string counted = UniqueName("hung-count");
  const std::string put = UniqueName("hung-put");
  QueuePtr reader = OpenRedis(counted, seeds);
  QueuePtr writer = OpenRedis(put, seeds);
  ASSERT_TRUE(reader && writer);
  qo::CMsg msg = Inline(1);
  ASSERT_EQ(writer->Put(&msg), 0) << writer->GetErrorText();  // on the first
  Direct other(second.Port());
  ASSERT_TRUE(other.ok());
  other.Command({"RPUSH", KeyOf(counted), "a", "b"});
  first.Stop();

  auto start = steady_clock::now();
  EXPECT_EQ(reader->GetCount(), 2u) << reader->GetErrorText();
  EXPECT_LT(steady_clock::now() - start, milliseconds(600));

  start = steady_clock::now();
  msg = Inline(2);
  EXPECT_EQ(writer->Put(&msg), 532);
  EXPECT_GE(steady_clock::now() - start, milliseconds(590));
  EXPECT_EQ(std::string(writer->GetErrorText()),
            "server " + first.Name() +
                " gave no answer to EVALSHA (Put) within 600 ms; the record may have been "
                "stored");
  EXPECT_EQ(other.Text({"XLEN", StreamOf(put)}), "0");
  EXPECT_EQ(writer->Put(&msg), 0) << writer->GetErrorText();
  EXPECT_EQ(other.Text({"XLEN", StreamOf(put)}), "1");
  // The first node carries out what it was sent once it runs again: the
  // record a second copy would have doubled.
  first.Resume();
  Direct back(first.Port());
  EXPECT_EQ(back.Text({"XLEN", StreamOf(put)}), "2");
}

// ---- A cluster that fails over -------------------------------------------------

// The node (port) that serves key's slot, asked of the node at port ask:
// its master (place 2) or its first replica (place 3).
int NodeOf(int ask, const std::string& key, std::size_t place) {
  Direct d(ask);
  if (!d.ok()) return 0;
  const std::string slot = d.Text({"CLUSTER", "KEYSLOT", key});
  Reply r = d.Command({"CLUSTER", "SLOTS"});
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || slot.empty()) return 0;
  const long s = std::stol(slot);
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* range = r->element[i];
    if (range->element[0]->integer <= s && s <= range->element[1]->integer &&
        range->elements > place) {
      return static_cast<int>(range->element[place]->element[1]->integer);
    }
  }
  return 0;
}

int MasterOf(int ask, const std::string& key) { return NodeOf(ask, key, 2); }

// A number of the replication section of INFO at the node at port.
long long ReplicationFigure(int port, const std::string& field) {
  Direct d(port);
  const std::string info = d.Text({"INFO", "replication"});
  const std::size_t at = info.find(field + ":");
  return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + field.size() + 1);
}

// A stopped server that is resumed, whatever ends the test.
class Resumed {
 public:
  explicit Resumed(pid_t pid) : pid_(pid) {}
  ~Resumed() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  Resumed(const Resumed&) = delete;
  Resumed& operator=(const Resumed&) = delete;

 private:
  pid_t pid_;
};

pid_t PidOf(const std::string& name) {
  std::ifstream in(Dir() + "/" + name + ".pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Three masters and three replicas; the master of the queue's slot is
// killed (SIGKILL) or stopped (SIGSTOP: its connections stay open and
// nothing answers) while a producer and a consumer go on. Both work again
// within 2 s of the replica's promotion, and every acknowledged record
// arrives. The replication is asynchronous: a record the master acknowledged
// just before it went may not have reached the replica, and is the server's
// to lose. So the producer and the consumer hold while the replica catches
// up, and go on as the master goes.
void FailOver(bool stall) {
  const std::string start = std::string("'") + QO_REDIS_SERVERS + "' failover '" + Dir() + "'";
  ASSERT_EQ(std::system(start.c_str()), 0);
  std::map<int, int> nodeOf;  // port -> n of fo<n>
  for (int n = 1; n <= 6; ++n) nodeOf[ServerPort("fo" + std::to_string(n))] = n;
  const std::string name = UniqueName("failover");
  const int master = MasterOf(ServerPort("fo1"), KeyOf(name));
  ASSERT_NE(nodeOf.count(master), 0u);
  // The master lists its replica in the slot map only once the cluster bus
  // has told it of the replica: waited for, with a deadline for a loaded
  // machine, before anything runs.
  int replica = NodeOf(master, KeyOf(name), 3);
  for (const auto listedBy = steady_clock::now() + std::chrono::seconds(60);
       nodeOf.count(replica) == 0 && steady_clock::now() < listedBy;
       replica = NodeOf(master, KeyOf(name), 3)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(nodeOf.count(replica), 0u) << "the slot map lists no replica of the master";
  // The objects enter through another node: the one they use is learnt.
  int seed = 0;
  for (const auto& [port, n] : nodeOf) {
    if (port != master && n <= 3) seed = port;
  }
  const std::string connect = "redis://127.0.0.1:" + std::to_string(seed) + "?timeout=300";
  QueuePtr producer = OpenRedis(name, connect);
  QueuePtr consumer = OpenRedis(name, connect + "&consumer=fo");
  ASSERT_TRUE(producer && consumer);
  SetInt(*consumer, qo::OPT_MSGQUEUE_TIMEOUT, 50);

  using Clock = steady_clock;
  std::atomic<bool> killed{false};
  std::atomic<bool> produced{false};
  std::atomic<std::int64_t> producedAt{0};
  std::atomic<std::uint32_t> acknowledged{0};
  std::atomic<std::int64_t> lastPutFailure{0};
  std::atomic<std::int64_t> lastGetFailure{0};
  const auto t0 = Clock::now();
  auto now = [&] {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  };
  std::atomic<bool> stop{false};
  std::vector<std::uint32_t> received;
  std::atomic<bool> promoted{false};
  std::atomic<int> afterPromotion{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> getHolding{false};
  std::thread put([&] {
    for (std::uint32_t tag = 1; !stop; ++tag) {
      while (hold && !stop) {
        holding = true;
        std::this_thread::yield();
      }
      holding = false;
      qo::CMsg msg = Inline(tag);
      bool stored = true;
      while (stored && producer->Put(&msg) != 0) {
        if (killed) lastPutFailure = now();
        stored = !stop;  // a Put that never succeeded is not acknowledged
        std::this_thread::sleep_for(milliseconds(5));
      }
      if (!stored) break;
      acknowledged = tag;
      if (tag % 20 == 0) std::this_thread::sleep_for(milliseconds(10));
    }
    producedAt = now();
    produced = true;
  });
  std::thread get([&] {
    for (;;) {
      // Held with the producer, so that the queue is not drained when the
      // master goes.
      while (hold && !stop) {
        getHolding = true;
        std::this_thread::yield();
      }
      getHolding = false;
      qo::CMsg out{};
      const int r = consumer->Get(&out);
      if (r == 0) {
        received.push_back(TagOf(out));
        if (promoted) ++afterPromotion;
      } else if (r == 100) {
        if (produced) return;
      } else {
        if (killed) lastGetFailure = now();
        // A consumer that cannot drain gives up 10 s after the producer.
        if (produced && now() > producedAt + 10000) return;
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
  });
  while (acknowledged < 500) std::this_thread::sleep_for(milliseconds(1));
  hold = true;
  while (!holding || !getHolding) std::this_thread::yield();
  // (No ASSERT while the threads run: a failure goes on to the end.)
  const long long written = ReplicationFigure(master, "master_repl_offset");
  EXPECT_GT(written, 0);
  const auto caughtUpBy = Clock::now() + std::chrono::seconds(60);
  while (ReplicationFigure(replica, "slave_repl_offset") < written &&
         Clock::now() < caughtUpBy) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GE(ReplicationFigure(replica, "slave_repl_offset"), written)
      << "the replica did not catch up";
  const std::int64_t killedAt = now();
  killed = true;
  const std::string victim = "fo" + std::to_string(nodeOf[master]);
  const pid_t stopped = stall ? PidOf(victim) : 0;
  const Resumed resumed(stopped);
  if (stall) {
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  } else {
    ASSERT_EQ(ServerControl("crash", victim), 0);
  }
  hold = false;
  // The promotion: another node reports a new master for the slot.
  std::int64_t promotedAt = -1;
  while (promotedAt < 0 && now() < killedAt + 15000) {
    for (const auto& [port, n] : nodeOf) {
      const int m = port == master ? 0 : MasterOf(port, KeyOf(name));
      if (m != 0 && m != master && promotedAt < 0) promotedAt = now();
    }
    promoted = promotedAt >= 0;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Calls go on for 3 s after the promotion.
  while (now() < std::max(promotedAt, killedAt) + 3000) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  stop = true;
  put.join();
  get.join();
  const std::uint32_t records = acknowledged;
  ASSERT_GE(promotedAt, 0) << "no replica was promoted";

  std::map<std::uint32_t, int> times;
  for (std::uint32_t tag : received) ++times[tag];
  int lost = 0;
  int twice = 0;
  for (std::uint32_t tag = 1; tag <= records; ++tag) {
    if (times[tag] == 0) ++lost;
    if (times[tag] > 1) ++twice;
  }
  const std::int64_t putsBack = std::max<std::int64_t>(0, lastPutFailure - promotedAt);
  const std::int64_t getsBack = std::max<std::int64_t>(0, lastGetFailure - promotedAt);
  std::printf("failover: %u records, master %s, promoted after %lld ms; "
              "last failed Put %lld ms and last failed Get %lld ms after the "
              "promotion; %d received after it, %d arrived twice, %d lost\n",
              records, stall ? "stopped" : "killed",
              static_cast<long long>(promotedAt - killedAt),
              static_cast<long long>(putsBack), static_cast<long long>(getsBack),
              afterPromotion.load(), twice, lost);
  EXPECT_EQ(lost, 0);
  EXPECT_LT(putsBack, 2000);
  EXPECT_LT(getsBack, 2000);
  EXPECT_GT(afterPromotion.load(), 0);
}

TEST(RedisFailoverTest, AKilledMasterIsFollowedToItsPromotedReplica) { FailOver(false); }

TEST(RedisFailoverTest, AStoppedMasterIsFollowedToItsPromotedReplica) { FailOver(true); }

#endif  // !_WIN32

}  // namespace
}  // namespace qo_redis_test
