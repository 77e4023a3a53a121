// The Windows side of common/word_wait.h: WaitOnAddress and its wakes where
// the system has them (Windows 8 and later), else a table of slim
// reader/writer locks with condition variables (Windows 7); deadlines on
// the performance counter; and the per-thread records that tell a waiter
// whether the owner of a mutex has ended.
#ifndef QO_PLATFORM_WIN32_WORD_WAIT_WIN32_H_
#define QO_PLATFORM_WIN32_WORD_WAIT_WIN32_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace detail {

inline void SetError(std::uint32_t error) { ::SetLastError(error); }
// A wait, release or set that succeeded leaves the last error as it was, as
// the Win32 calls do.
inline void SetSucceeded() {}

constexpr std::uint32_t kErrorBadHandle = ERROR_INVALID_HANDLE;
constexpr std::uint32_t kErrorNotOwner = ERROR_NOT_OWNER;
constexpr std::uint32_t kErrorNoMemory = ERROR_NOT_ENOUGH_MEMORY;
constexpr std::uint32_t kErrorTableFull = ERROR_NO_SYSTEM_RESOURCES;
constexpr std::uint32_t kErrorDepthLimit = 587;  // ERROR_MUTANT_LIMIT_EXCEEDED
constexpr std::uint32_t kErrorWaiterLimit = ERROR_NO_SYSTEM_RESOURCES;

// Free pages are kept: a slot that is used again starts from a generation
// past every one its chunk gave out, whatever the slot holds.
constexpr std::size_t kFirstChunkAlign = 64;
inline void DiscardPages(void*, std::size_t) {}
// Reserved, then committed as needed: a page reserved but not committed
// must not be read, and reading a committed one never faults.
inline void* ReservePages(std::size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE);
}
// Committing a committed page again keeps its contents.
inline bool CommitPages(void* pages, std::size_t bytes) {
  return ::VirtualAlloc(pages, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}
inline void FreePages(void* pages, std::size_t) {
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

// ---- Owners ---------------------------------------------------------------
//
// A mutex's word holds its owner's id, so that taking and releasing it are
// one atomic operation each and a waiter always knows whom to look at. The
// id names an entry of a table of thread records (the system thread id and
// its creation time: the system gives a thread id to a new thread once the
// old one is gone, but never at the same creation time) with the entry's
// generation, which moves on when the thread ends normally: an id never
// names a later thread. The record is made at the thread's first mutex (one
// system call, for the creation time); the TLS slot holds the id.

struct ThreadRecord {
  std::uint32_t id;  // never 0, below 2^31
};

// The TLS slot of the ids: kNoSlotYet until the first record is made (also
// by a static initialiser that runs before this module's),
// TLS_OUT_OF_INDEXES when none was free. Neither names a slot, so that
// TlsGetValue answers null for them.
constexpr DWORD kNoSlotYet = TLS_OUT_OF_INDEXES - 1;
extern std::atomic<DWORD> g_recordSlot;
ThreadRecord MakeThreadRecord();

inline ThreadRecord Self() {
  const std::uintptr_t id = reinterpret_cast<std::uintptr_t>(
      ::TlsGetValue(g_recordSlot.load(std::memory_order_acquire)));
  if (id != 0) return ThreadRecord{static_cast<std::uint32_t>(id)};
  return MakeThreadRecord();
}

// Ends the calling thread's record (at its DLL_THREAD_DETACH): a mutex it
// still holds is taken over by the next waiter's first look.
void ForgetThreadRecord();
// Gives the TLS slot and the table of thread records back (when the DLL
// is unloaded).
void ReleaseRecordSlot();

// A thread that ends holding a mutex (ExitThread, TerminateThread, at any
// step of taking or releasing it, or inside a hook) leaves it to the next
// waiter, as a kernel mutex left abandoned does.
constexpr bool kTakesOverEndedOwners = true;
constexpr std::uint32_t kOwnerCheckMs = 50;
// True when the thread of an owner id has ended, is gone, or its id now
// names another thread.
bool OwnerEnded(std::uint32_t id);

// ---- Waiting --------------------------------------------------------------

// The end of a wait: without limit, or a point on the performance counter.
class Deadline {
 public:
  explicit Deadline(std::uint32_t ms);
  Deadline Sooner(std::uint32_t ms) const;
  bool Passed() const;
  // Milliseconds to go, rounded up: INFINITE without limit, 0 once passed.
  DWORD RemainingMs() const;

 private:
  bool infinite_ = true;
  std::int64_t at_ = 0;  // performance counter ticks
};

bool WaitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const Deadline& deadline);
// Windows threads are not cancelled: the same wait.
inline bool WaitOnWordCancellable(std::atomic<std::uint32_t>& word,
                                  std::uint32_t expected,
                                  const Deadline& deadline) {
  return WaitOnWord(word, expected, deadline);
}
void WakeOne(std::atomic<std::uint32_t>& word);
void WakeAll(std::atomic<std::uint32_t>& word);
int ProcessorCount();

// Whether the waits go through WaitOnAddress (true) or the lock table.
bool UsesAddressWaits();

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_WIN32_WORD_WAIT_WIN32_H_
