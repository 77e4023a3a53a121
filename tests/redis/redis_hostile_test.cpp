// What CMsgQueueRedis's default mode keeps when the network and the server
// work against it: commands that arrive late, Gets that fail in every way,
// leases at their bounds, values no Get can hand out, replies of the wrong
// kind, and what waiting costs the server. On the fixture's "spare" server,
// which no other suite uses meanwhile (the command counts are the server's),
// through the suites' proxy (redis_proxy.h) where the network misbehaves.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msgqueue_redis/queue_scripts.h"
#include "support/redis_env.h"
#include "redis/redis_proxy.h"

namespace qo_redis_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int Spare() { return ServerPort("spare"); }
std::string SpareUrl(const std::string& query = "") { return ServerUrl("spare") + query; }

long long MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Waits until condition holds (true) or limit has passed (false).
template <typename Condition>
bool WaitFor(Condition condition, milliseconds limit = milliseconds(10000)) {
  const auto start = steady_clock::now();
  while (!condition()) {
    if (steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Every record a Get of q hands out until one returns 100 (or fails).
std::vector<std::uint32_t> Drain(qo::IMsgQueue& q) {
  std::vector<std::uint32_t> tags;
  qo::CMsg out{};
  while (q.Get(&out) == 0) tags.push_back(TagOf(out));
  return tags;
}

// The server's blocked clients, from INFO clients.
int Blocked(Direct& d) {
  const std::string info = d.Text({"INFO", "clients"});
  const std::size_t at = info.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + 16));
}

// ---- Late commands ---------------------------------------------------------------

// A Get's command waits in the network past the timeout (the Get fails with
// 532); the consumer goes on, takes the next record, then makes no call for
// its lease, and another consumer's Get gives back what it held. Only then
// does the late command reach the server. It changes nothing: the consumer's
// next Get acknowledges what it was handed (by its id) and nothing else, so
// every record is delivered.
struct LateCase {
  int leaseMs;
  int timeoutMs;
};

class RedisLateCommandTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(RedisLateCommandTest, ChangesNothingAndLosesNothing) {
  const LateCase c = GetParam();
  const std::string name = UniqueName("late");
  Proxy proxy(Spare());
  Direct d(Spare());
  const std::string lease = "lease=" + std::to_string(c.leaseMs);
  QueuePtr writer = OpenRedis(name, SpareUrl());
  QueuePtr late = OpenRedis(
      name, proxy.Url("?consumer=late&" + lease + "&timeout=" + std::to_string(c.timeoutMs)));
  QueuePtr other = OpenRedis(name, SpareUrl("?" + lease));
  ASSERT_TRUE(writer && late && other);
  for (std::uint32_t tag = 1; tag <= 4; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0);
  }
  std::vector<std::uint32_t> seen;
  qo::CMsg out{};
  ASSERT_EQ(late->Get(&out), 0) << late->GetErrorText();
  seen.push_back(TagOf(out));
  proxy.Hold(false);  // the connection open now: the next Get's command waits
  EXPECT_EQ(late->Get(&out), 532) << late->GetErrorText();
  ASSERT_EQ(proxy.Waiting(), 1);
  ASSERT_EQ(late->Get(&out), 0) << late->GetErrorText();
  seen.push_back(TagOf(out));
  // Silent for its lease: another consumer's Get gives its record back.
  ASSERT_TRUE(WaitFor([&] { return d.Text({"EXISTS", KeyOf(name) + ":alive:late"}) == "0"; }));
  SetInt(*other, qo::OPT_MSGQUEUE_TIMEOUT, static_cast<std::uint32_t>(2 * c.leaseMs));
  ASSERT_EQ(other->Get(&out), 0) << other->GetErrorText();
  seen.push_back(TagOf(out));
  EXPECT_EQ(TagOf(out), seen[1]) << "the silent consumer's record came back";
  // Now the late command arrives and runs, or is refused.
  proxy.Release();
  ASSERT_TRUE(proxy.WaitAnswered(milliseconds(5000)));
  SetInt(*late, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  SetInt(*other, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  for (std::uint32_t tag : Drain(*late)) seen.push_back(tag);
  EXPECT_EQ(late->GetErrorCode(), 100) << late->GetErrorText();
  for (std::uint32_t tag : Drain(*other)) seen.push_back(tag);
  late.reset();  // gives back what it still holds
  for (std::uint32_t tag : Drain(*other)) seen.push_back(tag);
  const std::set<std::uint32_t> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct, (std::set<std::uint32_t>{1, 2, 3, 4})) << "a record was lost";
  EXPECT_EQ(d.Text({"LLEN", KeyOf(name) + ":dead"}), "0");
}

INSTANTIATE_TEST_SUITE_P(Leases, RedisLateCommandTest,
                         ::testing::Values(LateCase{1000, 200}, LateCase{400, 300}),
                         [](const ::testing::TestParamInfo<LateCase>& info) {
                           return "Lease" + std::to_string(info.param.leaseMs) + "Timeout" +
                                  std::to_string(info.param.timeoutMs);
                         });

// Eight threads of one object each send a Get that stalls in the network
// past the timeout, and each late command takes a record into its slot once
// it arrives. One thread then gets every record: what a failed Get left
// behind is handed out by the next Get, whichever slot it runs in.
TEST(RedisFailedGetsTest, WhatTheyLeftIsHandedOutByTheNextGet) {
  const std::string name = UniqueName("stalled");
  Proxy proxy(Spare());
  QueuePtr writer = OpenRedis(name, SpareUrl());
  QueuePtr q = OpenRedis(name, proxy.Url("?timeout=1000"));
  ASSERT_TRUE(writer && q);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  qo::CMsg none{};
  ASSERT_EQ(q->Get(&none), 100) << "on an empty queue, so that its next commands are Gets";
  constexpr int kThreads = 8;
  for (std::uint32_t tag = 1; tag <= kThreads; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0);
  }
  proxy.Hold(true);
  std::vector<std::future<int>> gets;
  for (int t = 0; t < kThreads; ++t) {
    gets.push_back(std::async(std::launch::async, [&] {
      qo::CMsg out{};
      return q->Get(&out);
    }));
  }
  ASSERT_TRUE(proxy.WaitHeld(kThreads, milliseconds(5000)));
  for (auto& g : gets) EXPECT_EQ(g.get(), 532);
  proxy.Release();
  ASSERT_TRUE(proxy.WaitAnswered(milliseconds(5000)));
  std::vector<std::uint32_t> tags = Drain(*q);
  EXPECT_EQ(q->GetErrorCode(), 100) << q->GetErrorText();
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}))
      << "records stayed in the slots of the failed Gets";
}

