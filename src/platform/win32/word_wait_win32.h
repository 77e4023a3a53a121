// The Windows side of common/word_wait.h: the Win32 error numbers and last
// error, and the owner id kept in a TLS slot.
#ifndef QO_PLATFORM_WIN32_WORD_WAIT_WIN32_H_
#define QO_PLATFORM_WIN32_WORD_WAIT_WIN32_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {
namespace detail {

inline void SetError(std::uint32_t error) { ::SetLastError(error); }
// A wait, release or set that succeeded leaves the last error as it was, as
// the Win32 calls do.
inline void SetSucceeded() {}
inline std::uint32_t OwnLastError() { return ::GetLastError(); }

constexpr std::uint32_t kErrorBadHandle = ERROR_INVALID_HANDLE;
constexpr std::uint32_t kErrorNotOwner = ERROR_NOT_OWNER;
constexpr std::uint32_t kErrorNoMemory = ERROR_NOT_ENOUGH_MEMORY;
constexpr std::uint32_t kErrorTableFull = ERROR_NO_SYSTEM_RESOURCES;
constexpr std::uint32_t kErrorDepthLimit = 587;  // ERROR_MUTANT_LIMIT_EXCEEDED
constexpr std::uint32_t kErrorWaiterLimit = ERROR_NO_SYSTEM_RESOURCES;

// Free pages are kept: a slot that is used again starts from a generation
// past every one its chunk gave out, whatever the slot holds.
constexpr std::size_t kFirstChunkAlign = 64;

// A thread that ends holding a lock (ExitThread, TerminateThread, at any
// step of taking or releasing it, or inside a hook) leaves it to the next
// waiter, as a kernel mutex left abandoned does.
constexpr std::uint32_t kOwnerCheckMs = 50;
// A thread terminated inside its own wait may have been given the wake
// meant for the next waiter: an event's waiter looks at its word this
// often.
constexpr std::uint32_t kEventCheckMs = 50;

// ---- Owners ---------------------------------------------------------------
//
// The id of common/thread_table.h sits in a TLS slot: kNoSlotYet until the
// first record is made (also by a static initialiser that runs before this
// module's), TLS_OUT_OF_INDEXES when none was free. Neither names a slot,
// so that TlsGetValue answers null for them.
constexpr DWORD kNoSlotYet = TLS_OUT_OF_INDEXES - 1;
extern std::atomic<DWORD> g_recordSlot;
ThreadRecord MakeThreadRecord();

inline std::uint32_t KnownSelfId() {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(
      ::TlsGetValue(g_recordSlot.load(std::memory_order_acquire))));
}

inline ThreadRecord Self() {
  const std::uintptr_t id = reinterpret_cast<std::uintptr_t>(
      ::TlsGetValue(g_recordSlot.load(std::memory_order_acquire)));
  if (id != 0) return ThreadRecord{static_cast<std::uint32_t>(id)};
  return MakeThreadRecord();
}

// Ends the calling thread's record (at its DLL_THREAD_DETACH): a lock it
// still holds is taken over by the next waiter's first look.
void ForgetThreadRecord();
// Gives the TLS slot and the table of thread records back (when the DLL is
// unloaded).
void ReleaseRecordSlot();

// Whether the waits go through WaitOnAddress (true) or the lock table.
bool UsesAddressWaits();

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_WIN32_WORD_WAIT_WIN32_H_
