// Faults of the server and the network, as CMsgQueueRedis reports them, and
// what a run keeps across a server that is killed and started again. The
// suites that disturb a server use the fixture's "spare" one, one at a time.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_env.h"

namespace qo_redis_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A loopback port nobody listens on.
int UnusedPort() {
#if defined(_WIN32)
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  int size = 0;
#else
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  socklen_t size = 0;
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
#if defined(_WIN32)
  closesocket(s);
  WSACleanup();
#else
  close(s);
#endif
  return ntohs(a.sin_port);
}

std::string Spare() { return "127.0.0.1:" + std::to_string(ServerPort("spare")); }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Waits until the spare server has n clients blocked in a blocking read.
bool WaitBlocked(int n) {
  Direct d(ServerPort("spare"));
  const std::string want = "blocked_clients:" + std::to_string(n) + "\r";
  for (int i = 0; i < 400; ++i) {
    if (d.Text({"INFO", "clients"}).find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Repeats call until it answers 0 or 10 s have passed; the time it took.
template <typename Call>
milliseconds UntilItWorks(Call call) {
  const auto start = steady_clock::now();
  while (call() != 0 && steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(RedisFaultTest, NoServerIsReportedWithItsAddressAndCause) {
  struct Case {
    std::string connect;
    std::string text;
  };
  const int port = UnusedPort();
  const Case cases[] = {
      {"redis://127.0.0.1:" + std::to_string(port),
       "server 127.0.0.1:" + std::to_string(port) +
           " unreachable: Connection refused"},
      {"redis://no-such-host.invalid:6379",
       "server no-such-host.invalid:6379 unreachable: "},
  };
  for (const Case& c : cases) {
    QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Open(1, "nowhere", 0, c.connect.c_str()), 530);
    EXPECT_TRUE(StartsWith(q->GetErrorText(), c.text)) << q->GetErrorText();
    // A failed Open leaves the queue closed: nothing is sent anywhere.
    EXPECT_FALSE(q->IsOpen());
    qo::CMsg msg = Inline(1);
    EXPECT_EQ(q->Put(&msg), -3);
    EXPECT_STREQ(q->GetErrorText(),
                 "invalid parameter this of function CMsgQueueRedis, expect an "
                 "open queue but its Open failed");
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(q->GetErrorCode(), -3);
    EXPECT_FALSE(q->IsEmpty()) << "not known to be empty";
    EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 0u);
  }
}

TEST(RedisFaultTest, AServerThatDoesNotAnswerInTimeIsATimeout) {
  QueuePtr q = OpenRedis(UniqueName("slow"), "redis://" + Spare() + "?timeout=200");
  ASSERT_NE(q, nullptr);
  Direct d(ServerPort("spare"));
  ASSERT_EQ(d.Text({"CLIENT", "PAUSE", "1000"}), "OK");
  const auto start = steady_clock::now();
  EXPECT_EQ(q->GetCount(), 0u);
  const auto waited = steady_clock::now() - start;
  EXPECT_EQ(q->GetErrorCode(), 532);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "server " + Spare() + " gave no answer to EVALSHA (GetCount) within 200 ms");
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(900));
  // Once the pause is over, the next calls work again on a new connection.
  qo::CMsg msg = Inline(1);
  EXPECT_LT(UntilItWorks([&] { return q->Put(&msg); }), milliseconds(5000));
  EXPECT_EQ(q->Clear(), 0);
}

TEST(RedisFaultTest, ALostConnectionFailsTheWaitingGetAndTheQueueRecovers) {
  QueuePtr q = OpenRedis(UniqueName("lost"), "redis://" + Spare());
  ASSERT_NE(q, nullptr);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  auto waiting = std::async(std::launch::async, [&] {
    qo::CMsg out = Inline(5);
    const int r = q->Get(&out);
    EXPECT_EQ(TagOf(out), 5u) << "the caller's record is untouched";
    return r;
  });
  ASSERT_TRUE(WaitBlocked(1));
  ASSERT_EQ(ServerControl("crash", "spare"), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 531);
  EXPECT_TRUE(StartsWith(q->GetErrorText(),
                         "server " + Spare() + " connection lost during XREADGROUP: "))
      << q->GetErrorText();
  // No server now: refused, and then refused at once within the backoff.
  qo::CMsg msg = Inline(1);
  EXPECT_EQ(q->Put(&msg), 530);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "server " + Spare() + " unreachable: Connection refused");
  // Failed attempts for a while make the backoff grow to its bound.
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < milliseconds(3000)) {
    EXPECT_NE(q->Put(&msg), 0);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(ServerControl("revive", "spare"), 0);
  // The longest backoff is 2 s: the queue works again no later than that.
  EXPECT_LT(UntilItWorks([&] { return q->Put(&msg); }), milliseconds(3000));
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  EXPECT_EQ(q->Get(&msg), 0) << q->GetErrorText();
  EXPECT_EQ(q->Clear(), 0);
}

