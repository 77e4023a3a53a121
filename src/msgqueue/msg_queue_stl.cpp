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

// The counter of successful Gets changes only under the lock (or, without
// a lock, from the one thread that may use the queue), once the call can no
// longer fail: a plain increment is exact and spares the hot path an atomic
// read-modify-write.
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

// How long a reader that finds the queue empty looks for a message before
// it counts itself among the waiting readers: a message that a Put is about
// to store is then taken without the event's set and wait, which cost a
// transfer of the event's line each, a system call when the reader sleeps,
// and the Put a taking of the get side's lock.
constexpr int kReaderLooks = 100;

// The slice of a wait without limit (see Get).
constexpr std::uint32_t kWakeSliceMs = 100;

// How often a Put that finds the queue full and may wait tries again before
// it counts itself among the waiting Puts (see kReaderLooks).
constexpr int kPutLooks = 100;

void LookForStored(const RecordFifo& queue) {
  for (int i = 0; i < kReaderLooks && queue.LooksEmpty(); ++i) {
    platform::CpuRelax();
  }
}

// Holds the Puts still for a scope (RecordFifo::Freeze), with the put lock
// held; nested scopes of one thread leave the claims to the outermost.
class FrozenClaims {
 public:
  explicit FrozenClaims(RecordFifo& fifo) : fifo_(fifo), froze_(fifo.Freeze()) {}
  ~FrozenClaims() {
    if (froze_) fifo_.Thaw();
  }
  FrozenClaims(const FrozenClaims&) = delete;
  FrozenClaims& operator=(const FrozenClaims&) = delete;

 private:
  RecordFifo& fifo_;
  const bool froze_;
};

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
    : CQueueFrame(kClassName, &putLock_), creator_(platform::ProcessId()) {
  auxStr_ = "kmap";
}

// Takes no lock (no call may overlap destruction) and releases no stored
// external message: their hooks do not run. Call Clear first to release
// them.
CMsgQueueStl::~CMsgQueueStl() {
  if (creator_ != platform::ProcessId() && InheritedMidCall()) Abandon();
}

bool CMsgQueueStl::InheritedMidCall() {
  // Every call that changes what the object owns does so under one of the
  // locks, or the error text's guard: when all are free, they were free at
  // the fork, and the state is whole. One held by the child's own thread
  // counts too: the fork came from inside a call (a hook, a signal
  // handler).
  return !lock_.IsFree() || !putLock_.IsFree() || ErrorTextBusy();
}

namespace {

// Forgets a text's buffer without freeing it: a fresh empty text takes its
// place, which frees nothing when destroyed.
void Forget(std::string& text) { new (&text) std::string(); }

}  // namespace

void CMsgQueueStl::Abandon() {
  records_.Abandon();
  for (std::string* text :
       {&ErrorTextStorage(), &name_, &connectStr_, &userStr_, &auxStr_}) {
    Forget(*text);
  }
}

template <typename Body>
int CMsgQueueStl::Framed(Body&& body) {
  LockScope scope(lock_);
  LockScope puts(putLock_);
  return Guarded(body);
}

// ---- IObject --------------------------------------------------------------

const ClassInfo* CMsgQueueStl::GetClassInfo() { return &classInfo; }

void CMsgQueueStl::Reset() {
  id_.store(0, std::memory_order_relaxed);
  name_.clear();
  opened_.store(false, std::memory_order_relaxed);
  connectStr_.clear();
  {
    // The records go without their hooks, once every Put that claimed a
    // place has filled it.
    FrozenClaims frozen(BothSides());
    BothSides().Settle();
    BothSides().Clear();
  }
  timeout_.store(0, std::memory_order_relaxed);
  putTimeout_.store(0, std::memory_order_relaxed);
  maxDepth_.store(0, std::memory_order_relaxed);
  userStr_.clear();
}

