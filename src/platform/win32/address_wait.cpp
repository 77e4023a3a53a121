// Waiting on a word under Windows (word_wait_win32.h).
//
// WaitOnAddress, WakeByAddressSingle and WakeByAddressAll came with Windows
// 8, so they are looked up when the module loads, never imported: the DLL
// loads on Windows 7, where the waits go through a table of slim
// reader/writer locks, each with a condition variable, chosen by the word's
// address. Both ways make no system call until a thread has to sleep or to
// wake one that sleeps. A build with QO_WORD_WAIT_TABLE takes the table
// always, so that the tests cover it on any system.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/win32/word_wait_win32.h"

namespace qo {
namespace platform {
namespace detail {
namespace {

// ---- The calls of Windows 8 -------------------------------------------------

using WaitOnAddressFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI*)(PVOID);

struct AddressWaits {
  WaitOnAddressFn wait;
  WakeByAddressFn wakeOne;
  WakeByAddressFn wakeAll;
};

// Every process of Windows 7 and later has kernelbase.dll loaded; since
// Windows 8 it holds the calls. Only looked up: a module's load must not
// load others.
AddressWaits FindAddressWaits() {
  AddressWaits found{nullptr, nullptr, nullptr};
#if !defined(QO_WORD_WAIT_TABLE)
  const HMODULE module = ::GetModuleHandleW(L"kernelbase.dll");
  if (module == nullptr) return found;
  // FARPROC to the calls' own types: the usual way of GetProcAddress.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  found.wait = reinterpret_cast<WaitOnAddressFn>(
      ::GetProcAddress(module, "WaitOnAddress"));
  found.wakeOne = reinterpret_cast<WakeByAddressFn>(
      ::GetProcAddress(module, "WakeByAddressSingle"));
  found.wakeAll = reinterpret_cast<WakeByAddressFn>(
      ::GetProcAddress(module, "WakeByAddressAll"));
#pragma GCC diagnostic pop
  if (found.wait == nullptr || found.wakeOne == nullptr ||
      found.wakeAll == nullptr) {
    found = AddressWaits{nullptr, nullptr, nullptr};
  }
#endif
  return found;
}

// Set when the module loads, by one thread; constant afterwards. Read
// before (by another initialiser), it is looked up then.
AddressWaits g_addressWaits{nullptr, nullptr, nullptr};
std::atomic<bool> g_looked{false};

const AddressWaits& Waits() {
  if (!g_looked.load(std::memory_order_acquire)) {
    g_addressWaits = FindAddressWaits();
    g_looked.store(true, std::memory_order_release);
  }
  return g_addressWaits;
}

struct LookUpAtLoad {
  LookUpAtLoad() { Waits(); }
} g_lookUpAtLoad;

// ---- The table of Windows 7 -------------------------------------------------
//
// A waiter checks the word under its entry's lock and sleeps on the entry's
// condition variable; a waker changes the word first, then passes through
// the lock and wakes. So a wake cannot fall between a waiter's check and its
// sleep. Words share entries, so every wake wakes all of an entry's
// sleepers: a wake of one could reach a waiter of another word. Waiters look
// at their word again after every return.

struct alignas(64) TableEntry {
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
};
constexpr unsigned kTableBits = 6;
// SRWLOCK_INIT and CONDITION_VARIABLE_INIT are all zero.
TableEntry g_table[1u << kTableBits];

TableEntry& EntryOf(const void* address) {
  const std::uint32_t line =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) >> 6);
  return g_table[(line * 0x9E3779B1u) >> (32 - kTableBits)];
}

bool TableWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               DWORD ms) {
  TableEntry& entry = EntryOf(&word);
  bool timedOut = false;
  ::AcquireSRWLockExclusive(&entry.lock);
  if (word.load(std::memory_order_relaxed) == expected &&
      !::SleepConditionVariableSRW(&entry.changed, &entry.lock, ms, 0)) {
    timedOut = ::GetLastError() == ERROR_TIMEOUT;
  }
  ::ReleaseSRWLockExclusive(&entry.lock);
  return !timedOut;
}

void TableWake(std::atomic<std::uint32_t>& word) {
  TableEntry& entry = EntryOf(&word);
  ::AcquireSRWLockExclusive(&entry.lock);
  ::ReleaseSRWLockExclusive(&entry.lock);
  ::WakeAllConditionVariable(&entry.changed);
}

// ---- Clock --------------------------------------------------------------------

std::int64_t CounterNow() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t CounterFrequency() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  return frequency;
}

}  // namespace

Deadline::Deadline(std::uint32_t ms) : infinite_(ms == kInfinite) {
  if (infinite_) return;
  // At most 2^32 ms times a frequency of a few GHz: within 63 bits.
  at_ = CounterNow() + static_cast<std::int64_t>(ms) * CounterFrequency() / 1000;
}

Deadline Deadline::Sooner(std::uint32_t ms) const {
  const Deadline other(ms);
  return infinite_ || (!other.infinite_ && other.at_ < at_) ? other : *this;
}

