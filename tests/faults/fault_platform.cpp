// The platform calls of the fault-injection tests: installed in the layer
// (platform/platform_calls.h) when the binary starts, each forwards to the
// layer's own call unless a fault armed through fault_control.h makes it
// fail. The handles they give out are the layer's foreign ones, each
// standing for one of the layer's own.
//
// Nothing here allocates: the out-of-memory tests count every allocation of
// the process, and a platform call must not throw.
#include <errno.h>

#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_calls.h"
#include "support/fault_control.h"

namespace qo {
namespace faults {
namespace {

using platform::Handle;

const platform::PlatformCalls& Real() { return platform::OwnCalls(); }

struct Armed {
  bool on = false;
  Fault fault{Call::kCreateMutex};
  int calls = 0;
  int fired = 0;
};

enum class Kind { kNone, kMutex, kEvent };

// An object of the installed calls: the handle they gave out (one the
// layer's handle table refuses, so that every call on it comes here) and
// the layer's own.
struct LiveEntry {
  Handle handle;
  Handle real;
  Kind kind;
};

struct Taking {
  Handle handle;
  std::thread::id thread;
  int depth;
};

// Fixed tables, so that no call allocates.
constexpr int kMaxLive = 4096;
constexpr int kMaxTakings = 256;

std::mutex g_mutex;  // guards everything below
Armed g_armed[kCallKinds];
LiveEntry g_live[kMaxLive];
int g_liveCount = 0;
std::uint32_t g_handlesGiven = 0;  // never given twice
Taking g_takings[kMaxTakings];
int g_takingCount = 0;

// A failed call's error number, shown by LastError until the calling thread
// makes its next platform call that sets one.
struct Override {
  bool set;
  std::uint32_t error;
};
thread_local Override t_override{false, 0};

void Fail(std::uint32_t error) { t_override = Override{true, error}; }
void Pass() { t_override.set = false; }

// Counts a call of its kind; true when an armed fault makes it fail.
bool Fires(Call call, Fault* fault) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Armed& a = g_armed[static_cast<int>(call)];
  ++a.calls;
  if (!a.on) return false;
  const bool fire = a.fault.mode == Mode::kOnce ? a.calls == a.fault.nth
                                                : a.calls >= a.fault.nth;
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

// The layer's own handle of an object; any other value as it is, for the
// layer to refuse.
Handle RealOf(Handle handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const int i = FindLive(handle);
  return i < 0 ? handle : g_live[i].real;
}

// The handle given out for a new object, or null when the table is full.
Handle AddLive(Handle real, Kind kind) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_liveCount == kMaxLive) return nullptr;
  const Handle handle = platform::ForeignHandle(++g_handlesGiven);
  g_live[g_liveCount++] = LiveEntry{handle, real, kind};
  return handle;
}

void RemoveLive(Handle handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  const int i = FindLive(handle);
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
  if (fire && !fault.exists) {
    Fail(ErrorOf(fault));
    return nullptr;
  }
  Pass();
  const Handle real = make();
  if (real == nullptr) return nullptr;
  const Handle handle = AddLive(real, kind);
  if (handle == nullptr) {
    Real().close(real);
    Fail(ENOMEM);
    return nullptr;
  }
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

void Arm(const Fault& fault) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Armed& a = g_armed[static_cast<int>(fault.call)];
  a.on = true;
  a.fault = fault;
  a.calls = 0;
  a.fired = 0;
}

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
    if (Real().releaseMutex(RealOf(handle))) ++released;
    RemoveTaking(handle);
  }
}

int CloseLiveHandles() {
  int closed = 0;
  for (;;) {
    Handle handle = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_mutex);
      if (g_liveCount == 0) return closed;
      handle = g_live[g_liveCount - 1].handle;
    }
    if (Real().close(RealOf(handle))) ++closed;
    RemoveLive(handle);
  }
}

std::string SystemText(std::uint32_t error) {
  char* message = Real().systemMessage(error);
  std::string text = message != nullptr ? message : "(null)";
  Real().freeSystemMessage(message);
  return text;
}


// ---- The installed calls -------------------------------------------------

namespace {

using platform::kWaitAbandoned;
using platform::kWaitFailed;
using platform::kWaitObject0;

Handle CreateMutexCall() {
  return Create(Call::kCreateMutex, Kind::kMutex, Real().createMutex);
}

Handle CreateEventCall() {
  return Create(Call::kCreateEvent, Kind::kEvent, Real().createEvent);
}

std::uint32_t WaitCall(Handle handle, std::uint32_t ms) {
  const bool mutex = KindOf(handle) == Kind::kMutex;
  Fault fault{mutex ? Call::kLock : Call::kWaitEvent};
  if (Fires(fault.call, &fault)) {
    if (fault.answer == kWaitFailed) {
      Fail(ErrorOf(fault));
    } else {
      Pass();
    }
    return fault.answer;
  }
  Pass();
  const std::uint32_t answer = Real().wait(RealOf(handle), ms);
  if (mutex && (answer == kWaitObject0 || answer == kWaitAbandoned)) {
    AddTaking(handle);
  }
  return answer;
}

bool ReleaseMutexCall(Handle handle) {
  Fault fault{Call::kUnlock};
  if (Fires(fault.call, &fault)) {
    Fail(ErrorOf(fault));
    return false;
  }
  Pass();
  if (!Real().releaseMutex(RealOf(handle))) return false;
  RemoveTaking(handle);
  return true;
}

bool SetEventCall(Handle handle) {
  Fault fault{Call::kSetEvent};
  if (Fires(fault.call, &fault)) {
    Fail(ErrorOf(fault));
    return false;
  }
  Pass();
  return Real().setEvent(RealOf(handle));
}

bool CloseCall(Handle handle) {
  const bool mutex = KindOf(handle) == Kind::kMutex;
  Fault fault{mutex ? Call::kCloseMutex : Call::kCloseEvent};
  if (Fires(fault.call, &fault)) {
    Fail(ErrorOf(fault));
    return false;
  }
  Pass();
  if (!Real().close(RealOf(handle))) return false;
  RemoveLive(handle);
  return true;
}

std::uint32_t LastErrorCall() {
  return t_override.set ? t_override.error : Real().lastError();
}

char* SystemMessageCall(std::uint32_t error) {
  Fault fault{Call::kSystemMessage};
  if (Fires(fault.call, &fault)) {
    Fail(ErrorOf(fault));
    return nullptr;
  }
  Pass();
  return Real().systemMessage(error);
}

bool MutexHeldCall(Handle handle) { return Real().mutexHeld(RealOf(handle)); }

void FreeSystemMessageCall(char* message) { Real().freeSystemMessage(message); }

const platform::PlatformCalls kFaultCalls = {
    CreateMutexCall, CreateEventCall, WaitCall,          ReleaseMutexCall,
    MutexHeldCall,   SetEventCall,    CloseCall,         LastErrorCall,
    SystemMessageCall, FreeSystemMessageCall};

// Before main, so before any thread of the binary uses the layer.
struct Installed {
  Installed() { platform::InstallCalls(&kFaultCalls); }
} g_installed;

}  // namespace
}  // namespace faults
}  // namespace qo
