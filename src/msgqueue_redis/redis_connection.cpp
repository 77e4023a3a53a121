#include "msgqueue_redis/redis_connection.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "framework/exception.h"

namespace qo {
namespace redis {

bool StartsWith(const redisReply* reply, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return reply->len >= n && std::memcmp(reply->str, prefix, n) == 0;
}

int KeySlot(const std::string& key) {
  std::size_t start = 0;
  std::size_t size = key.size();
  const std::size_t open = key.find('{');
  if (open != std::string::npos) {
    const std::size_t close = key.find('}', open + 1);
    if (close != std::string::npos && close > open + 1) {
      start = open + 1;
      size = close - start;
    }
  }
  // CRC16 of the tag, polynomial 0x1021, initial value 0.
  unsigned crc = 0;
  for (std::size_t i = start; i < start + size; ++i) {
    crc ^= static_cast<unsigned>(static_cast<unsigned char>(key[i])) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000u) != 0 ? (crc << 1) ^ 0x1021u : crc << 1;
    }
  }
  return static_cast<int>(crc & 0x3FFFu);
}

std::string ShownError(const redisReply* reply, const Address& address) {
  std::string text(reply->str, reply->len);
  // "ERR unknown command 'X', with args beginning with: 'a' 'b'": the
  // arguments can be anything the command carried.
  static const char kEcho[] = "args beginning with:";
  const std::size_t echo = text.find(kEcho);
  if (echo != std::string::npos) {
    text.resize(echo + sizeof kEcho - 1);
    text += " ***";
  }
  if (!address.password.empty()) {
    for (std::size_t at = text.find(address.password); at != std::string::npos;
         at = text.find(address.password, at + 3)) {
      text.replace(at, address.password.size(), "***");
    }
  }
  for (char& c : text) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return text;
}

bool IsPassing(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ERROR) return false;
  static const char* const kWords[] = {"LOADING", "TRYAGAIN", "CLUSTERDOWN",
                                       "MASTERDOWN", "READONLY", "BUSY"};
  for (const char* word : kWords) {
    const std::size_t n = std::strlen(word);
    if (reply->len >= n && std::memcmp(reply->str, word, n) == 0 &&
        (reply->len == n || reply->str[n] == ' ')) {
      return true;
    }
  }
  return false;
}

namespace {

constexpr int kMaxRedirections = 5;
constexpr std::size_t kMaxIdleLinks = 32;
constexpr std::uint32_t kFirstBackoffMs = 50;
constexpr std::uint32_t kLastBackoffMs = 2000;
// Slot maps are read at most this often, however many calls fail.
constexpr auto kRefreshGap = std::chrono::milliseconds(20);

Deadline Earliest(const Deadline& a, const Deadline& b) {
  if (a.none) return b;
  if (b.none) return a;
  return a.at < b.at ? a : b;
}

bool SameNode(const Endpoint& e, const std::string& host, int port) {
  return e.port == port && e.host == host;
}

}  // namespace

Connection::Connection() = default;

Connection::~Connection() = default;

int Connection::CreateLock() { return lock.Create(); }

void Connection::CloseLock() { lock.Close(); }

void Connection::Reset(const Address& a, const std::string& newKey,
                       bool failed) {
  LockScope scope(lock);
  address = a;
  if (address.seeds.empty()) address.seeds.push_back({a.host, a.port});
  key = newKey;
  slot = KeySlot(newKey);
  openFailed = failed;
  nodeHost = a.host;
  nodePort = a.port;
  known = address.seeds;
  cluster = false;
  // The first command reads the slot map: a key's node may be the one
  // named, and fail later.
  stale = !newKey.empty();
  lastRefresh = Clock::time_point();
  tls.reset();
  tlsError.clear();
  if (a.tls && !newKey.empty()) tls = TlsContext::Make(a, &tlsError);
  backoff.clear();
  DropLocked();
}

void Connection::Drop() {
  LockScope scope(lock);
  DropLocked();
}