int CMsgQueueStl::Initialize() {
  return Guarded([&]() QO_REQUIRES(lock_) QO_REQUIRES(putLock_) {
    // What giving up an unfilled place needs is had here, not in the
    // moment a thread may be ended (record_fifo.h).
    platform::PrepareProcessBarrier();
    Reset();
    // No reader waits (nothing may overlap Initialize), and the event made
    // below holds no signal.
    waiters_.store(0, std::memory_order_relaxed);
    waking_.store(false, std::memory_order_relaxed);
    closedWaiters_ = 0;
    inputCount_.store(0, std::memory_order_relaxed);
    BothSides().Restart();  // the successful Puts count from 0
    int r = lock_.Create();
    if (r == kOk) r = putLock_.Create();
    if (r == kOk) r = event_.Create();
    putWaiters_.Reset();
    if (r != kOk) {
      Raise(kCreateResourceFailed, ErrArg("mutex/event"),
            ErrArg(static_cast<std::int32_t>(r)));
    }
  });
}

int CMsgQueueStl::Uninitialize() {
  Close();
  putWaiters_.Close();
  event_.Close();
  lock_.Close();
  putLock_.Close();
  return kOk;
}

// ---- Lifecycle ------------------------------------------------------------

int CMsgQueueStl::Open(int newId, const char* newName, int newParam,
                       const char* newConnectStr) {
  return Framed([&]() QO_REQUIRES(lock_, putLock_) {
    MadeName made;
    id_.store(newId, std::memory_order_relaxed);
    param_ = newParam;
    name_ = NameOrDefault(newId, newName, made);
    opened_.store(true, std::memory_order_relaxed);
    connectStr_ = newConnectStr != nullptr ? newConnectStr : "";
  });
}

int CMsgQueueStl::Close() {
  {
    LockScope scope(lock_);
    LockScope puts(putLock_);
    Reset();
    param_ = 0;
    // The readers waiting now return 100, and the Puts waiting for room
    // 521, woken one after another.
    ++closes_;
    closedWaiters_ = waiters_.load(std::memory_order_relaxed);
    // A wake-up on its way is sent again: the reader it went to may be gone.
    waking_.store(false, std::memory_order_relaxed);
    PassOnWake();
    putWaiters_.Closed();
    ClearLastError();
  }
  // Those Puts are gone before Close returns, so that an Uninitialize or a
  // release that follows finds none inside; a hook's Close cannot wait for
  // them, as they need the lock its thread holds, nor a child of fork for
  // those its parent's threads waited in, which the child does not have.
  if (creator_ == platform::ProcessId() && !HoldsLock()) {
    putWaiters_.AwaitClosedLeft();
  }
  return kOk;
}

bool CMsgQueueStl::IsOpen() {
  return opened_.load(std::memory_order_relaxed);
}

// ---- Moving messages ------------------------------------------------------

int CMsgQueueStl::Put(CMsg* msg) {
  // Outlives the frame, whose last error is the last the Put writes.
  PutWaiters::Leaving leaving(putWaiters_);
  // The frame's catch rule without a lock: a failure's text has a guard of
  // its own.
  return Guarded([&] {
    if (msg == nullptr || HasNullBlock(*msg, 0)) {
      RaiseNullParam("p_pMsg", "CMsgQueueStl::Put");
    }
    // Claim the place first, then take the queue's reference: a store that
    // runs out of memory has then taken nothing. The record is copied with
    // the flags the reference gives it, and a Get takes it only once it is
    // published.
    RecordFifo::Place place{};
    std::uint32_t full = records_.Claim(maxDepth_, putLock_, &place);
    if (full != 0) full = WaitForRoom(&place, full, leaving);
    if (full != 0) RaiseFull(full);
    if (msg->type == kMsgExternal) detail::AddHolder(*msg);
    for (;;) {
      // A place is handed between threads that share no lock: a race
      // detector in the host learns of each hand-off (the Get that read the
      // place last, this Put, the Get that takes it).
      race::Acquire(place.record);
      *place.record = *msg;
      race::Release(place.record);
      if (records_.Publish(place, lock_)) break;
      // This thread was held up so long that the readers gave the place
      // up: the record goes on a new place, within the depth limit, as a
      // Put that has not begun.
      full = records_.Claim(maxDepth_, putLock_, &place);
      if (full != 0) full = WaitForRoom(&place, full, leaving);
      if (full != 0) {
        if (msg->type == kMsgExternal) {
          CMsg held = *msg;  // the queue's reference, given up
          race::ClearRecord(held);
        }
        RaiseFull(full);
      }
    }
    if (PutMustWake()) WakeForPuts();
  });
}