bool Deadline::Passed() const { return !infinite_ && CounterNow() >= at_; }

DWORD Deadline::RemainingMs() const {
  if (infinite_) return INFINITE;
  const std::int64_t left = at_ - CounterNow();
  if (left <= 0) return 0;
  const std::int64_t frequency = CounterFrequency();
  const std::int64_t ms = (left * 1000 + frequency - 1) / frequency;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// A timed-out sleep of the system may end a little before the counter
// reaches the deadline: then it sleeps again for what is left.
bool WaitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const Deadline& deadline) {
  const AddressWaits& waits = Waits();
  for (;;) {
    const DWORD ms = deadline.RemainingMs();
    if (ms == 0) return false;
    bool woken;
    if (waits.wait != nullptr) {
      woken = waits.wait(&word, &expected, sizeof expected, ms) ||
              ::GetLastError() != ERROR_TIMEOUT;
    } else {
      woken = TableWait(word, expected, ms);
    }
    if (woken) return true;
  }
}

void WakeOne(std::atomic<std::uint32_t>& word) {
  const AddressWaits& waits = Waits();
  if (waits.wakeOne != nullptr) {
    waits.wakeOne(&word);
  } else {
    TableWake(word);
  }
}

void WakeAll(std::atomic<std::uint32_t>& word) {
  const AddressWaits& waits = Waits();
  if (waits.wakeAll != nullptr) {
    waits.wakeAll(&word);
  } else {
    TableWake(word);
  }
}

bool UsesAddressWaits() { return Waits().wait != nullptr; }

int ProcessorCount() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

// ---- Owners ---------------------------------------------------------------
//
// An id is (generation << kEntryBits) | entry, the generation from 1 to
// kLastGeneration: an entry at its last generation is retired when its
// thread ends, so that no id is ever given to two threads. A thread that
// found no entry, TLS slot or creation time is known by its system thread
// id (a multiple of 4) over 4, with kUnrecordedBit: unique among living
// threads, which is all that a thread's own recursion needs.

std::atomic<DWORD> g_recordSlot{kNoSlotYet};

namespace {

constexpr unsigned kEntryBits = 16;
constexpr std::uint32_t kEntries = 1u << kEntryBits;
constexpr std::uint32_t kLastGeneration = (1u << (30 - kEntryBits)) - 1;
constexpr std::uint32_t kUnrecordedBit = 1u << 30;

// Written by the thread it is made for before its id is out, and read by
// any waiter that looks at that id: the generation before and after the
// other fields tells whether they were still that thread's.
struct ThreadEntry {
  std::atomic<std::uint32_t> generation;  // the current one; 0: never used
  std::atomic<std::uint32_t> threadId;
  std::atomic<std::uint32_t> createdLow;
  std::atomic<std::uint32_t> createdHigh;
  std::atomic<std::uint32_t> nextFree;  // on the free list: entry + 1
};

// Taking and giving back an entry takes no lock, so that a thread
// terminated at any point of it leaves the others free to go on (at worst
// its entry is lost). The table is reserved at the first record and its
// pages committed as fresh entries reach them; all zero is an entry never
// used.
constexpr std::size_t kTableBytes = sizeof(ThreadEntry) * kEntries;
std::atomic<ThreadEntry*> g_threadTable{nullptr};
std::atomic<std::uint32_t> g_freshEntry{0};
// The free list's head: entry + 1 in the low half, a count of its changes
// in the high half, so that a head taken and given back meanwhile fails
// the swap.
std::atomic<std::uint64_t> g_freeEntries{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the free list's head is swapped whole");

ThreadEntry* ThreadTable() {
  ThreadEntry* table = g_threadTable.load(std::memory_order_acquire);
  if (table != nullptr) return table;
  auto* made = static_cast<ThreadEntry*>(ReservePages(kTableBytes));
  if (made == nullptr) return nullptr;
  if (!g_threadTable.compare_exchange_strong(table, made,
                                             std::memory_order_acq_rel)) {
    FreePages(made, kTableBytes);
    return table;
  }
  return made;
}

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

// An entry for the calling thread, or kEntries when none is left.
std::uint32_t TakeEntry(ThreadEntry* table, DWORD threadId,
                        const FILETIME& created) {
  std::uint32_t e = kEntries;
  std::uint64_t head = g_freeEntries.load(std::memory_order_acquire);
  while (static_cast<std::uint32_t>(head) != 0) {
    const std::uint32_t top = static_cast<std::uint32_t>(head) - 1;
    const std::uint64_t next =
        ((head >> 32) + 1) << 32 |
        table[top].nextFree.load(std::memory_order_relaxed);
    if (g_freeEntries.compare_exchange_weak(head, next,
                                            std::memory_order_acquire,
                                            std::memory_order_acquire)) {
      e = top;
      break;
    }
  }
  if (e == kEntries) {
    e = g_freshEntry.fetch_add(1, std::memory_order_relaxed);
    if (e >= kEntries) {
      g_freshEntry.store(kEntries, std::memory_order_relaxed);
      return kEntries;
    }
    if (!CommitPages(&table[e], sizeof(ThreadEntry))) return kEntries;
    table[e].generation.store(1, std::memory_order_relaxed);
  }
  ThreadEntry& entry = table[e];
  // After the generation (seqlock writer): a waiter that reads these
  // fields for an earlier generation reads the new one after them.
  std::atomic_thread_fence(std::memory_order_release);
  entry.threadId.store(threadId, std::memory_order_relaxed);
  entry.createdLow.store(created.dwLowDateTime, std::memory_order_relaxed);
  entry.createdHigh.store(created.dwHighDateTime, std::memory_order_relaxed);
  return e;
}

bool SystemThreadEnded(DWORD threadId, const FILETIME* created) {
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
  FILETIME threadCreated, exited, kernel, user;
  if (!ended && created != nullptr &&
      ::GetThreadTimes(thread, &threadCreated, &exited, &kernel, &user)) {
    ended = threadCreated.dwLowDateTime != created->dwLowDateTime ||
            threadCreated.dwHighDateTime != created->dwHighDateTime;
  }
  ::CloseHandle(thread);
  return ended;
}

}  // namespace

ThreadRecord MakeThreadRecord() {
  const DWORD threadId = ::GetCurrentThreadId();
  const ThreadRecord unrecorded{kUnrecordedBit | (threadId >> 2)};
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel,
                        &user)) {
    return unrecorded;
  }
  const DWORD slot = RecordSlot();
  if (slot == TLS_OUT_OF_INDEXES) return unrecorded;
  ThreadEntry* table = ThreadTable();
  const std::uint32_t e =
      table != nullptr ? TakeEntry(table, threadId, created) : kEntries;
  if (e == kEntries) {
    // Kept, so that the id stays the same while the thread holds a mutex.
    ::TlsSetValue(slot, reinterpret_cast<void*>(std::uintptr_t{unrecorded.id}));
    return unrecorded;
  }
  const ThreadRecord self{
      (table[e].generation.load(std::memory_order_relaxed) << kEntryBits) | e};
  ::TlsSetValue(slot, reinterpret_cast<void*>(std::uintptr_t{self.id}));
  return self;
}

