// What a CMsgQueueRedis Get hands out and what it keeps: only inline
// records leave the server's list for the host (anything else goes, unread,
// to the queue's dead-letter list); a record taken stays on the server until
// its consumer acknowledges it, and comes back when the consumer is gone;
// timed Gets end on time and Close wakes the waiting ones.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_env.h"

namespace qo_redis_test {
namespace {

std::string Bytes(const qo::CMsg& msg) {
  return std::string(reinterpret_cast<const char*>(&msg), sizeof msg);
}

// A block of this process that a forged external record may point to: its
// hook must never run.
int g_plantedHooks = 0;
qo::MsgBlock g_planted = {nullptr, nullptr,
                          [](void*, void*) { ++g_plantedHooks; }, nullptr, 1};

qo::CMsg External(const void* block, std::uint8_t flags) {
  qo::CMsg msg = Inline(0);
  std::memcpy(msg.data, &block, sizeof block);
  msg.type = qo::kMsgExternal;
  msg.flags = flags;
  return msg;
}

struct Forged {
  const char* what;
  std::string value;
  const char* cause;  // as the failure text names it
};

std::vector<Forged> ForgedValues() {
  qo::CMsg empty = Inline(1);
  empty.type = qo::kMsgEmpty;
  qo::CMsg other = Inline(2);
  other.type = 0x67;
  const std::string record = Bytes(Inline(3));
  return {
      {"wild pointer", Bytes(External(reinterpret_cast<void*>(0x10), 0)),
       "a record of type 0x66"},
      {"wild shared pointer",
       Bytes(External(reinterpret_cast<void*>(0x10), qo::kMsgShared)),
       "a record of type 0x66"},
      {"planted block", Bytes(External(&g_planted, 0)), "a record of type 0x66"},
      {"planted shared block", Bytes(External(&g_planted, qo::kMsgShared)),
       "a record of type 0x66"},
      {"empty type", Bytes(empty), "a record of type 0x00"},
      {"unknown type", Bytes(other), "a record of type 0x67"},
      {"nothing", "", "a value of 0 bytes"},
      {"one byte short", record.substr(1), "a value of 255 bytes"},
      {"one byte long", record + "e", "a value of 257 bytes"},
      {"two records", record + record, "a value of 512 bytes"},
  };
}

// Every forged value ahead of a real record: Get fails with 540 and hands
// out nothing, the value lands unchanged on the dead-letter list, and the
// next Get gets the record behind it. In each way of taking records.
class RedisForgedValueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisForgedValueTest, IsBuriedUnreadAndTheNextGetGoesOn) {
  const std::string server = "127.0.0.1:" + std::to_string(ServerPort("plain"));
  Direct d(ServerPort("plain"));
  g_plantedHooks = 0;
  for (const Forged& f : ForgedValues()) {
    SCOPED_TRACE(f.what);
    const std::string name = UniqueName("forged");
    d.Command({"RPUSH", KeyOf(name), f.value});
    d.Command({"RPUSH", KeyOf(name), Bytes(Inline(7))});
    QueuePtr q = OpenRedis(name, ServerUrl("plain") + GetParam());
    ASSERT_NE(q, nullptr);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 1000);
    qo::CMsg out = Inline(5);
    EXPECT_EQ(q->Get(&out), 540);
    EXPECT_EQ(std::string(q->GetErrorText()),
              "server " + server + " held " + f.cause + " in queue " + name +
                  ", not an inline record: moved to the dead-letter list");
    EXPECT_TRUE(qo_test::SameBytes(out, Inline(5))) << "the caller's record is untouched";
    EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    EXPECT_TRUE(qo_test::SameBytes(out, Inline(7)));
    EXPECT_EQ(out.Clear(), 0);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    EXPECT_EQ(q->Get(&out), 100);
    EXPECT_EQ(q->Close(), 0);
    Reply dead = d.Command({"LRANGE", KeyOf(name) + ":dead", "0", "-1"});
    ASSERT_NE(dead, nullptr);
    ASSERT_EQ(dead->elements, 1u);
    EXPECT_EQ(std::string(dead->element[0]->str, dead->element[0]->len), f.value);
    d.Command({"DEL", KeyOf(name) + ":dead"});
  }
  EXPECT_EQ(g_plantedHooks, 0) << "a forged block's hook ran";
}

