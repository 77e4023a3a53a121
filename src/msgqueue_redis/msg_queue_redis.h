// CMsgQueueRedis: the IMsgQueue contract over a list on a Redis server, so
// that queues of the same name in several processes, on several machines,
// are one queue.
//
// The queue named N is the list at key "qoMsgQueue:{N}", with the bytes of N
// (Open's name, or "qoMQID.%04d" of its id when it has none) between the
// braces, which make N the key's hash tag on a cluster. A record is
// stored as its 256 raw bytes; only inline records travel, since an external
// one points into this process's memory.
//
// Put runs one server-side script that checks the depth limit and appends
// (RPUSH) in one atomic step; Get is LPOP when the queue's timeout is 0 and
// BLPOP otherwise; GetCount and IsEmpty read LLEN; Clear deletes the key. On a
// cluster the commands follow MOVED and ASK redirections.
//
// Many threads may share one object: every command takes a connection of
// its own from the object's pool (a new one when none is idle), so a reader
// waiting in BLPOP holds up nobody else. The lock guards the pool, the
// identity and the options; no command is sent while it is held.
//
// What a dropped connection means: a Put the server acknowledged is stored.
// A Put whose answer was lost may or may not be stored (the script runs
// whole or not at all, so never half). A Get whose connection broke after the
// server popped the record loses that record: BLPOP removes it before the
// answer travels. With a consumer in the connect text (consumer=id) Get
// instead moves the record (BLMOVE) into the list "qoMsgQueue:{N}:taken:id"
// and removes it from there once it has arrived; what a broken Get left
// there goes back to the front of the queue before the next Get of that
// consumer (and before the first Get after Open). Nothing is lost then, and
// a record can arrive twice: each consumer id belongs to one object at a
// time.
//
// Get clears the caller's record only once the record taken has arrived;
// should that record's release hook throw, the record taken goes back to the
// front of the queue (LPUSH; with a consumer, back from the consumer's list)
// and Get fails as the hook did.
#ifndef QO_MSGQUEUE_REDIS_MSG_QUEUE_REDIS_H_
#define QO_MSGQUEUE_REDIS_MSG_QUEUE_REDIS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/sync.h"
#include "framework/thread_annotations.h"
#include "msgqueue_redis/redis_address.h"
#include "qo/msg_queue.h"

struct redisContext;
struct redisReply;

namespace qo {

namespace redis {
struct ReplyFree {
  void operator()(redisReply* reply) const;
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// One connection to one node.
struct Link {
  ~Link();
  redisContext* context = nullptr;
  std::string host;
  int port = 0;
  std::uint64_t generation = 0;  // the pool's generation it was made in
};
}  // namespace redis

class CMsgQueueRedis final : public IMsgQueue {
 public:
  CMsgQueueRedis();
  ~CMsgQueueRedis() override;
  CMsgQueueRedis(const CMsgQueueRedis&) = delete;
  CMsgQueueRedis& operator=(const CMsgQueueRedis&) = delete;

  static ClassInfo classInfo;
  static IObject* Create();
  static void Release(IObject* object);

  // IObject
  const ClassInfo* GetClassInfo() override;
  // Runs alone (no other call may overlap it) and creates the lock.
  int Initialize() override;
  int Uninitialize() override;
  int GetErrorCode() override;
  // Reads the text without the lock: the host asks for it after a failed call
  // of its own, and the pointer it gets would outlive any lock taken here.
  const char* GetErrorText() override QO_NO_THREAD_SAFETY_ANALYSIS;

  // IMsgQueue
  int SetOptions(int option, void* value, int size) override;
  int GetOptions(int option, void* value, int size) override;
  int Open(int id, const char* name, int param, const char* connectStr) override;
  int Close() override;
  int ReservedOp1(int a, int b) override;
  int Get(CMsg* msg) override;
  int ReservedOp2(int a, int b, int c) override;
  int Put(CMsg* msg) override;
  bool IsOpen() override;
  bool IsEmpty() override;
  int Clear() override;
  unsigned GetCount() override;

 private:
  using LinkPtr = std::unique_ptr<redis::Link>;
  struct Arg {
    const char* data;
    std::size_t size;
  };

