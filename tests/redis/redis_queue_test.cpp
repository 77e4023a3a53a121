// What CMsgQueueRedis does beyond the shared contract: the connect text and
// its credentials, queues as keys shared between objects, a cluster's
// redirections, and many threads on one object.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "msgqueue_redis/queue_scripts.h"
#include "msgqueue_redis/redis_address.h"
#include "msgqueue_redis/redis_sha1.h"
#include "support/redis_env.h"
#include "support/debug_capture.h"

namespace qo_redis_test {
namespace {

using qo::redis::Address;

// ---- The connect text -------------------------------------------------------

struct ParseCase {
  const char* text;
  const char* host;
  int port;
  int db;
  const char* user;
  const char* password;  // null: no AUTH
  unsigned timeoutMs;
  const char* shown;     // as GetOptions reads it back
  const char* consumer = "";
  unsigned leaseMs = 10000;
  bool pop = false;
};

class ConnectTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConnectTextTest, Parses) {
  const ParseCase& c = GetParam();
  Address a;
  const char* why = "";
  ASSERT_TRUE(qo::redis::ParseAddress(c.text, &a, &why)) << why;
  EXPECT_EQ(a.host, c.host);
  EXPECT_EQ(a.port, c.port);
  EXPECT_EQ(a.db, c.db);
  EXPECT_EQ(a.user, c.user);
  EXPECT_EQ(a.hasPassword, c.password != nullptr);
  if (c.password != nullptr) {
    EXPECT_EQ(a.password, c.password);
  }
  EXPECT_EQ(a.timeoutMs, c.timeoutMs);
  EXPECT_EQ(a.consumer, c.consumer);
  EXPECT_EQ(a.leaseMs, c.leaseMs);
  EXPECT_EQ(a.pop, c.pop);
  EXPECT_EQ(qo::redis::MaskPassword(c.text), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConnectTextTest,
    ::testing::Values(
        ParseCase{"", "127.0.0.1", 6379, 0, "", nullptr, 5000, ""},
        ParseCase{"redis://h", "h", 6379, 0, "", nullptr, 5000, "redis://h"},
        ParseCase{"redis://10.1.2.3:7000/4", "10.1.2.3", 7000, 4, "", nullptr,
                  5000, "redis://10.1.2.3:7000/4"},
        ParseCase{"redis://:pw@h:1", "h", 1, 0, "", "pw", 5000,
                  "redis://:***@h:1"},
        ParseCase{"redis://ann:p@ss:w@h:2/3?timeout=250", "h", 2, 3, "ann",
                  "p@ss:w", 250, "redis://ann:***@h:2/3?timeout=250"},
        ParseCase{"redis://u:%2F%3f%25@h", "h", 6379, 0, "u", "/?%", 5000,
                  "redis://u:***@h"},
        ParseCase{"redis://[::1]:6380", "::1", 6380, 0, "", nullptr, 5000,
                  "redis://[::1]:6380"},
        ParseCase{"redis://h?consumer=worker-1.a_b&timeout=9", "h", 6379, 0, "",
                  nullptr, 9, "redis://h?consumer=worker-1.a_b&timeout=9",
                  "worker-1.a_b"},
        ParseCase{"rediss://:pw@h?lease=2500&ca=/c%26a.pem&mode=pop", "h", 6379, 0,
                  "", "pw", 5000, "rediss://:***@h?lease=2500&ca=/c%26a.pem&mode=pop",
                  "", 2500, true},
        ParseCase{"unix:///run/r.sock?consumer=w&lease=100", "/run/r.sock", 0, 0,
                  "", nullptr, 5000, "unix:///run/r.sock?consumer=w&lease=100", "w",
                  100}));

// The scripts are called by the digest the plug-in computes itself: it must
// be SHA-1 as published, at every length around the block's edges, and the
// one the server gives each script, or every call would pay a NOSCRIPT.
TEST(ScriptDigestTest, IsTheServersSha1) {
  const struct {
    std::string text;
    const char* digest;
  } known[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& k : known) {
    EXPECT_EQ(qo::redis::Sha1Hex(k.text.data(), k.text.size()), k.digest)
        << k.text.size() << " bytes";
  }
  Direct d(ServerPort("plain"));
  ASSERT_TRUE(d.ok());
  for (std::size_t size : {55, 56, 63, 64, 65, 119, 120, 128}) {
    const std::string text = "return '" + std::string(size - 10, 'x') + "'";
    EXPECT_EQ(d.Text({"SCRIPT", "LOAD", text}), qo::redis::Sha1Hex(text.data(), text.size()))
        << size << " bytes";
  }
  for (const char* script : {qo::redis::kPutLua, qo::redis::kCountLua, qo::redis::kTakeLua,
                             qo::redis::kPopLua, qo::redis::kCloseLua, qo::redis::kTakeOverLua,
                             qo::redis::kClearLua}) {
    EXPECT_EQ(d.Text({"SCRIPT", "LOAD", script}),
              qo::redis::Sha1Hex(script, std::strlen(script)));
  }
}

TEST(ConnectTextTest, RefusesMalformedTextsWithoutRepeatingThem) {
  const char* bad[] = {
      "127.0.0.1:6379",          // no scheme
      "redis://",                // no host
      "redis://:secret@",        // no host
      "redis://h:0",             // port out of range
      "redis://h:65536",
      "redis://h:port",
      "redis://h/x",             // database not a number
      "redis://usersecret@h",    // no ':' in the user information
      "redis://u:sec%zzret@h",   // bad escape
      "redis://h?timeout=0",     // timeout out of range
      "redis://h?retries=3",     // unknown query
      "redis://h?consumer=",     // empty consumer
      "redis://h?consumer=a/b",  // not a plain word
      "redis://h?lease=99",      // lease out of range
      "redis://h?mode=keep",     // no such mode
      "redis://h?mode=pop&consumer=a",  // a popping object keeps nothing
      "redis://[::1:6379",       // unclosed bracket
  };
  for (const char* text : bad) {
    Address a;
    const char* why = nullptr;
    EXPECT_FALSE(qo::redis::ParseAddress(text, &a, &why)) << text;
    ASSERT_NE(why, nullptr) << text;
    EXPECT_EQ(std::string(why).find("secret"), std::string::npos) << text;
  }
  // An option named twice, or none between the separators: which one was
  // meant cannot be known.
  const struct {
    const char* text;
    const char* why;
  } unclear[] = {
      {"redis://h?consumer=a&consumer=b", "its query names consumer more than once"},
      {"redis://:secret@h?timeout=5&lease=200&timeout=5",
       "its query names timeout more than once"},
      {"redis://h?", "its query is empty: nothing follows the '?'"},
      {"redis://h?timeout=5&",
       "its query has an empty option (nothing before, between or after an '&')"},
      {"redis://h?&timeout=5",
       "its query has an empty option (nothing before, between or after an '&')"},
      {"unix:///s?db=1&&lease=200",
       "its query has an empty option (nothing before, between or after an '&')"},
  };
  for (const auto& c : unclear) {
    Address a;
    const char* why = nullptr;
    EXPECT_FALSE(qo::redis::ParseAddress(c.text, &a, &why)) << c.text;
    EXPECT_STREQ(why, c.why) << c.text;
  }
  QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Open(1, "x", 0, "redis://h?consumer=a&consumer=b"), -3);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "invalid parameter p_szConnectStr of function CMsgQueueRedis::Open, "
            "expect redis[s]://[[user]:password@]host[:port][/db] or "
            "unix:///path but its query names consumer more than once");
  EXPECT_EQ(q->Open(1, "x", 0, "redis://u:sec%zzret@h"), -3);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "invalid parameter p_szConnectStr of function CMsgQueueRedis::Open, "
            "expect redis[s]://[[user]:password@]host[:port][/db] or "
            "unix:///path but its user information has a '%' not followed by "
            "two hex digits");
}

