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

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(const char* a, std::size_t aSize, const char* b, std::size_t bSize) {
  if (aSize != bSize) return false;
  for (std::size_t i = 0; i < aSize; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool WordIs(const char* data, std::size_t size, const char* word) {
  return SameWord(data, size, word, std::strlen(word));
}

// Replaces with *** every stretch of text that matches, without regard to
// case, a part of secret of kMaskedRun bytes or more (the whole secret when
// it is shorter): a server may echo a password in part, or changed in case.
void MaskSecret(std::string* text, const std::string& secret) {
  constexpr std::size_t kMaskedRun = 4;
  const std::size_t n = text->size();
  const std::size_t m = secret.size();
  if (m == 0 || n == 0) return;
  const std::size_t least = std::min(kMaskedRun, m);
  // run[j]: how many bytes ending at text[i] match those ending at
  // secret[j]; a stretch that reaches least bytes is masked whole.
  std::vector<std::size_t> run(m + 1, 0);
  std::vector<bool> masked(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = m; j > 0; --j) {
      run[j] = Lower((*text)[i]) == Lower(secret[j - 1]) ? run[j - 1] + 1 : 0;
      if (run[j] >= least) {
        for (std::size_t k = i + 1 - run[j]; k <= i; ++k) masked[k] = true;
      }
    }
  }
  std::string shown;
  for (std::size_t i = 0; i < n; ++i) {
    if (!masked[i]) {
      shown += (*text)[i];
    } else if (i == 0 || !masked[i - 1]) {
      shown += "***";
    }
  }
  *text = std::move(shown);
}

}  // namespace

std::string ShownError(const redisReply* reply, const Address& address) {
  // An error text the size of a reply is of no use to anyone reading it.
  // It is cut only once masked, and read that far beyond the cut that a
  // password reaching over it is masked whole: cut first, the first bytes
  // of one that begins just before the cut, too few to match, would show.
  constexpr std::size_t kShownBytes = 512;
  std::string text(reply->str, std::min<std::size_t>(
                                   reply->len, kShownBytes + address.password.size()));
  // "ERR unknown command 'X', with args beginning with: 'a' 'b'": the
  // arguments can be anything the command carried.
  static const char kEcho[] = "args beginning with:";
  const std::size_t echo = text.find(kEcho);
  if (echo != std::string::npos) {
    text.resize(echo + sizeof kEcho - 1);
    text += " ***";
  }
  MaskSecret(&text, address.password);
  if (text.size() > kShownBytes) text.resize(kShownBytes);
  for (char& c : text) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return text;
}

