#include "msgqueue_redis/msg_queue_redis.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "framework/exception.h"
#include "framework/option_io.h"
#include "framework/registry.h"
#include "platform/platform.h"

namespace qo {
namespace redis {

void ReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

Link::~Link() {
  if (context != nullptr) redisFree(context);
}

}  // namespace redis

namespace {

constexpr char kClassName[] = "CMsgQueueRedis";
// The list of the queue named name, and the list of what consumer took
// from it. The name is the keys' hash tag, so that on a cluster both live
// in one slot.
std::string QueueKey(const std::string& name) { return "qoMsgQueue:{" + name + "}"; }
std::string TakenKey(const std::string& queueKey, const std::string& consumer) {
  return queueKey + ":taken:" + consumer;
}
// Where values that are no records go, unread.
std::string DeadKey(const std::string& queueKey) { return queueKey + ":dead"; }
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
constexpr int kMaxRedirections = 5;
constexpr std::size_t kMaxIdleLinks = 32;
constexpr std::uint32_t kFirstBackoffMs = 50;
constexpr std::uint32_t kLastBackoffMs = 2000;

// Checks the depth limit and appends in one step. KEYS[1] the list,
// ARGV[1] the record, ARGV[2] the limit (0: none). Answers the new length,
// or -1 when the list was full.
constexpr char kPutScript[] =
    "local limit = tonumber(ARGV[2])\n"
    "if limit > 0 and redis.call('LLEN', KEYS[1]) >= limit then\n"
    "  return -1\n"
    "end\n"
    "return redis.call('RPUSH', KEYS[1], ARGV[1])\n";

// Moves what a consumer took but never handed over (KEYS[1], its list) back
// to the front of the queue (KEYS[2]), the oldest first. Answers how many.
constexpr char kReturnScript[] =
    "local n = 0\n"
    "while redis.call('LMOVE', KEYS[1], KEYS[2], 'RIGHT', 'LEFT') do\n"
    "  n = n + 1\n"
    "end\n"
    "return n\n";

std::string HostPort(const std::string& host, int port) {
  redis::Address a;
  a.host = host;
  a.port = port;
  return a.HostPort();
}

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

// BLMOVE waits without limit for 0, and so does BLPOP.
void BlockingSeconds(std::uint32_t ms, char (&seconds)[24]) {
  if (ms == kForever) {
    std::snprintf(seconds, sizeof seconds, "0");
  } else {
    std::snprintf(seconds, sizeof seconds, "%u.%03u", ms / 1000, ms % 1000);
  }
}

bool StartsWith(const redisReply* reply, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return reply->len >= n && std::memcmp(reply->str, prefix, n) == 0;
}

}  // namespace

ClassInfo CMsgQueueRedis::classInfo = {0,       kClassName, "001.000.000",
                                       nullptr, nullptr,    nullptr,
                                       nullptr, nullptr,    nullptr};

IObject* CMsgQueueRedis::Create() {
  try {
    return new CMsgQueueRedis;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    return nullptr;
  }
}

void CMsgQueueRedis::Release(IObject* object) { delete object; }

void RegisterModuleClasses() {
  RegisterClassInfo(&CMsgQueueRedis::classInfo, &g_IMsgQueueInfo,
                    &CMsgQueueRedis::Create, &CMsgQueueRedis::Release);
}

CMsgQueueRedis::CMsgQueueRedis() : auxStr("kmap") {}

CMsgQueueRedis::~CMsgQueueRedis() = default;

template <typename Body>
int CMsgQueueRedis::Guarded(Body&& body) {
  int result;
  try {
    result = body();
  } catch (const CException& e) {
    result = e.GetCode();
    try {
      KeepErrorText(e.What());
    } catch (...) {
      KeepErrorText("fatal error");
      result = kFailed;
    }
  } catch (...) {
    // A thread ending (pthread_exit in a hook, or cancelled in a blocking
    // read) unwinds through here: the unwinding goes on, nothing is kept.
    platform::RethrowIfThreadEnds();
    KeepErrorText("fatal error");
    result = kFailed;
  }
  LastError.store(result, std::memory_order_relaxed);
  return result;
}

void CMsgQueueRedis::KeepErrorText(const char* text) {
  LockScope scope(lock);
  try {
    LastErrorText = text;
  } catch (...) {
    LastErrorText = "fatal error";  // short enough to need no allocation
    throw;
  }
}

// ---- Connections ------------------------------------------------------------

CMsgQueueRedis::Target CMsgQueueRedis::CurrentTarget() {
  LockScope scope(lock);
  Target t;
  t.key = QueueKey(name);
  t.address = address;
  t.host = nodeHost;
  t.port = nodePort;
  return t;
}

CMsgQueueRedis::LinkPtr CMsgQueueRedis::TakeLink(const std::string& host,
                                                 int port) {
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

CMsgQueueRedis::LinkPtr CMsgQueueRedis::Connect(const std::string& host,
                                                int port) {
  redis::Address a;
  std::uint64_t made;
  {
    LockScope scope(lock);
    a = address;
    made = generation;
  }
  const std::string hostPort = HostPort(host, port);
  try {
    auto link = std::make_unique<redis::Link>();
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
      redis::ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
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

void CMsgQueueRedis::ReturnLink(LinkPtr link) {
  LockScope scope(lock);
  if (link->generation != generation) return;  // made before DropLinks: closes with link
  if (idle.size() >= kMaxIdleLinks) idle.erase(idle.begin());
  idle.push_back(std::move(link));
}

void CMsgQueueRedis::DropLinks() {
  idle.clear();
  ++generation;
  backoffMs = 0;
  scriptSha.clear();
}

redis::ReplyPtr CMsgQueueRedis::Run(const char* what,
                                    const std::vector<Arg>& args,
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
      redis::ReplyPtr ok(
          static_cast<redisReply*>(redisCommand(link->context, "ASKING")));
      if (ok == nullptr) {
        RaiseNoAnswer(link->context, errno, hostPort, "ASKING", serverMs);
      }
    }
    errno = 0;
    redis::ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
        link->context, static_cast<int>(argv.size()), argv.data(),
        sizes.data())));
    if (reply == nullptr) {
      // The connection is of no further use; it closes with link.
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
      if (!redis::SplitHostPort(text.substr(space + 1), &toHost, &toPort)) {
        ReturnLink(std::move(link));
        Raise(kServerError, ErrArg(hostPort.c_str()), ErrArg(what),
              ErrArg(text.c_str()));
      }
      ReturnLink(std::move(link));
      if (moved) {
        LockScope scope(lock);
        nodeHost = toHost;
        nodePort = toPort;
        scriptSha.clear();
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

// ---- IObject --------------------------------------------------------------

const ClassInfo* CMsgQueueRedis::GetClassInfo() { return &classInfo; }

void CMsgQueueRedis::Reset() {
  id = 0;
  param = 0;
  name.clear();
  connectShown.clear();
  address = redis::Address();
  nodeHost = address.host;
  nodePort = address.port;
  timeout.store(0, std::memory_order_relaxed);
  maxDepth = 0;
  userStr.clear();
  DropLinks();
}

int CMsgQueueRedis::Initialize() {
  // Runs alone (no other call may overlap it) and creates the lock, so it
  // touches the state without it.
  return Guarded([&]() QO_NO_THREAD_SAFETY_ANALYSIS {
    Reset();
    inputCount.store(0, std::memory_order_relaxed);
    outputCount.store(0, std::memory_order_relaxed);
    const int r = lock.Create();
    if (r != kOk) {
      Raise(kCreateResourceFailed, ErrArg("mutex"),
            ErrArg(static_cast<std::int32_t>(r)));
    }
    return kOk;
  });
}

int CMsgQueueRedis::Uninitialize() {
  Close();
  lock.Close();
  return kOk;
}

int CMsgQueueRedis::GetErrorCode() {
  return LastError.load(std::memory_order_relaxed);
}

const char* CMsgQueueRedis::GetErrorText() { return LastErrorText.c_str(); }

// ---- Lifecycle ------------------------------------------------------------

int CMsgQueueRedis::Open(int newId, const char* newName, int newParam,
                         const char* newConnectStr) {
  return Guarded([&] {
    const std::string text = newConnectStr != nullptr ? newConnectStr : "";
    redis::Address parsed;
    const char* why = "";
    if (!redis::ParseAddress(text, &parsed, &why)) {
      Raise(kInvalidParam, ErrArg("p_szConnectStr"),
            ErrArg("CMsgQueueRedis::Open"),
            ErrArg("redis://[[user]:password@]host[:port][/db]"), ErrArg(why));
    }
    char made[33];
    if (newName == nullptr || newName[0] == '\0') {
      std::snprintf(made, sizeof made, "qoMQID.%04d", newId);
      newName = made;
    }
    {
      LockScope scope(lock);
      id = newId;
      param = newParam;
      name = newName;
      connectShown = redis::MaskPassword(text);
      address = parsed;
      nodeHost = parsed.host;
      nodePort = parsed.port;
      DropLinks();
      // What an earlier object of this consumer took but never handed over
      // goes back to the queue before the first Get.
      returnPending = !parsed.consumer.empty();
    }
    // Reaches the server now, so that a wrong address shows at Open.
    static const char kPing[] = "PING";
    Run("PING", {{kPing, sizeof kPing - 1}}, 0);
    return kOk;
  });
}

int CMsgQueueRedis::Close() {
  LockScope scope(lock);
  Reset();
  LastError.store(kOk, std::memory_order_relaxed);
  LastErrorText.clear();
  return kOk;
}

bool CMsgQueueRedis::IsOpen() {
  LockScope scope(lock);
  return !name.empty();
}

int CMsgQueueRedis::ReservedOp1(int, int) { return kOk; }

int CMsgQueueRedis::ReservedOp2(int, int, int) { return kOk; }

// ---- Moving messages ------------------------------------------------------

int CMsgQueueRedis::Put(CMsg* msg) {
  return Guarded([&] {
    if (msg == nullptr) RaiseNullParam("p_pMsg", "CMsgQueueRedis::Put");
    if (msg->type == kMsgExternal) {
      Raise(kInvalidParam, ErrArg("p_pMsg"), ErrArg("CMsgQueueRedis::Put"),
            ErrArg("an inline message"),
            ErrArg("an external message cannot leave the process"));
    }
    std::string key;
    std::string sha;
    std::uint32_t limit;
    std::uint32_t queueId;
    {
      LockScope scope(lock);
      key = QueueKey(name);
      sha = scriptSha;
      limit = maxDepth;
      queueId = static_cast<std::uint32_t>(id);
    }
    if (sha.empty()) {
      static const char kScript[] = "SCRIPT";
      static const char kLoad[] = "LOAD";
      redis::ReplyPtr loaded =
          Run("SCRIPT LOAD",
              {{kScript, sizeof kScript - 1},
               {kLoad, sizeof kLoad - 1},
               {kPutScript, sizeof kPutScript - 1}},
              0);
      if (loaded->type == REDIS_REPLY_STRING) {
        sha.assign(loaded->str, loaded->len);
        LockScope scope(lock);
        scriptSha = sha;
      }
    }
    const std::string depth = std::to_string(limit);
    static const char kEvalSha[] = "EVALSHA";
    static const char kEval[] = "EVAL";
    static const char kOneKey[] = "1";
    const auto* bytes = reinterpret_cast<const char*>(msg);
    redis::ReplyPtr reply =
        Run("EVALSHA",
            {{kEvalSha, sizeof kEvalSha - 1},
             {sha.data(), sha.size()},
             {kOneKey, 1},
             {key.data(), key.size()},
             {bytes, kMsgSize},
             {depth.data(), depth.size()}},
            0, true);
    if (reply->type == REDIS_REPLY_ERROR && StartsWith(reply.get(), "NOSCRIPT")) {
      // The node does not know the script (restarted, flushed, or another
      // node of a cluster): EVAL sends it along and caches it there.
      reply = Run("EVAL",
                  {{kEval, sizeof kEval - 1},
                   {kPutScript, sizeof kPutScript - 1},
                   {kOneKey, 1},
                   {key.data(), key.size()},
                   {bytes, kMsgSize},
                   {depth.data(), depth.size()}},
                  0);
    } else if (reply->type == REDIS_REPLY_ERROR) {
      const std::string text(reply->str, reply->len);
      const Target t = CurrentTarget();
      Raise(kServerError, ErrArg(HostPort(t.host, t.port).c_str()),
            ErrArg("EVALSHA"), ErrArg(text.c_str()));
    }
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer < 0) {
      Raise(kQueueFull, ErrArg(queueId), ErrArg(limit));
    }
    outputCount.fetch_add(1, std::memory_order_relaxed);
    return kOk;
  });
}

std::string CMsgQueueRedis::NodeName() {
  LockScope scope(lock);
  return HostPort(nodeHost, nodePort);
}

// Only the length and the type byte are read: an external record's first
// bytes would be a pointer into some other process. An inline record's flags
// are data (bit 7 may be left from a shared block the record held before),
// so every flags byte passes.
std::string CMsgQueueRedis::CheckRecord(const redisReply* r) {
  char cause[64];
  if (r->type != REDIS_REPLY_STRING) {
    std::snprintf(cause, sizeof cause, "a reply of type %d", r->type);
  } else if (r->len != kMsgSize) {
    std::snprintf(cause, sizeof cause, "a value of %zu bytes", r->len);
  } else if (static_cast<std::uint8_t>(r->str[offsetof(CMsg, type)]) !=
             kMsgInline) {
    std::snprintf(cause, sizeof cause, "a record of type 0x%02x",
                  static_cast<unsigned>(
                      static_cast<std::uint8_t>(r->str[offsetof(CMsg, type)])));
  } else {
    return std::string();
  }
  return cause;
}

void CMsgQueueRedis::RaiseNotARecord(const std::string& cause) {
  std::string queue;
  {
    LockScope scope(lock);
    queue = name;
  }
  Raise(kNotARecord, ErrArg(NodeName().c_str()), ErrArg(cause.c_str()),
        ErrArg(queue.c_str()));
}

void CMsgQueueRedis::Bury(const std::string& key, const redisReply* value) {
  if (value->type != REDIS_REPLY_STRING) return;
  const std::string dead = DeadKey(key);
  static const char kRPush[] = "RPUSH";
  Run("RPUSH",
      {{kRPush, sizeof kRPush - 1},
       {dead.data(), dead.size()},
       {value->str, value->len}},
      0);
}

void CMsgQueueRedis::PutBackFront(const std::string& key,
                                  const redisReply* record) {
  static const char kLPush[] = "LPUSH";
  Run("LPUSH",
      {{kLPush, sizeof kLPush - 1},
       {key.data(), key.size()},
       {record->str, record->len}},
      0);
}

int CMsgQueueRedis::Get(CMsg* msg) {
  return Guarded([&] {
    // Clearing the caller's record follows a shared block's address.
    if (msg == nullptr ||
        (msg->type == kMsgExternal && (msg->flags & kMsgShared) != 0 &&
         msg->Block() == nullptr)) {
      RaiseNullParam("p_pMsg", "CMsgQueueRedis::Get");
    }
    std::string key;
    std::string taken;
    bool returnTaken = false;
    {
      LockScope scope(lock);
      key = QueueKey(name);
      if (!address.consumer.empty()) {
        taken = TakenKey(key, address.consumer);
        returnTaken = returnPending;
      }
    }
    if (!taken.empty()) return GetKept(msg, key, taken, returnTaken);
    const std::uint32_t ms = timeout.load(std::memory_order_relaxed);
    redis::ReplyPtr reply;
    if (ms == 0) {
      static const char kLPop[] = "LPOP";
      reply = Run("LPOP", {{kLPop, sizeof kLPop - 1}, {key.data(), key.size()}},
                  0);
    } else {
      static const char kBLPop[] = "BLPOP";
      char seconds[24];
      BlockingSeconds(ms, seconds);
      reply = Run("BLPOP",
                  {{kBLPop, sizeof kBLPop - 1},
                   {key.data(), key.size()},
                   {seconds, std::strlen(seconds)}},
                  ms);
    }
    if (reply->type == REDIS_REPLY_NIL) return kNoMessage;
    const redisReply* value = reply.get();
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2) {
      value = reply->element[1];
    }
    // A value that is no inline record is never read: it goes, as it came,
    // to the dead-letter list (put back, it would fail every later Get).
    const std::string cause = CheckRecord(value);
    if (!cause.empty()) {
      Bury(key, value);
      RaiseNotARecord(cause);
    }
    CMsg arrived;
    std::memcpy(&arrived, value->str, kMsgSize);
    try {
      msg->Clear();  // may run the release hook of what the caller held
    } catch (...) {
      // The record stays the queue's, at the front where it was. Should the
      // server be lost as well, that fault is reported instead: the record
      // is lost with the connection.
      PutBackFront(key, value);
      throw;
    }
    *msg = arrived;
    inputCount.fetch_add(1, std::memory_order_relaxed);
    return kOk;
  });
}

int CMsgQueueRedis::GetKept(CMsg* msg, const std::string& key,
                            const std::string& taken, bool returnTaken) {
  if (returnTaken) ReturnTaken(key, taken);
  static const char kLeft[] = "LEFT";
  static const char kRight[] = "RIGHT";
  const std::uint32_t ms = timeout.load(std::memory_order_relaxed);
  redis::ReplyPtr reply;
  try {
    if (ms == 0) {
      static const char kLMove[] = "LMOVE";
      reply = Run("LMOVE",
                  {{kLMove, sizeof kLMove - 1},
                   {key.data(), key.size()},
                   {taken.data(), taken.size()},
                   {kLeft, 4},
                   {kRight, 5}},
                  0);
    } else {
      static const char kBLMove[] = "BLMOVE";
      char seconds[24];
      BlockingSeconds(ms, seconds);
      reply = Run("BLMOVE",
                  {{kBLMove, sizeof kBLMove - 1},
                   {key.data(), key.size()},
                   {taken.data(), taken.size()},
                   {kLeft, 4},
                   {kRight, 5},
                   {seconds, std::strlen(seconds)}},
                  ms);
    }
  } catch (const CException& e) {
    // The server may have moved a record whose answer never came: the next
    // Get returns it to the queue first.
    if (e.GetCode() == kServerLost || e.GetCode() == kServerTimeout) {
      LockScope scope(lock);
      returnPending = true;
    }
    throw;
  }
  if (reply->type == REDIS_REPLY_NIL) return kNoMessage;
  static const char kLRem[] = "LREM";
  static const char kOne[] = "1";
  const std::vector<Arg> remove = {{kLRem, sizeof kLRem - 1},
                                   {taken.data(), taken.size()},
                                   {kOne, 1},
                                   {reply->str, reply->len}};
  const std::string cause = CheckRecord(reply.get());
  if (!cause.empty()) {
    // No record: to the dead-letter list, then off the consumer's list
    // (see Get).
    Bury(key, reply.get());
    if (reply->type == REDIS_REPLY_STRING) Run("LREM", remove, 0);
    RaiseNotARecord(cause);
  }
  CMsg arrived;
  std::memcpy(&arrived, reply->str, kMsgSize);
  try {
    msg->Clear();  // may run the release hook of what the caller held
  } catch (...) {
    // The record goes back to the front of the queue now or, should that
    // fail, before this consumer's next Get.
    {
      LockScope scope(lock);
      returnPending = true;
    }
    ReturnTaken(key, taken);
    throw;
  }
  *msg = arrived;
  inputCount.fetch_add(1, std::memory_order_relaxed);
  // The record is here: it leaves the consumer's list. Should that fail, the
  // record stays there and comes back once more later (at least once, never
  // lost).
  try {
    Run("LREM", remove, 0);
  } catch (const CException&) {
  }
  return kOk;
}

void CMsgQueueRedis::ReturnTaken(const std::string& key,
                                 const std::string& taken) {
  static const char kEval[] = "EVAL";
  static const char kTwoKeys[] = "2";
  Run("EVAL",
      {{kEval, sizeof kEval - 1},
       {kReturnScript, sizeof kReturnScript - 1},
       {kTwoKeys, 1},
       {taken.data(), taken.size()},
       {key.data(), key.size()}},
      0);
  LockScope scope(lock);
  returnPending = false;
}

int CMsgQueueRedis::Clear() {
  return Guarded([&] {
    const Target t = CurrentTarget();
    const std::string taken =
        t.address.consumer.empty() ? "" : TakenKey(t.key, t.address.consumer);
    static const char kDel[] = "DEL";
    std::vector<Arg> args = {{kDel, sizeof kDel - 1}, {t.key.data(), t.key.size()}};
    if (!taken.empty()) args.push_back({taken.data(), taken.size()});
    Run("DEL", args, 0);
    return kOk;
  });
}

unsigned CMsgQueueRedis::Length() {
  const std::string key = CurrentTarget().key;
  static const char kLLen[] = "LLEN";
  redis::ReplyPtr reply =
      Run("LLEN", {{kLLen, sizeof kLLen - 1}, {key.data(), key.size()}}, 0);
  return static_cast<unsigned>(reply->integer);
}

bool CMsgQueueRedis::IsEmpty() {
  unsigned count = 1;
  const int result = Guarded([&] {
    count = Length();
    return kOk;
  });
  return result == kOk && count == 0;
}

unsigned CMsgQueueRedis::GetCount() {
  unsigned count = 0;
  Guarded([&] {
    count = Length();
    return kOk;
  });
  return count;
}

// ---- Options --------------------------------------------------------------

int CMsgQueueRedis::SetOptions(int option, void* value, int /*size*/) {
  return Guarded([&] {
    SettableOption(kClassName, "CMsgQueueRedis::SetOptions", option, value);
    LockScope scope(lock);
    switch (option) {
      case OPT_MSGQUEUE_PARAM:
        param = static_cast<std::int32_t>(ReadOptionInt(value));
        return kOk;
      case OPT_MSGQUEUE_MAX_DEPTH:
        maxDepth = ReadOptionInt(value);
        return kOk;
      case OPT_MSGQUEUE_TIMEOUT:
        timeout.store(ReadOptionInt(value), std::memory_order_relaxed);
        return kOk;
      case OPT_MSGQUEUE_USERSTR:
        userStr = static_cast<const char*>(value);
        return kOk;
      case OPT_MSGQUEUE_AUXSTR:
        auxStr = static_cast<const char*>(value);
        return kOk;
      default:
        RaiseOptionUnsupported(kClassName, option);
    }
  });
}

int CMsgQueueRedis::GetOptions(int option, void* value, int size) {
  return Guarded([&] {
    ReadableOption(kClassName, "CMsgQueueRedis::GetOptions", option, value,
                   size);
    if (option == OPT_MSGQUEUE_COUNT) {
      WriteOptionInt(value, Length());  // asks the server, without the lock
      return kOk;
    }
    LockScope scope(lock);
    switch (option) {
      case OPT_MSGQUEUE_ID:
        WriteOptionInt(value, static_cast<std::uint32_t>(id));
        return kOk;
      case OPT_MSGQUEUE_PARAM:
        WriteOptionInt(value, static_cast<std::uint32_t>(param));
        return kOk;
      case OPT_MSGQUEUE_MAX_DEPTH:
        WriteOptionInt(value, maxDepth);
        return kOk;
      case OPT_MSGQUEUE_TIMEOUT:
        WriteOptionInt(value, timeout.load(std::memory_order_relaxed));
        return kOk;
      case OPT_MSGQUEUE_INPUT_COUNT:
        WriteOptionInt(value, static_cast<std::uint32_t>(
                                  inputCount.load(std::memory_order_relaxed)));
        return kOk;
      case OPT_MSGQUEUE_OUTPUT_COUNT:
        WriteOptionInt(value, static_cast<std::uint32_t>(
                                  outputCount.load(std::memory_order_relaxed)));
        return kOk;
      case OPT_MSGQUEUE_NAME:
        CopyOptionText(name, value, size);
        return kOk;
      case OPT_MSGQUEUE_USERSTR:
        CopyOptionText(userStr, value, size);
        return kOk;
      case OPT_MSGQUEUE_CONNECTSTR:
        CopyOptionText(connectShown, value, size);
        return kOk;
      case OPT_MSGQUEUE_KIND:
        CopyOptionText("redis", value, size);
        return kOk;
      default:
        RaiseOptionUnsupported(kClassName, option);
    }
  });
}

}  // namespace qo