// ---- Credentials ------------------------------------------------------------

constexpr char kUserPassword[] = "qo-user-secret";
constexpr char kDefaultPassword[] = "qo-default-secret";

TEST(RedisCredentialsTest, BothFormsAuthenticateAndReadBackMasked) {
  const std::string plain = std::to_string(ServerPort("plain"));
  const std::string secured = std::to_string(ServerPort("secured"));
  const std::string withUser =
      "redis://qo_user:" + std::string(kUserPassword) + "@127.0.0.1:" + plain;
  const std::string withDefault =
      "redis://:" + std::string(kDefaultPassword) + "@127.0.0.1:" + secured + "/2";
  const std::string name = UniqueName("auth");
  for (const std::string& connect : {withUser, withDefault}) {
    QueuePtr q = OpenRedis(name, connect);
    ASSERT_NE(q, nullptr);
    qo::CMsg msg = Inline(1);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
    qo::CMsg out{};
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    const std::string shown = GetText(*q, qo::OPT_MSGQUEUE_CONNECTSTR);
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find(":***@127.0.0.1:"), std::string::npos) << shown;
  }
  // db 2 of the secured server is where that queue lives.
  Direct d(ServerPort("secured"));
  d.Command({"AUTH", kDefaultPassword});
  d.Command({"SELECT", "2"});
  EXPECT_EQ(d.Text({"EXISTS", KeyOf(name)}), "0") << "emptied by the Get";
}

