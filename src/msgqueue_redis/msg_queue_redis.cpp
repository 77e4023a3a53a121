#include "msgqueue_redis/msg_queue_redis.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "framework/exception.h"
#include "framework/registry.h"
#include "framework/version_text.h"
#include "platform/platform.h"

namespace qo {

namespace {

constexpr char kClassName[] = "CMsgQueueRedis";
// The list of the queue named name; the keys beside it (a consumer's lists,
// the dead-letter list) add a suffix. The name is the keys' hash tag, so
// that on a cluster they all live in one slot.
std::string QueueKey(const std::string& name) { return "qoMsgQueue:{" + name + "}"; }
// Where values that are no records go, unread.
std::string DeadKey(const std::string& queueKey) { return queueKey + ":dead"; }
using redis::HostPort;
using redis::kForever;
using redis::StartsWith;

// Checks the depth limit and appends in one step. KEYS[1] the list,
// ARGV[1] the record, ARGV[2] the limit (0: none). Answers the new length,
// or -1 when the list was full.
constexpr char kPutScript[] =
    "local limit = tonumber(ARGV[2])\n"
    "if limit > 0 and redis.call('LLEN', KEYS[1]) >= limit then\n"
    "  return -1\n"
    "end\n"
    "return redis.call('RPUSH', KEYS[1], ARGV[1])\n";

// How many times a record may be given back by consumers that went without
// acknowledging it; the last time it goes to the dead-letter list instead.
constexpr int kMaxDeliveries = 5;
// A waiting Get blocks in the server for at most this long at a time, and
// runs the take script (keeping its lease) in between.
constexpr std::uint32_t kMaxSliceMs = 200;
constexpr std::uint32_t kMinSliceMs = 20;
// The pauses of the last part of a timed wait, spent here.
constexpr std::uint32_t kPollMs = 4;
constexpr std::uint32_t kWindowMarginMs = 20;
constexpr std::uint32_t kMaxWindowMs = 2000;

// Gives back what slot field of the list q held: what it took goes to the
// front of q, the oldest first. With count, each is one delivery more
// (deliveries, by the record's bytes) and one that reaches limit goes to the
// dead-letter list instead. The slot leaves consumers.
#define QO_GIVE_BACK_LUA                                                    \
  "local function giveBack(q, consumers, deliveries, dead, field, count, limit)\n" \
  "  local taken = q .. ':taken:' .. field\n"                              \
  "  local r = redis.call('RPOP', taken)\n"                                \
  "  while r do\n"                                                         \
  "    local n = 0\n"                                                      \
  "    if count then n = redis.call('HINCRBY', deliveries, r, 1) end\n"   \
  "    if count and n >= limit then\n"                                     \
  "      redis.call('HDEL', deliveries, r)\n"                              \
  "      redis.call('RPUSH', dead, r)\n"                                   \
  "    else\n"                                                             \
  "      redis.call('LPUSH', q, r)\n"                                      \
  "    end\n"                                                              \
  "    r = redis.call('RPOP', taken)\n"                                    \
  "  end\n"                                                                \
  "  redis.call('HDEL', consumers, field)\n"                               \
  "end\n"

// The flags let the scripts run at the memory limit (noeviction), so that a
// full queue drains.
#define QO_SCRIPT_FLAGS "#!lua flags=allow-oom\n"

// Get. KEYS: the queue, consumers, the consumer's lease, the slot's list,
// the dead-letter list, deliveries, the sweep's mark. ARGV: the slot's
// field, the call's number, "1" to acknowledge the slot's head, the lease
// in ms ("0": kept recently), the sweep's interval in ms, the delivery
// limit. Answers the record now at the head of the slot's list, or nil.
constexpr char kTakeLua[] =
    QO_SCRIPT_FLAGS QO_GIVE_BACK_LUA
    "local q, consumers, alive, taken = KEYS[1], KEYS[2], KEYS[3], KEYS[4]\n"
    "local last = redis.call('HGET', consumers, ARGV[1])\n"
    "if last and tonumber(last) >= tonumber(ARGV[2]) then\n"
    "  return redis.error_reply('STALE a later call of this consumer ran first')\n"
    "end\n"
    "redis.call('HSET', consumers, ARGV[1], ARGV[2])\n"
    "if ARGV[4] ~= '0' then redis.call('SET', alive, '1', 'PX', ARGV[4]) end\n"
    "if ARGV[3] == '1' then\n"
    "  local done = redis.call('LPOP', taken)\n"
    "  if done then redis.call('HDEL', KEYS[6], done) end\n"
    "end\n"
    "if redis.call('SET', KEYS[7], '1', 'NX', 'PX', ARGV[5]) then\n"
    "  local limit = tonumber(ARGV[6])\n"
    "  for _, f in ipairs(redis.call('HKEYS', consumers)) do\n"
    "    local c = string.match(f, '^(.+):%d+$')\n"
    "    if c and redis.call('EXISTS', q .. ':alive:' .. c) == 0 then\n"
    "      giveBack(q, consumers, KEYS[6], KEYS[5], f, true, limit)\n"
    "    end\n"
    "  end\n"
    "end\n"
    "local r = redis.call('LINDEX', taken, 0)\n"
    "if not r then r = redis.call('LMOVE', q, taken, 'LEFT', 'RIGHT') end\n"
    "return r\n";

// Close. KEYS: the queue, consumers, the consumer's lease, deliveries, the
// dead-letter list. ARGV: the consumer, then the fields of its slots whose
// head is to be acknowledged. What the consumer's slots hold besides goes
// back, uncounted (never handed out); the lease ends.
constexpr char kCloseLua[] =
    QO_SCRIPT_FLAGS QO_GIVE_BACK_LUA
    "for i = 2, #ARGV do\n"
    "  local done = redis.call('LPOP', KEYS[1] .. ':taken:' .. ARGV[i])\n"
    "  if done then redis.call('HDEL', KEYS[4], done) end\n"
    "end\n"
    "for _, f in ipairs(redis.call('HKEYS', KEYS[2])) do\n"
    "  if string.match(f, '^(.+):%d+$') == ARGV[1] then\n"
    "    giveBack(KEYS[1], KEYS[2], KEYS[4], KEYS[5], f, false, 1)\n"
    "  end\n"
    "end\n"
    "redis.call('DEL', KEYS[3])\n"
    "return 0\n";

// Open of a named consumer. KEYS: the queue, consumers, deliveries, the
// dead-letter list. ARGV: the consumer, the delivery limit. Everything its
// slots hold goes back, as from a consumer gone.
constexpr char kTakeOverLua[] =
    QO_SCRIPT_FLAGS QO_GIVE_BACK_LUA
    "local limit = tonumber(ARGV[2])\n"
    "for _, f in ipairs(redis.call('HKEYS', KEYS[2])) do\n"
    "  if string.match(f, '^(.+):%d+$') == ARGV[1] then\n"
    "    giveBack(KEYS[1], KEYS[2], KEYS[3], KEYS[4], f, true, limit)\n"
    "  end\n"
    "end\n"
    "return 0\n";

// Clear. KEYS: the queue. ARGV: the fields of the object's idle slots,
// whose lists go with the queue.
constexpr char kClearLua[] =
    "redis.call('DEL', KEYS[1])\n"
    "for i = 1, #ARGV do redis.call('DEL', KEYS[1] .. ':taken:' .. ARGV[i]) end\n"
    "return 0\n";

enum { kTakeScript, kCloseScript, kTakeOverScript, kClearScript };
const char* const kScriptTexts[] = {kTakeLua, kCloseLua, kTakeOverLua, kClearLua};

// BLMOVE waits without limit for 0, and so does BLPOP.
void BlockingSeconds(std::uint32_t ms, char (&seconds)[24]) {
  if (ms == kForever) {
    std::snprintf(seconds, sizeof seconds, "0");
  } else {
    std::snprintf(seconds, sizeof seconds, "%u.%03u", ms / 1000, ms % 1000);
  }
}

}  // namespace

// The version text follows the library's version ("002.000.000" for 2.0.0).
ClassInfo CMsgQueueRedis::classInfo = {0,       kClassName, kLibraryVersionText.text,
                                       nullptr, nullptr,    nullptr,
                                       nullptr, nullptr,    nullptr};

void RegisterModuleClasses() {
  RegisterQueueClass<CMsgQueueRedis>();
}

CMsgQueueRedis::CMsgQueueRedis()
    : CQueueFrame(kClassName, lock_), auxStr_("kmap") {}

CMsgQueueRedis::~CMsgQueueRedis() = default;

// ---- Connections ------------------------------------------------------------

CMsgQueueRedis::Target CMsgQueueRedis::CurrentTarget() {
  LockScope scope(lock_);
  Target t;
  t.key = QueueKey(name_);
  t.address = address_;
  links_.Node(&t.host, &t.port);
  return t;
}

redis::ReplyPtr CMsgQueueRedis::Run(const char* what,
                                    const std::vector<Arg>& args,
                                    std::uint32_t waitMs, bool errorOk) {
  return links_.Run(what, args, waitMs, errorOk);
}

void CMsgQueueRedis::DropLinks() {
  links_.Reset(address_, name_.empty() ? std::string() : QueueKey(name_));
  scriptSha_.clear();
  for (std::string& digest : digests_) digest.clear();
}

void CMsgQueueRedis::RaiseRefused(const char* what, const redisReply* reply) {
  std::string shown;
  {
    LockScope scope(lock_);
    shown = redis::ShownError(reply, address_);
  }
  // A passing state did not carry the command out, as in links.Run.
  Raise(redis::IsPassing(reply) ? kServerTryAgain : kServerError,
        ErrArg(NodeName().c_str()), ErrArg(what), ErrArg(shown.c_str()));
}

namespace {

// A Put's naps while its queue stays full: doubling from 1 ms to
// kMaxPutNapMs, each cut to what is left of the put timeout (0: no nap at
// all; 0xFFFFFFFF: without limit).
constexpr std::uint32_t kMaxPutNapMs = 32;

class PutBackOff {
 public:
  explicit PutBackOff(std::uint32_t ms)
      : ms_(ms), start_(std::chrono::steady_clock::now()) {}
  // The next nap, each twice the one before, or 0 once the time is up.
  std::uint32_t Next() {
    std::uint32_t nap = step_;
    if (ms_ != 0xFFFFFFFFu) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start_)
                              .count();
      if (waited >= static_cast<long long>(ms_)) return 0;
      nap = std::min(nap, static_cast<std::uint32_t>(
                              ms_ - static_cast<std::uint32_t>(waited)));
    }
    step_ = std::min(step_ * 2, kMaxPutNapMs);
    return nap;
  }