void CMsgQueueStl::RaiseFull(std::uint32_t full) {
  Raise(kQueueFull,
        ErrArg(static_cast<std::uint32_t>(id_.load(std::memory_order_relaxed))),
        ErrArg(full));
}

std::uint32_t CMsgQueueStl::WaitForRoom(RecordFifo::Place* place,
                                        std::uint32_t full,
                                        PutWaiters::Leaving& leaving)
    QO_NO_THREAD_SAFETY_ANALYSIS {
  const std::uint32_t ms = putTimeout_.load(std::memory_order_relaxed);
  if (ms == 0 || HoldsLock()) return full;
  // A place a Get is about to free is taken without the lock and the
  // event's set and wait, as a reader takes a message about to come.
  for (int i = 0; i < kPutLooks; ++i) {
    platform::CpuRelax();
    if ((full = records_.Claim(maxDepth_, putLock_, place)) == 0) return 0;
  }
  const auto queueId =
      static_cast<std::uint32_t>(id_.load(std::memory_order_relaxed));
  // Holds the lock but while it waits: a Get, Clear or Close that makes
  // room does so under it, before it looks for a Put to wake.
  PutWaiters::Entry entry(putWaiters_, lock_, ms, leaving);
  for (;;) {
    if (entry.Closed()) {
      ErrArg id(queueId);
      throw CException(&id, kQueueFull,
                       "queue {@1} closed while a put waited for room");
    }
    full = records_.Claim(maxDepth_, putLock_, place);
    if (full == 0) {
      const std::uint32_t most = maxDepth_.load(std::memory_order_relaxed);
      entry.Placed(most == 0 || Reading().Size() < most);
      return 0;
    }
    if (!entry.Wait()) return full;
  }
}

// The claims are frozen only by a thread that holds the lock, and only
// while it holds the put lock too: a thread that can have the put lock and
// finds them frozen froze them itself (or an outer call of its own did).
bool CMsgQueueStl::HoldsLock() QO_NO_THREAD_SAFETY_ANALYSIS {
  if (!putLock_.TryLock()) return false;
  const bool froze = records_.Freeze();
  if (froze) records_.Thaw();
  putLock_.Unlock();
  return !froze;
}

