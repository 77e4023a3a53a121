/*
 * Carries a queue's commands to the server that holds its key, over a pool of links that many
 * threads share. Run takes an idle link or connects a new one, sends the command, and follows
 * redirections and failovers until it has a reply or raises. Refresh asks the known nodes for the
 * slot map and sets the current node, which Run reads when it starts. The lock guards the address,
 * the node, the idle links and the backoffs, but it is released while a link is opened or a
 * command is under way. Drop and Reset raise a generation number, by which links still in use at
 * that moment are recognised and discarded on their return.
 */
#include "msgqueue_redis/redis_connection.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "framework/exception.h"

namespace qo {
namespace redis {

// The length is tested first, so memcmp never reads past a short reply.
bool StartsWith(const redisReply* reply, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return reply->len >= n && std::memcmp(reply->str, prefix, n) == 0;
}

// Only the text between the first '{' and the next '}' is hashed, so "qoMsgQueue:{jobs}" and
// "qoMsgQueue:{jobs}:dead" both hash "jobs" and share a slot, which a script over several keys
// needs. With empty braces or no closing one, the whole key counts.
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
      // crc is wider than 16 bits and its upper bits are not cleared here. They do no harm: the
      // test looks at bit 15 alone, shifts only move bits up, and the mask below keeps the low 14.
      crc = (crc & 0x8000u) != 0 ? (crc << 1) ^ 0x1021u : crc << 1;
    }
  }
  // The mask is the remainder by 16384, the number of slots in a cluster.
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
    // The search resumes after the three stars, so a password that itself consists of '*' cannot
    // make the loop run forever. Masking comes before the unprintable bytes are replaced, since
    // afterwards a password holding such bytes would no longer match.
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
    // The word must end there: "BUSY ..." is passing, but "BUSYGROUP ..." is another error that
    // merely begins alike.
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

// A deadline with none set is no limit, so the other one decides.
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

int Connection::CreateLock() { return lock_.Create(); }

void Connection::CloseLock() { lock_.Close(); }

// An empty key marks the queue as not open: Run then refuses every command, and failed selects
// which reason it gives.
void Connection::Reset(const Address& a, const std::string& newKey,
                       bool failed) {
  LockScope scope(lock_);
  address_ = a;
  // The default address has no seeds, while Refresh and Reroutable work from the list.
  if (address_.seeds.empty()) address_.seeds.push_back({a.host, a.port});
  key_ = newKey;
  slot_ = KeySlot(newKey);
  openFailed_ = failed;
  nodeHost_ = a.host;
  nodePort_ = a.port;
  known_ = address_.seeds;
  cluster_ = false;
  // The first command reads the slot map: a key's node may be the one
  // named, and fail later.
  stale_ = !newKey.empty();
  lastRefresh_ = Clock::time_point();
  tls_.reset();
  tlsError_.clear();
  // A context that cannot be made does not fail here. The reason is kept in tlsError_, and Connect
  // raises it when a link is needed.
  if (a.tls && !newKey.empty()) tls_ = TlsContext::Make(a, &tlsError_);
  backoff_.clear();
  DropLocked();
}

void Connection::Drop() {
  LockScope scope(lock_);
  DropLocked();
}

void Connection::DropLocked() {
  idle_.clear();
  // Links in use are not in idle_ and so cannot be closed here; the new number makes ReturnLink
  // discard them.
  ++generation_;
}

void Connection::Node(std::string* host, int* port) {
  LockScope scope(lock_);
  *host = nodeHost_;
  *port = nodePort_;
}

std::string Connection::NodeName() {
  LockScope scope(lock_);
  return HostPort(nodeHost_, nodePort_);
}

void Connection::MarkStale() {
  LockScope scope(lock_);
  // With a single server and no cluster there is no other node to find, so a failure does not cost
  // a new query for the map.
  if (cluster_ || address_.seeds.size() > 1) stale_ = true;
}

bool Connection::Reroutable() {
  LockScope scope(lock_);
  return cluster_ || address_.seeds.size() > 1;
}

