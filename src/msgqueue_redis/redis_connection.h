// The connections of one CMsgQueueRedis object: a pool of links to the
// nodes, the node that serves the queue's key, and Run, which sends one
// command there and follows the server's redirections.
//
// Many threads may share one Connection: every command takes a link of its
// own from the pool (a new one when none is idle), so a reader waiting in a
// blocking read holds up nobody else. The lock guards the pool, the address
// and the node; no command is sent while it is held.
//
// What Run promises its callers:
// - Nothing is sent before Reset named a key (never opened, closed, or an
//   Open that failed): -3, and the text says which.
// - An idle link is checked before use (closed by the server, bytes nobody
//   asked for; a PING after kIdleCheckMs idle), and one found dead is
//   replaced. A command that failed before any byte of it left is sent once
//   more on a new link; one that may have reached the server is not.
// - The timeout bounds the whole command (connecting, the redirections and
//   every read), plus the server's own wait for a blocking one.
// - Where another node may serve the key (a cluster, several seeds), no
//   node may take the whole time: the map is read from each node within a
//   share of it, and connecting, or a command that may be repeated, gets
//   half of what is left. A node that hangs, breaks or cannot be reached
//   there sends the command, once, to the node a new map names. A command
//   that reached a node and may have been carried out is sent again only
//   when a repeat changes nothing (RepeatIsHarmless); any other waits for
//   its answer to the end, and its failure stands.
// - A blocking command's nil (its wait passed) never comes back before its
//   wait: one a server sends early is held until then, so that a caller
//   waiting in slices never spins.
// - A reply of the passing states (LOADING, TRYAGAIN, CLUSTERDOWN,
//   MASTERDOWN, READONLY, BUSY) raises kServerTryAgain, even when errorOk;
//   the command was not carried out.
// - Error replies reach a text only masked: what follows "args beginning
//   with:" (a server echoing a command it does not know) and the password,
//   or any part of it of 4 bytes or more in any case, become ***, other
//   bytes than printable ASCII '?'; only the first 512 bytes are shown.
// - READONLY from a server that is no cluster node, when no other seed
//   takes the write, is a refusal (kServerError): that replica never takes
//   writes, and the text says that the address names one.
// - On a cluster (several seeds, or a redirection seen) the slot map is read
//   again (CLUSTER SLOTS) from any node known, the seeds and every node of
//   the last map, after a node could not be reached or broke, or answered
//   a passing state; a node that cannot be reached is skipped for the
//   command when another serves the key.
#ifndef QO_MSGQUEUE_REDIS_REDIS_CONNECTION_H_
#define QO_MSGQUEUE_REDIS_REDIS_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/sync.h"
#include "framework/thread_annotations.h"
#include "msgqueue_redis/redis_address.h"
#include "msgqueue_redis/redis_link.h"

namespace qo {
namespace redis {

// One argument of a command, binary safe.
struct Arg {
  const char* data;
  std::size_t size;
};

// A wait without limit (BLPOP 0).
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// True when the reply is a string that starts with prefix.
bool StartsWith(const redisReply* reply, const char* prefix);

// An idle link is asked PING before use once it was idle this long.
constexpr std::uint32_t kIdleCheckMs = 5000;

// The cluster slot of key (CRC16 of its hash tag, modulo 16384).
int KeySlot(const std::string& key);

// An error reply of a passing state (LOADING, TRYAGAIN, CLUSTERDOWN,
// MASTERDOWN, READONLY, BUSY): the server did not carry the command out,
// and will once the state is over.
bool IsPassing(const redisReply* reply);

// True when sending the command again, after it may have been carried out,
// cannot change what a first run did: it reads, or moves a list's head
// onto itself.
bool RepeatIsHarmless(int argc, const char* const* argv, const std::size_t* sizes);

// An error reply as a text may show it (see Run).
std::string ShownError(const redisReply* reply, const Address& address);

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Creates and closes the lock; neither may overlap other calls.
  int CreateLock();
  void CloseLock();