 private:
  const std::uint32_t ms_;
  const std::chrono::steady_clock::time_point start_;
  std::uint32_t step_ = 1;
};

}  // namespace

// ---- IObject --------------------------------------------------------------

const ClassInfo* CMsgQueueRedis::GetClassInfo() { return &classInfo; }

void CMsgQueueRedis::Reset() {
  id_ = 0;
  param_ = 0;
  name_.clear();
  connectShown_.clear();
  address_ = redis::Address();
  timeout_.store(0, std::memory_order_relaxed);
  putTimeout_.store(0, std::memory_order_relaxed);
  maxDepth_ = 0;
  userStr_.clear();
  consumer_.clear();
  slots_.clear();
  takeOverPending_ = false;
  leaseKept_ = std::chrono::steady_clock::time_point();
  DropLinks();
}

int CMsgQueueRedis::Initialize() {
  // Runs alone (no other call may overlap it) and creates the lock, so it
  // touches the state without it.
  return Guarded([&]() QO_NO_THREAD_SAFETY_ANALYSIS {
    Reset();
    closing_ = false;
    getsInFlight_ = 0;
    putsNapping_ = 0;
    inputCount_.store(0, std::memory_order_relaxed);
    outputCount_.store(0, std::memory_order_relaxed);
    int r = lock_.Create();
    if (r == kOk) r = links_.CreateLock();
    if (r != kOk) {
      Raise(kCreateResourceFailed, ErrArg("mutex"),
            ErrArg(static_cast<std::int32_t>(r)));
    }
    for (CEvent* event : {&wake_, &nap_}) {
      const int made = event->Create();
      if (made != kOk) {
        Raise(kCreateResourceFailed, ErrArg("event"),
              ErrArg(static_cast<std::int32_t>(made)));
      }
    }
    return kOk;
  });
}