// The wake-up itself is made under the get side's lock, which keeps the
// waiting readers' count and the wake-up on its way. Puts that find it due
// at once do not all queue for that lock: the first one takes it, and makes
// one more pass for those that asked while it made its last, each of which
// had claimed its place before it asked.
void CMsgQueueStl::WakeForPuts() {
  if (wakeAsks_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  for (std::uint32_t seen = 1;;) {
    {
      LockScope scope(lock_);
      PassOnWake();
    }
    const std::uint32_t left =
        wakeAsks_.fetch_sub(seen, std::memory_order_acq_rel) - seen;
    if (left == 0) break;
    seen = left;
  }
}

// Reads waiters_ and waking_ without the lock that guards them, after the
// claim. Each change that makes a wake-up due (a reader counted in, a
// wake-up taken) is sequentially consistent, as is the claim, and the
// reader looks at the stored records after it: this Put either sees the
// change, or the reader sees the claim. A change the other way (a reader
// leaving, a wake-up sent) at worst makes this Put take the lock for
// nothing.
bool CMsgQueueStl::PutMustWake() const QO_NO_THREAD_SAFETY_ANALYSIS {
  return waiters_.load(std::memory_order_seq_cst) != 0 &&
         !waking_.load(std::memory_order_seq_cst);
}

struct CMsgQueueStl::Wait {
  explicit Wait(CMsgQueueStl& q) : queue(q) {}
  // A reader whose thread ends while it waits (cancelled) leaves on the way
  // out, and a wake-up it was given goes on to another waiter.
  ~Wait() {
    if (!registered) return;
    LockScope scope(queue.lock_);
    queue.Leave(*this);
    queue.PassOnWake();
  }
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  CMsgQueueStl& queue;
  bool registered = false;
  bool woke = false;     // the wait took a set of the event
  bool tookWake = false;  // and this pass ended the wake-up's way
  bool closed = false;   // a Close came while it waited
  bool sliceEnded = false;  // a slice of a wait without limit ran out
  bool unlimited = false;   // and it goes on waiting without limit
  std::uint32_t closes = 0;  // the queue's closes_ when it began
  std::uint32_t round = 0;   // the queue's wakeRound_ when it began
};

void CMsgQueueStl::Leave(Wait& wait) {
  wait.registered = false;
  const std::int32_t left = waiters_.load(std::memory_order_relaxed) - 1;
  waiters_.store(left, std::memory_order_relaxed);
  if (wait.closes != closes_) {
    --closedWaiters_;
    wait.closed = true;
  }
  if (wait.woke) {
    // A Put that saw this wake-up on its way left its record to this
    // reader, which looks again after its pass (see waiters_).
    wait.woke = false;
    wait.tookWake = true;
    waking_.store(false, std::memory_order_seq_cst);
  }
  if (waking_.load(std::memory_order_relaxed) && left == 0) {
    // Nobody is left to take the wake-up on its way, so the event holds it
    // as its signal: taken back, it cannot wake the next reader for
    // nothing.
    event_.WaitEvent(0);
    waking_.store(false, std::memory_order_relaxed);
  }
}

void CMsgQueueStl::PassOnWake() {
  if (waking_.load(std::memory_order_relaxed) ||
      waiters_.load(std::memory_order_relaxed) == 0 ||
      (Reading().Empty() && closedWaiters_ == 0)) {
    return;
  }
  // A failure shows only in the event's own status.
  waking_.store(event_.SetEvent() == kOk, std::memory_order_relaxed);
  ++wakeRound_;
}

void CMsgQueueStl::TakeFront(CMsg* msg) {
  CMsg& stored = Reading().Front();
  race::Acquire(&stored);  // the Put's hand-off (see Put)
  if (msg->type == kMsgExternal) {
    // Clearing the caller's record may run a hook, and the hook may re-enter
    // the queue (the locks are recursive): the message this Get found is
    // taken out first, so that it stays this Get's. The Puts are held
    // still meanwhile (the put lock and the claims frozen), as while the
    // whole queue is used: no Put fills the place of the message, so that
    // putting it back never goes past the depth limit.
    LockScope puts(putLock_);
    FrozenClaims frozen(BothSides());
    const CMsg front = stored;
    race::Release(&stored);
    BothSides().PopFront();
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
    HandOver(stored, msg);
    race::Release(&stored);
    Reading().PopFront();
  }
  CountUnderLock(inputCount_);
}

void CMsgQueueStl::PutBack(const CMsg& front) {
  try {
    BothSides().PushFront(front);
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
    int waited = kOk;     // of the last wait; none yet
    bool looked = false;  // since the last wait
    for (bool first = true;; first = false) {
      std::uint32_t ms = 0;
      bool look = false;
      bool again = false;  // a given-up place passed: decide once more
      {
        LockScope scope(lock_);
        if (wait.registered) Leave(wait);
        if (wait.sliceEnded) {
          wait.sliceEnded = false;
          if (waking_.load(std::memory_order_relaxed) &&
              wakeRound_ == wait.round) {
            // The wake-up on its way when this reader began its slice was
            // not taken within it: the reader it went to is gone (its
            // thread ended in the wait). Another may be sent.
            waking_.store(false, std::memory_order_seq_cst);
          }
        }
        if (wait.closed) {
          result = kNoMessage;
        } else if (!Reading().Empty() &&
                   (waited != kWaitTimedOut ||
                    Reading().Size() >
                        (waking_.load(std::memory_order_relaxed) ? 1u : 0u))) {
          // A reader whose time ran out still takes a message that no woken
          // reader is on its way to. The oldest may still be being put: the
          // reader waits for it, asleep after a spin, whatever its own
          // limit, as the place counts as stored (Empty, GetCount) and a
          // reader that found nothing there would contradict them; a place
          // whose Put does not come back within kGiveUpMs is given up, and
          // the reader decides again.
          const RecordFifo::FrontState front =
              Reading().AwaitFront(platform::kInfinite);
          if (front == RecordFifo::FrontState::kReady) {
            TakeFront(msg);
            putWaiters_.Freed();
          } else if (front == RecordFifo::FrontState::kGivenUp) {
            again = true;
            putWaiters_.Freed();
          } else {
            result = kNoMessage;
          }
        } else if (waited == kOk &&
                   ((ms = wait.unlimited
                              ? platform::kInfinite
                              : timeout_.load(std::memory_order_relaxed)) != 0 ||
                    first)) {
          if (ms != 0 && !looked) {
            // Before it waits, a reader looks for a while without the lock.
            look = looked = true;
          } else {
            // A Get that does not wait still asks the event once.
            waiters_.store(waiters_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_seq_cst);
            wait.registered = true;
            wait.closes = closes_;
            wait.round = wakeRound_;
          }
        } else if (waited == kOk || waited == kWaitTimedOut) {
          result = kNoMessage;
        } else {
          PassOnWake();
          Raise(kCallFailed, ErrArg("CMsgQueueStl::Get"), ErrArg("CEvent"),
                ErrArg("WaitEvent"),
                ErrArg(static_cast<std::int32_t>(kFailed)));
        }
        if (!wait.registered) PassOnWake();
      }
      if (again) continue;
      if (look) {
        LookForStored(records_);
        continue;
      }
      if (wait.registered || wait.tookWake) {
        // This pass counted the reader in, or ended the way of a wake-up: a
        // Put that claimed a place meanwhile has either seen that, or its
        // claim is seen here (see waiters_).
        wait.tookWake = false;
        if (!records_.LooksEmpty()) {
          if (wait.registered) {
            waited = kOk;  // a record came: no wait, the next pass takes it
            continue;
          }
          LockScope scope(lock_);
          PassOnWake();
        }
      }
      if (!wait.registered) break;
      // A wait without limit sleeps in slices, so that a wake-up lost with
      // a reader whose thread ended is sent again.
      const bool sliced = ms == platform::kInfinite;
      waited = event_.WaitEvent(sliced ? kWakeSliceMs : ms);
      wait.woke = waited == kOk;
      if (sliced && waited == kWaitTimedOut) {
        // Not the reader's limit: it waits on without one.
        waited = kOk;
        wait.sliceEnded = wait.unlimited = true;
      }
      looked = false;
    }
    return result;
  });
}