void Connection::DropLocked() {
  idle.clear();
  ++generation;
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

void Connection::MarkStale() {
  LockScope scope(lock);
  if (cluster || address.seeds.size() > 1) stale = true;
}

bool Connection::Reroutable() {
  LockScope scope(lock);
  return cluster || address.seeds.size() > 1;
}

Connection::LinkPtr Connection::TakeLink(const std::string& host, int port,
                                         const Deadline& d, bool fresh) {
  std::vector<LinkPtr> dead;  // closed outside the lock
  LinkPtr link;
  std::uint32_t serverMs;
  {
    LockScope scope(lock);
    serverMs = address.timeoutMs;
    for (std::size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->port != port || idle[i]->host != host) continue;
      LinkPtr candidate = std::move(idle[i]);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (!fresh && candidate->LooksAlive()) {
        link = std::move(candidate);
        break;
      }
      dead.push_back(std::move(candidate));
    }
  }
  dead.clear();
  if (link != nullptr &&
      Clock::now() - link->lastUsed > std::chrono::milliseconds(kIdleCheckMs)) {
    // Idle a while: a server gone without a word is found now, before a
    // command that must not be sent twice.
    static const char* const kPing[] = {"PING"};
    static const std::size_t kPingSize[] = {4};
    bool sentNothing = false;
    try {
      ReplyPtr pong = link->Command("PING", 1, kPing,
                                    kPingSize, Earliest(d, Deadline::After(serverMs)),
                                    serverMs, &sentNothing);
      if (pong->type == REDIS_REPLY_ERROR) link.reset();
    } catch (const CException&) {
      link.reset();
    }
  }
  if (link != nullptr) return link;
  {
    LockScope scope(lock);
    const std::string name = HostPort(host, port);
    for (const auto& b : backoff) {
      if (b.first == name && b.second.ms != 0 && Clock::now() < b.second.retryAt) {
        // The last attempt failed moments ago: its fault still stands.
        throw CException(nullptr, b.second.code, b.second.cause.c_str());
      }
    }
  }
  return Connect(host, port, d);
}