int CMsgQueueRedis::Uninitialize() {
  Close();
  links_.CloseLock();
  lock_.Close();
  wake_.Close();
  nap_.Close();
  return kOk;
}

// ---- Lifecycle ------------------------------------------------------------

namespace {

// A consumer name for an object whose connect text names none: random, so
// that no other object, in any process, has it.
std::string MadeConsumer() {
  std::random_device device;
  std::uint64_t bits = (std::uint64_t{device()} << 32) ^ device();
  bits ^= static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  bits ^= static_cast<std::uint64_t>(platform::ProcessId()) << 48;
  static std::atomic<std::uint32_t> serial{0};
  char text[40];
  std::snprintf(text, sizeof text, "o%016llx.%u",
                static_cast<unsigned long long>(bits),
                serial.fetch_add(1, std::memory_order_relaxed));
  return text;
}

}  // namespace

int CMsgQueueRedis::Open(int newId, const char* newName, int newParam,
                         const char* newConnectStr) {
  return Guarded([&] {
    try {
      const std::string text = newConnectStr != nullptr ? newConnectStr : "";
      redis::Address parsed;
      const char* why = "";
      if (!redis::ParseAddress(text, &parsed, &why)) {
        Raise(kInvalidParam, ErrArg("p_szConnectStr"),
              ErrArg("CMsgQueueRedis::Open"),
              ErrArg("redis[s]://[[user]:password@]host[:port][/db] or unix:///path"),
              ErrArg(why));
      }
      MadeName made;
      newName = NameOrDefault(newId, newName, made);
      const std::string newConsumer =
          parsed.pop ? std::string()
                     : parsed.consumer.empty() ? MadeConsumer() : parsed.consumer;
      bool takeOver;
      {
        LockScope scope(lock_);
        id_ = newId;
        param_ = newParam;
        name_ = newName;
        connectShown_ = redis::MaskPassword(text);
        address_ = parsed;
        DropLinks();
        consumer_ = newConsumer;
        slots_.clear();
        leaseKept_ = std::chrono::steady_clock::time_point();
        lastCall_ = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
        // What an earlier object of a named consumer held goes back to the
        // queue before the first Get.
        takeOverPending_ = !parsed.pop && !parsed.consumer.empty();
        takeOver = takeOverPending_;
      }
      // Reaches the server now, so that a wrong address shows at Open.
      if (takeOver) {
        TakeOver();
      } else {
        static const char kPing[] = "PING";
        Run("PING", {{kPing, sizeof kPing - 1}}, 0);
      }
      return kOk;
    } catch (...) {
      // A queue whose Open failed is not open: it sends nothing until an
      // Open succeeds.
      LockScope scope(lock_);
      Reset();
      links_.Reset(address_, std::string(), true);
      throw;
    }
  });
}