TEST(RedisCredentialsTest, AWrongPasswordFailsWithoutShowingIt) {
  const std::string port = std::to_string(ServerPort("secured"));
  struct Case {
    std::string connect;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"redis://:bad-secret@127.0.0.1:" + port, 533,
       "server 127.0.0.1:" + port + " refused AUTH: WRONGPASS"},
      {"redis://qo_user:bad-secret@127.0.0.1:" + port, 533,
       "server 127.0.0.1:" + port + " refused AUTH: WRONGPASS"},
      {"redis://127.0.0.1:" + port, 533,
       "server 127.0.0.1:" + port + " refused PING: NOAUTH"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    std::string text;
    std::string shown;
    {
      qo::DebugCapture capture;
      QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->Open(1, "auth-refused", 0, c.connect.c_str()), c.code);
      text = q->GetErrorText();
      qo::CMsg msg = Inline(1);
      EXPECT_EQ(q->Put(&msg), -3) << "a failed Open leaves the queue closed";
      shown = GetText(*q, qo::OPT_MSGQUEUE_CONNECTSTR);
      lines = capture.Lines();
    }
    EXPECT_EQ(text.compare(0, c.text.size(), c.text), 0) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
  }
}

// ---- Queues as keys -----------------------------------------------------------

TEST(RedisQueueTest, ObjectsOfOneNameShareTheQueueAndOtherNamesDoNot) {
  const std::string connect = ServerUrl("plain");
  const std::string odd = UniqueName(std::string("a b\n{c}*?\"'\\\x01\xff", 14));
  const std::string other = UniqueName("other");
  QueuePtr writer = OpenRedis(odd, connect);
  QueuePtr reader = OpenRedis(odd, connect);
  QueuePtr stranger = OpenRedis(other, connect);
  ASSERT_TRUE(writer && reader && stranger);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0) << writer->GetErrorText();
  }
  EXPECT_EQ(reader->GetCount(), 3u);
  EXPECT_TRUE(stranger->IsEmpty());
  qo::CMsg out{};
  ASSERT_EQ(reader->Get(&out), 0);
  EXPECT_EQ(TagOf(out), 1u);
  // The counters are each object's own.
  EXPECT_EQ(GetInt(*reader, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 0u);
  EXPECT_EQ(GetInt(*writer, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
  Direct d(ServerPort("plain"));
  EXPECT_EQ(d.Text({"XLEN", StreamOf(odd)}), "3") << "the key is the name's bytes";
  EXPECT_EQ(stranger->Get(&out), 100);
  writer->Clear();
  EXPECT_EQ(d.Text({"EXISTS", KeyOf(odd)}), "0");
}

TEST(RedisQueueTest, AConsumerGetsBackWhatABrokenGetLeftTaken) {
  const std::string name = UniqueName("consumer");
  const std::string connect = ServerUrl("plain") + "?consumer=c1";
  // As an earlier object of consumer c1 leaves it when its process dies:
  // delivered to slot 0, never acknowledged.
  Direct d(ServerPort("plain"));
  const qo::CMsg lost = Inline(9);
  d.Command({"XADD", StreamOf(name), "*", "r",
             std::string(reinterpret_cast<const char*>(&lost), sizeof lost)});
  d.Command({"XGROUP", "CREATE", StreamOf(name), kGroup, "0"});
  d.Command({"XREADGROUP", "GROUP", kGroup, "c1:0", "COUNT", "1", "STREAMS", StreamOf(name), ">"});
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  ASSERT_NE(writer, nullptr);
  for (std::uint32_t tag = 1; tag <= 2; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0);
  }
  QueuePtr reader = OpenRedis(name, connect);
  ASSERT_NE(reader, nullptr);
  SetInt(*reader, qo::OPT_MSGQUEUE_TIMEOUT, 100);
  std::vector<std::uint32_t> tags;
  qo::CMsg out{};
  while (reader->Get(&out) == 0) tags.push_back(TagOf(out));
  EXPECT_EQ(reader->GetErrorCode(), 100) << reader->GetErrorText();
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{9, 1, 2}));
  EXPECT_EQ(d.Text({"XLEN", StreamOf(name)}), "0") << "the last Get acknowledged the last record";
  EXPECT_EQ(GetInt(*reader, qo::OPT_MSGQUEUE_INPUT_COUNT), 3u);
  d.Command({"RPUSH", KeyOf(name), "x"});
  EXPECT_EQ(reader->Clear(), 0);
  EXPECT_EQ(d.Text({"EXISTS", KeyOf(name)}), "0") << "Clear drops the list";
}

