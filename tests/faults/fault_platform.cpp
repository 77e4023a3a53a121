// qo::platform for the fault-injection tests: every call forwards to the
// real POSIX layer, compiled a second time as qo::platform_real, unless a
// fault armed through fault_control.h makes it fail.
//
// Nothing here allocates: the out-of-memory tests count every allocation of
// the process, and a platform call must not throw.

// The real layer's declarations, under its renamed namespace...
#define platform platform_real
#include "platform/platform.h"
#undef platform
#undef QO_PLATFORM_PLATFORM_H_
// ...and the contract this file implements.
#include <errno.h>

#include <mutex>
#include <thread>

#include "support/fault_control.h"
#include "platform/platform.h"

namespace qo {
namespace faults {
namespace {

namespace real = ::qo::platform_real;
using platform::Handle;

// One slot per kind of call. The call count runs whether or not a fault is on, and arming sets it
// back to zero, so a fault's nth counts from the moment it was armed.
struct Armed {
  bool on = false;
  Fault fault{Call::kCreateMutex};
  int calls = 0;
  int fired = 0;
};

// Mutexes and events share one wait and one close function, so the kind recorded at creation
// decides which Call a wait or close is counted as.
enum class Kind { kNone, kMutex, kEvent };

struct LiveEntry {
  Handle handle;
  Kind kind;
};

// One entry per pair of handle and thread. Depth counts nested takings, so a thread that locks a
// mutex twice has one entry with depth 2.
struct Taking {
  Handle handle;
  std::thread::id thread;
  int depth;
};

// Fixed tables, so that no call allocates.
constexpr int kMaxLive = 4096;
constexpr int kMaxTakings = 256;

// Not recursive: the functions that lock it must not call each other while holding it. It is also
// never held across a call into the real layer, so a blocked wait does not stop other threads from
// using the tables.
std::mutex g_mutex;  // guards everything below
// Indexed by the Call value itself, so those values must stay within 0 to kCallKinds - 1.
Armed g_armed[kCallKinds];
LiveEntry g_live[kMaxLive];
int g_liveCount = 0;
Taking g_takings[kMaxTakings];
int g_takingCount = 0;

// A failed call's error number, shown by LastError until the calling thread
// makes its next platform call that sets one.
struct Override {
  bool set;
  std::uint32_t error;
};
// Per thread, like errno: a failure injected on one thread does not change what LastError returns
// on another.
thread_local Override t_override{false, 0};

void Fail(std::uint32_t error) { t_override = Override{true, error}; }
void Pass() { t_override.set = false; }

// Counts a call of its kind; true when an armed fault makes it fail.
bool Fires(Call call, Fault* fault) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Armed& a = g_armed[static_cast<int>(call)];
  ++a.calls;
  if (!a.on) return false;
  // With nth 3, kOnce fails the third call alone; the other mode fails the third and every later
  // one until the fault is disarmed or replaced.
  const bool fire = a.fault.mode == Mode::kOnce ? a.calls == a.fault.nth
                                                : a.calls >= a.fault.nth;
  // The caller's fault is written only when it fires; otherwise it keeps the defaults the caller
  // built it with.
  if (fire) {
    ++a.fired;
    *fault = a.fault;
  }
  return fire;
}

int FindLive(Handle handle) {  // REQUIRES: g_mutex held
  for (int i = 0; i < g_liveCount; ++i) {
    if (g_live[i].handle == handle) return i;
  }
  return -1;
}

Kind KindOf(Handle handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const int i = FindLive(handle);
  return i < 0 ? Kind::kNone : g_live[i].kind;
}

void AddLive(Handle handle, Kind kind) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (FindLive(handle) < 0 && g_liveCount < kMaxLive) {
    g_live[g_liveCount++] = LiveEntry{handle, kind};
  }
}

void RemoveLive(Handle handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const int i = FindLive(handle);
  // The last entry fills the gap, so removal keeps the table dense but not in order of creation.
  // Removing the last entry only copies it onto itself.
  if (i >= 0) g_live[i] = g_live[--g_liveCount];
}

int FindTaking(Handle handle, std::thread::id thread) {  // REQUIRES: g_mutex
  for (int i = 0; i < g_takingCount; ++i) {
    if (g_takings[i].handle == handle && g_takings[i].thread == thread)
      return i;
  }
  return -1;
}

void AddTaking(Handle handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const std::thread::id self = std::this_thread::get_id();
  const int i = FindTaking(handle, self);
  if (i >= 0) {
    ++g_takings[i].depth;
  } else if (g_takingCount < kMaxTakings) {
    g_takings[g_takingCount++] = Taking{handle, self, 1};
  }
}

// Undoes one taking of the calling thread. From depth 2 the entry stays with depth 1; the next
// call brings it to 0 and drops it.
void RemoveTaking(Handle handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const int i = FindTaking(handle, std::this_thread::get_id());
  if (i >= 0 && --g_takings[i].depth == 0) {
    g_takings[i] = g_takings[--g_takingCount];
  }
}

Handle Create(Call call, Kind kind, Handle (*make)()) {
  Fault fault{call};
  const bool fire = Fires(call, &fault);
  // A fault with exists set is no refusal: the real object is still made and returned, and only
  // the error number reports that it was already there.
  if (fire && !fault.exists) {
    Fail(ErrorOf(fault));
    return nullptr;
  }
  Pass();
  const Handle handle = make();
  if (handle != nullptr) AddLive(handle, kind);
  // Must come after Pass and make, because Pass would clear it. The handle is already listed as
  // live, so cleanup closes it like any other.
  if (fire) Fail(platform::kErrorAlreadyExists);
  return handle;
}

}  // namespace