int CMsgQueueRedis::Close() {
  // The object's Gets and the Puts napping for room end first: those
  // waiting here are woken at once, the Gets blocked in the server when
  // their slice ends.
  bool open;
  {
    LockScope scope(lock_);
    closing_ = true;
    open = !name_.empty();
  }
  for (;;) {
    {
      LockScope scope(lock_);
      if (getsInFlight_ == 0 && putsNapping_ == 0) break;
    }
    wake_.SetEvent();
    nap_.WaitEvent(1);
  }
  if (open) {
    try {
      GiveBackSlots();
    } catch (...) {
      // The server cannot be reached: what the slots hold goes back when
      // the consumer's lease has run out.
      platform::RethrowIfThreadEnds();
    }
  }
  LockScope scope(lock_);
  Reset();
  closing_ = false;
  ClearLastError();
  return kOk;
}

bool CMsgQueueRedis::IsOpen() {
  LockScope scope(lock_);
  return !name_.empty();
}

// ---- Moving messages ------------------------------------------------------

int CMsgQueueRedis::Put(CMsg* msg) {
  // From its first nap for room until it leaves the call (after the frame
  // wrote its last error), the Put is counted among those that Close wakes
  // (wake_, as it wakes the Gets) and waits for, so that none is still
  // inside an object that an Uninitialize or a release tears down after it.
  struct Napping {
    explicit Napping(CMsgQueueRedis& q) : queue(q) {}
    ~Napping() {
      if (!counted) return;
      LockScope scope(queue.lock_);
      --queue.putsNapping_;
    }
    CMsgQueueRedis& queue;
    bool counted = false;
  } napping(*this);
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
      LockScope scope(lock_);
      key = QueueKey(name_);
      sha = scriptSha_;
      limit = maxDepth_;
      queueId = static_cast<std::uint32_t>(id_);
    }
    KeepLease();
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
        LockScope scope(lock_);
        scriptSha_ = sha;
      }
    }
    try {
      // The server tells nobody when a list gets shorter: a Put into a full
      // queue with a put timeout tries again after naps that double from
      // 1 ms up to kMaxPutNapMs, until the timeout has passed.
      PutBackOff backOff(putTimeout_.load(std::memory_order_relaxed));
      for (;;) {
        if (PutScript(key, sha, std::to_string(limit), msg, queueId, limit) ==
            kOk) {
          return kOk;
        }
        const std::uint32_t nap = backOff.Next();
        if (nap == 0) Raise(kQueueFull, ErrArg(queueId), ErrArg(limit));
        {
          LockScope scope(lock_);
          RaiseIfClosedSince(key, queueId);
          if (!napping.counted) ++putsNapping_;
          napping.counted = true;
        }
        wake_.WaitEvent(nap);
        LockScope scope(lock_);
        RaiseIfClosedSince(key, queueId);
        limit = maxDepth_;
      }
    } catch (const CException& e) {
      // The command may have reached the server and run there: the host
      // must know before it tries again.
      if (e.GetCode() != kServerLost && e.GetCode() != kServerTimeout) throw;
      const std::string text =
          std::string(e.What()) + "; the record may have been stored";
      throw CException(nullptr, e.GetCode(), text.c_str());
    }
  });
}

void CMsgQueueRedis::RaiseIfClosedSince(const std::string& key,
                                        std::uint32_t queueId) {
  if (closing_ || QueueKey(name_) != key) {
    ErrArg id(queueId);
    throw CException(&id, kQueueFull,
                     "queue {@1} closed while a put waited for room");
  }
}