// Gets whose answers never arrive, more often than the delivery limit
// (five), each after the server handed out the one record: they handed it to
// nobody, so it is neither counted as delivered again nor set aside as
// undeliverable, and the next Get that is answered hands it out. (A host
// whose reading threads are cancelled mid-call loses answers the same way.)
TEST(RedisFailedGetsTest, AnswersLostMoreOftenThanTheLimitLoseNothing) {
  const std::string name = UniqueName("unanswered");
  Proxy proxy(Spare());
  Direct d(Spare());
  QueuePtr writer = OpenRedis(name, SpareUrl());
  QueuePtr q = OpenRedis(name, proxy.Url("?timeout=200"));
  ASSERT_TRUE(writer && q);
  qo::CMsg msg = Inline(1);
  ASSERT_EQ(writer->Put(&msg), 0);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  qo::CMsg out{};
  for (int lost = 0; lost < 7; ++lost) {
    proxy.Hold(true);
    ASSERT_EQ(q->Get(&out), 532) << q->GetErrorText();
    proxy.Release();  // the Get's script runs now, and its answer goes nowhere
    ASSERT_TRUE(proxy.WaitAnswered(milliseconds(5000)));
  }
  ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 1u);
  EXPECT_EQ(d.Text({"LLEN", KeyOf(name) + ":dead"}), "0");
}

// A named consumer opened again: a blocking read that an earlier object of it
// sent from a slot the new object does not use arrives after the new Open
// and takes a record there. That record comes back within lease + lease/4,
// while the new object lives. A slot beyond those a Get's script was sent
// with whose latest call ran after that script (the object opened it in the
// meantime, and its host has what it took) keeps its record.
TEST(RedisReopenedConsumerTest, ALateReadOfAnEarlierObjectHoldsNothingForLong) {
  constexpr int kLeaseMs = 300;
  const struct {
    const char* slotCall;  // the latest call of slot 5 ("": none)
    int get;
    std::uint32_t tag;
  } kCases[] = {
      {"", 0, 2},                  // the earlier object's late read
      {"9000000000000000", 100, 0},  // a slot opened after the Get was sent
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("slot 5's latest call: ") + c.slotCall);
    const std::string name = UniqueName("reopened");
    Direct d(Spare());
    QueuePtr writer = OpenRedis(name, SpareUrl());
    QueuePtr q = OpenRedis(name, SpareUrl("?consumer=again&lease=" + std::to_string(kLeaseMs)));
    ASSERT_TRUE(writer && q);
    qo::CMsg msg = Inline(1);
    ASSERT_EQ(writer->Put(&msg), 0);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    qo::CMsg out{};
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    ASSERT_EQ(TagOf(out), 1u);
    msg = Inline(2);
    ASSERT_EQ(writer->Put(&msg), 0);
    d.Command({"XREADGROUP", "GROUP", "qo", "again:5", "COUNT", "1", "STREAMS", StreamOf(name), ">"});
    if (*c.slotCall != '\0') d.Command({"HSET", KeyOf(name) + ":calls:again", "5", c.slotCall});
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, kLeaseMs + kLeaseMs / 4);
    out = qo::CMsg{};
    EXPECT_EQ(q->Get(&out), c.get) << q->GetErrorText();
    EXPECT_EQ(TagOf(out), c.tag);
  }
}

