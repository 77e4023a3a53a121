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
#include "framework/race_annotations.h"
#include "framework/registry.h"
#include "framework/version_text.h"
#include "msgqueue_redis/script_loader.h"
#include "platform/platform.h"

namespace qo {

namespace {

constexpr char kClassName[] = "CMsgQueueRedis";
// The list of the queue named name; the keys beside it (queue_scripts.h)
// add a suffix. The name is the keys' hash tag, so that on a cluster they
// all live in one slot.
std::string QueueKey(const std::string& name) { return "qoMsgQueue:{" + name + "}"; }
using redis::HostPort;
using redis::kForever;
using redis::StartsWith;

// What is left of a wait of ms (kForever: without limit) that began at
// start: kForever without limit, 0 once it has passed.
std::uint64_t MsLeft(std::uint32_t ms, std::chrono::steady_clock::time_point start) {
  if (ms == kForever) return kForever;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  return waited >= static_cast<long long>(ms) ? 0 : ms - static_cast<std::uint64_t>(waited);
}

// How many times an entry may be handed out without an acknowledgement;
// once it has been, it goes to the dead-letter list instead.
constexpr int kMaxDeliveries = 5;
// A waiting Get blocks in the server for at most this long at a time, and
// runs the take script (keeping its lease) in between.
constexpr std::uint32_t kMaxSliceMs = 200;
constexpr std::uint32_t kMinSliceMs = 20;
// The pauses of the last part of a timed wait, spent here: the first, and
// the longest (each is twice the one before).
constexpr std::uint32_t kPollMs = 4;
constexpr std::uint32_t kMaxPollMs = 64;
constexpr std::uint32_t kWindowMarginMs = 20;
constexpr std::uint32_t kMaxWindowMs = 2000;
// How long the numbers of a consumer's calls outlive its last call, at the
// least: a command that arrives later than this, after its consumer's
// records were given back, can take one entry into the slot it names,
// where the sweep finds it.
constexpr std::uint64_t kCallsKeptMs = 3600000;

static_assert(offsetof(CMsg, type) == 254, "the take script reads the type at byte 255");

std::string ReplyText(const redisReply* r) {
  return std::string(r->str, r->len);
}

const char* ReplyKind(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING: return "a string";
    case REDIS_REPLY_ARRAY: return "an array";
    case REDIS_REPLY_INTEGER: return "an integer";
    case REDIS_REPLY_NIL: return "nil";
    case REDIS_REPLY_STATUS: return "a status";
    case REDIS_REPLY_ERROR: return "an error";
    default: return "an unknown reply";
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

CMsgQueueRedis::CMsgQueueRedis() : CQueueFrame(kClassName) {
  auxStr_ = "kmap";
}

CMsgQueueRedis::~CMsgQueueRedis() = default;

// ---- Connections ------------------------------------------------------------

redis::ReplyPtr CMsgQueueRedis::Run(const char* what,
                                    const std::vector<Arg>& args,
                                    std::uint32_t waitMs, bool errorOk, bool harmless) {
  return links_.Run(what, args, waitMs, errorOk, harmless);
}

void CMsgQueueRedis::DropLinks() {
  links_.Reset(address_, name_.empty() ? std::string() : QueueKey(name_));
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
// all; 0xFFFFFFFF: without limit). Only a try sent once the time was up
// refuses the Put: a "full" answer that comes back late, to a try sent
// before the limit, is followed by one more try at once.
constexpr std::uint32_t kMaxPutNapMs = 32;

class PutBackOff {
 public:
  enum class Step { kNap, kTryNow, kRefuse };

  explicit PutBackOff(std::uint32_t ms)
      : ms_(ms), start_(std::chrono::steady_clock::now()), sent_(start_) {}
  // Called just before each try goes to the server.
  void Sent() { sent_ = std::chrono::steady_clock::now(); }
  // After a "full" answer: refuse if the last try was sent once the time
  // was up, try again at once if the time ran out while it was on its way,
  // or nap (*nap ms, each nap twice the one before).
  Step Next(std::uint32_t* nap) {
    if (ms_ != kForever && sent_ - start_ >= std::chrono::milliseconds(ms_)) {
      return Step::kRefuse;
    }
    const std::uint64_t left = MsLeft(ms_, start_);
    if (left == 0) return Step::kTryNow;
    *nap = static_cast<std::uint32_t>(std::min<std::uint64_t>(step_, left));
    step_ = std::min(step_ * 2, kMaxPutNapMs);
    return Step::kNap;
  }

 private:
  const std::uint32_t ms_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point sent_;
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
    for (CEvent* event : {&wake_, &left_}) {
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
  left_.Close();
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
  // Each set of wake_ wakes one of those waiting here; each Get or Put that
  // leaves sets left_, and Close looks again and wakes the next. A Get
  // blocked in the server leaves when its slice ends.
  for (;;) {
    {
      LockScope scope(lock_);
      if (getsInFlight_ == 0 && putsNapping_ == 0) break;
    }
    wake_.SetEvent();
    left_.WaitEvent(kMaxSliceMs);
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
      if (queue.closing_) queue.left_.SetEvent();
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
    if (msg->type != kMsgInline) {
      // No Get could hand it out: refused here rather than buried there.
      char why[64];
      std::snprintf(why, sizeof why, "its type is 0x%02x",
                    static_cast<unsigned>(msg->type));
      Raise(kInvalidParam, ErrArg("p_pMsg"), ErrArg("CMsgQueueRedis::Put"),
            ErrArg("an inline message"), ErrArg(why));
    }
    const Keys k = KeysOf(-1);
    std::uint32_t limit;
    std::uint32_t queueId;
    {
      LockScope scope(lock_);
      limit = maxDepth_;
      queueId = static_cast<std::uint32_t>(id_);
    }
    const auto* bytes = reinterpret_cast<const char*>(msg);
    // The server tells nobody when a stream gets shorter: a Put into a full
    // queue with a put timeout tries again after naps that double from
    // 1 ms up to kMaxPutNapMs, until the timeout has passed.
    PutBackOff backOff(putTimeout_.load(std::memory_order_relaxed));
    for (;;) {
      const std::string depth = std::to_string(limit);
      const std::string lease = LeaseToKeep();
      redis::ReplyPtr reply;
      backOff.Sent();
      try {
        reply = RunScript(redis::Script::kPut, "EVALSHA (Put)",
                          {{k.stream.data(), k.stream.size()},
                           {bytes, kMsgSize},
                           {depth.data(), depth.size()},
                           {lease.data(), lease.size()},
                           {k.consumer.data(), k.consumer.size()}},
                          1);
      } catch (const CException& e) {
        if (e.GetCode() == kServerError && lease != "0" &&
            std::strstr(e.What(), "OOM") != nullptr) {
          // Refused whole at the memory limit, lease and all: the count
          // script (which runs there) keeps the lease of what this object
          // holds, so that Puts refused for a while give nothing away.
          try {
            Length();
          } catch (const CException&) {
          }
          throw;
        }
        // The command may have reached the server and run there: the host
        // must know before it tries again.
        if (e.GetCode() != kServerLost && e.GetCode() != kServerTimeout) throw;
        const std::string text =
            std::string(e.What()) + "; the record may have been stored";
        throw CException(nullptr, e.GetCode(), text.c_str());
      }
      // The scripts answer -1 (full) or a count of at least 1.
      if (reply->type != REDIS_REPLY_INTEGER || reply->integer == 0 ||
          reply->integer < -1) {
        RaiseUnexpected("EVALSHA (Put)", "-1 or a positive integer", reply.get());
      }
      if (reply->integer > 0) {
        outputCount_.fetch_add(1, std::memory_order_relaxed);
        return kOk;
      }
      std::uint32_t nap = 0;
      const PutBackOff::Step step = backOff.Next(&nap);
      if (step == PutBackOff::Step::kRefuse) {
        Raise(kQueueFull, ErrArg(queueId), ErrArg(limit));
      }
      if (step == PutBackOff::Step::kTryNow) continue;
      {
        LockScope scope(lock_);
        RaiseIfClosedSince(k.list, queueId);
        if (!napping.counted) ++putsNapping_;
        napping.counted = true;
      }
      wake_.WaitEvent(nap);
      LockScope scope(lock_);
      RaiseIfClosedSince(k.list, queueId);
      limit = maxDepth_;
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

void CMsgQueueRedis::RaiseUnexpected(const char* what, const char* expected,
                                     const redisReply* reply) {
  std::string cause = std::string("the server answered ") + ReplyKind(reply);
  if (reply->type == REDIS_REPLY_INTEGER) {
    cause += " " + std::to_string(reply->integer);
  } else if (reply->type == REDIS_REPLY_ARRAY) {
    cause += " of " + std::to_string(reply->elements) + " elements";
  }
  cause += std::string(" where ") + expected + " was expected";
  Raise(kServerLost, ErrArg(NodeName().c_str()), ErrArg(what), ErrArg(cause.c_str()));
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

void CMsgQueueRedis::Bury(const std::string& dead, const redisReply* value) {
  if (value->type != REDIS_REPLY_STRING) return;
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
  held = queue->slots_[i].held;
  unsure = queue->slots_[i].unsure;
  index = static_cast<int>(i);
  ++queue->getsInFlight_;
}

CMsgQueueRedis::SlotHold::~SlotHold() {
  if (index < 0) return;
  LockScope scope(queue->lock_);
  // Close may have emptied the table: then nothing is kept.
  if (static_cast<std::size_t>(index) < queue->slots_.size()) {
    Slot& slot = queue->slots_[static_cast<std::size_t>(index)];
    slot.busy = false;
    slot.held = held;
    slot.unsure = unsure;
  }
  --queue->getsInFlight_;
  if (queue->closing_) queue->left_.SetEvent();
}

CMsgQueueRedis::Keys CMsgQueueRedis::KeysOf(int slot) {
  LockScope scope(lock_);
  Keys k;
  k.list = QueueKey(name_);
  k.stream = k.list + ":entries";
  k.alive = k.list + ":alive:" + consumer_;
  k.calls = k.list + ":calls:" + consumer_;
  k.dead = k.list + ":dead";
  k.sweep = k.list + ":sweep";
  k.consumer = consumer_;
  if (slot >= 0) k.slot = std::to_string(slot);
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

redis::ReplyPtr CMsgQueueRedis::RunScript(redis::Script which, const char* what,
                                          const std::vector<Arg>& keysAndArgs,
                                          int keys) {
  redis::ReplyPtr reply = redis::RunScript(links_, which, what, keysAndArgs, keys);
  if (reply->type == REDIS_REPLY_ERROR) RaiseRefused(what, reply.get());
  return reply;
}

std::string CMsgQueueRedis::LeaseToKeep() {
  LockScope scope(lock_);
  if (address_.pop || consumer_.empty()) return "0";
  for (const Slot& s : slots_) {
    if (!s.held.empty()) return std::to_string(address_.leaseMs);
  }
  return "0";
}

redis::ReplyPtr CMsgQueueRedis::Take(const Keys& k, SlotHold* hold) {
  std::string call;
  std::string lease;
  std::string callsMs;
  std::string slots;
  // The idle slots whose commands failed, each with the id it holds.
  std::vector<std::string> unsure;
  {
    LockScope scope(lock_);
    slots = std::to_string(slots_.size());
    call = std::to_string(++lastCall_);
    lease = std::to_string(address_.leaseMs);
    callsMs = std::to_string(std::max<std::uint64_t>(
        kCallsKeptMs,
        4 * (std::uint64_t{address_.leaseMs} + timeout_.load(std::memory_order_relaxed))));
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (static_cast<int>(i) == hold->index || slots_[i].busy || !slots_[i].unsure) continue;
      unsure.push_back(std::to_string(i));
      unsure.push_back(slots_[i].held);
    }
  }
  const std::string limit = std::to_string(kMaxDeliveries);
  std::vector<Arg> args = {{k.stream.data(), k.stream.size()},
                           {k.list.data(), k.list.size()},
                           {k.alive.data(), k.alive.size()},
                           {k.calls.data(), k.calls.size()},
                           {k.dead.data(), k.dead.size()},
                           {k.sweep.data(), k.sweep.size()},
                           {k.consumer.data(), k.consumer.size()},
                           {k.slot.data(), k.slot.size()},
                           {call.data(), call.size()},
                           {lease.data(), lease.size()},
                           {hold->held.data(), hold->held.size()},
                           {limit.data(), limit.size()},
                           {callsMs.data(), callsMs.size()},
                           {slots.data(), slots.size()}};
  for (const std::string& u : unsure) args.push_back({u.data(), u.size()});
  static const char kWhat[] = "EVALSHA (Get)";
  redis::ReplyPtr reply = RunScript(redis::Script::kTake, kWhat, args, 6);
  CheckTaken(kWhat, reply.get());
  // The acknowledgement it carried has been carried out.
  hold->held.clear();
  return reply;
}

void CMsgQueueRedis::CheckTaken(const char* what, const redisReply* r) {
  // {1, id, record}, {2, bytes, type, fields} or {0, ms}.
  const char* expected = "the take script's answer";
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 2 ||
      r->element[0]->type != REDIS_REPLY_INTEGER) {
    RaiseUnexpected(what, expected, r);
  }
  const long long kind = r->element[0]->integer;
  bool ok = false;
  if (kind == 1) {
    ok = r->elements == 3 && r->element[1]->type == REDIS_REPLY_STRING &&
         r->element[1]->len > 0 && CheckRecord(r->element[2]).empty();
  } else if (kind == 2) {
    ok = r->elements == 4;
    for (std::size_t i = 1; ok && i < 4; ++i) {
      ok = r->element[i]->type == REDIS_REPLY_INTEGER;
    }
  } else if (kind == 0) {
    ok = r->elements == 2 && r->element[1]->type == REDIS_REPLY_INTEGER &&
         r->element[1]->integer >= -1;
  }
  if (!ok) RaiseUnexpected(what, expected, r);
}

void CMsgQueueRedis::RaiseBuried(const redisReply* r) {
  char cause[64];
  const long long bytes = r->element[1]->integer;
  const long long type = r->element[2]->integer;
  const long long fields = r->element[3]->integer;
  if (fields != 1) {
    std::snprintf(cause, sizeof cause, "an entry of %lld fields", fields);
  } else if (bytes != static_cast<long long>(kMsgSize)) {
    std::snprintf(cause, sizeof cause, "a value of %lld bytes", bytes);
  } else {
    std::snprintf(cause, sizeof cause, "a record of type 0x%02llx", type & 0xFF);
  }
  RaiseNotARecord(cause);
}

void CMsgQueueRedis::GiveBackEntry(const Keys& k, const std::string& id) {
  static const char kXClaim[] = "XCLAIM";
  static const char kGroup[] = "qo";
  static const char kBack[] = "-back";
  static const char kJustId[] = "JUSTID";
  Run("XCLAIM",
      {{kXClaim, sizeof kXClaim - 1},
       {k.stream.data(), k.stream.size()},
       {kGroup, sizeof kGroup - 1},
       {kBack, sizeof kBack - 1},
       {"0", 1},
       {id.data(), id.size()},
       {kJustId, sizeof kJustId - 1}},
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
    bool pop;
    {
      LockScope scope(lock_);
      pop = address_.pop;
    }
    SlotHold hold(this);
    if (hold.index < 0) return kNoMessage;  // Close has begun
    // A Get that fails leaves unknown what this slot's commands did on the
    // server: the other slots look at its pending entries while it is idle.
    // Marked as it unwinds (a thread cancelled in a wait as well), but for
    // the failures that sent nothing or settled what they met.
    struct Mark {
      SlotHold& hold;
      bool settled = false;
      ~Mark() {
        if (!settled) hold.unsure = true;
      }
    } mark{hold};
    try {
      const int r = pop ? GetPopped(msg, &hold) : GetKept(msg, &hold);
      mark.settled = true;
      return r;
    } catch (const CException& e) {
      mark.settled = e.GetCode() == kServerUnreachable || e.GetCode() == kNotARecord;
      throw;
    }
  });
}

int CMsgQueueRedis::GetKept(CMsg* msg, SlotHold* hold) {
  const Keys k = KeysOf(hold->index);
  bool takeOver = false;
  std::uint32_t leaseMs;
  {
    LockScope scope(lock_);
    // Only while no other Get of this object has records in its slots.
    if (takeOverPending_ && getsInFlight_ == 1) takeOver = true;
    leaseMs = address_.leaseMs;
  }
  if (takeOver) TakeOver();
  const std::string name = k.consumer + ":" + k.slot;
  const std::uint32_t ms = timeout_.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  bool take = true;
  long long due = -1;  // ms until a lease may run out, as the script saw it
  std::uint32_t poll = kPollMs;
  int refused = 0;
  for (;;) {
    if (take) {
      redis::ReplyPtr reply = Take(k, hold);
      const long long kind = reply->element[0]->integer;
      if (kind == 1) {
        return HandOver(msg, k, ReplyText(reply->element[1]), reply->element[2], hold);
      }
      if (kind == 2) RaiseBuried(reply.get());
      due = reply->element[1]->integer;
    }
    take = true;
    if (ms == 0 || Closing()) return kNoMessage;
    std::uint64_t until = MsLeft(ms, start);
    if (until == 0) return kNoMessage;
    // The script runs again when a lease may have run out (the sweep gives
    // back what a consumer gone held), and in time to keep this object's
    // own lease, also while it holds nothing: a blocking read hands out its
    // entry outside the script, and a lease that ran out during the read
    // would let the sweep give that entry to another consumer while this
    // host works on it.
    if (due >= 0) until = std::min<std::uint64_t>(until, static_cast<std::uint64_t>(due) + 1);
    until = std::min<std::uint64_t>(until, leaseMs / 2);
    const std::uint32_t slice = SliceMs(until);
    if (slice == 0) {
      // Waited here: the server would end a wait this short late. Each
      // pause is twice the one before, then the script looks again.
      Pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(until, poll)));
      poll = std::min(poll * 2, kMaxPollMs);
      continue;
    }
    // Blocks on the stream; the server hands each new entry to one of the
    // readers waiting, into its pending list. A command that a broken
    // connection delivers late takes an entry into this slot, where this
    // slot's next Get, or another slot's, or the sweep, finds it.
    poll = kPollMs;
    redis::ReplyPtr reply;
    const redisReply* entry = ReadBlocking(k.stream, name, slice, until, &refused, &reply);
    if (entry == nullptr) continue;
    const redisReply* fields = entry->element[1];
    if (fields->elements == 2 && CheckRecord(fields->element[1]).empty()) {
      return HandOver(msg, k, ReplyText(entry->element[0]), fields->element[1], hold);
    }
    // No record: it is in this slot's pending list, where the script moves
    // it to the dead-letter list, unread.
  }
}

const redisReply* CMsgQueueRedis::ReadBlocking(const std::string& stream,
                                               const std::string& name,
                                               std::uint32_t slice, std::uint64_t leftMs,
                                               int* refused, redis::ReplyPtr* reply) {
  static const char kXReadGroup[] = "XREADGROUP";
  static const char kGroupWord[] = "GROUP";
  static const char kGroup[] = "qo";
  static const char kCount[] = "COUNT";
  static const char kBlock[] = "BLOCK";
  static const char kStreams[] = "STREAMS";
  static const char kNew[] = ">";
  const std::string blockMs = std::to_string(slice);
  std::vector<Arg> args = {{kXReadGroup, sizeof kXReadGroup - 1},
                           {kGroupWord, sizeof kGroupWord - 1},
                           {kGroup, sizeof kGroup - 1},
                           {name.data(), name.size()},
                           {kCount, sizeof kCount - 1},
                           {"1", 1}};
  args.insert(args.end(), {{kBlock, sizeof kBlock - 1},
                           {blockMs.data(), blockMs.size()},
                           {kStreams, sizeof kStreams - 1},
                           {stream.data(), stream.size()},
                           {kNew, 1}});
  const auto sent = std::chrono::steady_clock::now();
  *reply = Run("XREADGROUP", args, slice, true);
  const redisReply* r = reply->get();
  if (r->type == REDIS_REPLY_NIL) {
    // The slice passed (links hold a nil that came early until then).
    *refused = 0;
    NoteLateness(slice, sent);
    return nullptr;
  }
  if (r->type == REDIS_REPLY_ERROR) {
    if (StartsWith(r, "OOM")) {
      // At the memory limit the server refuses to block (the command
      // writes); the scripts still run there.
      Pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(leftMs, kPollMs)));
      return nullptr;
    }
    // The group went missing (the stream was deleted): the script makes it
    // again. Refused twice in a row, the refusal is the answer.
    if (!StartsWith(r, "NOGROUP") || ++*refused > 1) RaiseRefused("XREADGROUP", r);
    return nullptr;
  }
  *refused = 0;
  return EntryOf(r);
}

const redisReply* CMsgQueueRedis::EntryOf(const redisReply* r) {
  // [[stream, [[id, [field, value...]]]]]
  const redisReply* entry = nullptr;
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 &&
      r->element[0]->type == REDIS_REPLY_ARRAY && r->element[0]->elements == 2 &&
      r->element[0]->element[1]->type == REDIS_REPLY_ARRAY &&
      r->element[0]->element[1]->elements == 1) {
    entry = r->element[0]->element[1]->element[0];
  }
  if (entry == nullptr || entry->type != REDIS_REPLY_ARRAY || entry->elements != 2 ||
      entry->element[0]->type != REDIS_REPLY_STRING ||
      entry->element[1]->type != REDIS_REPLY_ARRAY) {
    RaiseUnexpected("XREADGROUP", "one stream entry or nil", r);
  }
  return entry;
}

int CMsgQueueRedis::HandOver(CMsg* msg, const Keys& k, const std::string& id,
                             const redisReply* value, SlotHold* hold) {
  if (Closing()) {
    GiveBackEntry(k, id);
    return kNoMessage;
  }
  CMsg arrived;
  std::memcpy(&arrived, value->str, kMsgSize);
  try {
    race::ClearRecord(*msg);  // may run the release hook of what the caller held
  } catch (...) {
    // Given back; should that fail, it stays in this slot's pending list,
    // and the next Get here hands it out first.
    hold->unsure = true;
    GiveBackEntry(k, id);
    throw;
  }
  *msg = arrived;
  hold->held = id;  // acknowledged by the next Get in this slot, or Close
  inputCount_.fetch_add(1, std::memory_order_relaxed);
  return kOk;
}

int CMsgQueueRedis::GetPopped(CMsg* msg, SlotHold* hold) {
  const Keys k = KeysOf(hold->index);
  const std::uint32_t ms = timeout_.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t poll = kPollMs;
  int refused = 0;
  static const char kWhat[] = "EVALSHA (Get)";
  static const char kReader[] = "-pop";
  for (;;) {
    redis::ReplyPtr reply = RunScript(redis::Script::kPop, kWhat,
                                      {{k.stream.data(), k.stream.size()},
                                       {hold->held.data(), hold->held.size()}},
                                      1);
    CheckTaken(kWhat, reply.get());
    hold->held.clear();
    const long long kind = reply->element[0]->integer;
    if (kind == 1) return HandPopped(msg, k, reply->element[2]);
    if (kind == 2) RaiseBuried(reply.get());
    if (ms == 0 || Closing()) return kNoMessage;
    const std::uint64_t left = MsLeft(ms, start);
    if (left == 0) return kNoMessage;
    const std::uint32_t slice = SliceMs(left);
    if (slice == 0) {
      // Each pause of the last part is twice the one before.
      Pause(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, poll)));
      poll = std::min(poll * 2, kMaxPollMs);
      continue;
    }
    poll = kPollMs;
    // Into the pending list of the pop readers, not NOACK: an entry whose
    // answer is lost with the connection would stay in the stream, counted
    // as waiting for ever. The next pop script deletes it.
    const redisReply* entry = ReadBlocking(k.stream, kReader, slice, left, &refused, &reply);
    if (entry == nullptr) continue;
    // Taken: the next script of this slot deletes the entry.
    hold->held = ReplyText(entry->element[0]);
    const redisReply* fields = entry->element[1];
    const redisReply* value = fields->elements == 2 ? fields->element[1] : nullptr;
    const std::string cause =
        value != nullptr ? CheckRecord(value) : std::string("an entry of ") +
                                                     std::to_string(fields->elements / 2) +
                                                     " fields";
    if (!cause.empty()) {
      // Never read: as it came, to the dead-letter list.
      for (std::size_t i = 1; i < fields->elements; i += 2) Bury(k.dead, fields->element[i]);
      RaiseNotARecord(cause);
    }
    return HandPopped(msg, k, value);
  }
}

