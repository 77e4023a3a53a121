#include "framework/sync.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "framework/race_annotations.h"
#include "qo/status.h"

namespace qo {

// The guard is announced to a race detector in the host as the lock it is:
// the text's storage comes from the host's heap, where the detector sees
// the writes of two threads that the flag keeps apart.
TextScope::TextScope(TextGuard& guard) : guard_(guard) {
  race::BeforeLock(&guard_);
  platform::LockWord(guard_.busy);
  race::AfterLock(&guard_, true);
}

TextScope::~TextScope() {
  race::BeforeUnlock(&guard_);
  platform::UnlockWord(guard_.busy);
  race::AfterUnlock(&guard_);
}

namespace {

// Mutex failure text: "[operation][function][error]".
void FormatMutexFailure(std::string& text, const char* operation,
                        const char* function) {
  const std::uint32_t error = platform::LastError();
  char buf[256] = {};
  std::snprintf(buf, sizeof buf, "[%s][%s][%u]", operation, function,
                static_cast<unsigned>(error));
  buf[sizeof buf - 1] = '\0';
  text = buf;
}

// Event failure text: "[operation][function][error - system message]", the
// system message as the platform gives it, trailing line break included.
void FormatEventFailure(std::string& text, const char* operation,
                        const char* function) {
  char buf[2048] = {};
  const std::uint32_t error = platform::LastError();
  char* message = platform::SystemMessage(error);
  std::snprintf(buf, sizeof buf, "[%s][%s][%u - %s]", operation, function,
                static_cast<unsigned>(error),
                message != nullptr ? message : "(null)");
  buf[sizeof buf - 1] = '\0';
  platform::FreeSystemMessage(message);
  text = buf;
}

using Formatter = void (*)(std::string&, const char*, const char*);

// A failure text is written where no exception may leave; when memory runs
// out, code still records the failure.
void WriteText(std::string& text, TextGuard& guard, Formatter format,
               const char* operation, const char* function) {
  TextScope scope(guard);
  try {
    format(text, operation, function);
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  guard.hasText.store(!text.empty(), std::memory_order_relaxed);
}

// The rare part of ClearWrapped, kept out of its way.
[[gnu::noinline]] void ClearText(std::string& text, TextGuard& guard) {
  TextScope scope(guard);
  text.clear();
  guard.hasText.store(false, std::memory_order_relaxed);
}

// Every Lock, Unlock, SetEvent and WaitEvent passes here: it leaves the
// shared status alone when there is nothing to clear.
inline void ClearWrapped(std::atomic<int>& code, std::string& text,
                         TextGuard& guard) {
  if (code.load(std::memory_order_relaxed) != kOk) {
    code.store(kOk, std::memory_order_relaxed);
  }
  if (guard.hasText.load(std::memory_order_relaxed)) ClearText(text, guard);
}

// What tells the two wrappers apart in Create and Close: the platform
// object and the names their failure texts give.
struct WrapperKind {
  Formatter format;
  platform::Handle (*make)();
  const char* createOperation;
  const char* closeOperation;
  const char* createFunction;
};

constexpr WrapperKind kMutexKind = {FormatMutexFailure,
                                    platform::CreateMutexHandle,
                                    "CMutex::Create", "CMutex::Close",
                                    "CreateMutex"};
constexpr WrapperKind kEventKind = {FormatEventFailure,
                                    platform::CreateEventHandle,
                                    "CEvent::Create", "CEvent::Close",
                                    "CreateEvent"};

// Close and Create of either wrapper, on its handle and status.
void CloseWrapped(platform::Handle& handle, std::atomic<int>& code,
                  std::string& text, TextGuard& guard,
                  const WrapperKind& kind) {
  if (handle == nullptr) return;
  if (platform::CloseHandle(handle)) {
    handle = nullptr;
  } else {
    WriteText(text, guard, kind.format, kind.closeOperation, "CloseHandle");
    code = kFailed;
  }
}

int CreateWrapped(platform::Handle& handle, std::atomic<int>& code,
                  std::string& text, TextGuard& guard,
                  const WrapperKind& kind) {
  CloseWrapped(handle, code, text, guard, kind);
  handle = kind.make();
  const std::uint32_t error = platform::LastError();
  if (handle == nullptr || error == platform::kErrorAlreadyExists) {
    WriteText(text, guard, kind.format, kind.createOperation,
              kind.createFunction);
    const int result = handle != nullptr ? kAlreadyExists : kFailed;
    code = result;
    return result;
  }
  // A failed close of the old handle stays recorded in code and text.
  return kOk;
}

}  // namespace

// ---- CMutex -------------------------------------------------------------

CMutex::~CMutex() { Close(); }

void CMutex::ClearStatus() { ClearWrapped(code, text, textGuard_); }

int CMutex::Create() {
  ClearStatus();
  if (handle != nullptr) race::LockDestroyed(this);
  const int result = CreateWrapped(handle, code, text, textGuard_, kMutexKind);
  if (handle != nullptr) race::LockCreated(this);
  return result;
}

void CMutex::Close() {
  ClearStatus();
  if (handle == nullptr) return;
  CloseWrapped(handle, code, text, textGuard_, kMutexKind);
  if (handle == nullptr) race::LockDestroyed(this);
}

int CMutex::Lock() {
  ClearStatus();
  if (handle == nullptr) {
    code = kFailed;
    return kFailed;
  }
  int result = kOk;
  race::BeforeLock(this);
  switch (platform::WaitHandle(handle, platform::kInfinite)) {
    case platform::kWaitObject0:
    // The previous owner ended while holding the mutex; the calling thread
    // owns it now and must release it, so this is a success.
    case platform::kWaitAbandoned:
      break;
    case platform::kWaitTimeout:
      result = kWaitTimedOut;
      break;
    default:
      result = kFailed;
      break;
  }
  race::AfterLock(this, result == kOk);
  if (result != kOk) code = result;
  return result;
}

bool CMutex::TryLock() {
  ClearStatus();
  if (handle == nullptr) {
    code = kFailed;
    return false;
  }
  race::BeforeTryLock(this);
  const std::uint32_t waited = platform::WaitHandle(handle, 0);
  const bool taken = waited == platform::kWaitObject0 ||
                     waited == platform::kWaitAbandoned;
  race::AfterLock(this, taken);
  if (!taken) code = waited == platform::kWaitTimeout ? kWaitTimedOut : kFailed;
  return taken;
}

void CMutex::Unlock() {
  ClearStatus();
  if (handle == nullptr) {
    code = kFailed;
    return;
  }
  race::BeforeUnlock(this);
  if (!platform::ReleaseMutexHandle(handle)) code = kFailed;
  race::AfterUnlock(this);
}

// ---- CEvent -------------------------------------------------------------

CEvent::~CEvent() { Close(); }

void CEvent::ClearStatus() { ClearWrapped(code, text, textGuard_); }

int CEvent::Create() {
  ClearStatus();
  return CreateWrapped(handle, code, text, textGuard_, kEventKind);
}

void CEvent::Close() {
  ClearStatus();
  CloseWrapped(handle, code, text, textGuard_, kEventKind);
}

int CEvent::SetEvent() {
  ClearStatus();
  race::Release(this);  // what the setter did, to the waiter it wakes
  if (!platform::SetEventHandle(handle)) {
    WriteText(text, textGuard_, FormatEventFailure, "CEvent::SetEvent",
              "SetEvent");
    code = kFailed;
    return kFailed;
  }
  return kOk;
}

int CEvent::WaitEvent(unsigned ms) {
  ClearStatus();
  switch (platform::WaitHandle(handle, ms)) {
    case platform::kWaitObject0:
      race::Acquire(this);
      return kOk;
    case platform::kWaitTimeout:
      code = kWaitTimedOut;
      return kWaitTimedOut;
    default:
      WriteText(text, textGuard_, FormatEventFailure, "CEvent::WaitEvent",
                "WaitForSingleObject");
      code = kFailed;
      return kFailed;
  }
}

}  // namespace qo
