// The contract's class: CMsgQueueRedis, its plug-in loaded by file name as a
// host loads it, on the plain server of the fixture (tests/redis).
#include "contract/contract.h"
#include "redis/redis_env.h"

namespace qo_contract {
namespace {

QueuePtr MakeRedis() {
  return qo_redis_test::NewQueue(qo_redis_test::RedisPlugin(), "CMsgQueueRedis");
}

std::string PlainServer() { return qo_redis_test::ServerUrl("plain"); }

}  // namespace

const TestedClass& Tested() {
  static const TestedClass tested = {
      "CMsgQueueRedis", "redis", &MakeRedis, &PlainServer,
      &qo_redis_test::UniqueName, qo_redis_test::RedisPlugin().query};
  return tested;
}

}  // namespace qo_contract