// Get clears the caller's record before handing the one it took over; when
// that record's release hook throws, the record taken stays the queue's, at
// the front. Without a consumer and with one (whose list it passed through).
class RedisThrowingHookTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisThrowingHookTest, GetPutsTheRecordBackAtTheFront) {
#if defined(_WIN32)
  // Each module has its own C++ runtime: an exception cannot unwind
  // through the plug-in's frames.
  GTEST_SKIP() << "exceptions do not cross the DLL boundary";
#endif
  const std::string name = UniqueName("hook");
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  QueuePtr reader = OpenRedis(name, ServerUrl("plain") + GetParam());
  ASSERT_TRUE(writer && reader);
  for (std::uint32_t tag = 1; tag <= 2; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0) << writer->GetErrorText();
  }
  static int hooks = 0;
  hooks = 0;
  qo::CMsg held{};
  held.SetExternal(qo::NewMsgBlock(
      [](void*, void*) {
        ++hooks;
        throw std::runtime_error("hook failed");
      },
      nullptr, nullptr));

  EXPECT_EQ(reader->Get(&held), -1);
  EXPECT_STREQ(reader->GetErrorText(), "fatal error");
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(reader->GetCount(), 2u);
  EXPECT_EQ(GetInt(*reader, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);

  std::vector<std::uint32_t> tags;
  qo::CMsg out{};
  while (reader->Get(&out) == 0) tags.push_back(TagOf(out));
  EXPECT_EQ(reader->GetErrorCode(), 100) << reader->GetErrorText();
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{1, 2}));
  Direct d(ServerPort("plain"));
  EXPECT_EQ(d.Text({"EXISTS", KeyOf(name) + ":taken:h1:0"}), "0");
}

INSTANTIATE_TEST_SUITE_P(Readers, RedisThrowingHookTest,
                         ::testing::Values("", "?consumer=h1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? "Plain" : "Consumer";
                         });