int CMsgQueueRedis::PutScript(const std::string& key, const std::string& sha,
                              const std::string& depth, const CMsg* msg,
                              std::uint32_t /*queueId*/,
                              std::uint32_t /*limit*/) {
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
    RaiseRefused("EVALSHA", reply.get());
  }
  if (reply->type == REDIS_REPLY_INTEGER && reply->integer < 0) {
    return kQueueFull;  // nothing stored
  }
  outputCount_.fetch_add(1, std::memory_order_relaxed);
  return kOk;
}

std::string CMsgQueueRedis::NodeName() { return links_.NodeName(); }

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
    LockScope scope(lock_);
    queue = name_;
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

// ---- Getting: slots, scripts, waits ----------------------------------------

CMsgQueueRedis::SlotHold::SlotHold(CMsgQueueRedis* q) : queue(q) {
  LockScope scope(queue->lock_);
  if (queue->closing_) return;
  std::size_t i = 0;
  while (i < queue->slots_.size() && queue->slots_[i].busy) ++i;
  if (i == queue->slots_.size()) queue->slots_.emplace_back();
  queue->slots_[i].busy = true;
  holding = queue->slots_[i].holding;
  index = static_cast<int>(i);
  ++queue->getsInFlight_;
}

CMsgQueueRedis::SlotHold::~SlotHold() {
  if (index < 0) return;
  LockScope scope(queue->lock_);
  // Close may have emptied the table: then nothing is kept.
  if (static_cast<std::size_t>(index) < queue->slots_.size()) {
    queue->slots_[static_cast<std::size_t>(index)].busy = false;
    queue->slots_[static_cast<std::size_t>(index)].holding = holding;
  }
  --queue->getsInFlight_;
}

CMsgQueueRedis::GetKeys CMsgQueueRedis::KeysOf(int slot) {
  LockScope scope(lock_);
  GetKeys k;
  k.queue = QueueKey(name_);
  k.consumers = k.queue + ":consumers";
  k.alive = k.queue + ":alive:" + consumer_;
  k.field = consumer_ + ":" + std::to_string(slot);
  k.taken = k.queue + ":taken:" + k.field;
  k.dead = DeadKey(k.queue);
  k.deliveries = k.queue + ":deliveries";
  k.sweep = k.queue + ":sweep";
  return k;
}

bool CMsgQueueRedis::Closing() {
  LockScope scope(lock_);
  return closing_;
}

void CMsgQueueRedis::Pause(std::uint32_t ms) {
  if (ms == 0) return;
  // Close sets the event until its Gets have left; each wakes one.
  wake_.WaitEvent(ms);
}

std::uint32_t CMsgQueueRedis::SliceMs(std::uint64_t leftMs) const {
  if (leftMs == kForever) return kMaxSliceMs;
  const std::uint64_t window = windowMs_.load(std::memory_order_relaxed);
  if (leftMs < window + kMinSliceMs) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(leftMs - window, kMaxSliceMs));
}

void CMsgQueueRedis::NoteLateness(std::uint32_t askedMs,
                                  std::chrono::steady_clock::time_point sent) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - sent)
                        .count();
  if (took <= static_cast<long long>(askedMs)) return;
  const auto late = static_cast<std::uint32_t>(
      std::min<long long>(took - askedMs + kWindowMarginMs, kMaxWindowMs));
  std::uint32_t seen = windowMs_.load(std::memory_order_relaxed);
  while (late > seen &&
         !windowMs_.compare_exchange_weak(seen, late, std::memory_order_relaxed)) {
  }
}

redis::ReplyPtr CMsgQueueRedis::RunScript(int which, const char* what,
                                          const std::vector<Arg>& keysAndArgs,
                                          int keys) {
  const char* text = kScriptTexts[which];
  const std::size_t textSize = std::strlen(text);
  std::string digest;
  {
    LockScope scope(lock_);
    digest = digests_[which];
  }
  if (digest.empty()) {
    static const char kScript[] = "SCRIPT";
    static const char kLoad[] = "LOAD";
    redis::ReplyPtr loaded = Run(
        "SCRIPT LOAD",
        {{kScript, sizeof kScript - 1}, {kLoad, sizeof kLoad - 1}, {text, textSize}},
        0);
    if (loaded->type == REDIS_REPLY_STRING) {
      digest.assign(loaded->str, loaded->len);
      LockScope scope(lock_);
      digests_[which] = digest;
    }
  }
  static const char kEvalSha[] = "EVALSHA";
  static const char kEval[] = "EVAL";
  const std::string count = std::to_string(keys);
  std::vector<Arg> args = {{kEvalSha, sizeof kEvalSha - 1},
                           {digest.data(), digest.size()},
                           {count.data(), count.size()}};
  args.insert(args.end(), keysAndArgs.begin(), keysAndArgs.end());
  redis::ReplyPtr reply = Run(what, args, 0, true);
  if (reply->type == REDIS_REPLY_ERROR && StartsWith(reply.get(), "NOSCRIPT")) {
    // A node that does not know the script yet (restarted, flushed, another
    // node of a cluster): EVAL sends it along, and the node keeps it.
    args[0] = {kEval, sizeof kEval - 1};
    args[1] = {text, textSize};
    reply = Run(what, args, 0, true);
  }
  if (reply->type == REDIS_REPLY_ERROR) RaiseRefused(what, reply.get());
  return reply;
}

