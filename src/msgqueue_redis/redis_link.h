// One connection to one node: a TCP socket, a TLS session over one, or a
// Unix socket (not on Windows). The commands are formatted and the replies
// parsed by hiredis's command formatter and reply reader (redis_link.cpp);
// the socket, the TLS session and the timing are this system's own, so that
// every transport keeps one deadline per command, one cap on a reply's size
// and keepalive: BSD sockets and OpenSSL on POSIX (redis_link_posix.cpp),
// WinSock 2 and Schannel on Windows (redis_link_win32.cpp).
#ifndef QO_MSGQUEUE_REDIS_REDIS_LINK_H_
#define QO_MSGQUEUE_REDIS_REDIS_LINK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "msgqueue_redis/redis_address.h"

struct redisReply;
struct redisReader;
struct ssl_st;
struct ssl_ctx_st;

namespace qo {
namespace redis {

struct ReplyFree {
  void operator()(redisReply* reply) const;
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

using Clock = std::chrono::steady_clock;

// The most bytes one reply may take (4 MiB): a record is 256 bytes, and the
// largest replies the plug-in asks for (a cluster's slot map, a batch of
// records) stay far below. A larger reply drops the connection (531).
constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

// The most values (strings, numbers, nils and arrays, at every depth) one
// reply may hold. A batch of records that fills kMaxReplyBytes holds about
// 16,384 records of a few values each; without this bound a reply of tiny
// values within the byte cap (1.4 million of them) would cost ~90 MB of
// reply objects. A larger reply drops the connection (531).
constexpr std::size_t kMaxReplyValues = std::size_t{1} << 18;

// The TCP keepalive of every TCP connection: the first probe after 30 s
// idle, then every 10 s, and the connection is given up after 3 unanswered.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

// When a command must be done; none for a wait without limit.
struct Deadline {
  bool none = true;
  Clock::time_point at;

  static Deadline After(std::uint64_t ms);
  // Milliseconds left for poll: -1 without limit, 0 once passed.
  int PollMs() const;
};

// Waits until at, a cancellation point (see WaitReady in redis_link.cpp).
void SleepUntil(Clock::time_point at);

// The TLS settings of one address, shared by its connections.
class TlsContext {
 public:
  // Reads the CA file, the client certificate and key. Null and *why set
  // when they cannot be read.
  static std::shared_ptr<TlsContext> Make(const Address& address,
                                          std::string* why);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

#if defined(_WIN32)
  struct Credentials;  // Schannel's credentials and the CA store
  std::unique_ptr<Credentials> credentials;
#else
  ssl_ctx_st* context = nullptr;
#endif
  std::string serverName;  // empty: the host connected to
  bool checkName = true;

 private:
  TlsContext() = default;
};

// What the reply being read may still hold, and why its reader stopped
// when it refused a value (the reader's privdata).
struct ReplyBudget {
  std::size_t valuesLeft = 0;
  bool tooLarge = false;  // an array announced more than 4 MiB can hold
  bool tooMany = false;   // more values than the command allows
};

class Link {
 public:
  // Connects to host:port (a Unix socket's path when port is 0), with a TLS
  // session when tls is given. Raises kServerUnreachable.
  static std::unique_ptr<Link> Open(const std::string& host, int port,
                                    const TlsContext* tls,
                                    const Deadline& deadline);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one command and reads its reply by the deadline. Raises
  // kServerLost (broken, closed, a reply above kMaxReplyBytes or of more
  // than maxValues values, bytes after the reply that nobody asked for) and
  // kServerTimeout (naming shownMs); *sentNothing tells whether no byte of
  // the command left. Either way the link is of no further use.
  ReplyPtr Command(const char* what, int argc, const char* const* argv,
                   const std::size_t* sizes, const Deadline& deadline,
                   std::uint64_t shownMs, bool* sentNothing,
                   std::size_t maxValues = kMaxReplyValues);

  // True when an idle link is still open and holds nothing unread.
  bool LooksAlive();

  const std::string& Name() const { return name_; }

  std::string host;
  int port = 0;
  std::uint64_t generation = 0;  // the pool's generation it was made in
  Clock::time_point lastUsed;

 private:
  Link() = default;
  // Each returns bytes moved, 0 when the deadline passed; raises on faults.
  std::size_t Send(const char* data, std::size_t size, const Deadline& d,
                   const char* what, std::uint64_t shownMs);
  std::size_t Receive(char* data, std::size_t size, const Deadline& d,
                      const char* what, std::uint64_t shownMs);
  void StartTls(const TlsContext& tls, const Deadline& deadline);
  // Makes the reply reader, which bounds the arrays it takes (redis_link.cpp).
  void MakeReader();

#if defined(_WIN32)
  struct Session;  // a Schannel session and its buffers
  std::uintptr_t socket_ = ~std::uintptr_t{0};  // a SOCKET; INVALID_SOCKET
  std::unique_ptr<Session> session_;
  bool wsaStarted_ = false;  // WSAStartup succeeded; ~Link balances it
  unsigned long receiveLimitMs_ = 0;  // the socket's SO_RCVTIMEO; 0: none
  unsigned long sendLimitMs_ = 0;     // its SO_SNDTIMEO
#else
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
#endif
  redisReader* reader_ = nullptr;
  ReplyBudget budget_;
  std::string name_;  // host:port or the path, as texts name the node
};

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_REDIS_LINK_H_
