// The handle and error calls of platform.h, over the handle table, the
// mutex and the event of this directory, and the word lock of LockWord.
// Each first looks whether a test installed calls of its own
// (platform_calls.h).

#include <atomic>
#include <cstdint>

#include "platform/common/event.h"
#include "platform/common/handle_table.h"
#include "platform/common/mutex.h"
#include "platform/common/word_lock.h"
#include "platform/platform.h"
#include "platform/platform_calls.h"

namespace qo {
namespace platform {

using namespace detail;

namespace {

// Written only before threads use the layer.
const PlatformCalls* g_installed = nullptr;

// The detour through an installed table: out of the way of the calls'
// own code, which stays small enough to be inlined into its callers.
template <typename Result, typename... Args>
[[gnu::cold, gnu::noinline]] Result Installed(Result (*const PlatformCalls::*call)(Args...),
                                              Args... args) {
  return (g_installed->*call)(args...);
}

#define QO_INSTALLED(call, ...)                                   \
  do {                                                            \
    if (__builtin_expect(g_installed != nullptr, 0)) {            \
      return Installed(&PlatformCalls::call, ##__VA_ARGS__);       \
    }                                                             \
  } while (false)

[[gnu::cold, gnu::noinline]] std::uint32_t WaitRefused(Handle handle,
                                                      std::uint32_t ms) {
  if (g_installed != nullptr) return g_installed->wait(handle, ms);
  SetError(kErrorBadHandle);
  return kWaitFailed;
}

[[gnu::cold, gnu::noinline]] bool ReleaseRefused(Handle handle) {
  if (g_installed != nullptr) return g_installed->releaseMutex(handle);
  SetError(kErrorBadHandle);
  return false;
}

[[gnu::cold, gnu::noinline]] bool SetRefused(Handle handle) {
  if (g_installed != nullptr) return g_installed->setEvent(handle);
  SetError(kErrorBadHandle);
  return false;
}

Handle OwnCreateMutex() { return CreateObject(kMutex); }

Handle OwnCreateEvent() { return CreateObject(kEvent); }

std::uint32_t OwnWait(Handle handle, std::uint32_t ms) {
  Kind kind = kFree;
  Slot* slot = FindAny(handle, &kind);
  if (slot == nullptr) {
    SetError(kErrorBadHandle);
    return kWaitFailed;
  }
  return kind == kMutex ? WaitMutex(*slot, ms) : WaitEvent(*slot, ms);
}

bool OwnReleaseMutex(Handle handle) {
  Slot* slot = Find(handle, kMutex);
  if (slot == nullptr) {
    SetError(kErrorBadHandle);
    return false;
  }
  return ReleaseMutex(*slot);
}

bool OwnMutexHeld(Handle handle) {
  const Slot* slot = Find(handle, kMutex);
  return slot != nullptr && MutexSlotHeld(*slot);
}

bool OwnSetEvent(Handle handle) {
  Slot* slot = Find(handle, kEvent);
  if (slot == nullptr) {
    SetError(kErrorBadHandle);
    return false;
  }
  SetEventSlot(*slot);
  SetSucceeded();
  return true;
}

std::uint32_t OwnLastErrorCall() { return OwnLastError(); }

constexpr PlatformCalls kOwnCalls = {
    OwnCreateMutex,   OwnCreateEvent, OwnWait,
    OwnReleaseMutex,  OwnMutexHeld,   OwnSetEvent,
    CloseObject,      OwnLastErrorCall, OwnSystemMessage,
    OwnFreeSystemMessage};

}  // namespace

const PlatformCalls& OwnCalls() { return kOwnCalls; }

void InstallCalls(const PlatformCalls* calls) { g_installed = calls; }

Handle CreateMutexHandle() {
  QO_INSTALLED(createMutex);
  return OwnCreateMutex();
}

Handle CreateEventHandle() {
  QO_INSTALLED(createEvent);
  return OwnCreateEvent();
}

// The calls of every Put and Get look at an installed table only where the
// handle table refused the handle, as every handle of an installed table's
// is refused (ForeignHandle): their own code stays as small as it is
// without a table, and is inlined into its callers as it is.

std::uint32_t WaitHandle(Handle handle, std::uint32_t ms) {
  Kind kind = kFree;
  Slot* slot = FindAny(handle, &kind);
  if (slot == nullptr) return WaitRefused(handle, ms);
  return kind == kMutex ? WaitMutex(*slot, ms) : WaitEvent(*slot, ms);
}

bool ReleaseMutexHandle(Handle handle) {
  Slot* slot = Find(handle, kMutex);
  if (slot == nullptr) return ReleaseRefused(handle);
  return ReleaseMutex(*slot);
}

bool SetEventHandle(Handle handle) {
  Slot* slot = Find(handle, kEvent);
  if (slot == nullptr) return SetRefused(handle);
  SetEventSlot(*slot);
  SetSucceeded();
  return true;
}

bool MutexHeld(Handle handle) {
  QO_INSTALLED(mutexHeld, handle);
  return OwnMutexHeld(handle);
}

bool CloseHandle(Handle handle) {
  QO_INSTALLED(close, handle);
  return CloseObject(handle);
}

std::uint32_t LastError() {
  QO_INSTALLED(lastError);
  return OwnLastError();
}

char* SystemMessage(std::uint32_t error) {
  QO_INSTALLED(systemMessage, error);
  return OwnSystemMessage(error);
}

void FreeSystemMessage(char* message) {
  if (__builtin_expect(g_installed != nullptr, 0)) {
    Installed(&PlatformCalls::freeSystemMessage, message);
    return;
  }
  OwnFreeSystemMessage(message);
}

// A value whose index bits are 0: no slot of the handle table.
Handle ForeignHandle(std::uint32_t n) {
  return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(n) << kIndexBits);
}

std::uint32_t ForeignNumber(Handle handle) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  if ((value & kIndexMask) != 0) return 0;
  return static_cast<std::uint32_t>(value >> kIndexBits);
}

// The last error is kept: the lock guards the writing of a failure's text,
// which reads it afterwards (on Windows, the calls that find the caller's
// id and that look at a holder set it).
void LockWord(std::atomic<std::uint32_t>& word) {
  const std::uint32_t error = OwnLastError();
  const std::uint32_t self = Self().id;
  std::uint32_t seen;
  if (!TryTakeWord(word, self, &seen)) TakeWordContended(word, kInfinite, self);
  SetError(error);
}

void UnlockWord(std::atomic<std::uint32_t>& word) {
  const std::uint32_t error = OwnLastError();
  ReleaseWord(word);
  SetError(error);
}

}  // namespace platform
}  // namespace qo