int CMsgQueueStl::Clear() {
  return Framed([&]() QO_REQUIRES(lock_, putLock_) {
    // A hook run here may put (its thread froze the claims).
    FrozenClaims frozen(BothSides());
    while (!BothSides().Empty()) {
      if (BothSides().AwaitFront(platform::kInfinite) !=
          RecordFifo::FrontState::kReady) {
        continue;  // a place given up
      }
      CMsg stored = BothSides().Front();
      BothSides().PopFront();
      if (stored.type == kMsgExternal) race::ClearRecord(stored);
    }
    BothSides().Clear();  // gives back the last blocks
    putWaiters_.RoomMade();
  });
}

bool CMsgQueueStl::IsEmpty() {
  if (!LockedOrFailed(lock_)) return false;
  const bool empty = Reading().Empty();
  lock_.Unlock();
  return empty;
}

unsigned CMsgQueueStl::GetCount() {
  LockScope scope(lock_);
  const auto count = static_cast<unsigned>(Reading().Size());
  SetLastError(kOk);
  return count;
}

// ---- Options --------------------------------------------------------------

CQueueFrame::ClassPlaces CMsgQueueStl::Places() {
  return {OptionPlace(connectStr_), OptionPlace::Fixed("mem"),
          OptionPlace::Value(static_cast<std::uint32_t>(BothSides().Size())),
          OptionPlace::Value(BothSides().Claimed())};
}

void CMsgQueueStl::OptionStored(QueueOption option) {
  if (option == QueueOption::MAX_DEPTH) putWaiters_.RoomMade();
}

}  // namespace qo
