#include "msgqueue_redis/redis_connection.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "framework/exception.h"

namespace qo {
namespace redis {

void ReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

// One connection to one node.
struct Link {
  ~Link() {
    if (context != nullptr) redisFree(context);
  }
  redisContext* context = nullptr;
  std::string host;
  int port = 0;
  std::uint64_t generation = 0;  // the pool's generation it was made in
};

std::string HostPort(const std::string& host, int port) {
  Address a;
  a.host = host;
  a.port = port;
  return a.HostPort();
}

bool StartsWith(const redisReply* reply, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return reply->len >= n && std::memcmp(reply->str, prefix, n) == 0;
}

namespace {

constexpr int kMaxRedirections = 5;
constexpr std::size_t kMaxIdleLinks = 32;
constexpr std::uint32_t kFirstBackoffMs = 50;
constexpr std::uint32_t kLastBackoffMs = 2000;

timeval Milliseconds(std::uint64_t ms) {
  timeval tv;
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms % 1000) * 1000);
  return tv;
}

// Raises the fault of a command that got no answer on context.
[[noreturn]] void RaiseNoAnswer(const redisContext* context, int error,
                                const std::string& hostPort, const char* what,
                                std::uint64_t ms) {
  if (context->err == REDIS_ERR_IO &&
      (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT)) {
    Raise(kServerTimeout, ErrArg(hostPort.c_str()), ErrArg(what),
          ErrArg(static_cast<std::uint32_t>(ms)));
  }
  const char* cause = context->errstr[0] != '\0' ? context->errstr
                                                  : "connection closed";
  Raise(kServerLost, ErrArg(hostPort.c_str()), ErrArg(what), ErrArg(cause));
}

}  // namespace

Connection::Connection() = default;

Connection::~Connection() = default;

int Connection::CreateLock() { return lock.Create(); }

void Connection::CloseLock() { lock.Close(); }

void Connection::Reset(const Address& a) {
  LockScope scope(lock);
  address = a;
  nodeHost = a.host;
  nodePort = a.port;
  DropLocked();
}

void Connection::Drop() {
  LockScope scope(lock);
  DropLocked();
}

void Connection::DropLocked() {
  idle.clear();
  ++generation;
  backoffMs = 0;
}

void Connection::Node(std::string* host, int* port) {
  LockScope scope(lock);
  *host = nodeHost;
  *port = nodePort;
}

std::string Connection::NodeName() {
  LockScope scope(lock);
  return HostPort(nodeHost, nodePort);
}

Connection::LinkPtr Connection::TakeLink(const std::string& host, int port) {
  {
    LockScope scope(lock);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->port == port && (*it)->host == host) {
        LinkPtr link = std::move(*it);
        idle.erase(std::next(it).base());
        return link;
      }
    }
    if (backoffMs != 0 && std::chrono::steady_clock::now() < retryAt) {
      // The last attempt failed moments ago: its fault still stands.
      throw CException(nullptr, connectCode, connectCause.c_str());
    }
  }
  return Connect(host, port);
}

Connection::LinkPtr Connection::Connect(const std::string& host, int port) {
  Address a;
  std::uint64_t made;
  {
    LockScope scope(lock);
    a = address;
    made = generation;
  }
  const std::string hostPort = HostPort(host, port);
  try {
    auto link = std::make_unique<Link>();
    link->host = host;
    link->port = port;
    link->generation = made;
    const timeval tv = Milliseconds(a.timeoutMs);
    link->context = redisConnectWithTimeout(host.c_str(), port, tv);
    if (link->context == nullptr) throw std::bad_alloc();
    if (link->context->err != 0) {
      Raise(kServerUnreachable, ErrArg(hostPort.c_str()),
            ErrArg(link->context->errstr));
    }
    redisSetTimeout(link->context, tv);
    auto setup = [&](const char* what, const std::vector<std::string>& words) {
      std::vector<const char*> argv;
      std::vector<std::size_t> sizes;
      for (const std::string& w : words) {
        argv.push_back(w.data());
        sizes.push_back(w.size());
      }
      errno = 0;
      ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
          link->context, static_cast<int>(argv.size()), argv.data(),
          sizes.data())));
      if (reply == nullptr) {
        RaiseNoAnswer(link->context, errno, hostPort, what, a.timeoutMs);
      }
      if (reply->type == REDIS_REPLY_ERROR) {
        const std::string text(reply->str, reply->len);
        Raise(kServerError, ErrArg(hostPort.c_str()), ErrArg(what),
              ErrArg(text.c_str()));
      }
    };
    if (a.hasPassword) {
      if (a.user.empty()) {
        setup("AUTH", {"AUTH", a.password});
      } else {
        setup("AUTH", {"AUTH", a.user, a.password});
      }
    }
    if (a.db != 0) setup("SELECT", {"SELECT", std::to_string(a.db)});
    LockScope scope(lock);
    backoffMs = 0;
    return link;
  } catch (const CException& e) {
    LockScope scope(lock);
    backoffMs = backoffMs == 0 ? kFirstBackoffMs
                               : std::min(2 * backoffMs, kLastBackoffMs);
    retryAt = std::chrono::steady_clock::now() +
              std::chrono::milliseconds(backoffMs);
    connectCode = e.GetCode();
    try {
      connectCause = e.What();
    } catch (...) {
      connectCode = kFailed;
      connectCause = "fatal error";
    }
    throw;
  }
}