redis::ReplyPtr CMsgQueueRedis::Take(const GetKeys& k, bool acknowledge) {
  std::string call;
  std::string lease = "0";
  std::uint32_t leaseMs;
  const auto now = std::chrono::steady_clock::now();
  {
    LockScope scope(lock_);
    call = std::to_string(++lastCall_);
    leaseMs = address_.leaseMs;
    if (now - leaseKept_ >= std::chrono::milliseconds(leaseMs / 3)) {
      lease = std::to_string(leaseMs);
    }
  }
  const std::string sweepMs = std::to_string(std::max<std::uint32_t>(leaseMs / 4, 1));
  const std::string limit = std::to_string(kMaxDeliveries);
  const char* ack = acknowledge ? "1" : "0";
  redis::ReplyPtr reply =
      RunScript(kTakeScript, "EVALSHA (Get)",
                {{k.queue.data(), k.queue.size()},
                 {k.consumers.data(), k.consumers.size()},
                 {k.alive.data(), k.alive.size()},
                 {k.taken.data(), k.taken.size()},
                 {k.dead.data(), k.dead.size()},
                 {k.deliveries.data(), k.deliveries.size()},
                 {k.sweep.data(), k.sweep.size()},
                 {k.field.data(), k.field.size()},
                 {call.data(), call.size()},
                 {ack, 1},
                 {lease.data(), lease.size()},
                 {sweepMs.data(), sweepMs.size()},
                 {limit.data(), limit.size()}},
                7);
  if (lease != "0") {
    LockScope scope(lock_);
    leaseKept_ = now;
  }
  return reply;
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
    bool pop;
    {
      LockScope scope(lock_);
      pop = address_.pop;
    }
    SlotHold hold(this);
    if (hold.index < 0) return kNoMessage;  // Close has begun
    return pop ? GetPopped(msg) : GetKept(msg, &hold);
  });
}

int CMsgQueueRedis::GetKept(CMsg* msg, SlotHold* hold) {
  const GetKeys k = KeysOf(hold->index);
  bool takeOver = false;
  {
    LockScope scope(lock_);
    // Only while no other Get of this object has records in its slots.
    if (takeOverPending_ && getsInFlight_ == 1) takeOver = true;
  }
  if (takeOver) TakeOver();
  const std::uint32_t ms = timeout_.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  bool take = true;
  for (;;) {
    if (take) {
      const bool acknowledge = hold->holding;
      // Until the answer is here it is unknown whether the script ran: it is
      // never sent again with the acknowledgement.
      hold->holding = false;
      redis::ReplyPtr reply = Take(k, acknowledge);
      if (reply->type != REDIS_REPLY_NIL) {
        return HandOver(msg, k, reply.get(), hold);
      }
    }
    take = true;
    if (ms == 0 || Closing()) return kNoMessage;
    std::uint64_t left = kForever;
    if (ms != kForever) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      if (waited >= static_cast<long long>(ms)) return kNoMessage;
      left = ms - static_cast<std::uint64_t>(waited);
    }
    const std::uint32_t slice = SliceMs(left);
    if (slice != 0) {
      // Blocks until the queue has a record, and leaves it there (a move of
      // the head onto itself): the script takes it. A command that a
      // broken connection delivers late changes nothing.
      static const char kBLMove[] = "BLMOVE";
      static const char kLeft[] = "LEFT";
      char seconds[24];
      BlockingSeconds(slice, seconds);
      const auto sent = std::chrono::steady_clock::now();
      redis::ReplyPtr reply =
          Run("BLMOVE",
              {{kBLMove, sizeof kBLMove - 1},
               {k.queue.data(), k.queue.size()},
               {k.queue.data(), k.queue.size()},
               {kLeft, 4},
               {kLeft, 4},
               {seconds, std::strlen(seconds)}},
              slice, true);
      if (reply->type == REDIS_REPLY_NIL) {
        NoteLateness(slice, sent);
      } else if (reply->type == REDIS_REPLY_ERROR) {
        if (!StartsWith(reply.get(), "OOM")) RaiseRefused("BLMOVE", reply.get());
        // At the memory limit the server refuses to block (the command
        // could grow the list); the queue is then seldom empty for long.
        Pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kPollMs)));
      }
      continue;
    }
    // The last part of a timed wait: here, looking at the queue's length
    // between short pauses, and taking once there is something or the time
    // is up.
    Pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kPollMs)));
    if (Closing()) return kNoMessage;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (waited < static_cast<long long>(ms)) {
      static const char kLLen[] = "LLEN";
      redis::ReplyPtr length = Run(
          "LLEN", {{kLLen, sizeof kLLen - 1}, {k.queue.data(), k.queue.size()}}, 0);
      take = length->type == REDIS_REPLY_INTEGER && length->integer > 0;
    }
  }
}

