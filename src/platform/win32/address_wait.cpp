// Waiting on a word under Windows (word_wait_win32.h).
//
// WaitOnAddress and WakeByAddressSingle came with Windows
// 8, so they are looked up when the module loads, never imported: the DLL
// loads on Windows 7, where the waits go through a table of slim
// reader/writer locks, each with a condition variable, chosen by the word's
// address. Both ways make no system call until a thread has to sleep or to
// wake one that sleeps. A build with QO_WORD_WAIT_TABLE takes the table
// always, so that the tests cover it on any system.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/common/word_wait.h"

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

// Milliseconds to go, rounded up: INFINITE without limit, 0 once passed.
DWORD RemainingMs(const Deadline& deadline) {
  if (deadline.infinite()) return INFINITE;
  const std::int64_t left = deadline.at() - CounterNow();
  if (left <= 0) return 0;
  const std::int64_t frequency = CounterFrequency();
  const std::int64_t ms = (left * 1000 + frequency - 1) / frequency;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

std::int64_t MonotonicNow() { return CounterNow(); }

// At most 2^32 ms times a frequency of a few GHz: within 63 bits.
std::int64_t TicksFromMs(std::uint32_t ms) {
  return static_cast<std::int64_t>(ms) * CounterFrequency() / 1000;
}

// A timed-out sleep of the system may end a little before the counter
// reaches the deadline: then it sleeps again for what is left.
bool WaitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const Deadline& deadline) {
  const AddressWaits& waits = Waits();
  for (;;) {
    const DWORD ms = RemainingMs(deadline);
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

// Windows threads are not cancelled: the same wait.
bool WaitOnWordCancellable(std::atomic<std::uint32_t>& word,
                           std::uint32_t expected, const Deadline& deadline) {
  return WaitOnWord(word, expected, deadline);
}

bool UsesAddressWaits() { return Waits().wait != nullptr; }

int ProcessorCount() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

// Reserved, then committed as needed: a page reserved but not committed
// must not be read, and reading a committed one never faults.
void* ReservePages(std::size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE);
}

// Committing a committed page again keeps its contents.
bool CommitPages(void* pages, std::size_t bytes) {
  return ::VirtualAlloc(pages, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void DiscardPages(void*, std::size_t) {}

void FreePages(void* pages, std::size_t) { ::VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace detail
}  // namespace platform
}  // namespace qo