void Connection::ReturnLink(LinkPtr link) {
  LockScope scope(lock);
  if (link->generation != generation) return;  // made before Drop: closes with link
  if (idle.size() >= kMaxIdleLinks) idle.erase(idle.begin());
  idle.push_back(std::move(link));
}

ReplyPtr Connection::Run(const char* what, const std::vector<Arg>& args,
                         std::uint32_t waitMs, bool errorOk) {
  std::string host;
  int port;
  std::uint32_t serverMs;
  {
    LockScope scope(lock);
    host = nodeHost;
    port = nodePort;
    serverMs = address.timeoutMs;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> sizes;
  for (const Arg& a : args) {
    argv.push_back(a.data);
    sizes.push_back(a.size);
  }
  const std::uint64_t limitMs =
      waitMs == kForever ? 0 : std::uint64_t{serverMs} + waitMs;
  bool asking = false;
  for (int hop = 0; hop <= kMaxRedirections; ++hop) {
    LinkPtr link = TakeLink(host, port);
    const std::string hostPort = HostPort(host, port);
    redisSetTimeout(link->context, Milliseconds(limitMs));
    if (asking) {
      errno = 0;
      ReplyPtr ok(static_cast<redisReply*>(redisCommand(link->context, "ASKING")));
      if (ok == nullptr) {
        RaiseNoAnswer(link->context, errno, hostPort, "ASKING", serverMs);
      }
    }
    errno = 0;
    ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
        link->context, static_cast<int>(argv.size()), argv.data(),
        sizes.data())));
    if (reply == nullptr) {
      // The link is of no further use; it closes with link.
      RaiseNoAnswer(link->context, errno, hostPort, what,
                    limitMs == 0 ? serverMs : limitMs);
    }
    if (reply->type == REDIS_REPLY_ERROR &&
        (StartsWith(reply.get(), "MOVED ") || StartsWith(reply.get(), "ASK "))) {
      // "MOVED <slot> <host>:<port>": the key lives there from now on;
      // "ASK ...": this one command goes there, after ASKING.
      const bool moved = StartsWith(reply.get(), "MOVED ");
      const std::string text(reply->str, reply->len);
      const std::size_t space = text.rfind(' ');
      std::string toHost;
      int toPort = 0;
      if (!SplitHostPort(text.substr(space + 1), &toHost, &toPort)) {
        ReturnLink(std::move(link));
        Raise(kServerError, ErrArg(hostPort.c_str()), ErrArg(what),
              ErrArg(text.c_str()));
      }
      ReturnLink(std::move(link));
      if (moved) {
        LockScope scope(lock);
        nodeHost = toHost;
        nodePort = toPort;
      }
      asking = !moved;
      host = toHost;
      port = toPort;
      continue;
    }
    ReturnLink(std::move(link));
    if (reply->type == REDIS_REPLY_ERROR && !errorOk) {
      const std::string text(reply->str, reply->len);
      Raise(kServerError, ErrArg(hostPort.c_str()), ErrArg(what),
            ErrArg(text.c_str()));
    }
    return reply;
  }
  Raise(kServerError, ErrArg(HostPort(host, port).c_str()), ErrArg(what),
        ErrArg("too many cluster redirections"));
}

}  // namespace redis
}  // namespace qo