Connection::LinkPtr Connection::Connect(const std::string& host, int port,
                                        const Deadline& d) {
  Address a;
  std::uint64_t made;
  std::shared_ptr<TlsContext> context;
  std::string contextError;
  {
    LockScope scope(lock);
    a = address;
    made = generation;
    context = tls;
    contextError = tlsError;
  }
  const std::string name = HostPort(host, port);
  const Deadline until = Earliest(d, Deadline::After(a.timeoutMs));
  try {
    if (a.tls && context == nullptr) {
      Raise(kServerUnreachable, ErrArg(name.c_str()), ErrArg(contextError.c_str()));
    }
    LinkPtr link = Link::Open(host, port, context.get(), until);
    link->generation = made;
    auto setup = [&](const char* what, const std::vector<std::string>& words) {
      std::vector<const char*> argv;
      std::vector<std::size_t> sizes;
      for (const std::string& w : words) {
        argv.push_back(w.data());
        sizes.push_back(w.size());
      }
      bool sentNothing = false;
      ReplyPtr reply = link->Command(what, static_cast<int>(argv.size()),
                                     argv.data(), sizes.data(), until,
                                     a.timeoutMs, &sentNothing);
      if (reply->type == REDIS_REPLY_ERROR) {
        Raise(IsPassing(reply.get()) ? kServerTryAgain : kServerError,
              ErrArg(name.c_str()), ErrArg(what),
              ErrArg(ShownError(reply.get(), a).c_str()));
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
    backoff.erase(std::remove_if(backoff.begin(), backoff.end(),
                                 [&](const auto& b) { return b.first == name; }),
                  backoff.end());
    return link;
  } catch (const CException& e) {
    LockScope scope(lock);
    auto it = std::find_if(backoff.begin(), backoff.end(),
                           [&](const auto& b) { return b.first == name; });
    if (it == backoff.end()) {
      backoff.emplace_back(name, Backoff());
      it = backoff.end() - 1;
    }
    Backoff& b = it->second;
    b.ms = b.ms == 0 ? kFirstBackoffMs : std::min(2 * b.ms, kLastBackoffMs);
    b.retryAt = Clock::now() + std::chrono::milliseconds(b.ms);
    b.code = e.GetCode();
    try {
      b.cause = e.What();
    } catch (...) {
      b.code = kFailed;
      b.cause = "fatal error";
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

bool Connection::Refresh(const Deadline& d, bool nodeFailed) {
  std::vector<Endpoint> candidates;
  std::string host;
  int port;
  int keySlot;
  bool wasCluster;
  {
    LockScope scope(lock);
    const Clock::time_point now = Clock::now();
    if (lastRefresh != Clock::time_point() && now - lastRefresh < kRefreshGap) {
      return false;
    }
    lastRefresh = now;
    host = nodeHost;
    port = nodePort;
    keySlot = slot;
    wasCluster = cluster;
    // The node in use is asked first, or last when it is the one that
    // failed.
    if (!nodeFailed) candidates.push_back({host, port});
    for (const Endpoint& e : known) {
      if (!SameNode(e, host, port)) candidates.push_back(e);
    }
    if (nodeFailed) candidates.push_back({host, port});
  }
  static const char* const kSlots[] = {"CLUSTER", "SLOTS"};
  static const std::size_t kSlotsSize[] = {7, 5};
  for (const Endpoint& c : candidates) {
    ReplyPtr map;
    try {
      LinkPtr link = TakeLink(c.host, c.port, d, false);
      bool sentNothing = false;
      map = link->Command("CLUSTER SLOTS", 2, kSlots,
                          kSlotsSize, d, 0, &sentNothing);
      ReturnLink(std::move(link));
    } catch (const CException&) {
      continue;
    }
    if (map->type == REDIS_REPLY_ERROR) {
      if (wasCluster) continue;
      // No cluster: the seeds are alternatives, and this one answers.
      LockScope scope(lock);
      stale = false;
      nodeHost = c.host;
      nodePort = c.port;
      return !SameNode(c, host, port);
    }
    if (map->type != REDIS_REPLY_ARRAY) continue;
    std::vector<Endpoint> nodes;
    Endpoint owner;
    for (std::size_t i = 0; i < map->elements; ++i) {
      const redisReply* range = map->element[i];
      if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
      for (std::size_t n = 2; n < range->elements; ++n) {
        const redisReply* node = range->element[n];
        if (node->type != REDIS_REPLY_ARRAY || node->elements < 2 ||
            node->element[0]->type != REDIS_REPLY_STRING ||
            node->element[1]->type != REDIS_REPLY_INTEGER) {
          continue;
        }
        Endpoint e;
        e.host.assign(node->element[0]->str, node->element[0]->len);
        if (e.host.empty() || e.host == "?") e.host = c.host;  // the node asked
        e.port = static_cast<int>(node->element[1]->integer);
        if (n == 2 && range->element[0]->integer <= keySlot &&
            keySlot <= range->element[1]->integer) {
          owner = e;
        }
        if (std::none_of(nodes.begin(), nodes.end(),
                         [&](const Endpoint& k) { return SameNode(k, e.host, e.port); })) {
          nodes.push_back(e);
        }
      }
    }
    if (owner.port == 0) continue;  // this node knows no master for the slot
    LockScope scope(lock);
    for (const Endpoint& s : address.seeds) {
      if (std::none_of(nodes.begin(), nodes.end(),
                       [&](const Endpoint& k) { return SameNode(k, s.host, s.port); })) {
        nodes.push_back(s);
      }
    }
    known = std::move(nodes);
    cluster = true;
    stale = false;
    nodeHost = owner.host;
    nodePort = owner.port;
    return !SameNode(owner, host, port);
  }
  return false;
}

ReplyPtr Connection::Run(const char* what, const std::vector<Arg>& args,
                         std::uint32_t waitMs, bool errorOk) {
  std::string host;
  int port;
  std::uint32_t serverMs;
  bool refresh;
  Address shown;  // for masking the texts
  {
    LockScope scope(lock);
    if (key.empty()) {
      Raise(kInvalidParam, ErrArg("this"), ErrArg("CMsgQueueRedis"),
            ErrArg("an open queue"),
            ErrArg(openFailed ? "its Open failed" : "it is not open"));
    }
    host = nodeHost;
    port = nodePort;
    serverMs = address.timeoutMs;
    refresh = stale;
    shown.password = address.password;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> sizes;
  for (const Arg& a : args) {
    argv.push_back(a.data);
    sizes.push_back(a.size);
  }
  const int argc = static_cast<int>(argv.size());
  const Deadline d = waitMs == kForever
                         ? Deadline()
                         : Deadline::After(std::uint64_t{serverMs} + waitMs);
  const std::uint64_t shownMs =
      waitMs == kForever ? serverMs : std::uint64_t{serverMs} + waitMs;
  if (refresh && Refresh(d, false)) Node(&host, &port);
  bool asking = false;
  bool resent = false;
  bool rerouted = false;
  for (int hop = 0; hop <= kMaxRedirections; ++hop) {
    LinkPtr link;
    try {
      link = TakeLink(host, port, d, resent);
    } catch (const CException& e) {
      if (e.GetCode() == kServerUnreachable && !rerouted && Reroutable()) {
        // Nothing was sent: another node may serve the key by now.
        rerouted = true;
        MarkStale();
        if (Refresh(d, true)) {
          Node(&host, &port);
          --hop;
          continue;
        }
      }
      throw;
    }
    const std::string name = link->Name();
    bool sentNothing = false;
    ReplyPtr reply;
    try {
      if (asking) {
        static const char* const kAsking[] = {"ASKING"};
        static const std::size_t kAskingSize[] = {6};
        link->Command("ASKING", 1, kAsking,
                      kAskingSize, d, shownMs, &sentNothing);
      }
      reply = link->Command(what, argc, argv.data(), sizes.data(), d, shownMs,
                            &sentNothing);
    } catch (const CException& e) {
      link.reset();  // of no further use
      if (sentNothing && !resent && e.GetCode() == kServerLost) {
        // It broke before the command left: it cannot have been carried
        // out, so it goes once more on a new link.
        resent = true;
        --hop;
        continue;
      }
      MarkStale();
      throw;
    }
    if (reply->type == REDIS_REPLY_ERROR &&
        (StartsWith(reply.get(), "MOVED ") || StartsWith(reply.get(), "ASK "))) {
      // "MOVED <slot> <host>:<port>": the key lives there from now on, and
      // the slot map has changed; "ASK ...": this one command goes there,
      // after ASKING.
      const bool moved = StartsWith(reply.get(), "MOVED ");
      const std::string text(reply->str, reply->len);
      const std::size_t space = text.rfind(' ');
      std::string toHost;
      int toPort = 0;
      ReturnLink(std::move(link));
      if (!SplitHostPort(text.substr(space + 1), &toHost, &toPort)) {
        Raise(kServerError, ErrArg(name.c_str()), ErrArg(what),
              ErrArg(ShownError(reply.get(), shown).c_str()));
      }
      {
        LockScope scope(lock);
        cluster = true;
        if (moved) {
          nodeHost = toHost;
          nodePort = toPort;
          stale = true;
        }
      }
      asking = !moved;
      host = toHost;
      port = toPort;
      continue;
    }
    ReturnLink(std::move(link));
    if (reply->type == REDIS_REPLY_ERROR && IsPassing(reply.get())) {
      MarkStale();
      if (StartsWith(reply.get(), "READONLY") && !rerouted && Reroutable()) {
        // A replica, perhaps a master that was failed over: the map tells
        // where the master is now. Nothing was written.
        rerouted = true;
        if (Refresh(d, true)) {
          Node(&host, &port);
          asking = false;
          continue;
        }
      }
      Raise(kServerTryAgain, ErrArg(name.c_str()), ErrArg(what),
            ErrArg(ShownError(reply.get(), shown).c_str()));
    }
    if (reply->type == REDIS_REPLY_ERROR && !errorOk) {
      Raise(kServerError, ErrArg(name.c_str()), ErrArg(what),
            ErrArg(ShownError(reply.get(), shown).c_str()));
    }
    return reply;
  }
  Raise(kServerError, ErrArg(HostPort(host, port).c_str()), ErrArg(what),
        ErrArg("too many cluster redirections"));
}

}  // namespace redis
}  // namespace qo
