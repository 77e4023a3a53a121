#include "msgqueue/msg_queue_stl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "framework/exception.h"
#include "qo/msg.h"
#include "framework/race_annotations.h"
#include "framework/registry.h"
#include "platform/platform.h"

namespace qo {
namespace {

constexpr char kClassName[] = "CMsgQueueStl";

static_assert(sizeof(RecordFifo) + 3 * sizeof(std::int32_t) + sizeof(bool) <=
                  64,
              "the stored messages' state, the two counters and the waiting "
              "readers' share a line");

// The counters of successful Puts and Gets change only under the queue's
// lock (or, without a lock, from the one thread that may use the queue),
// once the call can no longer fail: a plain increment is exact and spares
// the hot path an atomic read-modify-write.
void CountUnderLock(std::atomic<std::int32_t>& counter) {
  counter.store(static_cast<std::int32_t>(
                    static_cast<std::uint32_t>(
                        counter.load(std::memory_order_relaxed)) + 1u),
                std::memory_order_relaxed);
}

// Gives the caller the stored record and, with it, the queue's reference.
// This is what copying the record out and releasing the queue's copy amounts
// to, without raising and lowering the count in between: an inline record
// arrives whole; an external one brings its block address, type and flags
// and leaves the caller's other bytes as they were; any other record is not
// copied.
void HandOver(const CMsg& stored, CMsg* msg) {
  if (stored.type == kMsgInline) {
    *msg = stored;
  } else if (stored.type == kMsgExternal) {
    msg->SetBlock(stored.Block());
    msg->type = stored.type;
    msg->flags = stored.flags;
  }
}

// An external record without a block address, that the operation would
// follow (Put: any; Get clears the caller's record: a shared one).
bool HasNullBlock(const CMsg& msg, std::uint8_t flags) {
  return msg.type == kMsgExternal && (msg.flags & flags) == flags &&
         msg.Block() == nullptr;
}

// Takes the lock for a caller that gives up when the wait fails; true when
// the lock is held. Unchecked: the analysis sees Lock succeed always.
bool LockedOrFailed(CMutex& lock) QO_TRY_ACQUIRE(true, lock)
    QO_NO_THREAD_SAFETY_ANALYSIS {
  return lock.Lock() == kOk;
}

}  // namespace

ClassInfo CMsgQueueStl::classInfo = {0,       kClassName, "001.000.002",
                                     nullptr, nullptr,    nullptr,
                                     nullptr, nullptr,    nullptr};

void RegisterModuleClasses() {
  RegisterQueueClass<CMsgQueueStl>();
}

CMsgQueueStl::CMsgQueueStl()
    : CQueueFrame(kClassName, lock),
      creator(platform::ProcessId()),
      auxStr("kmap") {}

// Takes no lock (no call may overlap destruction) and releases no stored
// external message: their hooks do not run. Call Clear first to release
// them.
CMsgQueueStl::~CMsgQueueStl() {
  if (creator != platform::ProcessId() && InheritedMidCall()) Abandon();
}

bool CMsgQueueStl::InheritedMidCall() {
  // Every call that changes what the object owns does so under the lock: a
  // lock that is free was free at the fork, and the state is whole.
  if (!lock.TryLock()) return true;
  lock.Unlock();
  return false;
}

namespace {

// Forgets a text's buffer without freeing it: a fresh empty text takes its
// place, which frees nothing when destroyed.
void Forget(std::string& text) { new (&text) std::string(); }

}  // namespace

void CMsgQueueStl::Abandon() {
  queue.Abandon();
  for (std::string* text :
       {&ErrorTextStorage(), &name, &connectStr, &userStr, &auxStr}) {
    Forget(*text);
  }
}

template <typename Body>
int CMsgQueueStl::Framed(Body&& body) {
  LockScope scope(lock);
  return Guarded(body);
}

// ---- IObject --------------------------------------------------------------

const ClassInfo* CMsgQueueStl::GetClassInfo() { return &classInfo; }

void CMsgQueueStl::Reset() {
  id = 0;
  name.clear();
  opened.store(false, std::memory_order_relaxed);
  connectStr.clear();
  queue.clear();
  timeout.store(0, std::memory_order_relaxed);
  maxDepth = 0;
  userStr.clear();
}

int CMsgQueueStl::Initialize() {
  return Guarded([&]() QO_REQUIRES(lock) {
    Reset();
    // No reader waits (nothing may overlap Initialize), and the event made
    // below holds no signal.
    waiters = 0;
    waking = false;
    closedWaiters = 0;
    inputCount.store(0, std::memory_order_relaxed);
    outputCount.store(0, std::memory_order_relaxed);
    int r = lock.Create();
    if (r == kOk) r = event.Create();
    if (r != kOk) {
      Raise(kCreateResourceFailed, ErrArg("mutex/event"),
            ErrArg(static_cast<std::int32_t>(r)));
    }
  });
}

int CMsgQueueStl::Uninitialize() {
  Close();
  event.Close();
  lock.Close();
  return kOk;
}

// ---- Lifecycle ------------------------------------------------------------

int CMsgQueueStl::Open(int newId, const char* newName, int newParam,
                       const char* newConnectStr) {
  return Framed([&]() QO_REQUIRES(lock) {
    MadeName made;
    id = newId;
    param = newParam;
    name = NameOrDefault(newId, newName, made);
    opened.store(true, std::memory_order_relaxed);
    connectStr = newConnectStr != nullptr ? newConnectStr : "";
  });
}

int CMsgQueueStl::Close() {
  LockScope scope(lock);
  Reset();
  param = 0;
  // The readers waiting now return 100, woken one after another.
  ++closes;
  closedWaiters = waiters;
  PassOnWake();
  ClearLastError();
  return kOk;
}

bool CMsgQueueStl::IsOpen() {
  return opened.load(std::memory_order_relaxed);
}

// ---- Moving messages ------------------------------------------------------

int CMsgQueueStl::Put(CMsg* msg) {
  return Framed([&]() QO_REQUIRES(lock) {
    if (msg == nullptr || HasNullBlock(*msg, 0)) {
      RaiseNullParam("p_pMsg", "CMsgQueueStl::Put");
    }
    if (maxDepth != 0 && queue.size() >= maxDepth) {
      Raise(kQueueFull, ErrArg(static_cast<std::uint32_t>(id)),
            ErrArg(maxDepth));
    }
    // Store first, then take the queue's reference: a store that runs out of
    // memory has then taken nothing. The stored copy gets the flags the
    // reference gives the caller's record.
    queue.push_back(*msg);
    if (msg->type == kMsgExternal) {
      detail::AddHolder(*msg);
      queue.back().flags = msg->flags;
    }
    PassOnWake();
    CountUnderLock(outputCount);
  });
}

struct CMsgQueueStl::Wait {
  explicit Wait(CMsgQueueStl& q) : queue(q) {}
  // A reader whose thread ends while it waits (cancelled) leaves on the way
  // out. The event hands a wake-up it was given on to another waiter.
  ~Wait() {
    if (!registered) return;
    LockScope scope(queue.lock);
    queue.Leave(*this);
    queue.PassOnWake();
  }
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  CMsgQueueStl& queue;
  bool registered = false;
  bool woke = false;     // the wait took a set of the event
  bool closed = false;   // a Close came while it waited
  std::uint32_t closes = 0;  // the queue's closes when it began
};

void CMsgQueueStl::Leave(Wait& wait) {
  wait.registered = false;
  --waiters;
  if (wait.closes != closes) {
    --closedWaiters;
    wait.closed = true;
  }
  if (wait.woke) waking = false;
  if (waking && waiters == 0) {
    // Nobody is left to take the wake-up on its way, so the event holds it
    // as its signal: taken back, it cannot wake the next reader for
    // nothing.
    event.WaitEvent(0);
    waking = false;
  }
}

void CMsgQueueStl::PassOnWake() {
  if (waking || waiters == 0 || (queue.empty() && closedWaiters == 0)) return;
  // A failure shows only in the event's own status.
  waking = event.SetEvent() == kOk;
}

void CMsgQueueStl::TakeFront(CMsg* msg) {
  if (msg->type == kMsgExternal) {
    // Clearing the caller's record may run a hook, and the hook may re-enter
    // the queue (the lock is recursive): the message this Get found is taken
    // out first, so that it stays this Get's.
    const CMsg front = queue.front();
    queue.pop_front();
    try {
      race::ClearRecord(*msg);
    } catch (...) {
      // The hook threw or ended the thread: the message goes back, and the
      // wake-up this reader may have used goes on to another.
      PutBack(front);
      PassOnWake();
      throw;
    }
    HandOver(front, msg);
  } else {
    msg->Clear();  // runs no hook
    HandOver(queue.front(), msg);
    queue.pop_front();
  }
  CountUnderLock(inputCount);
}

void CMsgQueueStl::PutBack(const CMsg& front) {
  try {
    queue.push_front(front);
  } catch (...) {
    // Out of memory as well: the message cannot be kept, so at least its
    // reference is given up rather than leaked.
    CMsg lost = front;
    try {
      race::ClearRecord(lost);
    } catch (...) {
      platform::RethrowIfThreadEnds();
    }
  }
}

int CMsgQueueStl::Get(CMsg* msg) {
  return Guarded([&] {
    int result = kOk;
    if (msg == nullptr || HasNullBlock(*msg, kMsgShared)) {
      RaiseNullParam("p_pMsg", "CMsgQueueStl::Get");
    }
    Wait wait(*this);
    int waited = kOk;  // of the last wait; none yet
    for (bool first = true;; first = false) {
      std::uint32_t ms = 0;
      {
        LockScope scope(lock);
        if (wait.registered) Leave(wait);
        if (wait.closed) {
          result = kNoMessage;
        } else if (!queue.empty() &&
                   (waited != kWaitTimedOut ||
                    queue.size() > (waking ? 1u : 0u))) {
          // A reader whose time ran out still takes a message that no woken
          // reader is on its way to.
          TakeFront(msg);
        } else if (waited == kOk &&
                   ((ms = timeout.load(std::memory_order_relaxed)) != 0 ||
                    first)) {
          // A Get that does not wait still asks the event once.
          ++waiters;
          wait.registered = true;
          wait.closes = closes;
        } else if (waited == kOk || waited == kWaitTimedOut) {
          result = kNoMessage;
        } else {
          PassOnWake();
          Raise(kCallFailed, ErrArg("CMsgQueueStl::Get"), ErrArg("CEvent"),
                ErrArg("WaitEvent"),
                ErrArg(static_cast<std::int32_t>(kFailed)));
        }
        if (!wait.registered) {
          PassOnWake();
          break;
        }
      }
      waited = event.WaitEvent(ms);
      wait.woke = waited == kOk;
    }
    return result;
  });
}

int CMsgQueueStl::Clear() {
  return Framed([&]() QO_REQUIRES(lock) {
    while (!queue.empty()) {
      CMsg stored = queue.front();
      queue.pop_front();
      if (stored.type == kMsgExternal) race::ClearRecord(stored);
    }
    queue.clear();  // gives back the last block
  });
}

bool CMsgQueueStl::IsEmpty() {
  if (!LockedOrFailed(lock)) return false;
  const bool empty = queue.empty();
  lock.Unlock();
  return empty;
}

unsigned CMsgQueueStl::GetCount() {
  LockScope scope(lock);
  const auto count = static_cast<unsigned>(queue.size());
  SetLastError(kOk);
  return count;
}

// ---- Options --------------------------------------------------------------

OptionPlace CMsgQueueStl::Place(QueueOption option) {
  switch (option) {
    case QueueOption::ID:
      return OptionPlace(id);
    case QueueOption::NAME:
      return OptionPlace(name);
    case QueueOption::PARAM:
      return OptionPlace(param);
    case QueueOption::USERSTR:
      return OptionPlace(userStr);
    case QueueOption::CONNECTSTR:
      return OptionPlace(connectStr);
    case QueueOption::KIND:
      return OptionPlace::Fixed("mem");
    case QueueOption::AUXSTR:
      return OptionPlace(auxStr);
    case QueueOption::MAX_DEPTH:
      return OptionPlace(maxDepth);
    case QueueOption::TIMEOUT:
      return OptionPlace(timeout);
    case QueueOption::COUNT:
      return OptionPlace::Value(static_cast<std::uint32_t>(queue.size()));
    case QueueOption::INPUT_COUNT:
      return OptionPlace(inputCount);
    case QueueOption::OUTPUT_COUNT:
      return OptionPlace(outputCount);
  }
  RaiseOptionUnsupported(kClassName, static_cast<int>(option));
}

}  // namespace qo