int CMsgQueueRedis::HandPopped(CMsg* msg, const Keys& k, const redisReply* value) {
  if (Closing()) {
    PutBackFront(k.list, value);
    return kNoMessage;
  }
  CMsg arrived;
  std::memcpy(&arrived, value->str, kMsgSize);
  try {
    race::ClearRecord(*msg);  // may run the release hook of what the caller held
  } catch (...) {
    // The record stays the queue's, at the front (the list is read first).
    // Should the server be lost as well, that fault is reported instead:
    // the record is lost with the connection.
    PutBackFront(k.list, value);
    throw;
  }
  *msg = arrived;
  inputCount_.fetch_add(1, std::memory_order_relaxed);
  return kOk;
}

void CMsgQueueRedis::TakeOver() {
  const Keys k = KeysOf(-1);
  RunScript(redis::Script::kTakeOver, "EVALSHA (Open)",
            {{k.stream.data(), k.stream.size()}, {k.consumer.data(), k.consumer.size()}}, 1);
  LockScope scope(lock_);
  takeOverPending_ = false;
}

void CMsgQueueRedis::GiveBackSlots() {
  const Keys k = KeysOf(-1);
  std::vector<std::string> words = {k.consumer};
  {
    LockScope scope(lock_);
    for (const Slot& s : slots_) {
      if (!s.held.empty()) words.push_back(s.held);
    }
  }
  std::vector<Arg> args = {{k.stream.data(), k.stream.size()}, {k.alive.data(), k.alive.size()}};
  for (const std::string& w : words) args.push_back({w.data(), w.size()});
  RunScript(redis::Script::kClose, "EVALSHA (Close)", args, 2);
}

