#include "msgqueue/msg_queue_stl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "framework/exception.h"
#include "qo/msg.h"
#include "framework/option_io.h"
#include "framework/registry.h"
#include "platform/platform.h"

namespace qo {
namespace {

constexpr char kClassName[] = "CMsgQueueStl";

// The counters of successful Puts and Gets change only under the lock of
// their side (or, without a lock, from the one thread that may use the
// queue), once the call can no longer fail: a plain increment is exact and
// spares the hot path an atomic read-modify-write.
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

// Lowers the count of waiting readers when the wait ends, however it ends.
class LeaveWaiters {
 public:
  explicit LeaveWaiters(std::atomic<std::int32_t>& count) : count_(count) {}
  ~LeaveWaiters() { count_.fetch_sub(1, std::memory_order_relaxed); }
  LeaveWaiters(const LeaveWaiters&) = delete;
  LeaveWaiters& operator=(const LeaveWaiters&) = delete;

 private:
  std::atomic<std::int32_t>& count_;
};

#if defined(__x86_64__) || defined(__i386__)
inline void CpuRelax() { __builtin_ia32_pause(); }
#else
inline void CpuRelax() {}
#endif

// How long a reader that found the queue empty looks for a message before
// it waits on the event: a message that a Put is about to store is taken
// without the event's set and wait, which cost a transfer of the event's
// line each, and a system call when the reader sleeps.
constexpr int kReaderLooks = 100;

bool StoredSoon(const RecordFifo& queue) {
  for (int i = 0; i < kReaderLooks; ++i) {
    CpuRelax();
    if (!queue.looks_empty()) return true;
  }
  return false;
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

IObject* CMsgQueueStl::Create() {
  try {
    return new CMsgQueueStl;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    // new has given the storage back; nothing may leave through the
    // module boundary.
    return nullptr;
  }
}

void CMsgQueueStl::Release(IObject* object) {
  if (object != nullptr) object->Destroy();
}

void RegisterModuleClasses() {
  RegisterClassInfo(&CMsgQueueStl::classInfo, &g_IMsgQueueInfo,
                    &CMsgQueueStl::Create, &CMsgQueueStl::Release);
}

CMsgQueueStl::CMsgQueueStl() : kind("mem"), auxStr("kmap") {}

// Takes no lock and releases no stored external message: their hooks do not
// run. Call Clear first to release them.
CMsgQueueStl::~CMsgQueueStl() = default;

template <typename Body>
int CMsgQueueStl::Guarded(Body&& body) {
  try {
    body();
    return kOk;
  } catch (const CException& e) {
    return KeepErrorText(e.What()) ? e.GetCode() : kFailed;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    KeepErrorText("fatal error");
    return kFailed;
  }
}

template <typename Body>
int CMsgQueueStl::Framed(Body&& body) {
  LockScope scope(lock);
  LockScope puts(putLock);
  const int result = Guarded(body);
  SetLastError(result);
  return result;
}

void CMsgQueueStl::SetLastError(int result) {
  if (LastError.load(std::memory_order_relaxed) != result) {
    LastError.store(result, std::memory_order_relaxed);
  }
}

bool CMsgQueueStl::KeepErrorText(const char* text) {
  try {
    LastErrorText = text;
    return true;
  } catch (...) {
    // Out of memory while keeping the text is a failure of its own. Short
    // enough to live inside the string itself, this text cannot fail.
    LastErrorText = "fatal error";
    return false;
  }
}

// ---- IObject --------------------------------------------------------------

const ClassInfo* CMsgQueueStl::GetClassInfo() { return &classInfo; }

void CMsgQueueStl::Reset() {
  id = 0;
  name.clear();
  opened.store(false, std::memory_order_relaxed);
  connectStr.clear();
  BothSides().clear();
  timeout.store(0, std::memory_order_relaxed);
  maxDepth = 0;
  userStr.clear();
}

int CMsgQueueStl::Initialize() {
  const int result = Guarded([&]() QO_REQUIRES(lock) QO_REQUIRES(putLock) {
    Reset();
    inputCount.store(0, std::memory_order_relaxed);
    outputCount.store(0, std::memory_order_relaxed);
    int r = lock.Create();
    if (r == kOk) r = putLock.Create();
    if (r == kOk) r = event.Create();
    if (r != kOk) {
      Raise(kCreateResourceFailed, ErrArg("mutex/event"),
            ErrArg(static_cast<std::int32_t>(r)));
    }
  });
  SetLastError(result);
  return result;
}

int CMsgQueueStl::Uninitialize() {
  Close();
  event.Close();
  lock.Close();
  putLock.Close();
  return kOk;
}

int CMsgQueueStl::GetErrorCode() {
  return LastError.load(std::memory_order_relaxed);
}

const char* CMsgQueueStl::GetErrorText() { return LastErrorText.c_str(); }

// ---- Lifecycle ------------------------------------------------------------

int CMsgQueueStl::Open(int newId, const char* newName, int newParam,
                       const char* newConnectStr) {
  return Framed([&]() QO_REQUIRES(lock, putLock) {
    char made[33];
    if (newName == nullptr || newName[0] == '\0') {
      std::snprintf(made, sizeof made, "qoMQID.%04d", newId);
      newName = made;
    }
    id = newId;
    param = newParam;
    name = newName;
    opened.store(true, std::memory_order_relaxed);
    connectStr = newConnectStr != nullptr ? newConnectStr : "";
  });
}

int CMsgQueueStl::Close() {
  LockScope scope(lock);
  LockScope puts(putLock);
  Reset();
  param = 0;
  SetLastError(kOk);
  LastErrorText.clear();
  return kOk;
}

bool CMsgQueueStl::IsOpen() {
  return opened.load(std::memory_order_relaxed);
}

int CMsgQueueStl::ReservedOp1(int, int) { return kOk; }

int CMsgQueueStl::ReservedOp2(int, int, int) { return kOk; }

// ---- Moving messages ------------------------------------------------------

int CMsgQueueStl::Put(CMsg* msg) {
  int result = kOk;
  try {
    {
      LockScope scope(putLock);
      if (msg == nullptr || HasNullBlock(*msg, 0)) {
        RaiseNullParam("p_pMsg", "CMsgQueueStl::Put");
      }
      if (maxDepth != 0 && PutSide().put_size() >= maxDepth) {
        Raise(kQueueFull, ErrArg(static_cast<std::uint32_t>(id)),
              ErrArg(maxDepth));
      }
      // Find the place first, then take the queue's reference: a store that
      // runs out of memory has then taken nothing. The record is copied with
      // the flags the reference gives it, and a Get sees it only once it is
      // whole.
      CMsg& slot = PutSide().next_back();
      if (msg->type == kMsgExternal) detail::AddHolder(*msg);
      slot = *msg;
      PutSide().commit_back();
      CountUnderLock(outputCount);
    }
    SetAfterStore();
  } catch (const CException& e) {
    // The put lock is released: the text is the lock's, taken first.
    LockScope scope(lock);
    result = KeepErrorText(e.What()) ? e.GetCode() : kFailed;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    LockScope scope(lock);
    KeepErrorText("fatal error");
    result = kFailed;
  }
  SetLastError(result);
  return result;
}

void CMsgQueueStl::SetAfterStore() {
  // Called once the put lock is released, whose release is a locked
  // read-modify-write on every processor the library is built for: the
  // record's count is then visible before the event is looked at. That
  // order matters because a set on a set event writes nothing: a reader
  // that consumed the event must then see the record when it looks whether
  // others are left (TakeFront). This fence keeps the compiler from moving
  // the look before the release.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A failure shows only in the event's own status.
  event.SetEvent();
}

bool CMsgQueueStl::TakeFront(CMsg* msg) {
  LockScope scope(lock);
  if (GetSide().empty()) {
    waiters.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (msg->type == kMsgExternal) {
    // Clearing the caller's record may run a hook, and the hook may re-enter
    // the queue (the locks are recursive): the message this Get found is
    // taken out first, so that it stays this Get's. The put lock is held
    // too, as while the whole queue is used: no Put fills the place of the
    // message meanwhile, so that putting it back never goes past the depth
    // limit.
    LockScope puts(putLock);
    const CMsg front = BothSides().front();
    BothSides().pop_front();
    try {
      msg->Clear();
    } catch (...) {
      PutBack(front);
      throw;
    }
    HandOver(front, msg);
  } else {
    msg->Clear();  // runs no hook
    HandOver(GetSide().front(), msg);
    GetSide().pop_front();
  }
  CountUnderLock(inputCount);
  // Wake a reader that may have missed the signal of a message still stored.
  if (!GetSide().empty() && waiters.load(std::memory_order_relaxed) > 0) {
    event.SetEvent();
  }
  return true;
}

void CMsgQueueStl::PutBack(const CMsg& front) {
  try {
    BothSides().push_front(front);
  } catch (...) {
    // Out of memory as well: the message cannot be kept, so at least its
    // reference is given up rather than leaked.
    CMsg lost = front;
    try {
      lost.Clear();
    } catch (...) {
      platform::RethrowIfThreadEnds();
    }
  }
}

int CMsgQueueStl::Get(CMsg* msg) {
  int result = kOk;
  try {
    if (msg == nullptr || HasNullBlock(*msg, kMsgShared)) {
      RaiseNullParam("p_pMsg", "CMsgQueueStl::Get");
    }
    while (!TakeFront(msg)) {
      int waited;
      {
        // Lowered also when the thread is cancelled while it waits.
        const LeaveWaiters leave(waiters);
        const std::uint32_t ms = timeout.load(std::memory_order_relaxed);
        // A Get with no wait time looks once only.
        if (ms != 0 && StoredSoon(queue)) continue;
        waited = event.WaitEvent(ms);
      }
      if (waited == kWaitTimedOut) {
        result = kNoMessage;
        break;
      }
      if (waited != kOk) {
        Raise(kCallFailed, ErrArg("CMsgQueueStl::Get"), ErrArg("CEvent"),
              ErrArg("WaitEvent"), ErrArg(static_cast<std::int32_t>(kFailed)));
      }
    }
  } catch (const CException& e) {
    LockScope scope(lock);
    result = KeepErrorText(e.What()) ? e.GetCode() : kFailed;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    LockScope scope(lock);
    KeepErrorText("fatal error");
    result = kFailed;
  }
  SetLastError(result);
  return result;
}

int CMsgQueueStl::Clear() {
  return Framed([&]() QO_REQUIRES(lock, putLock) {
    while (!BothSides().empty()) {
      CMsg stored = BothSides().front();
      BothSides().pop_front();
      if (stored.type == kMsgExternal) stored.Clear();
    }
    BothSides().clear();  // gives back the last blocks
  });
}

bool CMsgQueueStl::IsEmpty() {
  if (!LockedOrFailed(lock)) return false;
  const bool empty = GetSide().empty();
  lock.Unlock();
  return empty;
}

unsigned CMsgQueueStl::GetCount() {
  LockScope scope(lock);
  const auto count = static_cast<unsigned>(GetSide().size());
  SetLastError(kOk);
  return count;
}

// ---- Options --------------------------------------------------------------

int CMsgQueueStl::SetOptions(int option, void* value, int /*size*/) {
  return Framed([&]() QO_REQUIRES(lock, putLock) {
    const OptionInfo& info =
        SettableOption(kClassName, "CMsgQueueStl::SetOptions", option, value);
    if (info.value == OptionValue::Integer) {
      SetIntegerOption(option, ReadOptionInt(value));
    } else {
      TextOption(option) = static_cast<const char*>(value);
    }
  });
}

int CMsgQueueStl::GetOptions(int option, void* value, int size) {
  return Framed([&]() QO_REQUIRES(lock, putLock) {
    const OptionInfo& info = ReadableOption(
        kClassName, "CMsgQueueStl::GetOptions", option, value, size);
    if (info.value == OptionValue::Integer) {
      WriteOptionInt(value, IntegerOption(option));
    } else {
      CopyOptionText(TextOption(option), value, size);
    }
  });
}

void CMsgQueueStl::SetIntegerOption(int option, std::uint32_t bits) {
  switch (option) {
    case OPT_MSGQUEUE_PARAM:
      param = static_cast<std::int32_t>(bits);
      return;
    case OPT_MSGQUEUE_MAX_DEPTH:
      maxDepth = bits;
      return;
    case OPT_MSGQUEUE_TIMEOUT:
      timeout.store(bits, std::memory_order_relaxed);
      return;
    default:
      RaiseOptionUnsupported(kClassName, option);
  }
}

std::uint32_t CMsgQueueStl::IntegerOption(int option) {
  switch (option) {
    case OPT_MSGQUEUE_ID:
      return static_cast<std::uint32_t>(id);
    case OPT_MSGQUEUE_PARAM:
      return static_cast<std::uint32_t>(param);
    case OPT_MSGQUEUE_MAX_DEPTH:
      return maxDepth;
    case OPT_MSGQUEUE_TIMEOUT:
      return timeout.load(std::memory_order_relaxed);
    case OPT_MSGQUEUE_COUNT:
      return GetCount();
    case OPT_MSGQUEUE_INPUT_COUNT:
      return static_cast<std::uint32_t>(
          inputCount.load(std::memory_order_relaxed));
    case OPT_MSGQUEUE_OUTPUT_COUNT:
      return static_cast<std::uint32_t>(
          outputCount.load(std::memory_order_relaxed));
    default:
      RaiseOptionUnsupported(kClassName, option);
  }
}

std::string& CMsgQueueStl::TextOption(int option) {
  switch (option) {
    case OPT_MSGQUEUE_NAME:
      return name;
    case OPT_MSGQUEUE_USERSTR:
      return userStr;
    case OPT_MSGQUEUE_CONNECTSTR:
      return connectStr;
    case OPT_MSGQUEUE_KIND:
      return kind;
    case OPT_MSGQUEUE_AUXSTR:
      return auxStr;
    default:
      RaiseOptionUnsupported(kClassName, option);
  }
}

}  // namespace qo