// A Get that cannot reach the server (530: nothing was sent) keeps the
// acknowledgement of the record before: the next Get sends it.
TEST(RedisFailedGetsTest, AnUnreachableServerKeepsTheAcknowledgement) {
  const std::string name = UniqueName("refused");
  Proxy proxy(Spare());
  QueuePtr writer = OpenRedis(name, SpareUrl());
  QueuePtr q = OpenRedis(name, proxy.Url("?timeout=500"));
  ASSERT_TRUE(writer && q);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(writer->Put(&msg), 0);
  }
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  qo::CMsg out{};
  ASSERT_EQ(q->Get(&out), 0);
  EXPECT_EQ(TagOf(out), 1u);
  proxy.StopListening();
  ASSERT_TRUE(proxy.WaitClosed(milliseconds(5000)));
  EXPECT_EQ(q->Get(&out), 530) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 1u) << "the caller's record is untouched";
  ASSERT_TRUE(proxy.Listen());
  int r = 0;
  ASSERT_TRUE(WaitFor([&] { return (r = q->Get(&out)) != 530; }));
  ASSERT_EQ(r, 0) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 2u) << "the record before was handed out again";
  EXPECT_EQ(Drain(*q), (std::vector<std::uint32_t>{3}));
}

// ---- Leases ---------------------------------------------------------------------

// A consumer that calls at least once per lease keeps its record, however
// its calls are spaced: each call renews the lease.
TEST(RedisLeaseTest, EveryCallRenewsTheLease) {
  constexpr int kLeaseMs = 2000;
  const std::string name = UniqueName("renewed");
  const std::string connect = SpareUrl("?lease=" + std::to_string(kLeaseMs));
  QueuePtr writer = OpenRedis(name, SpareUrl());
  QueuePtr holder = OpenRedis(name, connect);
  QueuePtr thief = OpenRedis(name, connect);
  ASSERT_TRUE(writer && holder && thief);
  qo::CMsg msg = Inline(1);
  ASSERT_EQ(writer->Put(&msg), 0);
  qo::CMsg held{};
  ASSERT_EQ(holder->Get(&held), 0);
  // A short gap and then a long one, twice: the long ones end 0.8 lease
  // after a call, but 1.05 lease after the call before it.
  const int gaps[] = {kLeaseMs / 4, kLeaseMs * 4 / 5, kLeaseMs / 4, kLeaseMs * 4 / 5};
  int total = 0;
  for (int g : gaps) total += g;
  SetInt(*thief, qo::OPT_MSGQUEUE_TIMEOUT, static_cast<std::uint32_t>(total + kLeaseMs / 10));
  auto stolen = std::async(std::launch::async, [&] {
    qo::CMsg out{};
    return thief->Get(&out);
  });
  for (int g : gaps) {
    std::this_thread::sleep_for(milliseconds(g));
    holder->GetCount();
  }
  EXPECT_EQ(stolen.get(), 100) << "a live consumer's record went to another";
  SetInt(*holder, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  EXPECT_EQ(holder->Get(&held), 100);
}

// With the shortest lease, a consumer gone has its record back within
// lease + lease/4 on an idle queue: the waiting Get looks again when the
// lease can have run out, not at the end of its slice. Timed up to three
// times, as a loaded machine may not run the thread in time.
TEST(RedisLeaseTest, AShortLeaseComesBackWithinItsBound) {
  constexpr int kLeaseMs = 100;
  const std::string name = UniqueName("short");
  const std::string connect = SpareUrl("?lease=" + std::to_string(kLeaseMs));
  QueuePtr writer = OpenRedis(name, SpareUrl());
  QueuePtr waiting = OpenRedis(name, connect);
  ASSERT_TRUE(writer && waiting);
  SetInt(*waiting, qo::OPT_MSGQUEUE_TIMEOUT, 2000);
  long long took = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    QueuePtr gone = OpenRedis(name, connect);
    ASSERT_NE(gone, nullptr);
    qo::CMsg msg = Inline(static_cast<std::uint32_t>(attempt + 1));
    ASSERT_EQ(writer->Put(&msg), 0);
    qo::CMsg out{};
    ASSERT_EQ(gone->Get(&out), 0);
    const auto last = steady_clock::now();  // its last call
    ASSERT_EQ(waiting->Get(&out), 0) << waiting->GetErrorText();
    took = MsSince(last);
    EXPECT_EQ(TagOf(out), static_cast<std::uint32_t>(attempt + 1));
    EXPECT_GE(took, kLeaseMs * 9 / 10);
    if (took <= kLeaseMs + kLeaseMs / 4 + 15) break;
  }
  EXPECT_LE(took, kLeaseMs + kLeaseMs / 4 + 15);
  std::printf("lease %d ms: the record was back after %lld ms\n", kLeaseMs, took);
}

