// The connect text of a queue kept on a Redis server:
//
//   redis://[[user]:password@]host[:port][,host[:port]...][/db][?option&...]
//   rediss://... the same over TLS
//   unix://[[user]:password@]/path[?option&...]
//
// An empty text means redis://127.0.0.1:6379. host is a name or an IPv4
// address, or an IPv6 address in brackets; several hosts are seeds of one
// cluster (or alternatives for one server), tried in turn. port defaults
// to 6379 and db to 0. The options:
//   timeout=ms      how long the server may take to accept a connection and
//                   to carry out one command, 1 to 86400000, default 5000
//   consumer=id     the object's name as a consumer, 1 to 64 letters,
//                   digits, '.', '_' or '-'; by default each object is a
//                   consumer of its own, named at random
//   lease=ms        how long a consumer counts as alive after its last
//                   call, 100 to 3600000, default 10000
//   mode=pop        Get pops records without keeping them (no consumer)
//   db=n            the database, for unix:// (redis:// names it as /db)
//   ca=path         rediss: the CA certificates (PEM) the server's
//                   certificate must chain to; default the system's
//   cert=path, key=path
//                   rediss: the client's certificate and key (PEM), both or
//                   neither
//   servername=name rediss: the name the certificate must carry and the
//                   name sent in the handshake; default the host
//   checkname=no    rediss: the chain is checked, the name is not
// Option values may escape any byte as %XX (and must so escape '&'); user
// and password may too, and must so escape '/' and '?'. See
// msg_queue_redis.h for what each mode promises.
#ifndef QO_MSGQUEUE_REDIS_REDIS_ADDRESS_H_
#define QO_MSGQUEUE_REDIS_REDIS_ADDRESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qo {
namespace redis {

// One server, by host and port; a Unix socket by its path and port 0.
struct Endpoint {
  std::string host;
  int port = 0;
};

struct Address {
  std::string host = "127.0.0.1";  // the first seed
  int port = 6379;                 // 0: host is a Unix socket's path
  int db = 0;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  bool hasPassword = false;
  std::uint32_t timeoutMs = 5000;
  std::string consumer;  // empty: a name made for each object
  std::uint32_t leaseMs = 10000;
  bool pop = false;  // mode=pop: Get pops, keeping nothing
  std::vector<Endpoint> seeds;  // host:port first; empty for the default
  bool tls = false;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string serverName;
  bool checkName = true;

  // host:port, the form failure texts name the server by.
  std::string HostPort() const;
};

// Parses text into *out. On failure returns false and sets *why to what is
// wrong, in words that never repeat the text (it may hold a password).
bool ParseAddress(const std::string& text, Address* out, const char** why);

// host:port ("[host]:port" for IPv6), or the path alone for a Unix socket.
std::string HostPort(const std::string& host, int port);

// text with the password of its user information replaced by "***"; the
// text unchanged when it holds none.
std::string MaskPassword(const std::string& text);

// Splits "host:port" (the last colon separates; brackets around an IPv6
// host are removed) as a server's redirection names a node.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_REDIS_ADDRESS_H_
