// The contract's class: CMsgQueueRedis, its plug-in loaded by file name as a
// host loads it, on the plain server of the fixture (support/redis_env.h).
#include <chrono>
#include <string>
#include <thread>

#include "contract/contract.h"
#include "support/redis_env.h"

namespace qo_contract {
namespace {

QueuePtr MakeRedis() {
  return qo_redis_test::NewQueue(qo_redis_test::RedisPlugin(), "CMsgQueueRedis");
}

std::string PlainServer() { return qo_redis_test::ServerUrl("plain"); }

// A Get that has begun holds a slot of the object, and its first script
// writes the slot's call number into the consumer's calls key, which a
// fresh queue does not have before; Close wakes every Get that holds a
// slot.
bool AwaitSlotHeld(qo::IMsgQueue* /*queue*/, const std::string& name) {
  qo_redis_test::Direct direct(qo_redis_test::ServerPort("plain"));
  if (!direct.ok()) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    qo_redis_test::Reply calls =
        direct.Command({"KEYS", qo_redis_test::KeyOf(name) + ":calls:*"});
    if (calls != nullptr && calls->type == REDIS_REPLY_ARRAY && calls->elements > 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace

const TestedClass& Tested() {
  static const TestedClass tested = {
      "CMsgQueueRedis", "redis", &MakeRedis, &PlainServer,
      &qo_redis_test::UniqueName, qo_redis_test::RedisPlugin().query,
      &AwaitSlotHeld};
  return tested;
}

}  // namespace qo_contract
