// What a CMsgQueueRedis Get hands out and what it keeps: only inline
// records leave the server's list for the host; anything else goes, unread,
// to the queue's dead-letter list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "redis/redis_env.h"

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

}  // namespace
}  // namespace qo_redis_test
