// The threads of Windows for common/thread_table.h: a thread's number is
// its system thread id (a multiple of 4) over 4, its start time its
// creation time; a thread that ends normally gives its record back at its
// DLL_THREAD_DETACH (dll_main.cpp). The id sits in a TLS slot.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/common/thread_table.h"
#include "platform/common/word_wait.h"

namespace qo {
namespace platform {
namespace detail {

std::atomic<DWORD> g_recordSlot{kNoSlotYet};

namespace {

// The slot, allocated by the first thread that needs it.
DWORD RecordSlot() {
  DWORD slot = g_recordSlot.load(std::memory_order_acquire);
  if (slot != kNoSlotYet) return slot;
  const DWORD made = ::TlsAlloc();
  if (g_recordSlot.compare_exchange_strong(slot, made,
                                           std::memory_order_acq_rel)) {
    return made;
  }
  if (made != TLS_OUT_OF_INDEXES) ::TlsFree(made);
  return slot;
}

std::uint64_t Started(const FILETIME& created) {
  return std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
}

}  // namespace

bool CurrentThreadIdentity(ThreadIdentity* identity) {
  identity->thread = ::GetCurrentThreadId() >> 2;
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel,
                        &user)) {
    return false;
  }
  identity->started = Started(created);
  return true;
}

bool ThreadIdentityEnded(const ThreadIdentity& identity) {
  const DWORD threadId = identity.thread << 2;
  // The caller has an id of its own: an owner known by the caller's system
  // thread id is an ended thread whose id the system gave again, to the
  // caller, perhaps within the same tick of the clock that dates a
  // thread's creation.
  if (threadId == ::GetCurrentThreadId()) return true;
  const HANDLE thread = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION,
                                     FALSE, threadId);
  if (thread == nullptr) {
    // No thread has that id any more; any other refusal tells nothing.
    return ::GetLastError() == ERROR_INVALID_PARAMETER;
  }
  bool ended = ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  FILETIME created, exited, kernel, user;
  if (!ended && identity.started != 0 &&
      ::GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
    ended = Started(created) != identity.started;
  }
  ::CloseHandle(thread);
  return ended;
}

std::uint32_t CurrentThreadNumber() { return ::GetCurrentThreadId() >> 2; }

std::uint32_t UnrecordedThreadNumber(std::uint32_t number) { return number; }

ThreadRecord MakeThreadRecord() {
  const DWORD slot = RecordSlot();
  if (slot == TLS_OUT_OF_INDEXES) {
    return ThreadRecord{kUnrecordedBit |
                        (CurrentThreadNumber() & kUnrecordedMask)};
  }
  const std::uint32_t id = RecordCurrentThread();
  // Kept, so that the id stays the same while the thread holds a lock.
  ::TlsSetValue(slot, reinterpret_cast<void*>(std::uintptr_t{id}));
  return ThreadRecord{id};
}

void ForgetThreadRecord() {
  const DWORD slot = g_recordSlot.load(std::memory_order_acquire);
  const std::uintptr_t id = reinterpret_cast<std::uintptr_t>(::TlsGetValue(slot));
  if (id == 0) return;
  ::TlsSetValue(slot, nullptr);
  ForgetThread(static_cast<std::uint32_t>(id));
}

void ReleaseRecordSlot() {
  const DWORD slot = g_recordSlot.exchange(kNoSlotYet, std::memory_order_acq_rel);
  if (slot != kNoSlotYet && slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
  ReleaseThreadTable();
}

}  // namespace detail
}  // namespace platform
}  // namespace qo