const char* CallName(Call call) {
  switch (call) {
    case Call::kCreateMutex:
      return "CreateMutex";
    case Call::kCreateEvent:
      return "CreateEvent";
    case Call::kLock:
      return "Lock";
    case Call::kWaitEvent:
      return "WaitEvent";
    case Call::kUnlock:
      return "Unlock";
    case Call::kSetEvent:
      return "SetEvent";
    case Call::kCloseMutex:
      return "CloseMutex";
    case Call::kCloseEvent:
      return "CloseEvent";
    case Call::kSystemMessage:
      return "SystemMessage";
  }
  return "?";
}

// Each kind of call holds one fault, so arming a second for the same kind replaces the first and
// restarts both counters.
void Arm(const Fault& fault) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Armed& a = g_armed[static_cast<int>(fault.call)];
  a.on = true;
  a.fault = fault;
  a.calls = 0;
  a.fired = 0;
}

// Leaves the counters alone, so Calls and Fired can still be read afterwards; Reset clears them
// too.
void DisarmAll() {
  std::lock_guard<std::mutex> hold(g_mutex);
  for (Armed& a : g_armed) a.on = false;
}

void Reset() {
  std::lock_guard<std::mutex> hold(g_mutex);
  for (Armed& a : g_armed) a = Armed{};
}

int Calls(Call call) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_armed[static_cast<int>(call)].calls;
}

int Fired(Call call) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_armed[static_cast<int>(call)].fired;
}

// An error of 0 means the default for the call: a failed CreateMutex gives ENOMEM, a failed Lock
// EIO.
std::uint32_t ErrorOf(const Fault& fault) {
  if (fault.error != 0) return fault.error;
  switch (fault.call) {
    case Call::kCreateMutex:
    case Call::kCreateEvent:
      return ENOMEM;
    case Call::kSystemMessage:
      return EINVAL;
    default:
      return EIO;
  }
}

// Sums depths over all threads: one thread holding a mutex twice and another holding one once give
// 3.
int HeldLocks() {
  std::lock_guard<std::mutex> hold(g_mutex);
  int held = 0;
  for (int i = 0; i < g_takingCount; ++i) held += g_takings[i].depth;
  return held;
}

int LiveHandles() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_liveCount;
}

bool IsLive(Handle handle) { return KindOf(handle) != Kind::kNone; }

// Releases only what the calling thread took, one level per round. It calls the real layer
// directly, so armed faults neither fire nor count here.
int ReleaseHeldLocks() {
  int released = 0;
  for (;;) {
    Handle handle = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_mutex);
      const std::thread::id self = std::this_thread::get_id();
      for (int i = 0; i < g_takingCount; ++i) {
        if (g_takings[i].thread == self) {
          handle = g_takings[i].handle;
          break;
        }
      }
    }
    if (handle == nullptr) return released;
    if (real::ReleaseMutexHandle(handle)) ++released;
    // Done even when the real release failed, since otherwise the loop would find the same entry
    // forever. The block above has ended by now because RemoveTaking locks g_mutex itself.
    RemoveTaking(handle);
  }
}

// Closes from the end of the table, past any armed fault. Each entry is dropped whether or not its
// close succeeded, which is what ends the loop; the result counts successful closes only.
int CloseLiveHandles() {
  int closed = 0;
  for (;;) {
    Handle handle = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_mutex);
      if (g_liveCount == 0) return closed;
      handle = g_live[g_liveCount - 1].handle;
    }
    if (real::CloseHandle(handle)) ++closed;
    RemoveLive(handle);
  }
}

// Asks the real layer directly, so an armed SystemMessage fault does not affect the text. The text
// is copied before the message is freed.
std::string SystemText(std::uint32_t error) {
  char* message = real::SystemMessage(error);
  std::string text = message != nullptr ? message : "(null)";
  real::FreeSystemMessage(message);
  return text;
}

}  // namespace faults

// ---- The platform contract ------------------------------------------------