// A Get waiting on an empty queue keeps its consumer's lease, however short:
// its blocking read hands out an entry outside the script, and a lease run
// out meanwhile would let another consumer's sweep give that entry away
// while this host works on it. The lease key is there at (nearly) every
// look; a look may miss it only where this machine stalled the waiting Get.
TEST(RedisLeaseTest, AWaitingGetKeepsItsLease) {
  constexpr int kLeaseMs = 150;
  const std::string name = UniqueName("waitlease");
  Direct d(Spare());
  QueuePtr writer = OpenRedis(name, SpareUrl());
  QueuePtr waiting =
      OpenRedis(name, SpareUrl("?consumer=waiter&lease=" + std::to_string(kLeaseMs)));
  ASSERT_TRUE(writer && waiting);
  SetInt(*waiting, qo::OPT_MSGQUEUE_TIMEOUT, 10000);
  const std::string alive = KeyOf(name) + ":alive:waiter";
  std::future<int> get = std::async(std::launch::async, [&] {
    qo::CMsg out{};
    const int r = waiting->Get(&out);
    return r == 0 ? static_cast<int>(TagOf(out)) : -r;
  });
  ASSERT_TRUE(WaitFor([&] { return d.Text({"EXISTS", alive}) == "1"; }));
  int looks = 0;
  int missing = 0;
  const auto start = steady_clock::now();
  while (MsSince(start) < 8 * kLeaseMs) {
    ++looks;
    if (d.Text({"EXISTS", alive}) != "1") ++missing;
    std::this_thread::sleep_for(milliseconds(3));
  }
  qo::CMsg msg = Inline(9);
  ASSERT_EQ(writer->Put(&msg), 0);
  EXPECT_EQ(get.get(), 9);
  EXPECT_LE(missing * 10, looks) << missing << " of " << looks << " looks found no lease";
}

// ---- Idle slots ------------------------------------------------------------------

// The take script, run as the plug-in runs it: a Get of slot 0 that names
// slot 1 as idle and unsure (its Gets failed) hands out what slot 1 holds,
// unless a later call of slot 1 ran first: then slot 1 is in use again,
// and what it holds its host has (handing it out here would deliver it
// twice).
struct IdleSlotCase {
  const char* name;
  int slotOneCall;  // the number of slot 1's call, which runs first
  int first;        // which record slot 0's call hands out: 0 or 1
};

TEST(RedisIdleSlotTest, AnIdleSlotIsTakenOverOnlyIfNoLaterCallOfItRan) {
  const IdleSlotCase cases[] = {
      {"slot 1 idle since an earlier call", 3, 0},
      {"a later call of slot 1 ran first", 5, 1},
  };
  Direct d(Spare());
  for (const IdleSlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = UniqueName("idle");
    const std::string key = KeyOf(name);
    QueuePtr writer = OpenRedis(name, SpareUrl());
    ASSERT_NE(writer, nullptr);
    for (std::uint32_t tag = 1; tag <= 2; ++tag) {
      qo::CMsg msg = Inline(tag);
      ASSERT_EQ(writer->Put(&msg), 0);
    }
    Reply entries = d.Command({"XRANGE", StreamOf(name), "-", "+"});
    ASSERT_TRUE(entries && entries->type == REDIS_REPLY_ARRAY && entries->elements == 2);
    const std::string ids[] = {entries->element[0]->element[0]->str,
                               entries->element[1]->element[0]->str};
    auto take = [&](const std::string& slot, int call, std::vector<std::string> idle) {
      std::vector<std::string> words = {"EVAL", qo::redis::kTakeLua, "6", StreamOf(name), key,
                                        key + ":alive:c", key + ":calls:c", key + ":dead",
                                        key + ":sweep", "c", slot, std::to_string(call),
                                        "10000", "", "5", "3600000", "2"};
      words.insert(words.end(), idle.begin(), idle.end());
      return d.Command(words);
    };
    Reply one = take("1", c.slotOneCall, {});
    ASSERT_TRUE(one && one->type == REDIS_REPLY_ARRAY && one->elements == 3);
    EXPECT_EQ(std::string(one->element[1]->str), ids[0]);
    Reply zero = take("0", 4, {"1", ""});
    ASSERT_TRUE(zero && zero->type == REDIS_REPLY_ARRAY && zero->elements == 3)
        << (zero && zero->str ? zero->str : "");
    EXPECT_EQ(std::string(zero->element[1]->str), ids[c.first]);
    Reply pending = d.Command({"XPENDING", StreamOf(name), "qo", "-", "+", "10"});
    ASSERT_TRUE(pending && pending->type == REDIS_REPLY_ARRAY);
    std::set<std::string> holders;
    for (std::size_t i = 0; i < pending->elements; ++i) {
      holders.insert(std::string(pending->element[i]->element[1]->str));
    }
    const std::set<std::string> expected =
        c.first == 0 ? std::set<std::string>{"c:0"} : std::set<std::string>{"c:0", "c:1"};
    EXPECT_EQ(holders, expected) << "the consumers holding entries";
    writer->Clear();
    d.Text({"DEL", StreamOf(name), key + ":alive:c", key + ":calls:c", key + ":sweep"});
  }
}