int CMsgQueueRedis::HandOver(CMsg* msg, const GetKeys& k,
                             const redisReply* value, SlotHold* hold) {
  static const char kLMove[] = "LMOVE";
  static const char kLeft[] = "LEFT";
  static const char kRight[] = "RIGHT";
  const std::string cause = CheckRecord(value);
  if (!cause.empty()) {
    // Off the slot's list, unread, to the dead-letter list. Should that
    // fail, the value stays at the head and the next Get in this slot
    // meets it again.
    Run("LMOVE",
        {{kLMove, sizeof kLMove - 1},
         {k.taken.data(), k.taken.size()},
         {k.dead.data(), k.dead.size()},
         {kLeft, 4},
         {kRight, 5}},
        0);
    RaiseNotARecord(cause);
  }
  auto giveBack = [&] {
    // Back to the front of the queue; should that fail, it stays at the
    // head of the slot's list for the next Get in it (or for Close).
    Run("LMOVE",
        {{kLMove, sizeof kLMove - 1},
         {k.taken.data(), k.taken.size()},
         {k.queue.data(), k.queue.size()},
         {kLeft, 4},
         {kLeft, 4}},
        0);
  };
  if (Closing()) {
    giveBack();
    return kNoMessage;
  }
  CMsg arrived;
  std::memcpy(&arrived, value->str, kMsgSize);
  try {
    msg->Clear();  // may run the release hook of what the caller held
  } catch (...) {
    giveBack();
    throw;
  }
  *msg = arrived;
  hold->holding = true;  // acknowledged by the next Get in this slot
  inputCount_.fetch_add(1, std::memory_order_relaxed);
  return kOk;
}

int CMsgQueueRedis::GetPopped(CMsg* msg) {
  std::string key;
  {
    LockScope scope(lock_);
    key = QueueKey(name_);
  }
  const std::uint32_t ms = timeout_.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  redis::ReplyPtr reply;
  static const char kLPop[] = "LPOP";
  static const char kBLPop[] = "BLPOP";
  for (;;) {
    reply = Run("LPOP", {{kLPop, sizeof kLPop - 1}, {key.data(), key.size()}}, 0);
    if (reply->type != REDIS_REPLY_NIL || ms == 0 || Closing()) break;
    std::uint64_t left = kForever;
    if (ms != kForever) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      if (waited >= static_cast<long long>(ms)) break;
      left = ms - static_cast<std::uint64_t>(waited);
    }
    const std::uint32_t slice = SliceMs(left);
    if (slice == 0) {
      Pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kPollMs)));
      continue;
    }
    char seconds[24];
    BlockingSeconds(slice, seconds);
    const auto sent = std::chrono::steady_clock::now();
    reply = Run("BLPOP",
                {{kBLPop, sizeof kBLPop - 1},
                 {key.data(), key.size()},
                 {seconds, std::strlen(seconds)}},
                slice);
    if (reply->type != REDIS_REPLY_NIL) break;
    NoteLateness(slice, sent);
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
  if (Closing()) {
    PutBackFront(key, value);
    return kNoMessage;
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
  inputCount_.fetch_add(1, std::memory_order_relaxed);
  return kOk;
}

void CMsgQueueRedis::TakeOver() {
  std::string queue;
  std::string who;
  {
    LockScope scope(lock_);
    queue = QueueKey(name_);
    who = consumer_;
  }
  const std::string consumers = queue + ":consumers";
  const std::string deliveries = queue + ":deliveries";
  const std::string dead = DeadKey(queue);
  const std::string limit = std::to_string(kMaxDeliveries);
  RunScript(kTakeOverScript, "EVALSHA (Open)",
            {{queue.data(), queue.size()},
             {consumers.data(), consumers.size()},
             {deliveries.data(), deliveries.size()},
             {dead.data(), dead.size()},
             {who.data(), who.size()},
             {limit.data(), limit.size()}},
            4);
  LockScope scope(lock_);
  takeOverPending_ = false;
}