int CMsgQueueRedis::Clear() {
  return Guarded([&] {
    const Keys k = KeysOf(-1);
    // The idle slots are this call's while it runs: what they hold is
    // acknowledged, what failed Gets left there goes with the queue.
    std::vector<std::string> words = {k.consumer};
    std::vector<std::size_t> held;
    {
      LockScope scope(lock_);
      for (std::size_t i = 0; i < slots_.size() && !address_.pop; ++i) {
        if (slots_[i].busy) continue;
        slots_[i].busy = true;
        held.push_back(i);
        words.push_back(std::to_string(i));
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
          if (done) q->slots_[i].held.clear();
        }
      }
    } release{this, held};
    std::vector<Arg> args = {{k.stream.data(), k.stream.size()}, {k.list.data(), k.list.size()}};
    for (const std::string& w : words) args.push_back({w.data(), w.size()});
    RunScript(redis::Script::kClear, "EVALSHA (Clear)", args, 2);
    release.done = true;
    return kOk;
  });
}

unsigned CMsgQueueRedis::Length() {
  const Keys k = KeysOf(-1);
  const std::string lease = LeaseToKeep();
  const char* what = "EVALSHA (GetCount)";
  redis::ReplyPtr reply = RunScript(redis::Script::kCount, what,
                                    {{k.stream.data(), k.stream.size()},
                                     {lease.data(), lease.size()},
                                     {k.consumer.data(), k.consumer.size()}},
                                    1);
  if (reply->type != REDIS_REPLY_INTEGER || reply->integer < 0 ||
      reply->integer > 0xFFFFFFFFll) {
    RaiseUnexpected(what, "a count from 0 to 4294967295", reply.get());
  }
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

CQueueFrame::ClassPlaces CMsgQueueRedis::Places() {
  const auto length = [](CQueueFrame& queue) {
    return static_cast<std::uint32_t>(static_cast<CMsgQueueRedis&>(queue).Length());
  };
  return {OptionPlace(connectShown_), OptionPlace::Fixed("redis"),
          OptionPlace::Asked(length), OptionPlace(outputCount_)};
}

}  // namespace qo