// ---- mode=pop --------------------------------------------------------------------

// A pop reader's blocking read took an entry and its answer was lost with
// the connection (here the read is sent directly, as the plug-in sends it):
// the record is gone, as a popped record whose answer is lost is; but the
// entry is neither counted as waiting nor kept in the stream. The next pop
// Get deletes it, or, should no pop reader come again, the sweep of a
// default Get.
TEST(RedisPopTest, AnEntryWhoseBlockingReadWasLostIsNeitherCountedNorKept) {
  for (const char* next : {"?mode=pop", "?lease=100"}) {
    SCOPED_TRACE(next);
    const std::string name = UniqueName("poplost");
    Direct d(Spare());
    QueuePtr writer = OpenRedis(name, SpareUrl());
    QueuePtr popper = OpenRedis(name, SpareUrl("?mode=pop"));
    ASSERT_TRUE(writer && popper);
    SetInt(*popper, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    qo::CMsg out{};
    ASSERT_EQ(popper->Get(&out), 100) << "makes the group";
    for (std::uint32_t tag = 1; tag <= 2; ++tag) {
      qo::CMsg msg = Inline(tag);
      ASSERT_EQ(writer->Put(&msg), 0);
    }
    Reply read = d.Command({"XREADGROUP", "GROUP", "qo", "-pop", "COUNT", "1", "BLOCK", "100",
                            "STREAMS", StreamOf(name), ">"});
    ASSERT_TRUE(read && read->type == REDIS_REPLY_ARRAY);
    EXPECT_EQ(popper->GetCount(), 1u);
    EXPECT_EQ(writer->GetCount(), 1u);
    QueuePtr reader = OpenRedis(name, SpareUrl(next));
    ASSERT_NE(reader, nullptr);
    SetInt(*reader, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    // The sweep is due once its mark has gone.
    ASSERT_TRUE(WaitFor([&] { return d.Text({"EXISTS", KeyOf(name) + ":sweep"}) == "0"; }));
    ASSERT_EQ(reader->Get(&out), 0) << reader->GetErrorText();
    EXPECT_EQ(TagOf(out), 2u);
    EXPECT_EQ(reader->Get(&out), 100) << reader->GetErrorText();
    EXPECT_TRUE(reader->IsEmpty());
    EXPECT_EQ(reader->GetCount(), 0u);
    EXPECT_EQ(d.Text({"XLEN", StreamOf(name)}), "0") << "an entry stayed in the stream";
  }
}

// ---- Deliveries -----------------------------------------------------------------

// Identical records are counted each on its own: five delivered once each
// to consumers that then went silent all come back, none is buried.
TEST(RedisDeliveryCountTest, IdenticalRecordsAreCountedEachOnItsOwn) {
  constexpr int kLeaseMs = 200;
  const std::string name = UniqueName("twins");
  const std::string connect = SpareUrl("?lease=" + std::to_string(kLeaseMs));
  QueuePtr writer = OpenRedis(name, SpareUrl());
  ASSERT_NE(writer, nullptr);
  const qo::CMsg twin = Inline(7);
  for (int i = 0; i < 5; ++i) {
    qo::CMsg msg = twin;
    ASSERT_EQ(writer->Put(&msg), 0);
  }
  std::vector<QueuePtr> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(OpenRedis(name, connect));
    ASSERT_NE(silent.back(), nullptr);
    qo::CMsg out{};
    ASSERT_EQ(silent.back()->Get(&out), 0);
  }
  QueuePtr next = OpenRedis(name, connect);
  ASSERT_NE(next, nullptr);
  SetInt(*next, qo::OPT_MSGQUEUE_TIMEOUT, 3 * kLeaseMs);
  int back = 0;
  qo::CMsg out{};
  while (next->Get(&out) == 0) {
    EXPECT_TRUE(qo_test::SameBytes(out, twin));
    ++back;
  }
  EXPECT_EQ(back, 5);
  Direct d(Spare());
  EXPECT_EQ(d.Text({"LLEN", KeyOf(name) + ":dead"}), "0") << "buried after one delivery";
}

// A value larger than a reply may be (4 MiB) ahead of three records: one
// Get fails (540, or 531 first where a blocking read took it), the value
// is on the dead-letter list, and the records behind it come out in order.
// Where it waits: the list of earlier versions, the stream, and the stream
// while a Get waits in the server (the blocking read delivers it before any
// script can look; the next Get moves it).
TEST(RedisOversizeTest, AValueOverTheCapIsBuriedAndTheQueueGoesOn) {
  const std::string big(5000000, 'b');
  enum Where { kList, kStream, kWhileWaiting };
  for (Where where : {kList, kStream, kWhileWaiting}) {
    SCOPED_TRACE(where == kList ? "list" : where == kStream ? "stream" : "while waiting");
    const std::string name = UniqueName("oversize");
    Direct d(Spare());
    QueuePtr q = OpenRedis(name, SpareUrl("?timeout=2000"));
    QueuePtr writer = OpenRedis(name, SpareUrl());
    ASSERT_TRUE(q && writer);
    std::future<int> waiting;
    if (where == kList) {
      d.Command({"RPUSH", KeyOf(name), big});
    } else if (where == kStream) {
      d.Command({"XADD", StreamOf(name), "*", "r", big});
    } else {
      SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 10000);
      const int before = Blocked(d);
      waiting = std::async(std::launch::async, [&] {
        qo::CMsg out{};
        return q->Get(&out);
      });
      ASSERT_TRUE(WaitFor([&] { return Blocked(d) > before; }));
      d.Command({"XADD", StreamOf(name), "*", "r", big});
    }
    for (std::uint32_t tag = 1; tag <= 3; ++tag) {
      qo::CMsg msg = Inline(tag);
      ASSERT_EQ(writer->Put(&msg), 0);
    }
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
    qo::CMsg out = Inline(9);
    if (where == kWhileWaiting) {
      EXPECT_EQ(waiting.get(), 531) << q->GetErrorText();
    }
    EXPECT_EQ(q->Get(&out), 540) << q->GetErrorText();
    EXPECT_NE(std::string(q->GetErrorText()).find("held a value of 5000000 bytes"),
              std::string::npos)
        << q->GetErrorText();
    EXPECT_EQ(TagOf(out), 9u);
    EXPECT_EQ(Drain(*q), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(d.Text({"LLEN", KeyOf(name) + ":dead"}), "1");
    EXPECT_EQ(d.Text({"EVAL", "return #redis.call('LINDEX', KEYS[1], 0)", "1",
                      KeyOf(name) + ":dead"}),
              "5000000");
    q.reset();
    EXPECT_EQ(writer->GetCount(), 0u) << "Close put something back";
    d.Command({"DEL", KeyOf(name) + ":dead", StreamOf(name)});
  }
}

// A record no Get could hand out is refused at Put, and nothing is stored.
TEST(RedisPutTest, ARecordOfNoKnownTypeIsRefused) {
  for (const char* mode : {"", "?mode=pop"}) {
    SCOPED_TRACE(mode);
    const std::string name = UniqueName("typeless");
    QueuePtr q = OpenRedis(name, SpareUrl(mode));
    ASSERT_NE(q, nullptr);
    for (std::uint8_t type : {std::uint8_t{0x00}, std::uint8_t{0x67}, std::uint8_t{0xFF}}) {
      qo::CMsg msg = Inline(1);
      msg.type = type;
      EXPECT_EQ(q->Put(&msg), -3);
      char want[160];
      std::snprintf(want, sizeof want,
                    "invalid parameter p_pMsg of function CMsgQueueRedis::Put, expect an "
                    "inline message but its type is 0x%02x",
                    static_cast<unsigned>(type));
      EXPECT_STREQ(q->GetErrorText(), want);
    }
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 0u);
    Direct d(Spare());
    EXPECT_EQ(d.Text({"EXISTS", StreamOf(name), KeyOf(name)}), "0");
  }
}