Connection::LinkPtr Connection::TakeLink(const std::string& host, int port,
                                         const Deadline& d, bool fresh) {
  std::vector<LinkPtr> dead;  // closed outside the lock
  LinkPtr link;
  std::uint32_t serverMs;
  {
    LockScope scope(lock_);
    serverMs = address_.timeoutMs;
    // Walks from the back, where ReturnLink puts links, so the one used last is taken first.
    // Erasing at i moves only entries already visited. With fresh set, every idle link to this
    // node is discarded, since one of them has just proved broken and the others may be as old.
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->port != port || idle_[i]->host != host) continue;
      LinkPtr candidate = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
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
      // Bounded by the server's timeout as well: d may have no limit when the command itself is to
      // wait forever, and a dead server must not hold the check that long.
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
    LockScope scope(lock_);
    const std::string name = HostPort(host, port);
    // Only new connections are held back; a usable idle link was returned above. During the
    // backoff callers fail at once with the stored fault instead of each waiting out a timeout.
    for (const auto& b : backoff_) {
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
    LockScope scope(lock_);
    a = address_;
    // Read before connecting. If Drop runs meanwhile, the link carries the old number and does not
    // enter the pool later.
    made = generation_;
    context = tls_;
    contextError = tlsError_;
  }
  const std::string name = HostPort(host, port);
  // Connecting, AUTH and SELECT share this one deadline; the steps do not get a full timeout each.
  const Deadline until = Earliest(d, Deadline::After(a.timeoutMs));
  try {
    if (a.tls && context == nullptr) {
      Raise(kServerUnreachable, ErrArg(name.c_str()), ErrArg(contextError.c_str()));
    }
    LinkPtr link = Link::Open(host, port, context.get(), until);
    link->generation = made;
    // Raises on an error reply, so a link that could not log in or select its database is never
    // handed out. ShownError masks the password that AUTH carried.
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
    LockScope scope(lock_);
    // One success forgets the node's failures, so the next one starts again at the shortest pause.
    backoff_.erase(std::remove_if(backoff_.begin(), backoff_.end(),
                                 [&](const auto& b) { return b.first == name; }),
                  backoff_.end());
    return link;
  } catch (const CException& e) {
    LockScope scope(lock_);
    auto it = std::find_if(backoff_.begin(), backoff_.end(),
                           [&](const auto& b) { return b.first == name; });
    if (it == backoff_.end()) {
      backoff_.emplace_back(name, Backoff());
      it = backoff_.end() - 1;
    }
    Backoff& b = it->second;
    // Failures in a row give pauses of 50, 100, 200, 400, 800, 1600 and then 2000 ms. A refused
    // AUTH or SELECT counts like a failed connection.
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
  LockScope scope(lock_);
  if (link->generation != generation_) return;  // made before Drop: closes with link
  // The front holds the link that has been idle longest, so a full pool gives that one up.
  if (idle_.size() >= kMaxIdleLinks) idle_.erase(idle_.begin());
  idle_.push_back(std::move(link));
}

// Returns true only when the current node has changed, which tells Run that trying again makes
// sense. False can mean that the node stays the same, that no node gave a usable map, or that the
// last attempt was less than kRefreshGap ago. If no node answers usefully, stale_ keeps its value,
// and a stale map is asked for again by a later Run.
bool Connection::Refresh(const Deadline& d, bool nodeFailed) {
  std::vector<Endpoint> candidates;
  std::string host;
  int port;
  int keySlot;
  bool wasCluster;
  {
    LockScope scope(lock_);
    const Clock::time_point now = Clock::now();
    // The zero time point means no attempt since Reset, so the first one is never held back. The
    // time is noted before asking, which also keeps other threads from asking at once.
    if (lastRefresh_ != Clock::time_point() && now - lastRefresh_ < kRefreshGap) {
      return false;
    }
    lastRefresh_ = now;
    host = nodeHost_;
    port = nodePort_;
    keySlot = slot_;
    wasCluster = cluster_;
    // The node in use is asked first, or last when it is the one that
    // failed.
    if (!nodeFailed) candidates.push_back({host, port});
    for (const Endpoint& e : known_) {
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
      // An unreachable node is passed over; all candidates share the deadline d.
      continue;
    }
    if (map->type == REDIS_REPLY_ERROR) {
      // A node of a known cluster that answers with an error does not prove that there is no
      // cluster, so the next one is asked.
      if (wasCluster) continue;
      // No cluster: the seeds are alternatives, and this one answers.
      LockScope scope(lock_);
      stale_ = false;
      nodeHost_ = c.host;
      nodePort_ = c.port;
      return !SameNode(c, host, port);
    }
    if (map->type != REDIS_REPLY_ARRAY) continue;
    std::vector<Endpoint> nodes;
    Endpoint owner;
    for (std::size_t i = 0; i < map->elements; ++i) {
      const redisReply* range = map->element[i];
      // An entry holds the first slot, the last slot, the master and then any replicas, so fewer
      // than three elements name no node.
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
        // Element 2 is the master, the node that takes writes. For slot 6000 the range 5461 to
        // 10922 matches, as 5461 <= 6000 <= 10922, and its master becomes the owner.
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
    LockScope scope(lock_);
    // The seeds stay candidates even when the map does not list them, so the cluster can still be
    // found after all the nodes learned have gone.
    for (const Endpoint& s : address_.seeds) {
      if (std::none_of(nodes.begin(), nodes.end(),
                       [&](const Endpoint& k) { return SameNode(k, s.host, s.port); })) {
        nodes.push_back(s);
      }
    }
    known_ = std::move(nodes);
    cluster_ = true;
    stale_ = false;
    nodeHost_ = owner.host;
    nodePort_ = owner.port;
    return !SameNode(owner, host, port);
  }
  return false;
}

// Returns the server's reply, or raises. Redirections and passing errors are dealt with here
// whatever errorOk says; it only lets the remaining error replies through to the caller.
ReplyPtr Connection::Run(const char* what, const std::vector<Arg>& args,
                         std::uint32_t waitMs, bool errorOk) {
  std::string host;
  int port;
  std::uint32_t serverMs;
  bool refresh;
  Address shown;  // for masking the texts
  {
    LockScope scope(lock_);
    if (key_.empty()) {
      Raise(kInvalidParam, ErrArg("this"), ErrArg("CMsgQueueRedis"),
            ErrArg("an open queue"),
            ErrArg(openFailed_ ? "its Open failed" : "it is not open"));
    }
    host = nodeHost_;
    port = nodePort_;
    serverMs = address_.timeoutMs;
    refresh = stale_;
    // ShownError reads nothing of the address but the password, so only that is copied.
    shown.password = address_.password;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> sizes;
  for (const Arg& a : args) {
    argv.push_back(a.data);
    sizes.push_back(a.size);
  }
  const int argc = static_cast<int>(argv.size());
  // The server's time comes on top of the wait asked for: with a timeout of 5000, a wait of 1000
  // ms ends here after 6000. The sum is made in 64 bits because two 32-bit values could overflow.
  const Deadline d = waitMs == kForever
                         ? Deadline()
                         : Deadline::After(std::uint64_t{serverMs} + waitMs);
  const std::uint64_t shownMs =
      waitMs == kForever ? serverMs : std::uint64_t{serverMs} + waitMs;
  if (refresh && Refresh(d, false)) Node(&host, &port);
  bool asking = false;
  bool resent = false;
  bool rerouted = false;
  // Allows the first attempt and kMaxRedirections more. The resend and the reroute after an
  // unreachable node step hop back and so do not count; resent and rerouted let each happen once
  // at most, which keeps the loop finite.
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
    // Copied now, since the link has gone back to the pool by the time the texts below need the
    // name.
    const std::string name = link->Name();
    bool sentNothing = false;
    ReplyPtr reply;
    try {
      // ASKING holds only for the next command on the same connection, so both must go over this
      // link.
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
      // The command may have been carried out although no answer came, so it is not repeated: a
      // second append would store a record twice. Only the map is marked, for the next call.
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
      // In "MOVED 3999 nodeb:7001" the last space precedes "nodeb:7001".
      const std::size_t space = text.rfind(' ');
      std::string toHost;
      int toPort = 0;
      ReturnLink(std::move(link));
      if (!SplitHostPort(text.substr(space + 1), &toHost, &toPort)) {
        Raise(kServerError, ErrArg(name.c_str()), ErrArg(what),
              ErrArg(ShownError(reply.get(), shown).c_str()));
      }
      {
        LockScope scope(lock_);
        cluster_ = true;
        // After ASK the slot still belongs to the old node while its keys move, so later commands
        // keep going there.
        if (moved) {
          nodeHost_ = toHost;
          nodePort_ = toPort;
          stale_ = true;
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
          // The new node is the slot's master by the map, so an ASKING meant for the earlier
          // target no longer applies.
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