  // Takes a new address and key: the links made so far are dropped and the
  // key is looked for at the address's first seed. An empty key sends
  // nothing, as never opened; openFailed says an Open failed.
  void Reset(const Address& address, const std::string& key,
             bool openFailed = false);

  // Sends one command about the queue's key and returns its answer,
  // following cluster redirections. waitMs is how long the server may block
  // on purpose (BLPOP), kForever without limit. Raises the server faults; an
  // error reply is returned when errorOk. harmless says that a repeat of
  // this command changes nothing, as RepeatIsHarmless does by its words (a
  // script that only reads, or writes what a repeat writes again).
  ReplyPtr Run(const char* what, const std::vector<Arg>& args,
               std::uint32_t waitMs, bool errorOk = false, bool harmless = false);

  // The node that serves the key, as host and port and as host:port.
  void Node(std::string* host, int* port);
  std::string NodeName();

 private:
  using LinkPtr = std::unique_ptr<Link>;
  struct Backoff {
    Clock::time_point retryAt;
    std::uint32_t ms = 0;
    int code = 0;
    std::string cause;
  };

  // An idle link to host:port from the pool that still works, or a new one
  // (always a new one when fresh).
  LinkPtr TakeLink(const std::string& host, int port, const Deadline& d,
                   bool fresh);
  LinkPtr Connect(const std::string& host, int port, const Deadline& d);
  void ReturnLink(LinkPtr link);
  void DropLocked() QO_REQUIRES(lock_);
  // Reads the slot map from the nodes known, each within its own share of
  // the time to until (half of what is left, the last node all of it; the
  // node in use first, the nodes that failed last),
  // and moves the key's node to its master; true when the node changed.
  // Without a cluster, moves to the first seed that answers. However it
  // ends, the map is not read again before a redirection, a failure or a
  // passing state says it changed.
  bool Refresh(const Deadline& until);
  // The slot map is to be read before the next command.
  void MarkStale();
  // A node broke, hung or could not be reached: the map is to be read again,
  // and the node is asked last, until it answers again.
  void NoteFailed(const std::string& host, int port);
  void NoteAnswered(const std::string& host, int port);
  bool FailedLocked(const std::string& host, int port) QO_REQUIRES(lock_);
  // A cluster, or several seeds: another node may serve the key.
  bool Reroutable();

  CMutex lock_;
  Address address_ QO_GUARDED_BY(lock_);
  std::string key_ QO_GUARDED_BY(lock_);
  int slot_ QO_GUARDED_BY(lock_) = 0;
  bool openFailed_ QO_GUARDED_BY(lock_) = false;
  std::shared_ptr<TlsContext> tls_ QO_GUARDED_BY(lock_);
  std::string tlsError_ QO_GUARDED_BY(lock_);
  // Where the key lives, after redirections.
  std::string nodeHost_ QO_GUARDED_BY(lock_);
  int nodePort_ QO_GUARDED_BY(lock_) = 0;
  // The seeds and the nodes of the last slot map.
  std::vector<Endpoint> known_ QO_GUARDED_BY(lock_);
  bool cluster_ QO_GUARDED_BY(lock_) = false;
  bool stale_ QO_GUARDED_BY(lock_) = false;
  Clock::time_point lastRefresh_ QO_GUARDED_BY(lock_);
  std::vector<LinkPtr> idle_ QO_GUARDED_BY(lock_);
  std::uint64_t generation_ QO_GUARDED_BY(lock_) = 1;
  // The nodes that failed last time they were used, oldest first.
  std::vector<Endpoint> failed_ QO_GUARDED_BY(lock_);
  // Connecting to a node after a failed attempt waits out a backoff,
  // doubling from 50 ms to 2 s; calls within it fail at once with the last
  // attempt's code and cause. One per node, by host:port.
  std::vector<std::pair<std::string, Backoff>> backoff_ QO_GUARDED_BY(lock_);
};

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_REDIS_CONNECTION_H_
