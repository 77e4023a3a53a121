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
// A thread is known by an id from a counter, never reused, and by its
// system thread id with its creation time: the system gives a thread id to
// a new thread once the old one is gone, but never at the same creation
// time. The record is made at the thread's first mutex (one system call, for
// the creation time) and kept in a TLS slot.

struct ThreadRecord {
  std::uint32_t id;
  std::uint32_t threadId;
  FILETIME created;  // zero when the system would not tell
};

// The TLS slot of the records: kNoSlotYet until the first record is made
// (also by a static initialiser that runs before this module's),
// TLS_OUT_OF_INDEXES when none was free. Neither names a slot, so that
// TlsGetValue answers null for them.
constexpr DWORD kNoSlotYet = TLS_OUT_OF_INDEXES - 1;
extern std::atomic<DWORD> g_recordSlot;
ThreadRecord MakeThreadRecord();

// By value: a thread that found no TLS slot or memory has no record to
// point to.
inline ThreadRecord Self() {
  const void* record =
      ::TlsGetValue(g_recordSlot.load(std::memory_order_acquire));
  if (record != nullptr) return *static_cast<const ThreadRecord*>(record);
  return MakeThreadRecord();
}

// Frees the calling thread's record (at its DLL_THREAD_DETACH).
void ForgetThreadRecord();
// Gives the TLS slot back (when the DLL is unloaded).
void ReleaseRecordSlot();

struct OwnerMark {
  std::atomic<std::uint32_t> threadId{0};
  std::atomic<std::uint32_t> createdLow{0};
  std::atomic<std::uint32_t> createdHigh{0};
};

inline void MarkOwner(OwnerMark& mark, const ThreadRecord& self) {
  mark.threadId.store(self.threadId, std::memory_order_relaxed);
  mark.createdLow.store(self.created.dwLowDateTime, std::memory_order_relaxed);
  mark.createdHigh.store(self.created.dwHighDateTime, std::memory_order_relaxed);
}

// A thread that ends holding a mutex (ExitThread, TerminateThread, inside a
// hook) leaves it to the next waiter, as a kernel mutex left abandoned does.
constexpr bool kTakesOverEndedOwners = true;
constexpr std::uint32_t kOwnerCheckMs = 50;
// Opens the marked thread: true when it is gone, has ended, or its id now
// names another thread.
bool OwnerEnded(const OwnerMark& mark);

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