// ---- Replies of the wrong kind ---------------------------------------------------

// Put and GetCount take only the answers their scripts give: anything else
// is 531 with what came, never success (or a count made of it).
TEST(RedisAnswersTest, AnswersOfTheWrongKindOrRangeAreFaults) {
  struct Case {
    const char* reply;
    const char* shown;
  };
  const Case puts[] = {{"$-1\r\n", "nil"},
                       {"$2\r\nok\r\n", "a string"},
                       {"*0\r\n", "an array of 0 elements"},
                       {"+OK\r\n", "a status"},
                       {":0\r\n", "an integer 0"},
                       {":-2\r\n", "an integer -2"}};
  for (const Case& c : puts) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](const std::vector<std::string>& words) {
      return words[0] == "EVALSHA" ? std::string(c.reply) : std::string();
    });
    QueuePtr q = OpenRedis(UniqueName("answers"), server.Url());
    ASSERT_NE(q, nullptr);
    qo::CMsg msg = Inline(1);
    EXPECT_EQ(q->Put(&msg), 531);
    EXPECT_EQ(std::string(q->GetErrorText()),
              "server " + server.Name() + " connection lost during EVALSHA (Put): the "
              "server answered " + c.shown + " where -1 or a positive integer was expected");
    EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 0u);
  }
  const Case counts[] = {{"$1\r\n7\r\n", "a string"},
                         {":-5\r\n", "an integer -5"},
                         {":4294967296\r\n", "an integer 4294967296"},
                         {"$-1\r\n", "nil"}};
  for (const Case& c : counts) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](const std::vector<std::string>& words) {
      return words[0] == "EVALSHA" ? std::string(c.reply) : std::string();
    });
    QueuePtr q = OpenRedis(UniqueName("answers"), server.Url());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->GetCount(), 0u);
    EXPECT_EQ(q->GetErrorCode(), 531);
    EXPECT_EQ(std::string(q->GetErrorText()),
              "server " + server.Name() + " connection lost during EVALSHA (GetCount): "
              "the server answered " + c.shown + " where a count from 0 to 4294967295 was "
              "expected");
  }
}