namespace platform {

using faults::Call;
using faults::Fault;
using faults::Kind;

Handle CreateMutexHandle() {
  return faults::Create(Call::kCreateMutex, Kind::kMutex,
                        faults::real::CreateMutexHandle);
}

Handle CreateEventHandle() {
  return faults::Create(Call::kCreateEvent, Kind::kEvent,
                        faults::real::CreateEventHandle);
}

// A handle not listed as a mutex, including an unknown one, counts as an event wait. When a fault
// fires, the real wait is skipped and its answer returned at once; nothing is recorded as taken,
// even if that answer is a success.
std::uint32_t WaitHandle(Handle handle, std::uint32_t ms) {
  const bool mutex = faults::KindOf(handle) == Kind::kMutex;
  Fault fault{mutex ? Call::kLock : Call::kWaitEvent};
  if (faults::Fires(fault.call, &fault)) {
    if (fault.answer == kWaitFailed) {
      faults::Fail(faults::ErrorOf(fault));
    } else {
      faults::Pass();
    }
    return fault.answer;
  }
  faults::Pass();
  const std::uint32_t answer = faults::real::WaitHandle(handle, ms);
  // An abandoned mutex also belongs to the waiter now and needs a release, so it is recorded like
  // a normal taking. A timeout or failure records nothing.
  if (mutex && (answer == kWaitObject0 || answer == kWaitAbandoned)) {
    faults::AddTaking(handle);
  }
  return answer;
}

// An injected failure leaves the mutex really locked and its taking recorded, so HeldLocks still
// shows it and ReleaseHeldLocks can undo it.
bool ReleaseMutexHandle(Handle handle) {
  Fault fault{Call::kUnlock};
  if (faults::Fires(fault.call, &fault)) {
    faults::Fail(faults::ErrorOf(fault));
    return false;
  }
  faults::Pass();
  if (!faults::real::ReleaseMutexHandle(handle)) return false;
  faults::RemoveTaking(handle);
  return true;
}

bool MutexHeld(Handle handle) { return faults::real::MutexHeld(handle); }

// When the fault fires the event is not signalled, so a thread waiting on it stays waiting.
bool SetEventHandle(Handle handle) {
  Fault fault{Call::kSetEvent};
  if (faults::Fires(fault.call, &fault)) {
    faults::Fail(faults::ErrorOf(fault));
    return false;
  }
  faults::Pass();
  return faults::real::SetEventHandle(handle);
}

bool CloseHandle(Handle handle) {
  // Read before the close, because a successful close removes the entry that holds the kind.
  const bool mutex = faults::KindOf(handle) == Kind::kMutex;
  Fault fault{mutex ? Call::kCloseMutex : Call::kCloseEvent};
  if (faults::Fires(fault.call, &fault)) {
    faults::Fail(faults::ErrorOf(fault));
    return false;
  }
  faults::Pass();
  if (!faults::real::CloseHandle(handle)) return false;
  // Reached only after a real close. After a failed one, injected or real, the handle stays listed
  // for CloseLiveHandles.
  faults::RemoveLive(handle);
  return true;
}

// Reading does not clear the injected error, so repeated calls return the same number until Pass
// runs on this thread.
std::uint32_t LastError() {
  return faults::t_override.set ? faults::t_override.error
                                : faults::real::LastError();
}

char* SystemMessage(std::uint32_t error) {
  Fault fault{Call::kSystemMessage};
  if (faults::Fires(fault.call, &fault)) {
    faults::Fail(faults::ErrorOf(fault));
    return nullptr;
  }
  faults::Pass();
  return faults::real::SystemMessage(error);
}

void FreeSystemMessage(char* message) {
  faults::real::FreeSystemMessage(message);
}

void DebugOutput(const char* text) { faults::real::DebugOutput(text); }

void RethrowIfThreadEnds() { faults::real::RethrowIfThreadEnds(); }

// The two LocalTime types are distinct, one per namespace, so the fields are copied one by one;
// their order here must match the struct's.
LocalTime CurrentLocalTime() {
  const faults::real::LocalTime t = faults::real::CurrentLocalTime();
  return LocalTime{t.year,   t.month,  t.day,         t.hour,
                   t.minute, t.second, t.milliseconds};
}

int ProcessId() { return faults::real::ProcessId(); }

std::uint32_t ThreadId() { return faults::real::ThreadId(); }

bool ProcessBarrier() { return faults::real::ProcessBarrier(); }

void PrepareProcessBarrier() { faults::real::PrepareProcessBarrier(); }

// Like the other plain forwards, this is not counted, cannot be made to fail, and leaves a pending
// injected error visible to LastError.
bool WaitOnValue(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::uint32_t ms) {
  return faults::real::WaitOnValue(word, expected, ms);
}

void WakeAllOnValue(std::atomic<std::uint32_t>& word) {
  faults::real::WakeAllOnValue(word);
}

std::int32_t AtomicIncrement(volatile std::int32_t* target) {
  return faults::real::AtomicIncrement(target);
}

std::int32_t AtomicDecrement(volatile std::int32_t* target) {
  return faults::real::AtomicDecrement(target);
}

void SymbolsInitialize() { faults::real::SymbolsInitialize(); }

void SymbolsCleanup() { faults::real::SymbolsCleanup(); }

}  // namespace platform
}  // namespace qo