// Inline records pass with every extra and flags byte (bit 7 included: a
// record keeps it after the shared block it held is let go).
TEST_P(RedisForgedValueTest, InlineRecordsPassWithAnyFlags) {
  const std::string name = UniqueName("flags");
  QueuePtr q = OpenRedis(name, ServerUrl("plain") + GetParam());
  ASSERT_NE(q, nullptr);
  const std::uint8_t flags[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  for (std::uint8_t f : flags) {
    qo::CMsg msg = Inline(f, static_cast<std::uint8_t>(~f), f);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
  }
  for (std::uint8_t f : flags) {
    qo::CMsg out{};
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    EXPECT_TRUE(qo_test::SameBytes(out, Inline(f, static_cast<std::uint8_t>(~f), f)));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisForgedValueTest,
                         ::testing::Values("", "?consumer=forged"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? "Default" : "Consumer";
                         });


// ---- Kept until acknowledged ---------------------------------------------------

using std::chrono::milliseconds;
using std::chrono::steady_clock;

long long MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

std::string Lease(int ms) { return "?lease=" + std::to_string(ms); }

// A consumer that took a record and then made no call for its lease is
// gone: the record goes back to the queue within lease + lease/4, and
// another consumer waiting gets it. One that keeps calling (here GetCount)
// keeps it, and one that acknowledged it (its next Get) never sees it again.
TEST(RedisKeptTest, AConsumerGoneGivesBackWhatItHeldWithinTheBound) {
  constexpr int kLeaseMs = 400;
  const std::string name = UniqueName("gone");
  const std::string connect = ServerUrl("plain") + Lease(kLeaseMs);
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  QueuePtr silent = OpenRedis(name, connect);
  QueuePtr busy = OpenRedis(name, connect);
  QueuePtr waiting = OpenRedis(name, connect);
  ASSERT_TRUE(writer && silent && busy && waiting);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0);
  }
  qo::CMsg a{}, b{}, c{};
  ASSERT_EQ(silent->Get(&a), 0);
  ASSERT_EQ(busy->Get(&b), 0);
  ASSERT_EQ(waiting->Get(&c), 0);
  EXPECT_EQ(TagOf(a) + TagOf(b) + TagOf(c), 6u);
  EXPECT_EQ(waiting->GetCount(), 0u) << "taken records are not in the queue";
  SetInt(*waiting, qo::OPT_MSGQUEUE_TIMEOUT, 4 * kLeaseMs);
  const auto start = steady_clock::now();
  std::atomic<bool> done{false};
  std::thread keeper([&] {
    while (!done) {
      busy->GetCount();
      std::this_thread::sleep_for(milliseconds(kLeaseMs / 5));
    }
  });
  qo::CMsg back{};
  ASSERT_EQ(waiting->Get(&back), 0) << waiting->GetErrorText();
  const long long took = MsSince(start);
  EXPECT_EQ(TagOf(back), TagOf(a)) << "only the silent consumer's record came back";
  EXPECT_GE(took, kLeaseMs * 9 / 10);
  EXPECT_LE(took, kLeaseMs + kLeaseMs / 4 + 100);
  // Nothing else comes back: busy keeps its record, waiting acknowledged c.
  SetInt(*waiting, qo::OPT_MSGQUEUE_TIMEOUT, 2 * kLeaseMs);
  EXPECT_EQ(waiting->Get(&back), 100);
  done = true;
  keeper.join();
  std::printf("consumer gone: record back after %lld ms (lease %d ms)\n", took, kLeaseMs);
}

// A record that consumers take and never acknowledge comes back each time,
// until its fifth delivery: then it goes to the dead-letter list.
TEST(RedisKeptTest, ARecordDeliveredFiveTimesUnacknowledgedIsBuried) {
  constexpr int kLeaseMs = 200;
  const std::string name = UniqueName("poison");
  const std::string connect = ServerUrl("plain") + Lease(kLeaseMs);
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  ASSERT_NE(writer, nullptr);
  qo::CMsg poison = Inline(66);
  ASSERT_EQ(writer->Put(&poison), 0);
  std::vector<QueuePtr> takers;
  for (int round = 1; round <= 6; ++round) {
    takers.push_back(OpenRedis(name, connect));
    ASSERT_NE(takers.back(), nullptr);
    SetInt(*takers.back(), qo::OPT_MSGQUEUE_TIMEOUT, 3 * kLeaseMs);
    qo::CMsg out{};
    const int r = takers.back()->Get(&out);
    if (round <= 5) {
      ASSERT_EQ(r, 0) << "round " << round << ": " << takers.back()->GetErrorText();
      EXPECT_TRUE(qo_test::SameBytes(out, poison));
    } else {
      EXPECT_EQ(r, 100) << "delivered a sixth time";
    }
  }
  Direct d(ServerPort("plain"));
  Reply dead = d.Command({"LRANGE", KeyOf(name) + ":dead", "0", "-1"});
  ASSERT_NE(dead, nullptr);
  ASSERT_EQ(dead->elements, 1u);
  EXPECT_EQ(std::string(dead->element[0]->str, dead->element[0]->len), Bytes(poison));
  EXPECT_EQ(d.Text({"EXISTS", KeyOf(name) + ":deliveries"}), "0");
  d.Command({"DEL", KeyOf(name) + ":dead"});
}