// A server that answers a blocking read at once, with nothing, does not
// make a waiting Get spin: the rest of each slice is waited here.
TEST(RedisAnswersTest, ABlockingReadAnsweredAtOnceDoesNotSpin) {
  for (const char* mode : {"", "?mode=pop"}) {
    SCOPED_TRACE(mode);
    std::atomic<long> commands{0};
    ScriptedServer server([&](const std::vector<std::string>& words) -> std::string {
      ++commands;
      if (words[0] == "EVALSHA") return "*2\r\n:0\r\n:-1\r\n";  // nothing there
      if (words[0] == "XREADGROUP") return "*-1\r\n";           // at once
      return "";
    });
    QueuePtr q = OpenRedis(UniqueName("spin"), server.Url(mode));
    ASSERT_NE(q, nullptr);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 1500);
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const long sent = commands;
    qo::CMsg out{};
    const auto start = steady_clock::now();
    EXPECT_EQ(q->Get(&out), 100) << q->GetErrorText();
    EXPECT_GE(MsSince(start), 1500);
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    const long long cpuUs =
        (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000LL +
        (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
        (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000LL +
        (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_LT(commands - sent, 60) << "commands sent in 1.5 s";
    EXPECT_LT(cpuUs, 150000) << "CPU time of the waiting Get";
    std::printf("blocking read answered at once%s: %ld commands, %.1f ms CPU in 1.5 s\n",
                mode, commands - sent, cpuUs / 1000.0);
  }
}

// A waiting Put is refused only on a try sent once its put timeout was up:
// a "full" that comes back after the limit, to a try sent before it, is
// followed by one more try at once (the queue may have had room at the
// limit), and that try's answer decides. A put timeout of 0 refuses after
// one try.
TEST(RedisAnswersTest, AWaitingPutIsRefusedOnlyOnATrySentAtItsLimit) {
  struct Case {
    std::uint32_t putTimeoutMs;
    bool lateFirstAnswer;  // the first "full" comes back after the limit
    const char* secondAnswer;
    int result;
    int tries;
  };
  const Case cases[] = {{300, true, ":1\r\n", 0, 2},
                        {300, true, ":-1\r\n", 521, 2},
                        {0, false, ":-1\r\n", 521, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.putTimeoutMs);
    SCOPED_TRACE(c.secondAnswer);
    std::atomic<int> tries{0};
    std::atomic<bool> counting{false};
    steady_clock::time_point began;
    ScriptedServer server([&](const std::vector<std::string>& words) -> std::string {
      if (words[0] != "EVALSHA" || !counting) return "";
      if (++tries > 1) return c.secondAnswer;
      // Held until the Put's limit has passed: the answer comes late.
      if (c.lateFirstAnswer) {
        std::this_thread::sleep_until(began + milliseconds(2 * c.putTimeoutMs));
      }
      return ":-1\r\n";
    });
    QueuePtr q = OpenRedis(UniqueName("late"), server.Url());
    ASSERT_NE(q, nullptr);
    SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, c.putTimeoutMs);
    qo::CMsg msg = Inline(1);
    began = steady_clock::now();
    counting = true;
    EXPECT_EQ(q->Put(&msg), c.result) << q->GetErrorText();
    EXPECT_EQ(tries, c.tries);
  }
}

// ---- What waiting costs the server ----------------------------------------------

// Waiting consumers, each an object of its own, and one producer: each new
// record wakes one of them, so a record costs a few commands however many
// wait; and waiting on an idle queue costs what mode=pop's waiting costs.
// The commands are those the consumers send (through the proxy). At 32 and
// at 128 consumers: a wake-up of every waiting consumer would cost about
// four times more at the second.
class RedisWaitingCostTest : public ::testing::TestWithParam<int> {};

TEST_P(RedisWaitingCostTest, ARecordWakesOneConsumerAndIdleWaitingCostsWhatPopsDoes) {
  const int kConsumers = GetParam();
  constexpr std::uint32_t kRecords = 200;
  Direct d(Spare());
  std::map<std::string, double> perRecord, perSecond;
  for (const char* mode : {"", "?mode=pop"}) {
    SCOPED_TRACE(mode);
    const std::string name = UniqueName("wake");
    Proxy proxy(Spare());
    QueuePtr writer = OpenRedis(name, SpareUrl());
    ASSERT_NE(writer, nullptr);
    std::vector<QueuePtr> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.push_back(OpenRedis(name, proxy.Url(mode)));
      ASSERT_NE(consumers.back(), nullptr);
      SetInt(*consumers.back(), qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
    }
    std::atomic<std::uint32_t> received{0};
    const int before = Blocked(d);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConsumers; ++i) {
      threads.emplace_back([&, i] {
        qo::CMsg out{};
        while (consumers[i]->Get(&out) == 0) ++received;
      });
    }
    ASSERT_TRUE(WaitFor([&] { return Blocked(d) >= before + kConsumers; }));
    // Idle: one second of waiting.
    long start = proxy.Commands();
    const auto began = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(2000));
    perSecond[mode] = static_cast<double>(proxy.Commands() - start) * 1000.0 /
                      static_cast<double>(MsSince(began));
    // Records, one at a time, each once the one before has arrived.
    start = proxy.Commands();
    for (std::uint32_t tag = 1; tag <= kRecords; ++tag) {
      qo::CMsg msg = Inline(tag);
      ASSERT_EQ(writer->Put(&msg), 0);
      ASSERT_TRUE(WaitFor([&] { return received >= tag; }));
    }
    // The last consumer's next Get has acknowledged and blocked again.
    ASSERT_TRUE(WaitFor([&] { return Blocked(d) >= before + kConsumers; }));
    perRecord[mode] = static_cast<double>(proxy.Commands() - start) / kRecords;
    // Each Close waits for its Get's slice in the server to end: all at once.
    for (QueuePtr& c : consumers) threads.emplace_back([&c] { c->Close(); });
    for (std::thread& t : threads) t.join();
    writer->Clear();
  }
  std::printf("%d waiting consumers: %.1f commands per record (mode=pop %.1f), idle %.0f "
              "commands per second (mode=pop %.0f)\n",
              kConsumers, perRecord[""], perRecord["?mode=pop"], perSecond[""],
              perSecond["?mode=pop"]);
  // A record costs its consumer a few commands more than mode=pop's (the
  // acknowledgement, the lease), and the idle waiters' slices add their share
  // while it travels; waking every waiting consumer would cost hundreds.
  EXPECT_LT(perRecord[""], perRecord["?mode=pop"] * 1.5 + 3);
  // Idle, both modes wait in the same slices; on a loaded machine the
  // slices' lateness, which each object measures for itself, moves either
  // figure by a sixth or so. Waking every waiting consumer per slice would
  // cost several times more.
  EXPECT_LE(perSecond[""], perSecond["?mode=pop"] * 1.3 + 5);
}

INSTANTIATE_TEST_SUITE_P(Consumers, RedisWaitingCostTest, ::testing::Values(32, 128),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

// A consumer that loops on Get with a short limit on an empty queue waits
// in growing pauses, not in a tight poll.
TEST(RedisWaitingLoopTest, AShortTimedGetLoopSendsFewCommands) {
  for (const char* mode : {"", "?mode=pop"}) {
    SCOPED_TRACE(mode);
    Proxy proxy(Spare());
    QueuePtr q = OpenRedis(UniqueName("loop"), proxy.Url(mode));
    ASSERT_NE(q, nullptr);
    SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 100);
    const long start = proxy.Commands();
    const auto began = steady_clock::now();
    qo::CMsg out{};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(q->Get(&out), 100);
    const double perSecond = static_cast<double>(proxy.Commands() - start) * 1000.0 /
                             static_cast<double>(MsSince(began));
    std::printf("Get with a 100 ms limit%s: %.0f commands per second\n", mode, perSecond);
    EXPECT_LT(perSecond, 100);
  }
}

}  // namespace
}  // namespace qo_redis_test