void ForgetThreadRecord() {
  const DWORD slot = g_recordSlot.load(std::memory_order_acquire);
  const std::uintptr_t id = reinterpret_cast<std::uintptr_t>(::TlsGetValue(slot));
  if (id == 0) return;
  ::TlsSetValue(slot, nullptr);
  if (id & kUnrecordedBit) return;
  ThreadEntry* table = g_threadTable.load(std::memory_order_acquire);
  if (table == nullptr) return;
  const std::uint32_t e = static_cast<std::uint32_t>(id) & (kEntries - 1);
  ThreadEntry& entry = table[e];
  const std::uint32_t generation =
      entry.generation.load(std::memory_order_relaxed);
  // Past the last generation, the entry names no thread again.
  entry.generation.store(generation + 1, std::memory_order_release);
  if (generation >= kLastGeneration) return;
  std::uint64_t head = g_freeEntries.load(std::memory_order_relaxed);
  do {
    entry.nextFree.store(static_cast<std::uint32_t>(head),
                         std::memory_order_relaxed);
  } while (!g_freeEntries.compare_exchange_weak(
      head, ((head >> 32) + 1) << 32 | (e + 1), std::memory_order_release,
      std::memory_order_relaxed));
}

void ReleaseRecordSlot() {
  const DWORD slot = g_recordSlot.exchange(kNoSlotYet, std::memory_order_acq_rel);
  if (slot != kNoSlotYet && slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
  ThreadEntry* table = g_threadTable.exchange(nullptr, std::memory_order_acq_rel);
  if (table != nullptr) FreePages(table, kTableBytes);
}

bool OwnerEnded(std::uint32_t id) {
  if (id & kUnrecordedBit) {
    return SystemThreadEnded((id & ~kUnrecordedBit) << 2, nullptr);
  }
  const ThreadEntry* table = g_threadTable.load(std::memory_order_acquire);
  if (table == nullptr) return true;  // the module was unloaded meanwhile
  const ThreadEntry& entry = table[id & (kEntries - 1)];
  const std::uint32_t generation = id >> kEntryBits;
  if (entry.generation.load(std::memory_order_acquire) != generation) {
    return true;
  }
  const DWORD threadId = entry.threadId.load(std::memory_order_relaxed);
  FILETIME created;
  created.dwLowDateTime = entry.createdLow.load(std::memory_order_relaxed);
  created.dwHighDateTime = entry.createdHigh.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (entry.generation.load(std::memory_order_relaxed) != generation) {
    return true;
  }
  return SystemThreadEnded(threadId, &created);
}

}  // namespace detail
}  // namespace platform
}  // namespace qo