// A reader cancelled while it waits in the server's blocking read ends as
// cancelled; the process goes on, and the object still serves other threads
// (the connection it was reading on is closed, never reused half-read).
TEST(RedisQueueTest, AReaderCancelledWhileWaitingEndsAndTheObjectStaysUsable) {
#if defined(_WIN32)
  // pthread_cancel acts at the cancellation points of the host's own
  // winpthreads; a thread waiting inside the DLL (in select) never reaches
  // one. Windows threads have no cancellation to test.
  GTEST_SKIP() << "no thread cancellation on Windows";
#endif
  const std::string name = UniqueName("cancel");
  QueuePtr q = OpenRedis(name, ServerUrl("plain"));
  ASSERT_TRUE(q);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  struct Arg {
    qo::IMsgQueue* q;
    qo::CMsg record;
  } arg{q.get(), {}};
  pthread_t reader;
  ASSERT_EQ(pthread_create(
                &reader, nullptr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  a->q->Get(&a->record);
                  return nullptr;
                },
                &arg),
            0);
  // Give the reader time to block in the server; a cancel that comes
  // earlier ends it at the same cancellation point.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(pthread_cancel(reader), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(reader, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);

  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 2000);
  qo::CMsg in = Inline(7);
  ASSERT_EQ(q->Put(&in), 0) << q->GetErrorText();
  qo::CMsg out{};
  ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 7u);
}

// A Put napping for room in a full queue is ended by Close, which returns
// only once it has left: an Open of the same queue right after it finds no
// Put of the closed one still trying to store its record. The server's log
// of commands shows when the Put has tried a second time, so that it is
// then in its back-off.
TEST(RedisQueueTest, CloseEndsAPutNappingForRoomBeforeItReturns) {
#if defined(_WIN32)
  GTEST_SKIP() << "the server's command log is read through hiredis's own "
                  "connection, which the Windows build does not have";
#endif
  const std::string name = UniqueName("napping");
  const std::string key = KeyOf(name);
  QueuePtr q = OpenRedis(name, ServerUrl("plain"));
  ASSERT_TRUE(q);
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
  SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, 0xFFFFFFFFu);
  qo::CMsg first = Inline(1);
  ASSERT_EQ(q->Put(&first), 0) << q->GetErrorText();
  redisContext* monitor = redisConnect("127.0.0.1", ServerPort("plain"));
  ASSERT_TRUE(monitor != nullptr && monitor->err == 0);
  freeReplyObject(redisCommand(monitor, "MONITOR"));
  std::atomic<int> result{-1};
  std::thread put([&] {
    qo::CMsg msg = Inline(2);
    result = q->Put(&msg);
  });
  bool seen = false;
  for (int tries = 0; tries < 2;) {
    void* line = nullptr;
    if (redisGetReply(monitor, &line) != REDIS_OK) break;
    const auto* reply = static_cast<redisReply*>(line);
    if (reply->type == REDIS_REPLY_STATUS &&
        std::string(reply->str, reply->len).find("\"EVALSHA\"") != std::string::npos &&
        std::string(reply->str, reply->len).find(key) != std::string::npos) {
      seen = ++tries == 2;
    }
    freeReplyObject(line);
  }
  redisFree(monitor);
  EXPECT_TRUE(seen) << "the server's log ended";
  EXPECT_EQ(q->Close(), 0);
  EXPECT_EQ(q->Open(1, name.c_str(), 0, ServerUrl("plain").c_str()), 0)
      << q->GetErrorText();
  put.join();
  EXPECT_EQ(result.load(), qo::kQueueFull);
  Direct d(ServerPort("plain"));
  EXPECT_EQ(d.Text({"XLEN", StreamOf(name)}), "1") << "only the first record is stored";
  EXPECT_EQ(q->Clear(), 0);
}

TEST(RedisQueueTest, AnExternalRecordCannotLeaveTheProcess) {
  QueuePtr q = OpenRedis(UniqueName("external"), ServerUrl("plain"));
  ASSERT_NE(q, nullptr);
  static int released = 0;
  qo::CMsg msg{};
  msg.SetExternal(qo::NewMsgBlock([](void*, void*) { ++released; }, nullptr,
                                  nullptr));
  EXPECT_EQ(q->Put(&msg), -3);
  EXPECT_STREQ(q->GetErrorText(),
               "invalid parameter p_pMsg of function CMsgQueueRedis::Put, "
               "expect an inline message but an external message cannot "
               "leave the process");
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 0u);
  EXPECT_EQ(msg.Clear(), 0);
  EXPECT_EQ(released, 1) << "the caller's reference is untouched";
}