void CMsgQueueRedis::GiveBackSlots() {
  std::vector<std::string> words;
  std::string queue;
  std::string alive;
  {
    LockScope scope(lock_);
    if (address_.pop) return;
    queue = QueueKey(name_);
    alive = queue + ":alive:" + consumer_;
    words.push_back(consumer_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].holding) words.push_back(consumer_ + ":" + std::to_string(i));
    }
  }
  const std::string consumers = queue + ":consumers";
  const std::string deliveries = queue + ":deliveries";
  const std::string dead = DeadKey(queue);
  std::vector<Arg> args = {{queue.data(), queue.size()},
                           {consumers.data(), consumers.size()},
                           {alive.data(), alive.size()},
                           {deliveries.data(), deliveries.size()},
                           {dead.data(), dead.size()}};
  for (const std::string& w : words) args.push_back({w.data(), w.size()});
  RunScript(kCloseScript, "EVALSHA (Close)", args, 5);
}

int CMsgQueueRedis::Clear() {
  return Guarded([&] {
    const Target t = CurrentTarget();
    // The idle slots are this call's while it runs: what they hold is
    // acknowledged, what failed Gets left there goes with the queue.
    std::vector<std::string> fields;
    std::vector<std::size_t> held;
    {
      LockScope scope(lock_);
      for (std::size_t i = 0; i < slots_.size() && !address_.pop; ++i) {
        if (slots_[i].busy) continue;
        slots_[i].busy = true;
        held.push_back(i);
        fields.push_back(consumer_ + ":" + std::to_string(i));
      }
    }
    struct Release {
      CMsgQueueRedis* q;
      const std::vector<std::size_t>& held;
      bool done = false;
      ~Release() {
        LockScope scope(q->lock_);
        for (std::size_t i : held) {
          if (i >= q->slots_.size()) continue;
          q->slots_[i].busy = false;
          if (done) q->slots_[i].holding = false;
        }
      }
    } release{this, held};
    std::vector<Arg> args = {{t.key.data(), t.key.size()}};
    for (const std::string& f : fields) args.push_back({f.data(), f.size()});
    RunScript(kClearScript, "EVALSHA (Clear)", args, 1);
    release.done = true;
    return kOk;
  });
}

void CMsgQueueRedis::KeepLease() {
  std::string alive;
  std::string lease;
  const auto now = std::chrono::steady_clock::now();
  {
    LockScope scope(lock_);
    if (address_.pop || consumer_.empty()) return;
    bool holds = false;
    for (const Slot& s : slots_) holds = holds || s.holding;
    if (!holds || now - leaseKept_ < std::chrono::milliseconds(address_.leaseMs / 3)) {
      return;
    }
    alive = QueueKey(name_) + ":alive:" + consumer_;
    lease = std::to_string(address_.leaseMs);
  }
  // PEXPIRE, not SET: it works at the memory limit too, and a lease that
  // has run out stays out (the sweep may have given the records back).
  static const char kPExpire[] = "PEXPIRE";
  Run("PEXPIRE",
      {{kPExpire, sizeof kPExpire - 1},
       {alive.data(), alive.size()},
       {lease.data(), lease.size()}},
      0);
  LockScope scope(lock_);
  leaseKept_ = now;
}

unsigned CMsgQueueRedis::Length() {
  KeepLease();
  const std::string key = CurrentTarget().key;
  static const char kLLen[] = "LLEN";
  redis::ReplyPtr reply =
      Run("LLEN", {{kLLen, sizeof kLLen - 1}, {key.data(), key.size()}}, 0);
  return static_cast<unsigned>(reply->integer);
}

bool CMsgQueueRedis::IsEmpty() {
  unsigned count = 1;
  return Unrecorded([&] { count = Length(); }) && count == 0;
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

OptionPlace CMsgQueueRedis::Place(QueueOption option) {
  switch (option) {
    case QueueOption::ID:
      return OptionPlace(id_);
    case QueueOption::NAME:
      return OptionPlace(name_);
    case QueueOption::PARAM:
      return OptionPlace(param_);
    case QueueOption::USERSTR:
      return OptionPlace(userStr_);
    case QueueOption::CONNECTSTR:
      return OptionPlace(connectShown_);
    case QueueOption::KIND:
      return OptionPlace::Fixed("redis");
    case QueueOption::AUXSTR:
      return OptionPlace(auxStr_);
    case QueueOption::MAX_DEPTH:
      return OptionPlace(maxDepth_);
    case QueueOption::TIMEOUT:
      return OptionPlace(timeout_);
    case QueueOption::COUNT:
      return OptionPlace::Asked([](CQueueFrame& queue) {
        return static_cast<std::uint32_t>(
            static_cast<CMsgQueueRedis&>(queue).Length());
      });
    case QueueOption::INPUT_COUNT:
      return OptionPlace(inputCount_);
    case QueueOption::OUTPUT_COUNT:
      return OptionPlace(outputCount_);
    case QueueOption::PUT_TIMEOUT:
      return OptionPlace(putTimeout_);
  }
  RaiseOptionUnsupported(kClassName, static_cast<int>(option));
}

}  // namespace qo
