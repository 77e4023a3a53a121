// The table of thread records (thread_table.h).

#include "platform/common/thread_table.h"

#include <atomic>
#include <cstdint>

#include "platform/common/word_wait.h"

namespace qo {
namespace platform {
namespace detail {
namespace {

// An entry's state: generation << 1 | kInUse; 0 for an entry never used.
// Written by the thread an entry is given to before its id is out, and read
// by any waiter that looks at that id: the state before and after the other
// fields tells whether they were still that thread's (a sequence lock whose
// writer moves the generation on before it writes anew).
constexpr std::uint32_t kInUse = 1;

struct ThreadEntry {
  std::atomic<std::uint32_t> state;
  std::atomic<std::uint32_t> thread;
  std::atomic<std::uint32_t> startedLow;
  std::atomic<std::uint32_t> startedHigh;
  std::atomic<std::uint32_t> nextFree;  // on the free list: entry + 1
};

// Reserved at the first record, its pages given memory as fresh entries
// reach them; all zero is an entry never used. It stays while the module is
// loaded: a waiter may look at an entry at any time.
constexpr std::size_t kTableBytes = sizeof(ThreadEntry) * kEntries;
std::atomic<ThreadEntry*> g_table{nullptr};
std::atomic<std::uint32_t> g_freshEntry{0};
// The free list's head: entry + 1 in the low half, a count of its changes
// in the high half, so that a head taken and given back meanwhile fails
// the swap.
std::atomic<std::uint64_t> g_freeEntries{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the free list's head is swapped whole");
// Where the next look for entries of ended threads starts.
std::atomic<std::uint32_t> g_reclaimCursor{0};
// How many entries one look reads: each costs a few system calls.
constexpr std::uint32_t kReclaimBatch = kEntries < 64 ? kEntries : 64;

constexpr std::uint32_t kNoEntry = kEntries;

ThreadEntry* Table() { return g_table.load(std::memory_order_acquire); }

// The table, reserved by the first thread that needs it; null when there
// is no address space for it.
ThreadEntry* MakeTable() {
  ThreadEntry* table = Table();
  if (table != nullptr) return table;
  auto* made = static_cast<ThreadEntry*>(ReservePages(kTableBytes));
  if (made == nullptr) return nullptr;
  if (!g_table.compare_exchange_strong(table, made,
                                       std::memory_order_acq_rel)) {
    FreePages(made, kTableBytes);
    return table;
  }
  return made;
}

std::uint32_t PopFree() {
  std::uint64_t head = g_freeEntries.load(std::memory_order_acquire);
  while (static_cast<std::uint32_t>(head) != 0) {
    const std::uint32_t top = static_cast<std::uint32_t>(head) - 1;
    const std::uint64_t next =
        ((head >> 32) + 1) << 32 |
        Table()[top].nextFree.load(std::memory_order_relaxed);
    if (g_freeEntries.compare_exchange_weak(head, next,
                                            std::memory_order_acquire,
                                            std::memory_order_acquire)) {
      return top;
    }
  }
  return kNoEntry;
}

void PushFree(std::uint32_t e) {
  std::uint64_t head = g_freeEntries.load(std::memory_order_relaxed);
  do {
    Table()[e].nextFree.store(static_cast<std::uint32_t>(head),
                                std::memory_order_relaxed);
  } while (!g_freeEntries.compare_exchange_weak(
      head, ((head >> 32) + 1) << 32 | (e + 1), std::memory_order_release,
      std::memory_order_relaxed));
}

std::uint32_t TakeFresh() {
  if (g_freshEntry.load(std::memory_order_relaxed) >= kEntries) return kNoEntry;
  const std::uint32_t e = g_freshEntry.fetch_add(1, std::memory_order_relaxed);
  if (e >= kEntries) {
    g_freshEntry.store(kEntries, std::memory_order_relaxed);
    return kNoEntry;
  }
  if (!CommitPages(&Table()[e], sizeof(ThreadEntry))) return kNoEntry;
  return e;
}

// Moves an entry in state seen on to its next generation, once: of a
// thread's own end and a look that found it ended, one wins. The winner
// gives the entry back to the free list, or retires it at its last
// generation.
void EndEntry(std::uint32_t e, std::uint32_t seen) {
  const std::uint32_t next = (seen >> 1) + 1;
  if (!Table()[e].state.compare_exchange_strong(
          seen, next << 1, std::memory_order_release,
          std::memory_order_relaxed)) {
    return;
  }
  if (next <= kLastGeneration) PushFree(e);
}

// The identity an entry holds in state, or false when the entry no longer
// is in that state.
bool ReadEntry(const ThreadEntry& entry, std::uint32_t state,
               ThreadIdentity* identity) {
  if (entry.state.load(std::memory_order_acquire) != state) return false;
  // Acquire: a field written by a later holder of the entry brings along
  // the state it moved on before, which the second look then sees.
  identity->thread = entry.thread.load(std::memory_order_acquire);
  identity->started =
      std::uint64_t{entry.startedHigh.load(std::memory_order_acquire)} << 32 |
      entry.startedLow.load(std::memory_order_acquire);
  return entry.state.load(std::memory_order_relaxed) == state;
}

// Gives back the entries of one batch whose threads ended without giving
// them back themselves.
void ReclaimEnded() {
  const std::uint32_t first =
      g_reclaimCursor.fetch_add(kReclaimBatch, std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < kReclaimBatch; ++i) {
    const std::uint32_t e = (first + i) & (kEntries - 1);
    // Only entries given out before, whose taker may not have given the
    // page memory yet: committing it again keeps what it holds.
    if (e >= g_freshEntry.load(std::memory_order_relaxed) ||
        !CommitPages(&Table()[e], sizeof(ThreadEntry))) {
      continue;
    }
    const std::uint32_t state = Table()[e].state.load(std::memory_order_acquire);
    if ((state & kInUse) == 0) continue;
    ThreadIdentity identity{};
    if (ReadEntry(Table()[e], state, &identity) &&
        ThreadIdentityEnded(identity)) {
      EndEntry(e, state);
    }
  }
}

void WriteEntry(ThreadEntry& entry, const ThreadIdentity& identity) {
  // Release: after the state moved on (the reader's side of ReadEntry).
  entry.thread.store(identity.thread, std::memory_order_release);
  entry.startedLow.store(static_cast<std::uint32_t>(identity.started),
                         std::memory_order_release);
  entry.startedHigh.store(static_cast<std::uint32_t>(identity.started >> 32),
                          std::memory_order_release);
}

std::uint32_t Unrecorded() {
  return kUnrecordedBit | (CurrentThreadNumber() & kUnrecordedMask);
}

}  // namespace

std::uint32_t RecordCurrentThread() {
  ThreadIdentity identity{};
  // Without a start time, a later thread of the same number could not be
  // told apart.
  if (!CurrentThreadIdentity(&identity) || identity.started == 0) {
    return Unrecorded();
  }
  ThreadEntry* table = MakeTable();
  if (table == nullptr) return Unrecorded();
  std::uint32_t e = PopFree();
  if (e == kNoEntry) e = TakeFresh();
  if (e == kNoEntry) {
    ReclaimEnded();
    e = PopFree();
  }
  if (e == kNoEntry) return Unrecorded();
  ThreadEntry& entry = table[e];
  std::uint32_t generation = entry.state.load(std::memory_order_relaxed) >> 1;
  if (generation == 0) generation = 1;  // a fresh entry
  WriteEntry(entry, identity);
  entry.state.store(generation << 1 | kInUse, std::memory_order_release);
  return generation << kEntryBits | e;
}

void ForgetThread(std::uint32_t id) {
  if (id & kUnrecordedBit) return;
  const std::uint32_t e = id & (kEntries - 1);
  EndEntry(e, (id >> kEntryBits) << 1 | kInUse);
}

void RenewThread(std::uint32_t id) {
  if (id & kUnrecordedBit) return;
  ThreadIdentity identity{};
  if (!CurrentThreadIdentity(&identity)) return;
  // The only thread of its process: nobody reads the entry meanwhile.
  WriteEntry(Table()[id & (kEntries - 1)], identity);
}

bool OwnerEnded(std::uint32_t id) {
  ThreadIdentity identity{};
  if (id & kUnrecordedBit) {
    identity.thread = UnrecordedThreadNumber(id & kUnrecordedMask);
    return ThreadIdentityEnded(identity);
  }
  const ThreadEntry* table = Table();
  if (table == nullptr) return true;  // the module was unloaded meanwhile
  const std::uint32_t state = (id >> kEntryBits) << 1 | kInUse;
  if (!ReadEntry(table[id & (kEntries - 1)], state, &identity)) return true;
  return ThreadIdentityEnded(identity);
}

void ReleaseThreadTable() {
  ThreadEntry* table = g_table.exchange(nullptr, std::memory_order_acq_rel);
  if (table != nullptr) FreePages(table, kTableBytes);
}

}  // namespace detail
}  // namespace platform
}  // namespace qo
