// The C++ layer over the Redis plug-in, loaded by file name with
// qo::Library: a queue handle leaves the server's records to the other
// processes, the plug-in stays loaded while a queue made from it lives, and
// its class record carries the library's version.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "qo/cpp.h"
#include "support/redis_env.h"

namespace qo_redis_test {
namespace {

// A producer that puts its records and goes away before the consumer comes
// must not take them along: its handle does not Clear a shared list.
TEST(RedisCppLayerTest, AQueueHandleLeavesTheServersRecordsToOthers) {
  std::string error;
  qo::Library library = qo::Library::Load(QO_REDIS_LIBRARY, &error);
  ASSERT_TRUE(library) << error;
  const std::string name = UniqueName("cpp");
  const std::string connect = ServerUrl("plain");
  constexpr std::uint32_t kRecords = 1000;
  {
    int status = -99;
    qo::Queue producer = qo::Queue::Create(library, "CMsgQueueRedis", &status);
    ASSERT_TRUE(producer) << status;
    EXPECT_FALSE(qo::HoldsItsRecords(*producer.get()));
    ASSERT_EQ(producer.Open(1, name.c_str(), 0, connect.c_str()), qo::kOk)
        << producer->GetErrorText();
    for (std::uint32_t tag = 1; tag <= kRecords; ++tag) {
      qo::Message msg;
      *msg.get() = Inline(tag);
      ASSERT_EQ(producer.Put(msg), qo::kOk) << producer->GetErrorText();
    }
  }  // the producer's handle is released here

  qo::Queue consumer = qo::Queue::Create(library, "CMsgQueueRedis");
  ASSERT_TRUE(consumer);
  ASSERT_EQ(consumer.Open(2, name.c_str(), 0, connect.c_str()), qo::kOk);
  std::uint32_t received = 0;
  std::uint32_t inOrder = 0;
  qo::Message msg;
  while (consumer.Get(msg) == qo::kOk) {
    ++received;
    if (TagOf(*msg.get()) == received) ++inOrder;
  }
  EXPECT_EQ(received, kRecords);
  EXPECT_EQ(inOrder, kRecords);
  EXPECT_TRUE(consumer->IsEmpty());
  Tally().moved += received;
  Tally().lost += kRecords > received ? kRecords - received : 0;
  Tally().doubled += received > kRecords ? received - kRecords : 0;
}

// The Redis class's version text follows the library's version, "002.000.000"
// for 2.0.0.
TEST(RedisCppLayerTest, TheClassRecordCarriesTheLibrarysVersion) {
  qo::Library library = qo::Library::Load(QO_REDIS_LIBRARY);
  ASSERT_TRUE(library);
  qo::Queue queue = qo::Queue::Create(library, "CMsgQueueRedis");
  ASSERT_TRUE(queue);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%03d.%03d.%03d", QO_MSGQUEUESTL_VERSION_MAJOR,
                QO_MSGQUEUESTL_VERSION_MINOR, QO_MSGQUEUESTL_VERSION_PATCH);
  EXPECT_STREQ(queue->GetClassInfo()->version, expected);
}

TEST(RedisCppLayerTest, ThePluginStaysLoadedWhileAQueueFromItLives) {
  auto loaded = [] {
    void* module = dlopen(QO_REDIS_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr) dlclose(module);
    return module != nullptr;
  };
  // Other cases of this process may hold it (RedisPlugin() never unloads).
  if (loaded()) GTEST_SKIP() << "loaded by this process already";
  qo::Queue queue;
  {
    qo::Library library = qo::Library::Load(QO_REDIS_LIBRARY);
    ASSERT_TRUE(library);
    EXPECT_EQ(library.ClassNames(), std::vector<std::string>{"CMsgQueueRedis"});
    queue = qo::Queue::Create(library, "CMsgQueueRedis");
    ASSERT_TRUE(queue);
  }
  EXPECT_TRUE(loaded());
  EXPECT_EQ(queue.Open(1, UniqueName("loaded").c_str(), 0, ServerUrl("plain").c_str()),
            qo::kOk);
  EXPECT_TRUE(queue->IsEmpty());
  queue.Reset();
  EXPECT_FALSE(loaded());
}

}  // namespace
}  // namespace qo_redis_test