// Values that are no records: redis_delivery_test.cpp.
TEST(RedisQueueTest, AKeyOfAnotherTypeIsReportedAsAnErrorReply) {
  const std::string name = UniqueName("foreign");
  Direct d(ServerPort("plain"));
  QueuePtr q = OpenRedis(name, ServerUrl("plain"));
  ASSERT_NE(q, nullptr);
  d.Command({"SET", StreamOf(name), "a string"});
  qo::CMsg msg = Inline(1);
  EXPECT_EQ(q->Put(&msg), 533);
  EXPECT_NE(std::string(q->GetErrorText()).find("WRONGTYPE"), std::string::npos)
      << q->GetErrorText();
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(q->GetErrorCode(), 533);
  d.Command({"DEL", StreamOf(name)});
}

// ---- Threads ------------------------------------------------------------------

TEST(RedisQueueTest, EightThreadsShareOneObjectWhileReadersWait) {
  QueuePtr q = OpenRedis(UniqueName("threads"), ServerUrl("plain"));
  ASSERT_NE(q, nullptr);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr std::uint32_t kEach = 250;
  constexpr std::uint32_t kStop = 0xFFFFFFFFu;
  std::vector<std::vector<std::uint32_t>> seen(kReaders);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The readers start first and wait in BLPOP: the writers' Puts must still
  // go through at once on connections of their own.
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (;;) {
        qo::CMsg out{};
        if (q->Get(&out) != 0) {
          ++failures;
          return;
        }
        if (TagOf(out) == kStop) return;
        seen[r].push_back(TagOf(out));
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        qo::CMsg msg = Inline(static_cast<std::uint32_t>(w) << 16 | i);
        if (q->Put(&msg) != 0) ++failures;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[kReaders + w].join();
  for (int r = 0; r < kReaders; ++r) {
    qo::CMsg stop = Inline(kStop);
    ASSERT_EQ(q->Put(&stop), 0);
  }
  for (int r = 0; r < kReaders; ++r) threads[r].join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::uint32_t> all;
  long long received = 0;
  for (const auto& tags : seen) {
    // Each reader sees each writer's records in the order they were put.
    std::map<std::uint32_t, std::uint32_t> last;
    for (std::uint32_t tag : tags) {
      const std::uint32_t w = tag >> 16;
      if (last.count(w) != 0) {
        EXPECT_LT(last[w], tag & 0xFFFF);
      }
      last[w] = tag & 0xFFFF;
      EXPECT_TRUE(all.insert(tag).second) << "twice: " << tag;
      ++received;
    }
  }
  EXPECT_EQ(all.size(), kWriters * kEach);
  Tally().moved += received;
  Tally().doubled += received - static_cast<long long>(all.size());
  Tally().lost += static_cast<long long>(kWriters * kEach - all.size());
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), kWriters * kEach + kReaders);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), kWriters * kEach + kReaders);
}

// ---- A cluster ----------------------------------------------------------------

std::string NodeUrl(int n) { return ServerUrl("node" + std::to_string(n)); }

// The node (1 to 3) that serves key's slot, and that node's id.
int OwnerOf(const std::string& key, std::string* nodeId) {
  Direct d(ServerPort("node1"));
  const std::string slot = d.Text({"CLUSTER", "KEYSLOT", key});
  for (int n = 1; n <= 3; ++n) {
    Direct node(ServerPort("node" + std::to_string(n)));
    if (node.Text({"CLUSTER", "COUNTKEYSINSLOT", slot}) == "<no reply>") continue;
    Reply r = node.Command({"CLUSTER", "SLOTS"});
    if (r == nullptr) continue;
    const long s = std::stol(slot);
    for (std::size_t i = 0; i < r->elements; ++i) {
      const redisReply* range = r->element[i];
      if (range->element[0]->integer <= s && s <= range->element[1]->integer) {
        const redisReply* master = range->element[2];
        const int port = static_cast<int>(master->element[1]->integer);
        for (int m = 1; m <= 3; ++m) {
          if (ServerPort("node" + std::to_string(m)) == port) {
            if (nodeId != nullptr) {
              Direct owner(port);
              *nodeId = owner.Text({"CLUSTER", "MYID"});
            }
            return m;
          }
        }
      }
    }
    break;
  }
  return 0;
}