// Close acknowledges what the object's Gets handed out; a record a Get
// took but never handed out (its answer was lost) goes back to the queue.
TEST(RedisKeptTest, CloseAcknowledgesWhatWasHandedOutAndGivesBackTheRest) {
  const std::string name = UniqueName("close");
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  QueuePtr reader = OpenRedis(name, ServerUrl("plain") + "?consumer=closer");
  ASSERT_TRUE(writer && reader);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0);
  }
  qo::CMsg out{};
  ASSERT_EQ(reader->Get(&out), 0);
  EXPECT_EQ(TagOf(out), 1u);
  // As a second Get whose answer was lost leaves it: delivered to slot 1,
  // not held.
  Direct d(ServerPort("plain"));
  d.Command({"XREADGROUP", "GROUP", kGroup, "closer:1", "COUNT", "1", "STREAMS", StreamOf(name), ">"});
  reader.reset();  // Uninitialize: Close
  Reply consumers = d.Command({"XINFO", "CONSUMERS", StreamOf(name), kGroup});
  ASSERT_NE(consumers, nullptr);
  EXPECT_EQ(consumers->elements, 1u) << "only the consumer of what was given back";
  EXPECT_EQ(d.Text({"EXISTS", KeyOf(name) + ":alive:closer"}), "0");
  QueuePtr next = OpenRedis(name, ServerUrl("plain"));
  ASSERT_NE(next, nullptr);
  std::vector<std::uint32_t> tags;
  while (next->Get(&out) == 0) tags.push_back(TagOf(out));
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{2, 3}));
}

// 64 threads of one object start their Gets together on an empty queue;
// each record arrives once. With a consumer named and without.
class RedisColdStartTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisColdStartTest, SixtyFourThreadsGetEachRecordOnce) {
  const std::string name = UniqueName("cold");
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  QueuePtr q = OpenRedis(name, ServerUrl("plain") + GetParam());
  ASSERT_TRUE(writer && q);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 300);
  constexpr int kThreads = 64;
  constexpr std::uint32_t kRecords = 640;
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> produced{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (;;) {
        qo::CMsg out{};
        const int r = q->Get(&out);
        if (r == 0) {
          seen[t].push_back(TagOf(out));
        } else if (produced) {
          return;
        }
      }
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  for (std::uint32_t tag = 1; tag <= kRecords; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0) << writer->GetErrorText();
  }
  produced = true;
  for (std::thread& t : threads) t.join();
  std::map<std::uint32_t, int> times;
  for (const auto& tags : seen) {
    for (std::uint32_t tag : tags) ++times[tag];
  }
  int doubled = 0;
  for (const auto& [tag, n] : times) doubled += n - 1;
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(times.size(), kRecords);
}

INSTANTIATE_TEST_SUITE_P(Consumers, RedisColdStartTest,
                         ::testing::Values("", "?consumer=cold"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? "Made" : "Named";
                         });