  // Runs body with the catch rule, keeps a failure's text under the lock,
  // records LastError and returns the result.
  template <typename Body>
  int Guarded(Body&& body);
  // Keeps a failure's text, under the lock.
  void KeepErrorText(const char* text);
  // Clears the identity, the options and the connections.
  void Reset() QO_REQUIRES(lock);

  // Sends one command about the queue's key and
  // returns its answer, following cluster redirections. waitMs is how long
  // the server may block on purpose (BLPOP), 0xFFFFFFFF without limit.
  // Raises the server faults; an error reply is returned when errorOk.
  redis::ReplyPtr Run(const char* what, const std::vector<Arg>& args,
                      std::uint32_t waitMs, bool errorOk = false);
  // An idle connection to host:port from the pool, or a new one.
  LinkPtr TakeLink(const std::string& host, int port);
  LinkPtr Connect(const std::string& host, int port);
  void ReturnLink(LinkPtr link);
  // Drops the idle connections and makes busy ones close when returned.
  void DropLinks() QO_REQUIRES(lock);
  // The key, the address and the current node, read under the lock.
  struct Target {
    std::string key;
    redis::Address address;
    std::string host;
    int port;
  };
  Target CurrentTarget();
  // Why r is no record a Get may hand out, or empty when it is one: 256
  // bytes with the inline type byte. Reads nothing else of it.
  static std::string CheckRecord(const redisReply* r);
  // Appends value, as it came, to the dead-letter list beside key.
  void Bury(const std::string& key, const redisReply* value);
  // Raises kNotARecord for a value that cause describes.
  [[noreturn]] void RaiseNotARecord(const std::string& cause);
  // LPUSH: a record this Get took goes back to the front of the queue.
  void PutBackFront(const std::string& key, const redisReply* record);
  // Moves what the consumer's list holds back to the front of the queue.
  void ReturnTaken(const std::string& key, const std::string& taken);
  // Get with a consumer: BLMOVE into taken, LREM once arrived.
  int GetKept(CMsg* msg, const std::string& key, const std::string& taken,
              bool returnTaken);
  // The node's host:port, under the lock.
  std::string NodeName();
  // The length of the queue's list, asked of the server.
  unsigned Length();

  std::atomic<std::int32_t> LastError{0};
  std::string LastErrorText QO_GUARDED_BY(lock);
  CMutex lock;
  std::int32_t id QO_GUARDED_BY(lock) = 0;
  std::int32_t param QO_GUARDED_BY(lock) = 0;
  std::string name QO_GUARDED_BY(lock);
  // The connect text, password masked.
  std::string connectShown QO_GUARDED_BY(lock);
  redis::Address address QO_GUARDED_BY(lock);
  // Where the key lives, after redirections.
  std::string nodeHost QO_GUARDED_BY(lock);
  int nodePort QO_GUARDED_BY(lock) = 0;
  std::atomic<std::uint32_t> timeout{0};  // read by Get without the lock
  std::uint32_t maxDepth QO_GUARDED_BY(lock) = 0;
  std::string userStr QO_GUARDED_BY(lock);
  std::string auxStr QO_GUARDED_BY(lock);
  std::atomic<std::int32_t> inputCount{0};
  std::atomic<std::int32_t> outputCount{0};

  std::vector<LinkPtr> idle QO_GUARDED_BY(lock);
  std::uint64_t generation QO_GUARDED_BY(lock) = 1;
  // Connecting after a failed attempt waits out a backoff, doubling from
  // 50 ms to 2 s; calls within it fail at once with the last attempt's code
  // and cause.
  std::chrono::steady_clock::time_point retryAt QO_GUARDED_BY(lock);
  std::uint32_t backoffMs QO_GUARDED_BY(lock) = 0;
  int connectCode QO_GUARDED_BY(lock) = 0;
  std::string connectCause QO_GUARDED_BY(lock);
  std::string scriptSha QO_GUARDED_BY(lock);
  // The consumer's list may hold records to return to the queue.
  bool returnPending QO_GUARDED_BY(lock) = false;
};

}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_MSG_QUEUE_REDIS_H_