// Pooled connections the server has closed (killed by CLIENT KILL, closed
// by its idle timeout, or gone with a server restart) are found and
// replaced before use: no call fails on one.
TEST(RedisFaultTest, DeadPooledConnectionsAreReplacedWithoutAFailure) {
  struct Case {
    const char* what;
    std::function<void()> disturb;
  };
  const Case cases[] = {
      {"CLIENT KILL",
       [] {
         Direct d(ServerPort("spare"));
         d.Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
       }},
      {"idle timeout",
       [] {
         Direct d(ServerPort("spare"));
         d.Command({"CONFIG", "SET", "timeout", "1"});
         std::this_thread::sleep_for(milliseconds(2500));
         d.Command({"CONFIG", "SET", "timeout", "0"});
       }},
      {"restart",
       [] {
         ServerControl("kill", "spare");
         ServerControl("revive", "spare");
       }},
  };
  constexpr int kPool = 8;
  for (const Case& c : cases) {
    QueuePtr q = OpenRedis(UniqueName("pool"), "redis://" + Spare());
    ASSERT_NE(q, nullptr);
    // Eight Gets waiting at once leave eight connections in the pool.
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 300);
    std::vector<std::thread> readers;
    for (int i = 0; i < kPool; ++i) {
      readers.emplace_back([&] {
        qo::CMsg out{};
        q->Get(&out);
      });
    }
    for (std::thread& t : readers) t.join();
    c.disturb();
    int failures = 0;
    for (int i = 0; i < 2 * kPool; ++i) {
      qo::CMsg msg = Inline(static_cast<std::uint32_t>(i));
      if (q->Put(&msg) != 0) {
        ++failures;
        ADD_FAILURE() << c.what << ": " << q->GetErrorText();
      }
    }
    EXPECT_EQ(failures, 0) << c.what;
    EXPECT_EQ(q->GetCount(), 2u * kPool) << c.what;
    EXPECT_EQ(q->Clear(), 0);
  }
}

// One producer and one consumer move numbered records while the server is
// killed (SIGKILL) and started again; the server writes every change to its
// append-only file before it answers. What the run shows:
// - every Put the server acknowledged is delivered, except, popping
//   (mode=pop), records a Get took out on a connection that then broke (at
//   most one per such Get); keeping them (the default, with a consumer
//   named or not), none is lost;
// - a Put that failed may or may not have been stored: retried, it can be
//   delivered twice; keeping, a record whose Get broke can come twice too;
// - records arrive in the order they were put, except such second copies.
class RedisRestartTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisRestartTest, AServerKilledAndRestartedKeepsWhatItAcknowledged) {
  const std::string name = UniqueName("restart");
  const std::string query = GetParam();
  const bool kept = query != "?mode=pop";
  QueuePtr producer = OpenRedis(name, "redis://" + Spare());
  QueuePtr consumer = OpenRedis(name, "redis://" + Spare() + query);
  ASSERT_TRUE(producer && consumer);
  SetInt(*consumer, qo::OPT_MSGQUEUE_TIMEOUT, 50);
  constexpr std::uint32_t kRecords = 3000;
  std::set<std::uint32_t> retried;  // producer only
  std::atomic<std::uint32_t> acknowledged{0};
  std::atomic<bool> produced{false};
  std::vector<std::uint32_t> received;
  int brokenGets = 0;

  std::thread put([&] {
    for (std::uint32_t tag = 1; tag <= kRecords; ++tag) {
      qo::CMsg msg = Inline(tag);
      while (producer->Put(&msg) != 0) {
        retried.insert(tag);
        std::this_thread::sleep_for(milliseconds(5));
      }
      acknowledged = tag;
    }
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
        if (r == 531) ++brokenGets;
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
  });
  while (acknowledged < kRecords / 3) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(ServerControl("crash", "spare"), 0);
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(ServerControl("revive", "spare"), 0);
  put.join();
  get.join();

  std::map<std::uint32_t, int> times;
  for (std::uint32_t tag : received) ++times[tag];
  int lost = 0;
  int twice = 0;
  for (std::uint32_t tag = 1; tag <= kRecords; ++tag) {
    if (times[tag] == 0) ++lost;
    if (times[tag] > 1) {
      ++twice;
      if (!kept) {
        EXPECT_EQ(retried.count(tag), 1u) << "only a retried Put comes twice: " << tag;
      }
      EXPECT_LE(times[tag], 2);
    }
  }
  if (kept) {
    EXPECT_EQ(lost, 0) << "a consumer loses nothing";
  } else {
    EXPECT_LE(lost, brokenGets) << "lost only in broken Gets";
  }
  // In order, but for second copies: each record arrives after every record
  // put before it had arrived once.
  std::set<std::uint32_t> arrived;
  std::uint32_t highest = 0;
  for (std::uint32_t tag : received) {
    if (!arrived.insert(tag).second) continue;
    EXPECT_GT(tag, highest) << "out of order";
    highest = tag;
  }
  Tally().restartMoved += static_cast<long long>(received.size());
  Tally().restartLost += lost;
  Tally().restartDoubled += twice;
  std::printf("restart (%s): %u records, %zu Puts retried, %d arrived twice, "
              "%d Gets broken, %d records lost\n",
              kept ? "kept" : "popped", kRecords, retried.size(), twice,
              brokenGets, lost);
  consumer->Clear();
}

INSTANTIATE_TEST_SUITE_P(Gets, RedisRestartTest,
                         ::testing::Values("?mode=pop", "", "?consumer=restart"),
                         [](const auto& info) {
                           const std::string p = info.param;
                           return std::string(p == "" ? "Kept" : p == "?mode=pop" ? "Popped"
                                                                                 : "Named");
                         });

}  // namespace
}  // namespace qo_redis_test