// Readers cancelled at random moments of their Gets (waiting in the server,
// in a round trip, between them): every record still arrives, and none is
// set aside as undeliverable. On a loaded machine a record is often handed
// out to several readers in a row that are cancelled before they read the
// answer; those hand-outs reached no host and must not count as deliveries.
TEST(RedisKeptTest, CancelledGetsLoseNothing) {
#if defined(_WIN32)
  // pthread_cancel acts at the cancellation points of the host's own
  // winpthreads; a thread waiting inside the DLL (in select) never reaches
  // one. Windows threads have no cancellation to test.
  GTEST_SKIP() << "no thread cancellation on Windows";
#endif
  const std::string name = UniqueName("cancelled");
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  QueuePtr q = OpenRedis(name, ServerUrl("plain"));
  ASSERT_TRUE(writer && q);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  constexpr std::uint32_t kRecords = 300;
  struct Shared {
    qo::IMsgQueue* q;
    std::vector<std::uint32_t> tags;  // the reader thread's own until joined
  };
  std::vector<std::uint32_t> received;
  std::uint32_t next = 1;
  std::mt19937 random(7);
  int cancels = 0;
  while (next <= kRecords) {
    // A few records to take, then a reader, then a cancel soon after.
    for (int i = 0; i < 3 && next <= kRecords; ++i, ++next) {
      qo::CMsg msg = Inline(next);
      ASSERT_EQ(writer->Put(&msg), 0);
    }
    Shared shared{q.get(), {}};
    pthread_t reader;
    ASSERT_EQ(pthread_create(
                  &reader, nullptr,
                  [](void* p) -> void* {
                    auto* s = static_cast<Shared*>(p);
                    for (;;) {
                      qo::CMsg out{};
                      int old;
                      // A record is the host's once Get returned: the
                      // reader is not cancelled while it keeps it.
                      if (s->q->Get(&out) == 0) {
                        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
                        s->tags.push_back(TagOf(out));
                        pthread_setcancelstate(old, &old);
                      }
                      pthread_testcancel();
                    }
                    return nullptr;
                  },
                  &shared),
              0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_EQ(pthread_cancel(reader), 0);
    ASSERT_EQ(pthread_join(reader, nullptr), 0);
    ++cancels;
    received.insert(received.end(), shared.tags.begin(), shared.tags.end());
  }
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  qo::CMsg out{};
  while (q->Get(&out) == 0) received.push_back(TagOf(out));
  // A blocking read that the server served just as its reader's connection
  // went away with the cancel leaves its entry pending for that slot; the
  // object's Close gives it back, and another object takes it.
  ASSERT_EQ(q->Close(), 0);
  QueuePtr after = OpenRedis(name, ServerUrl("plain"));
  ASSERT_TRUE(after);
  while (after->Get(&out) == 0) received.push_back(TagOf(out));
  std::set<std::uint32_t> distinct(received.begin(), received.end());
  EXPECT_EQ(distinct.size(), kRecords) << cancels << " cancels";
  Direct d(ServerPort("plain"));
  EXPECT_EQ(d.Text({"LLEN", KeyOf(name) + ":dead"}), "0") << "set aside as undeliverable";
}

// ---- Timing and Close ---------------------------------------------------------

// A timed Get on an empty queue returns 100 no earlier than its limit and
// within 10 ms after it, whatever the limit (the server's own timers tick
// every 100 ms). In both modes. A Get late by more than that is timed again,
// twice at most: a wait that ends late by design is late every time, while
// a thread the loaded machine did not run in time is not.
class RedisTimedGetTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisTimedGetTest, ReturnsWithinTenMillisecondsOfItsLimit) {
  QueuePtr q = OpenRedis(UniqueName("timed"), ServerUrl("plain") + GetParam());
  ASSERT_NE(q, nullptr);
  const std::uint32_t limits[] = {1, 3, 10, 25, 60, 99, 101, 150, 230, 420};
  long long latest = 0;
  int timedAgain = 0;
  for (std::uint32_t ms : limits) {
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, ms);
    const long long bound = (static_cast<long long>(ms) + 10) * 1000;
    long long took = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) ++timedAgain;
      qo::CMsg out{};
      const auto start = steady_clock::now();
      EXPECT_EQ(q->Get(&out), 100);
      took = std::chrono::duration_cast<std::chrono::microseconds>(
                 steady_clock::now() - start).count();
      EXPECT_GE(took, static_cast<long long>(ms) * 1000) << ms << " ms";
      if (took <= bound) break;
    }
    EXPECT_LE(took, bound) << ms << " ms, three times";
    latest = std::max(latest, took - static_cast<long long>(ms) * 1000);
  }
  std::printf("timed gets: latest %.1f ms after its limit, %d timed again\n",
              latest / 1000.0, timedAgain);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisTimedGetTest, ::testing::Values("", "?mode=pop"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? "Kept" : "Popped";
                         });

// Close wakes the object's waiting Gets, which return 100, and they take
// nothing that is put after it.
TEST_P(RedisTimedGetTest, CloseWakesTheWaitingGets) {
  const std::string name = UniqueName("wake");
  QueuePtr q = OpenRedis(name, ServerUrl("plain") + GetParam());
  QueuePtr writer = OpenRedis(name, ServerUrl("plain"));
  ASSERT_TRUE(q && writer);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  std::vector<std::future<int>> gets;
  for (int i = 0; i < 4; ++i) {
    gets.push_back(std::async(std::launch::async, [&] {
      qo::CMsg out{};
      return q->Get(&out);
    }));
  }
  std::this_thread::sleep_for(milliseconds(300));
  const auto start = steady_clock::now();
  EXPECT_EQ(q->Close(), 0);
  for (auto& g : gets) {
    ASSERT_EQ(g.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(g.get(), 100);
  }
  EXPECT_LT(MsSince(start), 1000);
  qo::CMsg msg = Inline(1);
  ASSERT_EQ(writer->Put(&msg), 0);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(writer->GetCount(), 1u) << "a closed object took it";
  writer->Clear();
}

}  // namespace
}  // namespace qo_redis_test
