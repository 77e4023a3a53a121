// The connect text of a queue kept on a Redis server:
//
//   redis://[[user]:password@]host[:port][/db][?timeout=ms][&consumer=id]
//           [&lease=ms][&mode=pop]
//
// An empty text means redis://127.0.0.1:6379. host is a name or an IPv4
// address, or an IPv6 address in brackets. port defaults to 6379 and db to
// 0. timeout, how long the server may take to accept a connection and to
// answer one command, defaults to 5000 ms. user and password may escape any
// byte as %XX, and must so escape '/' and '?'. consumer (1 to 64 letters,
// digits, '.', '_' or '-') names the object as a consumer (by default each
// object is a consumer of its own, named at random); lease (100 to
// 3600000 ms, default 10000) is how long a consumer counts as alive after
// its last call; mode=pop makes Get pop records without keeping them (see
// msg_queue_redis.h for what each mode promises).
#ifndef QO_MSGQUEUE_REDIS_REDIS_ADDRESS_H_
#define QO_MSGQUEUE_REDIS_REDIS_ADDRESS_H_

#include <cstdint>
#include <string>

namespace qo {
namespace redis {

struct Address {
  std::string host = "127.0.0.1";
  int port = 6379;
  int db = 0;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  bool hasPassword = false;
  std::uint32_t timeoutMs = 5000;
  std::string consumer;  // empty: a name made for each object
  std::uint32_t leaseMs = 10000;
  bool pop = false;  // mode=pop: Get pops, keeping nothing

  // host:port, the form failure texts name the server by.
  std::string HostPort() const;
};

// Parses text into *out. On failure returns false and sets *why to what is
// wrong, in words that never repeat the text (it may hold a password).
bool ParseAddress(const std::string& text, Address* out, const char** why);

// text with the password of its user information replaced by "***"; the
// text unchanged when it holds none.
std::string MaskPassword(const std::string& text);

// Splits "host:port" (the last colon separates; brackets around an IPv6
// host are removed) as a server's redirection names a node.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_REDIS_ADDRESS_H_