bool RepeatIsHarmless(int argc, const char* const* argv, const std::size_t* sizes) {
  if (argc < 1) return false;
  // Commands that only read. Never here: what writes or hands out, such as
  // EVAL and EVALSHA (a Put's script), XADD, XREADGROUP (a second run
  // delivers further entries and leaves the first ones pending unseen),
  // XACK, XCLAIM and XAUTOCLAIM.
  static const char* const kReading[] = {
      "PING", "ECHO", "LLEN", "LRANGE", "LINDEX", "EXISTS", "TYPE", "GET",
      "HGET", "HGETALL", "HLEN", "PTTL", "TTL", "XLEN", "XINFO", "XPENDING",
      "XRANGE", "EVALSHA_RO", "EVAL_RO"};
  for (const char* word : kReading) {
    if (WordIs(argv[0], sizes[0], word)) return true;
  }
  // CLUSTER SLOTS and the like read; SCRIPT LOAD stores what it stored.
  static const char* const kReadingPairs[][2] = {
      {"CLUSTER", "SLOTS"}, {"CLUSTER", "SHARDS"}, {"CLUSTER", "NODES"},
      {"CLUSTER", "INFO"},  {"CLUSTER", "KEYSLOT"}, {"SCRIPT", "LOAD"},
      {"SCRIPT", "EXISTS"}};
  for (const auto& pair : kReadingPairs) {
    if (argc >= 2 && WordIs(argv[0], sizes[0], pair[0]) &&
        WordIs(argv[1], sizes[1], pair[1])) {
      return true;
    }
  }
  // LMOVE q q LEFT LEFT (and BLMOVE's): the head goes back where it was.
  if ((WordIs(argv[0], sizes[0], "LMOVE") || WordIs(argv[0], sizes[0], "BLMOVE")) &&
      argc >= 5 && sizes[1] == sizes[2] &&
      (WordIs(argv[3], sizes[3], "LEFT") || WordIs(argv[3], sizes[3], "RIGHT")) &&
      std::memcmp(argv[1], argv[2], sizes[1]) == 0 && sizes[3] == sizes[4] &&
      SameWord(argv[3], sizes[3], argv[4], sizes[4])) {
    return true;
  }
  return false;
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
// The most values a slot map may hold: a cluster's map of some 3,600 slot
// ranges with a master and two replicas each. A larger one is refused
// (the command goes on where it was, and follows the redirections).
constexpr std::size_t kMaxMapValues = std::size_t{1} << 16;
// The most nodes that are asked last for having failed.
constexpr std::size_t kMaxFailedNodes = 64;

// The time a command may take on the servers, shared out among the nodes it
// tries. A blocking attempt adds its own wait, which leaves the servers'
// time as it was.
class Budget {
 public:
  Budget(std::uint32_t serverMs, std::uint32_t waitMs)
      : end_(Clock::now() + std::chrono::milliseconds(serverMs)), waitMs_(waitMs) {}

  // The deadline of an attempt that may take a parts'th of what is left.
  Deadline Share(int parts, bool blocking) const {
    if (blocking && waitMs_ == kForever) return Deadline();
    const Clock::time_point now = Clock::now();
    const Clock::duration left = std::max(end_ - now, Clock::duration::zero());
    Deadline d;
    d.none = false;
    d.at = now + left / parts;
    if (blocking) d.at += std::chrono::milliseconds(waitMs_);
    return d;
  }
  // A blocking attempt that began at began is over: what it may have
  // waited was its own wait's, not the servers' time.
  void Blocked(Clock::time_point began) {
    end_ += std::min<Clock::duration>(Clock::now() - began,
                                      std::chrono::milliseconds(waitMs_));
  }

 private:
  Clock::time_point end_;
  std::uint32_t waitMs_;
};

// A deadline a parts'th of the way from now to until.
Deadline ShareOf(const Deadline& until, std::size_t parts) {
  if (until.none || parts <= 1) return until;
  const Clock::time_point now = Clock::now();
  Deadline d = until;
  if (until.at > now) d.at = now + (until.at - now) / static_cast<int>(parts);
  return d;
}

// A fault of the way to a node, not of what it answered.
bool IsTransportFault(int code) {
  return code == kServerUnreachable || code == kServerLost || code == kServerTimeout;
}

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

void Connection::Reset(const Address& a, const std::string& newKey,
                       bool failed) {
  LockScope scope(lock_);
  address_ = a;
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
  if (a.tls && !newKey.empty()) tls_ = TlsContext::Make(a, &tlsError_);
  backoff_.clear();
  failed_.clear();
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

bool Connection::FailedLocked(const std::string& host, int port) {
  return std::any_of(failed_.begin(), failed_.end(),
                     [&](const Endpoint& e) { return SameNode(e, host, port); });
}

void Connection::NoteFailed(const std::string& host, int port) {
  LockScope scope(lock_);
  if (cluster_ || address_.seeds.size() > 1) stale_ = true;
  if (FailedLocked(host, port)) return;
  if (failed_.size() >= kMaxFailedNodes) failed_.erase(failed_.begin());
  failed_.push_back({host, port});
}

void Connection::NoteAnswered(const std::string& host, int port) {
  LockScope scope(lock_);
  failed_.erase(std::remove_if(failed_.begin(), failed_.end(),
                               [&](const Endpoint& e) { return SameNode(e, host, port); }),
                failed_.end());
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

bool Connection::Refresh(const Deadline& until) {
  std::vector<Endpoint> candidates;
  std::string host;
  int port;
  int keySlot;
  bool wasCluster;
  {
    LockScope scope(lock_);
    const Clock::time_point now = Clock::now();
    if (lastRefresh_ != Clock::time_point() && now - lastRefresh_ < kRefreshGap) {
      return false;
    }
    lastRefresh_ = now;
    stale_ = false;
    host = nodeHost_;
    port = nodePort_;
    keySlot = slot_;
    wasCluster = cluster_;
    // The node in use first, then the others, and last those that failed
    // (the node in use the very last among them).
    const bool inUseFailed = FailedLocked(host, port);
    if (!inUseFailed) candidates.push_back({host, port});
    for (const Endpoint& e : known_) {
      if (!SameNode(e, host, port) && !FailedLocked(e.host, e.port)) {
        candidates.push_back(e);
      }
    }
    for (const Endpoint& e : known_) {
      if (!SameNode(e, host, port) && FailedLocked(e.host, e.port)) candidates.push_back(e);
    }
    if (inUseFailed) candidates.push_back({host, port});
  }
  static const char* const kSlots[] = {"CLUSTER", "SLOTS"};
  static const std::size_t kSlotsSize[] = {7, 5};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Endpoint& c = candidates[i];
    // Each node asked may take half of what is left, the last all of it:
    // one that hangs leaves the others theirs, and the first, the likeliest
    // to answer, the most.
    const Deadline d = ShareOf(until, i + 1 < candidates.size() ? 2 : 1);
    ReplyPtr map;
    try {
      LinkPtr link = TakeLink(c.host, c.port, d, false);
      bool sentNothing = false;
      map = link->Command("CLUSTER SLOTS", 2, kSlots, kSlotsSize, d, 0,
                          &sentNothing, kMaxMapValues);
      ReturnLink(std::move(link));
    } catch (const CException& e) {
      if (IsTransportFault(e.GetCode())) NoteFailed(c.host, c.port);
      continue;
    }
    NoteAnswered(c.host, c.port);
    if (map->type == REDIS_REPLY_ERROR) {
      if (wasCluster) continue;
      // No cluster: the seeds are alternatives, and this one answers.
      LockScope scope(lock_);
      nodeHost_ = c.host;
      nodePort_ = c.port;
      return !SameNode(c, host, port);
    }
    if (map->type != REDIS_REPLY_ARRAY) continue;
    std::vector<Endpoint> nodes;
    Endpoint owner;
    for (std::size_t r = 0; r < map->elements; ++r) {
      const redisReply* range = map->element[r];
      if (range->type != REDIS_REPLY_ARRAY || range->elements < 3 ||
          range->element[0]->type != REDIS_REPLY_INTEGER ||
          range->element[1]->type != REDIS_REPLY_INTEGER) {
        continue;
      }
      for (std::size_t n = 2; n < range->elements; ++n) {
        const redisReply* node = range->element[n];
        if (node->type != REDIS_REPLY_ARRAY || node->elements < 2 ||
            node->element[0]->type != REDIS_REPLY_STRING ||
            node->element[1]->type != REDIS_REPLY_INTEGER ||
            node->element[1]->integer < 1 || node->element[1]->integer > 65535) {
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
    LockScope scope(lock_);
    for (const Endpoint& s : address_.seeds) {
      if (std::none_of(nodes.begin(), nodes.end(),
                       [&](const Endpoint& k) { return SameNode(k, s.host, s.port); })) {
        nodes.push_back(s);
      }
    }
    known_ = std::move(nodes);
    cluster_ = true;
    nodeHost_ = owner.host;
    nodePort_ = owner.port;
    return !SameNode(owner, host, port);
  }
  return false;
}

ReplyPtr Connection::Run(const char* what, const std::vector<Arg>& args,
                         std::uint32_t waitMs, bool errorOk, bool harmless) {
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
    shown.password = address_.password;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> sizes;
  for (const Arg& a : args) {
    argv.push_back(a.data);
    sizes.push_back(a.size);
  }
  const int argc = static_cast<int>(argv.size());
  const bool blocking = waitMs != 0;
  const bool repeatable = harmless || RepeatIsHarmless(argc, argv.data(), sizes.data());
  Budget budget(serverMs, waitMs);
  const std::uint64_t shownMs =
      waitMs == kForever ? serverMs : std::uint64_t{serverMs} + waitMs;
  // Where another node may serve the key, the map may take half the time.
  if (refresh && Refresh(budget.Share(Reroutable() ? 2 : 1, false))) Node(&host, &port);
  bool asking = false;
  bool resent = false;
  bool rerouted = false;
  // After a node failed: the map read again, and the node it names.
  auto reroute = [&] {
    rerouted = true;
    Refresh(budget.Share(2, false));
    Node(&host, &port);
    asking = false;
  };
  // Each pass sends the command once. A pass again on a new link (nothing
  // was sent) or at the node a new map names (the node failed) happens at
  // most once each (resent, rerouted); the moves a node asks for (MOVED,
  // ASK, READONLY on a cluster) are counted, up to kMaxRedirections.
  int redirections = 0;
  for (;;) {
    // While the command may still move, this node may not take all the time.
    const bool mayMove = !rerouted && Reroutable();
    LinkPtr link;
    try {
      link = TakeLink(host, port, budget.Share(mayMove ? 2 : 1, false), resent);
    } catch (const CException& e) {
      if (IsTransportFault(e.GetCode())) NoteFailed(host, port);
      if (IsTransportFault(e.GetCode()) && mayMove) {
        // Nothing was sent: another node may serve the key by now.
        reroute();
        continue;
      }
      throw;
    }
    const std::string name = link->Name();
    bool sentNothing = false;
    ReplyPtr reply;
    const Clock::time_point began = Clock::now();
    const Deadline attempt = budget.Share(mayMove && repeatable ? 2 : 1, blocking);
    try {
      if (asking) {
        static const char* const kAsking[] = {"ASKING"};
        static const std::size_t kAskingSize[] = {6};
        link->Command("ASKING", 1, kAsking, kAskingSize, attempt, shownMs,
                      &sentNothing);
      }
      reply = link->Command(what, argc, argv.data(), sizes.data(), attempt,
                            shownMs, &sentNothing);
    } catch (const CException& e) {
      link.reset();  // of no further use
      if (blocking) budget.Blocked(began);
      if (sentNothing && !resent && e.GetCode() == kServerLost) {
        // It broke before the command left: it cannot have been carried
        // out, so it goes once more on a new link.
        resent = true;
        continue;
      }
      if (IsTransportFault(e.GetCode())) NoteFailed(host, port);
      MarkStale();
      if (IsTransportFault(e.GetCode()) && mayMove && (sentNothing || repeatable)) {
        // Not carried out, or carried out to no effect: it may go to the
        // node the map names now, with what time is left.
        reroute();
        continue;
      }
      throw;
    }
    NoteAnswered(host, port);
    if (blocking && waitMs != kForever && reply->type == REDIS_REPLY_NIL) {
      // "Nothing within the wait" that came before the wait was over.
      const Clock::time_point over = began + std::chrono::milliseconds(waitMs);
      ReturnLink(std::move(link));
      if (Clock::now() < over) SleepUntil(over);
      return reply;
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
        LockScope scope(lock_);
        cluster_ = true;
        if (moved) {
          nodeHost_ = toHost;
          nodePort_ = toPort;
          stale_ = true;
        }
      }
      asking = !moved;
      host = toHost;
      port = toPort;
      if (++redirections > kMaxRedirections) break;
      continue;
    }
    ReturnLink(std::move(link));
    if (reply->type == REDIS_REPLY_ERROR && IsPassing(reply.get())) {
      MarkStale();
      const bool readOnly = StartsWith(reply.get(), "READONLY");
      if (readOnly && !rerouted && Reroutable()) {
        // A replica, perhaps a master that was failed over: the map tells
        // where the master is now. Nothing was written.
        NoteFailed(host, port);
        reroute();
        if (HostPort(host, port) != name) {
          if (++redirections > kMaxRedirections) break;
          continue;
        }
      }
      bool clusterNode;
      {
        LockScope scope(lock_);
        clusterNode = cluster_;
      }
      if (readOnly && !clusterNode) {
        // A replica of a server that is no cluster stays one: the write
        // would be refused however often it came.
        const std::string cause =
            "the address names a replica, which takes no writes: " +
            ShownError(reply.get(), shown);
        Raise(kServerError, ErrArg(name.c_str()), ErrArg(what), ErrArg(cause.c_str()));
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
  // The cluster is moving the slot back and forth: it settles by itself.
  Raise(kServerTryAgain, ErrArg(HostPort(host, port).c_str()), ErrArg(what),
        ErrArg("too many cluster redirections"));
}

}  // namespace redis
}  // namespace qo
