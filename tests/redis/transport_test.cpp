// How CMsgQueueRedis reaches its servers: TLS and Unix sockets, what it
// does with replies it cannot use (passing states, echoed secrets, replies
// too large or too slow), and a cluster that fails over. Servers that
// misbehave on purpose are played by a small fake server in this file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis_env.h"
#include "support/debug_capture.h"

namespace qo_redis_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string Dir() { return QO_REDIS_DIR; }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- A fake server ------------------------------------------------------------

// Accepts connections on a loopback port, one at a time, and answers each
// command: PING with PONG, CLUSTER with "no cluster", any other with what
// answer(fd, name) writes to the socket itself.
class FakeServer {
 public:
  using Answer = std::function<void(int fd, const std::string& name)>;

  explicit FakeServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    socklen_t size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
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
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // "*N\r\n$L\r\nNAME\r\n...": the first word names the command.
        const std::string text(buf, static_cast<std::size_t>(n));
        const std::size_t dollar = text.find('$');
        const std::size_t start = text.find("\r\n", dollar) + 2;
        const std::string name = text.substr(start, text.find("\r\n", start) - start);
        if (name == "PING") {
          send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
        } else if (name == "CLUSTER") {
          const char kNone[] = "-ERR This instance has cluster support disabled\r\n";
          send(fd, kNone, sizeof kNone - 1, MSG_NOSIGNAL);
        } else {
          answer_(fd, name);
        }
      }
      close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void SendText(int fd, const std::string& text) {
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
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
      {"READONLY You can't write against a read only replica.", 534},
      {"BUSY Redis is busy running a script.", 534},
      {"BUSYGROUP Consumer Group name already exists", 533},
      {"ERR something else", 533},
      {"LOADINGX not a passing state", 533},
  };
  for (const Case& c : cases) {
    FakeServer server([&](int fd, const std::string&) {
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

// ---- Never open ---------------------------------------------------------------

TEST(RedisOpenStateTest, AQueueNotOpenSendsNothing) {
  FakeServer server([](int fd, const std::string&) { SendText(fd, ":0\r\n"); });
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
  FakeServer server([&](int fd, const std::string&) {
    SendText(fd, ":");
    for (int i = 0; i < 50 && !done; ++i) {
      std::this_thread::sleep_for(milliseconds(200));
      if (send(fd, "1", 1, MSG_NOSIGNAL) != 1) return;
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
  EXPECT_GE(took, milliseconds(990));
  EXPECT_LT(took, milliseconds(1500));
}

TEST(RedisLimitsTest, AReplyAboveTheCapDropsTheConnection) {
  std::atomic<std::uint64_t> sent{0};
  FakeServer server([&](int fd, const std::string&) {
    SendText(fd, "$1500000000\r\n");
    const std::string chunk(1 << 16, 'x');
    while (sent < (std::uint64_t{1} << 31)) {
      const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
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

// The peak of the process's address space, in bytes (VmPeak).
std::uint64_t PeakAddressSpace() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmPeak: %llu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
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
    FakeServer server([&](int fd, const std::string&) { SendText(fd, c.header); });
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

// ---- A cluster that fails over -------------------------------------------------

// The master (port) that serves key's slot, asked of the node at port ask.
int MasterOf(int ask, const std::string& key) {
  Direct d(ask);
  if (!d.ok()) return 0;
  const std::string slot = d.Text({"CLUSTER", "KEYSLOT", key});
  Reply r = d.Command({"CLUSTER", "SLOTS"});
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || slot.empty()) return 0;
  const long s = std::stol(slot);
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* range = r->element[i];
    if (range->element[0]->integer <= s && s <= range->element[1]->integer) {
      return static_cast<int>(range->element[2]->element[1]->integer);
    }
  }
  return 0;
}

// Three masters and three replicas; the master of the queue's slot is
// killed while a producer and a consumer go on. Both work again within 2 s
// of the replica's promotion, and every acknowledged record arrives.
TEST(RedisFailoverTest, AKilledMasterIsFollowedToItsPromotedReplica) {
  const std::string start = std::string("'") + QO_REDIS_SERVERS + "' failover '" + Dir() + "'";
  ASSERT_EQ(std::system(start.c_str()), 0);
  std::map<int, int> nodeOf;  // port -> n of fo<n>
  for (int n = 1; n <= 6; ++n) nodeOf[ServerPort("fo" + std::to_string(n))] = n;
  const std::string name = UniqueName("failover");
  const int master = MasterOf(ServerPort("fo1"), KeyOf(name));
  ASSERT_NE(nodeOf.count(master), 0u);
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
  std::thread put([&] {
    for (std::uint32_t tag = 1; !stop; ++tag) {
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
      qo::CMsg out{};
      const int r = consumer->Get(&out);
      if (r == 0) {
        received.push_back(TagOf(out));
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
  const std::int64_t killedAt = now();
  killed = true;
  ASSERT_EQ(ServerControl("crash", "fo" + std::to_string(nodeOf[master])), 0);
  // The promotion: another node reports a new master for the slot.
  std::int64_t promotedAt = -1;
  while (promotedAt < 0 && now() < killedAt + 15000) {
    for (const auto& [port, n] : nodeOf) {
      const int m = port == master ? 0 : MasterOf(port, KeyOf(name));
      if (m != 0 && m != master && promotedAt < 0) promotedAt = now();
    }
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
  std::printf("failover: %u records, master killed, promoted after %lld ms; "
              "last failed Put %lld ms and last failed Get %lld ms after the "
              "promotion; %d arrived twice, %d lost\n",
              records, static_cast<long long>(promotedAt - killedAt),
              static_cast<long long>(putsBack), static_cast<long long>(getsBack),
              twice, lost);
  EXPECT_EQ(lost, 0);
  EXPECT_LT(putsBack, 2000);
  EXPECT_LT(getsBack, 2000);
}

}  // namespace
}  // namespace qo_redis_test
