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

#define QO_INSTALLED(call, ...)                            \
  do {                                                     \
    if (__builtin_expect(g_installed != nullptr, 0)) {     \
      return g_installed->call(__VA_ARGS__);               \
    }                                                      \
  } while (false)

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

std::uint32_t WaitHandle(Handle handle, std::uint32_t ms) {
  QO_INSTALLED(wait, handle, ms);
  return OwnWait(handle, ms);
}

bool ReleaseMutexHandle(Handle handle) {
  QO_INSTALLED(releaseMutex, handle);
  return OwnReleaseMutex(handle);
}

bool MutexHeld(Handle handle) {
  QO_INSTALLED(mutexHeld, handle);
  return OwnMutexHeld(handle);
}

bool SetEventHandle(Handle handle) {
  QO_INSTALLED(setEvent, handle);
  return OwnSetEvent(handle);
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
    g_installed->freeSystemMessage(message);
    return;
  }
  OwnFreeSystemMessage(message);
}

void LockWord(std::atomic<std::uint32_t>& word) {
  const std::uint32_t self = Self().id;
  std::uint32_t seen;
  if (!TryTakeWord(word, self, &seen)) TakeWordContended(word, kInfinite, self);
}

void UnlockWord(std::atomic<std::uint32_t>& word) { ReleaseWord(word); }

}  // namespace platform
}  // namespace qo