TEST(RedisClusterTest, QueuesOnEveryNodeAreReachedThroughAnyNode) {
  // Names until each node holds a few queues; every object enters at node 1.
  std::map<int, std::vector<std::string>> byNode;
  for (int i = 0; byNode.size() < 3 || byNode.begin()->second.size() < 2; ++i) {
    const std::string name = UniqueName("cluster");
    byNode[OwnerOf(KeyOf(name), nullptr)].push_back(name);
    ASSERT_LT(i, 200);
  }
  ASSERT_EQ(byNode.count(0), 0u);
  for (auto& [node, names] : byNode) {
    for (const std::string& name : names) {
      QueuePtr q = OpenRedis(name, NodeUrl(1));
      ASSERT_NE(q, nullptr);
      SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 2);
      for (std::uint32_t tag = 1; tag <= 3; ++tag) {
        qo::CMsg msg = Inline(tag);
        EXPECT_EQ(q->Put(&msg), tag <= 2 ? 0 : 521) << q->GetErrorText();
      }
      Direct owner(ServerPort("node" + std::to_string(node)));
      EXPECT_EQ(owner.Text({"XLEN", StreamOf(name)}), "2") << "node " << node;
      EXPECT_EQ(q->GetCount(), 2u);
      qo::CMsg out{};
      SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 100);
      ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
      EXPECT_EQ(TagOf(out), 1u);
      ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
      EXPECT_EQ(TagOf(out), 2u);
      EXPECT_EQ(q->Get(&out), 100);
      EXPECT_TRUE(q->IsEmpty());
    }
  }
}

TEST(RedisClusterTest, AKeyBeingMigratedIsFollowedWithAsk) {
  const std::string name = UniqueName("ask");
  const std::string key = KeyOf(name);
  std::string fromId;
  const int from = OwnerOf(key, &fromId);
  ASSERT_NE(from, 0);
  const int to = from % 3 + 1;
  Direct source(ServerPort("node" + std::to_string(from)));
  Direct target(ServerPort("node" + std::to_string(to)));
  const std::string toId = target.Text({"CLUSTER", "MYID"});
  const std::string slot = source.Text({"CLUSTER", "KEYSLOT", key});
  ASSERT_EQ(target.Text({"CLUSTER", "SETSLOT", slot, "IMPORTING", fromId}), "OK");
  ASSERT_EQ(source.Text({"CLUSTER", "SETSLOT", slot, "MIGRATING", toId}), "OK");
  {
    // The key is not on the source: the source answers ASK, and the record
    // goes to the target. (Popping: a Get that keeps what it takes touches
    // several keys, which a slot being migrated refuses with TRYAGAIN.)
    QueuePtr q = OpenRedis(name, NodeUrl(from) + "?mode=pop");
    ASSERT_NE(q, nullptr);
    qo::CMsg msg = Inline(8);
    EXPECT_EQ(q->Put(&msg), 0) << q->GetErrorText();
    EXPECT_EQ(source.Text({"EXISTS", StreamOf(name)}).compare(0, 4, "ASK "), 0)
        << "still not on the source";
    target.Command({"ASKING"});
    EXPECT_EQ(target.Text({"XLEN", StreamOf(name)}), "1");
    qo::CMsg out{};
    EXPECT_EQ(q->Get(&out), 0) << q->GetErrorText();
    EXPECT_EQ(TagOf(out), 8u);
  }
  target.Command({"ASKING"});
  target.Command({"DEL", StreamOf(name)});
  EXPECT_EQ(source.Text({"CLUSTER", "SETSLOT", slot, "STABLE"}), "OK");
  EXPECT_EQ(target.Text({"CLUSTER", "SETSLOT", slot, "STABLE"}), "OK");
}

}  // namespace
}  // namespace qo_redis_test
