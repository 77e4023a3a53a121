// The connections of one CMsgQueueRedis object: a pool of links to the
// nodes, the node that serves the queue's key, and Run, which sends one
// command there and follows the server's redirections.
//
// Many threads may share one Connection: every command takes a link of its
// own from the pool (a new one when none is idle), so a reader waiting in a
// blocking read holds up nobody else. The lock guards the pool, the address
// and the node; no command is sent while it is held.
#ifndef QO_MSGQUEUE_REDIS_REDIS_CONNECTION_H_
#define QO_MSGQUEUE_REDIS_REDIS_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/sync.h"
#include "framework/thread_annotations.h"
#include "msgqueue_redis/redis_address.h"

struct redisReply;

namespace qo {
namespace redis {

struct ReplyFree {
  void operator()(redisReply* reply) const;
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// One argument of a command, binary safe.
struct Arg {
  const char* data;
  std::size_t size;
};

// A wait without limit (BLPOP 0).
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// host:port, the form failure texts name a server by.
std::string HostPort(const std::string& host, int port);

// True when the reply is a string that starts with prefix.
bool StartsWith(const redisReply* reply, const char* prefix);

struct Link;

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Creates and closes the lock; neither may overlap other calls.
  int CreateLock();
  void CloseLock();

  // Takes a new address: the links made so far are dropped and the key is
  // looked for at the address's node.
  void Reset(const Address& address);
  // Drops the idle links and makes busy ones close when returned.
  void Drop();

  // Sends one command about the queue's key and returns its answer,
  // following cluster redirections. waitMs is how long the server may block
  // on purpose (BLPOP), kForever without limit. Raises the server faults; an
  // error reply is returned when errorOk.
  ReplyPtr Run(const char* what, const std::vector<Arg>& args,
               std::uint32_t waitMs, bool errorOk = false);

  // The node that serves the key, as host and port and as host:port.
  void Node(std::string* host, int* port);
  std::string NodeName();

 private:
  using LinkPtr = std::unique_ptr<Link>;

  // An idle link to host:port from the pool, or a new one.
  LinkPtr TakeLink(const std::string& host, int port);
  LinkPtr Connect(const std::string& host, int port);
  void ReturnLink(LinkPtr link);
  void DropLocked() QO_REQUIRES(lock);

  CMutex lock;
  Address address QO_GUARDED_BY(lock);
  // Where the key lives, after redirections.
  std::string nodeHost QO_GUARDED_BY(lock);
  int nodePort QO_GUARDED_BY(lock) = 0;
  std::vector<LinkPtr> idle QO_GUARDED_BY(lock);
  std::uint64_t generation QO_GUARDED_BY(lock) = 1;
  // Connecting after a failed attempt waits out a backoff, doubling from
  // 50 ms to 2 s; calls within it fail at once with the last attempt's code
  // and cause.
  std::chrono::steady_clock::time_point retryAt QO_GUARDED_BY(lock);
  std::uint32_t backoffMs QO_GUARDED_BY(lock) = 0;
  int connectCode QO_GUARDED_BY(lock) = 0;
  std::string connectCause QO_GUARDED_BY(lock);
};

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_REDIS_CONNECTION_H_
