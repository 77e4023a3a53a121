// The mutex and the event, the same on every system, over the waits on a
// word of common/word_wait.h.
//
// Handles index a table of slots. A slot's address stays mapped while the
// module is loaded: closing it bumps its generation and puts it on a free
// list (or, at its last generation, retires it), and a handle carries the
// generation it was made with, so a null, closed or foreign handle is
// refused instead of touching freed memory. Lookups take no lock; creating
// and closing take the table lock.
//
// Mutex word: 0 free, else the owner's id, with kContended when a thread
// may sleep on it. Taking it is one compare-and-swap from 0 to the id and
// releasing it one exchange back to 0, so the word never shows a holder
// without its id: a waiter can look at the owner in every state, and take
// the mutex over from one that ended. Only the owner counts its recursive
// takings.
//
// Event word: bit 0 is the signal; bits 1-15 count the sleeping waiters
// that have no grant yet, bits 16-31 the grants. Setting an event that has
// such waiters hands one of them a grant instead of raising the signal, so
// two sets with two threads waiting release both. The signal is raised only
// when no waiter is left without a grant. A grant is taken by whichever
// registered waiter finds it first: one whose thread was terminated while
// it waited stays counted, and the grant made for it goes to the next
// waiter.
//
// No call makes a system call unless it has to wait or to wake a thread
// that sleeps.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/common/sync_objects.h"
#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {

using namespace detail;

namespace {

// ---- Waiting --------------------------------------------------------------

// Bounded spins before sleeping; none on a single processor, where the
// thread we wait for cannot run while we spin. Read before this file's
// initialisers ran, they are 0, which only means sleeping sooner.
int SpinLimit(int n) { return ProcessorCount() > 1 ? n : 0; }
// Looks at a held mutex's word before sleeping, with pauses in between that
// double up to kMutexMaxPauses: a queue's critical section is short, and a
// spinner that reads the word less often lets the holder release it, and
// find it again, without the line being pulled away in between.
const int g_mutexSpins = SpinLimit(30);
constexpr int kMutexMaxPauses = 32;
const int g_eventSpins = SpinLimit(200);

// ---- Handle table ---------------------------------------------------------

// A retired slot's generation cannot grow: it is never handed out again.
enum Kind : std::uint32_t { kFree = 0, kMutex = 1, kEvent = 2, kRetired = 3 };
constexpr std::uint32_t kKindBits = 2;

// One cache line each, so that unrelated objects do not share one. All
// zero is a free slot of generation 0.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> tag{0};    // generation << kKindBits | kind
  std::atomic<std::uint32_t> word{0};   // the waited-on word (see the top)
  // Mutex: takings, by the owner only (relaxed: an owner taken over from
  // has no ordering with its successor).
  std::atomic<std::uint32_t> depth{0};
  std::uint32_t nextFree = 0;          // under the table lock: index + 1
};

// A handle is (generation << kIndexBits) | (index + 1): never null. With
// 64-bit pointers a host may hold 2^30 - 1 objects and the generation keeps
// all its 30 bits; with 32-bit pointers 2^20 - 1 objects and 12 bits.
// Generations only grow: a slot whose generation has reached the last one
// is retired when it is closed, so that no handle is ever given out twice
// and a stale one is refused for the life of the process. (The tests build
// the table once more with fewer generation bits, to reach that end.)
constexpr unsigned kIndexBits = sizeof(std::uintptr_t) >= 8 ? 30 : 20;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
#ifdef QO_HANDLE_GENERATION_BITS
constexpr unsigned kHandleGenerationBits = QO_HANDLE_GENERATION_BITS;
#else
constexpr unsigned kHandleGenerationBits =
    sizeof(std::uintptr_t) * 8 - kIndexBits < 32 - kKindBits
        ? sizeof(std::uintptr_t) * 8 - kIndexBits
        : 32 - kKindBits;
#endif
constexpr std::uint32_t kHandleGenerationMask =
    static_cast<std::uint32_t>((std::uint64_t{1} << kHandleGenerationBits) - 1);
// The last generation a slot may be given out with.
constexpr std::uint32_t kLastGeneration = kHandleGenerationMask;
constexpr std::uint32_t kMaxSlots = static_cast<std::uint32_t>(kIndexMask);

// Slots come in chunks of 64 KiB, each allocated on first need at an address
// it keeps until the module is unloaded: a stale handle always reads mapped
// memory and is refused by its generation or kind. A chunk whose slots are
// all free gives its pages back to the system where it can (they read as
// zero, that is free slots, afterwards), and the generations it reached are
// kept beside it so that its slots, when used again, never repeat a handle
// given out before. One wholly free chunk stays resident, so that a host
// creating and releasing one queue over and over does not make the pages
// come and go.
constexpr unsigned kChunkBits = 10;
constexpr std::uint32_t kChunkSlots = 1u << kChunkBits;
constexpr std::uint32_t kMaxChunks = (kMaxSlots >> kChunkBits) + 1;
constexpr std::size_t kChunkBytes = sizeof(Slot) * kChunkSlots;
// Whole pages, so that a free chunk can give them back.
constexpr std::align_val_t kPageAlign{4096};

// The slots of chunk c; the last chunk lacks the index that would not fit.
constexpr std::uint32_t ChunkCapacity(std::uint32_t c) {
  return c == kMaxChunks - 1 ? kChunkSlots - 1 : kChunkSlots;
}

// Table-lock state of one chunk. Links and heads hold index + 1, 0 for none.
// All zero is a chunk that has handed out nothing.
struct ChunkInfo {
  std::uint32_t live;        // slots in use
  std::uint32_t retired;     // slots that are never handed out again
  std::uint32_t fresh;       // slots handed out since the pages were zero
  std::uint32_t freeHead;    // a closed slot of this chunk
  // The generation its fresh slots start from; above kLastGeneration once
  // the chunk is retired.
  std::uint32_t generation;
  std::uint32_t prev, next;  // the list of chunks with a slot to spare
};
static_assert(kLastGeneration < UINT32_MAX, "a retired chunk's generation fits");

// A chunk's slots, written once under the table lock and read by any
// lookup, and the chunk's table-lock state.
struct ChunkEntry {
  std::atomic<Slot*> slots;
  ChunkInfo info;
};

// The first chunk lives in the module itself, enough for hundreds of
// queues. The directory of the others is reserved when the first of them is
// made, and its pages are given memory as chunks are made, so that the
// module carries no table for chunks a host may never need.
alignas(kFirstChunkAlign) Slot g_firstChunk[kChunkSlots];
ChunkInfo g_firstInfo;                           // under the table lock
std::atomic<ChunkEntry*> g_directory{nullptr};  // written under the lock
constexpr std::size_t kDirectoryBytes = sizeof(ChunkEntry) * kMaxChunks;
// Written under the table lock once a chunk's entry is complete; lookups
// read no entry at or past it (those pages may have no memory).
std::atomic<std::uint32_t> g_chunksMade{1};
std::uint32_t g_roomHead = 1;    // under the table lock
std::uint32_t g_spare = 0;        // the resident free chunk + 1
std::uint64_t g_live = 0;         // slots in use, under the table lock

// Under the table lock, for a chunk that was made.
ChunkInfo& Info(std::uint32_t c) {
  return c == 0 ? g_firstInfo
                : g_directory.load(std::memory_order_relaxed)[c].info;
}

// The slots of chunk c, or null when it has none (yet).
inline __attribute__((always_inline)) Slot* ChunkSlots(std::uint32_t c) {
  if (c == 0) return g_firstChunk;
  if (c >= g_chunksMade.load(std::memory_order_acquire)) return nullptr;
  ChunkEntry* directory = g_directory.load(std::memory_order_relaxed);
  if (directory == nullptr) return nullptr;
  return directory[c].slots.load(std::memory_order_relaxed);
}

Handle MakeHandle(std::uint32_t index, std::uint32_t generation) {
  const std::uintptr_t value =
      (static_cast<std::uintptr_t>(generation & kHandleGenerationMask)
       << kIndexBits) |
      (index + 1);
  return reinterpret_cast<Handle>(value);
}

// The slot a handle's index names, live or not, or null: any value is safe
// to pass.
inline __attribute__((always_inline)) Slot* SlotOf(std::uintptr_t value) {
  const std::uintptr_t indexPlusOne = value & kIndexMask;
  if (indexPlusOne == 0) return nullptr;
  const std::uint32_t index = static_cast<std::uint32_t>(indexPlusOne - 1);
  Slot* chunk = ChunkSlots(index >> kChunkBits);
  if (chunk == nullptr) return nullptr;
  return &chunk[index & (kChunkSlots - 1)];
}

// The tag a live slot of the given kind carries when the handle names it.
// A slot's generation never passes the handle's generation bits, so the
// whole check is one compare; the upper bits of a foreign value stay in it
// and never match.
inline std::uintptr_t TagFor(std::uintptr_t value, Kind kind) {
  return ((value >> kIndexBits) << kKindBits) | kind;
}

// The live slot a handle names, of the given kind, or null.
inline __attribute__((always_inline)) Slot* Find(Handle handle, Kind kind) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  Slot* slot = SlotOf(value);
  if (slot == nullptr ||
      slot->tag.load(std::memory_order_acquire) != TagFor(value, kind)) {
    return nullptr;
  }
  return slot;
}

// As Find for a slot of either kind; kind receives the kind found.
inline Slot* FindAny(Handle handle, Kind* kind) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  Slot* slot = SlotOf(value);
  if (slot == nullptr) return nullptr;
  const std::uintptr_t tag = slot->tag.load(std::memory_order_acquire);
  const std::uintptr_t generation = TagFor(value, kFree);
  if (tag == (generation | kMutex)) {
    *kind = kMutex;
  } else if (tag == (generation | kEvent)) {
    *kind = kEvent;
  } else {
    return nullptr;
  }
  return slot;
}

class TableLock {
 public:
  TableLock() { LockHandleTable(); }
  ~TableLock() { UnlockHandleTable(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// The room list, under the table lock.
void AddRoom(std::uint32_t c) {
  Info(c).prev = 0;
  Info(c).next = g_roomHead;
  if (g_roomHead != 0) Info(g_roomHead - 1).prev = c + 1;
  g_roomHead = c + 1;
}

void RemoveRoom(std::uint32_t c) {
  ChunkInfo& info = Info(c);
  if (info.prev != 0) {
    Info(info.prev - 1).next = info.next;
  } else {
    g_roomHead = info.next;
  }
  if (info.next != 0) Info(info.next - 1).prev = info.prev;
  info.prev = info.next = 0;
}

// Slots of a chunk that are live or retired: the chunk has room while fewer
// than its capacity are.
std::uint32_t Taken(const ChunkInfo& info) { return info.live + info.retired; }

// Maps the next chunk; false when the table is full or memory runs out.
bool MakeChunk() {
  const std::uint32_t c = g_chunksMade.load(std::memory_order_relaxed);
  if (c == kMaxChunks) {
    SetError(kErrorTableFull);
    return false;
  }
  ChunkEntry* directory = g_directory.load(std::memory_order_relaxed);
  if (directory == nullptr) {
    // Reads as zero: every entry without slots, every chunk without state.
    directory = static_cast<ChunkEntry*>(ReservePages(kDirectoryBytes));
    if (directory == nullptr) {
      SetError(kErrorNoMemory);
      return false;
    }
    g_directory.store(directory, std::memory_order_relaxed);
  }
  if (!CommitPages(&directory[c], sizeof(ChunkEntry))) {
    SetError(kErrorNoMemory);
    return false;
  }
  void* pages = ::operator new(kChunkBytes, kPageAlign, std::nothrow);
  if (pages == nullptr) {
    SetError(kErrorNoMemory);
    return false;
  }
  directory[c].info = ChunkInfo{};
  directory[c].slots.store(new (pages) Slot[kChunkSlots],
                           std::memory_order_relaxed);
  // The entry before the count: a lookup that reads the count finds it.
  g_chunksMade.store(c + 1, std::memory_order_release);
  AddRoom(c);
  return true;
}

// The generation a closed slot is handed out with next (a retired one's is
// past the last).
std::uint32_t NextGeneration(const Slot& slot) {
  const std::uint32_t tag = slot.tag.load(std::memory_order_relaxed);
  const std::uint32_t g = tag >> kKindBits;
  return (tag & ((1u << kKindBits) - 1)) == kRetired ? g + 1 : g;
}

// Gives a wholly free chunk's pages back, keeping what its generations
// reached: its slots, used again, start beyond every generation they were
// given out with. A chunk whose slots would start beyond the last
// generation is retired whole (its slots refuse every handle: zero pages,
// or closed and retired slots where the system keeps the pages). Under the
// table lock.
void ReleaseChunkPages(std::uint32_t c) {
  ChunkInfo& info = Info(c);
  Slot* slots = ChunkSlots(c);
  std::uint32_t reached = info.generation;
  for (std::uint32_t i = 0; i < info.fresh; ++i) {
    const std::uint32_t g = NextGeneration(slots[i]);
    if (g > reached) reached = g;
  }
  DiscardPages(slots, kChunkBytes);
  info.generation = reached;
  info.fresh = 0;
  info.freeHead = 0;
  const bool hadRoom = Taken(info) < ChunkCapacity(c);
  info.retired = reached > kLastGeneration ? ChunkCapacity(c) : 0;
  if (hadRoom && Taken(info) == ChunkCapacity(c)) RemoveRoom(c);
}

Handle CreateObject(Kind kind) {
  TableLock lock;
  if (g_roomHead == 0 && !MakeChunk()) return nullptr;
  const std::uint32_t c = g_roomHead - 1;
  ChunkInfo& info = Info(c);
  Slot* slots = ChunkSlots(c);
  std::uint32_t i;
  std::uint32_t generation;
  if (info.freeHead != 0) {
    i = info.freeHead - 1;
    info.freeHead = slots[i].nextFree;
    generation = slots[i].tag.load(std::memory_order_relaxed) >> kKindBits;
  } else {
    i = info.fresh++;
    generation = info.generation;
  }
  ++info.live;
  if (Taken(info) == ChunkCapacity(c)) RemoveRoom(c);
  if (g_spare == c + 1) g_spare = 0;
  ++g_live;
  Slot& slot = slots[i];
  slot.word.store(0, std::memory_order_relaxed);
  slot.depth.store(0, std::memory_order_relaxed);
  slot.nextFree = 0;
  slot.tag.store((generation << kKindBits) | kind, std::memory_order_release);
  SetError(0);
  return MakeHandle((c << kChunkBits) | i, generation);
}

// Frees the chunks at unload, but only when no handle is alive: at process
// exit other threads may still use theirs, and the system takes the memory
// back anyway.
struct ChunkRelease {
  ChunkRelease() = default;
  ChunkRelease(const ChunkRelease&) = delete;
  ChunkRelease& operator=(const ChunkRelease&) = delete;
  ~ChunkRelease() {
    TableLock lock;
    if (g_live != 0) return;
    const std::uint32_t made = g_chunksMade.exchange(1, std::memory_order_acq_rel);
    ChunkEntry* directory =
        g_directory.exchange(nullptr, std::memory_order_acq_rel);
    if (directory != nullptr) {
      for (std::uint32_t c = 1; c < made; ++c) {
        ::operator delete(directory[c].slots.load(std::memory_order_relaxed),
                          kPageAlign);
      }
      FreePages(directory, kDirectoryBytes);
    }
    g_spare = 0;
    g_firstInfo.prev = g_firstInfo.next = 0;
    g_roomHead = Taken(g_firstInfo) < ChunkCapacity(0) ? 1 : 0;
  }
} g_chunkRelease;

// ---- Mutex ----------------------------------------------------------------

constexpr std::uint32_t kMaxDepth = 0x7FFFFFFFu;
constexpr std::uint32_t kContended = 0x80000000u;

inline std::uint32_t OwnerOf(std::uint32_t word) { return word & ~kContended; }

// Where a waiter looks at the owner a word names, the taking that put the
// id there also publishes what the owner's record holds (acq_rel; the same
// instruction as acquire on x86), and the waiter's look is ordered after
// its read of the word by an acquire fence.
constexpr std::memory_order kTakeOrder = kTakesOverEndedOwners
                                             ? std::memory_order_acq_rel
                                             : std::memory_order_acquire;

// Takes a mutex held by another thread: spins with backoff, then sleeps
// with kContended in the word, so that the releasing thread wakes a
// sleeper. The deadline is taken before the spin, so that spinning never
// makes a timed wait late. Where the system lets a waiter take over from an
// owner that ended, the sleep ends every kOwnerCheckMs to look at the owner
// the word names, and a waiter that finds it ended swaps its own id in:
// one waiter wins, and the word keeps kContended, so that its release
// wakes the others. Returns kWaitObject0 (the caller sets the depth),
// kWaitAbandoned (taken over, depth set) or kWaitTimeout.
[[gnu::noinline]] std::uint32_t LockContended(Slot& slot, std::uint32_t ms,
                                              std::uint32_t self) {
  const Deadline deadline(ms);
  int pauses = 1;
  for (int i = 0; i < g_mutexSpins; ++i) {
    for (int p = 0; p < pauses; ++p) CpuRelax();
    if (pauses < kMutexMaxPauses) pauses *= 2;
    std::uint32_t c = slot.word.load(std::memory_order_relaxed);
    if (c == 0 &&
        slot.word.compare_exchange_weak(c, self, kTakeOrder,
                                        std::memory_order_relaxed)) {
      return kWaitObject0;
    }
  }
  std::uint32_t c = slot.word.load(std::memory_order_relaxed);
  for (;;) {
    if (c == 0) {
      // Others may sleep on it still: this owner's release wakes one.
      if (slot.word.compare_exchange_weak(c, self | kContended, kTakeOrder,
                                          std::memory_order_relaxed)) {
        return kWaitObject0;
      }
      continue;
    }
    if ((c & kContended) == 0 &&
        !slot.word.compare_exchange_weak(c, c | kContended,
                                         std::memory_order_relaxed,
                                         std::memory_order_relaxed)) {
      continue;
    }
    c |= kContended;
    if (kTakesOverEndedOwners) {
      if (!WaitOnWord(slot.word, c, deadline.Sooner(kOwnerCheckMs))) {
        std::uint32_t seen = c;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (OwnerEnded(OwnerOf(c)) &&
            slot.word.compare_exchange_strong(seen, self | kContended,
                                              kTakeOrder,
                                              std::memory_order_relaxed)) {
          slot.depth.store(1, std::memory_order_relaxed);
          return kWaitAbandoned;
        }
        if (deadline.Passed()) return kWaitTimeout;
      }
    } else if (!WaitOnWord(slot.word, c, deadline)) {
      return kWaitTimeout;
    }
    c = slot.word.load(std::memory_order_relaxed);
  }
}

std::uint32_t WaitMutex(Slot& slot, std::uint32_t ms) {
  const std::uint32_t self = Self().id;
  std::uint32_t c = 0;
  if (!slot.word.compare_exchange_strong(c, self, kTakeOrder,
                                         std::memory_order_relaxed)) {
    if (OwnerOf(c) == self) {
      const std::uint32_t depth = slot.depth.load(std::memory_order_relaxed);
      if (depth == kMaxDepth) {
        SetError(kErrorDepthLimit);
        return kWaitFailed;
      }
      slot.depth.store(depth + 1, std::memory_order_relaxed);
      SetSucceeded();
      return kWaitObject0;
    }
    const std::uint32_t r = ms == 0 ? kWaitTimeout : LockContended(slot, ms, self);
    if (r != kWaitObject0) {
      SetSucceeded();
      return r;
    }
  }
  slot.depth.store(1, std::memory_order_relaxed);
  SetSucceeded();
  return kWaitObject0;
}

// ---- Event ----------------------------------------------------------------

constexpr std::uint32_t kSignalled = 1u;
constexpr std::uint32_t kWaiterOne = 1u << 1;
constexpr std::uint32_t kWaiterMask = 0x7FFFu << 1;
constexpr std::uint32_t kGrantOne = 1u << 16;
constexpr std::uint32_t kGrantMask = 0xFFFFu << 16;

bool TryConsumeSignal(Slot& slot) {
  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  while (v & kSignalled) {
    if (slot.word.compare_exchange_weak(v, v & ~kSignalled,
                                        std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// A registered waiter whose time ran out: it takes a grant made meanwhile
// (a grant must not be left without a taker), or unregisters.
bool GrantOrUnregister(Slot& slot) {
  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  for (;;) {
    if (v & kGrantMask) {
      if (slot.word.compare_exchange_weak(v, v - kGrantOne,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return true;
      }
    } else if (slot.word.compare_exchange_weak(v, v - kWaiterOne,
                                               std::memory_order_relaxed,
                                               std::memory_order_relaxed)) {
      return false;
    }
  }
}

// The part of WaitEvent that waits: kept out of line, so that the calls
// that find the event set or the mutex free pay nothing for it.
[[gnu::noinline]] std::uint32_t WaitEventSlow(Slot& slot, std::uint32_t ms);

void SetEventSlot(Slot& slot);

// A registered waiter of an event that the unwinding of a cancelled thread
// takes away: it leaves the event as a waiter that timed out does, and a
// grant it was given meanwhile goes on to another waiter.
class WaiterCleanup {
 public:
  explicit WaiterCleanup(Slot& slot) : slot_(slot) {}
  ~WaiterCleanup() {
    if (armed_ && GrantOrUnregister(slot_)) SetEventSlot(slot_);
  }
  void Disarm() { armed_ = false; }
  WaiterCleanup(const WaiterCleanup&) = delete;
  WaiterCleanup& operator=(const WaiterCleanup&) = delete;

 private:
  Slot& slot_;
  bool armed_ = true;
};

std::uint32_t WaitEvent(Slot& slot, std::uint32_t ms) {
  SetSucceeded();
  if (TryConsumeSignal(slot)) return kWaitObject0;
  if (ms == 0) return kWaitTimeout;
  return WaitEventSlow(slot, ms);
}

std::uint32_t WaitEventSlow(Slot& slot, std::uint32_t ms) {
  // A set that comes soon is taken without sleeping. Once waiters sleep, a
  // set goes to them, so spinning is pointless. The deadline is taken
  // first, so that the spin counts against it.
  const Deadline deadline(ms);
  for (int i = 0; i < g_eventSpins; ++i) {
    CpuRelax();
    const std::uint32_t v = slot.word.load(std::memory_order_relaxed);
    if (v & kWaiterMask) break;
    if ((v & kSignalled) && TryConsumeSignal(slot)) return kWaitObject0;
  }

  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  for (;;) {
    if (v & kSignalled) {
      if (slot.word.compare_exchange_weak(v, v & ~kSignalled,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return kWaitObject0;
      }
    } else if ((v & kWaiterMask) == kWaiterMask) {
      SetError(kErrorWaiterLimit);  // 32767 threads already wait on this event
      return kWaitFailed;
    } else if (slot.word.compare_exchange_weak(v, v + kWaiterOne,
                                               std::memory_order_relaxed,
                                               std::memory_order_relaxed)) {
      v += kWaiterOne;
      break;
    }
  }
  WaiterCleanup cleanup(slot);
  for (;;) {
    if (v & kGrantMask) {
      if (slot.word.compare_exchange_weak(v, v - kGrantOne,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        cleanup.Disarm();
        return kWaitObject0;
      }
      continue;
    }
    // Where a thread may end inside its own wait without leaving it
    // (TerminateThread), the system may give a wake to that wait: a waiter
    // looks at the word again every kOwnerCheckMs, so that a grant made
    // for it is taken all the same.
    const bool passed = !WaitOnWordCancellable(
        slot.word, v,
        kTakesOverEndedOwners ? deadline.Sooner(kOwnerCheckMs) : deadline);
    if (passed && (!kTakesOverEndedOwners || deadline.Passed())) {
      cleanup.Disarm();
      return GrantOrUnregister(slot) ? kWaitObject0 : kWaitTimeout;
    }
    v = slot.word.load(std::memory_order_relaxed);
  }
}

// Sets an event: hands a grant to a waiter that has none, or raises the
// signal. A set on a set event (which then has no waiter without a grant)
// has no effect and writes nothing: the line stays where it is, and the
// store of the record before it need not drain first. The event thus orders
// only the writes before the set that raised the signal; the queue's own
// state is ordered by its lock.
void SetEventSlot(Slot& slot) {
  std::uint32_t v = slot.word.load(std::memory_order_relaxed);
  if (v & kSignalled) return;
  for (;;) {
    if (v & kWaiterMask) {
      if (slot.word.compare_exchange_weak(v, v - kWaiterOne + kGrantOne,
                                          std::memory_order_release,
                                          std::memory_order_relaxed)) {
        WakeOne(slot.word);
        return;
      }
    } else if (slot.word.compare_exchange_weak(v, v | kSignalled,
                                               std::memory_order_release,
                                               std::memory_order_relaxed)) {
      return;
    }
  }
}


// The table lock: a word lock of its own, taken only to create and close.
std::atomic<std::uint32_t> g_tableWord{0};

}  // namespace

void detail::LockHandleTable() {
  std::uint32_t c = 0;
  if (g_tableWord.compare_exchange_strong(c, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
    return;
  }
  const Deadline never(kInfinite);
  while (g_tableWord.exchange(2, std::memory_order_acquire) != 0) {
    WaitOnWord(g_tableWord, 2, never);
  }
}

void detail::UnlockHandleTable() {
  if (g_tableWord.exchange(0, std::memory_order_release) == 2) {
    WakeOne(g_tableWord);
  }
}

Handle CreateMutexHandle() { return CreateObject(kMutex); }

Handle CreateEventHandle() { return CreateObject(kEvent); }

std::uint32_t WaitHandle(Handle handle, std::uint32_t ms) {
  Kind kind = kFree;
  Slot* slot = FindAny(handle, &kind);
  if (slot == nullptr) {
    SetError(kErrorBadHandle);
    return kWaitFailed;
  }
  return kind == kMutex ? WaitMutex(*slot, ms) : WaitEvent(*slot, ms);
}

bool ReleaseMutexHandle(Handle handle) {
  Slot* slot = Find(handle, kMutex);
  if (slot == nullptr) {
    SetError(kErrorBadHandle);
    return false;
  }
  if (OwnerOf(slot->word.load(std::memory_order_relaxed)) != Self().id) {
    SetError(kErrorNotOwner);
    return false;
  }
  const std::uint32_t depth = slot->depth.load(std::memory_order_relaxed) - 1;
  slot->depth.store(depth, std::memory_order_relaxed);
  if (depth == 0 &&
      (slot->word.exchange(0, std::memory_order_release) & kContended) != 0) {
    WakeOne(slot->word);
  }
  SetSucceeded();
  return true;
}

bool MutexHeld(Handle handle) {
  const Slot* slot = Find(handle, kMutex);
  return slot != nullptr && slot->word.load(std::memory_order_acquire) != 0;
}

bool SetEventHandle(Handle handle) {
  Slot* slot = Find(handle, kEvent);
  if (slot == nullptr) {
    SetError(kErrorBadHandle);
    return false;
  }
  SetEventSlot(*slot);
  SetSucceeded();
  return true;
}

bool CloseHandle(Handle handle) {
  TableLock lock;
  Kind kind = kFree;
  Slot* slot = FindAny(handle, &kind);
  if (slot == nullptr) {
    SetError(kErrorBadHandle);
    return false;
  }
  const std::uint32_t index = static_cast<std::uint32_t>(
      (reinterpret_cast<std::uintptr_t>(handle) & kIndexMask) - 1);
  const std::uint32_t c = index >> kChunkBits;
  ChunkInfo& info = Info(c);
  const std::uint32_t generation =
      slot->tag.load(std::memory_order_relaxed) >> kKindBits;
  const bool wasFull = Taken(info) == ChunkCapacity(c);
  --info.live;
  if (generation == kLastGeneration) {
    // No generation is left for it: it stays out of use.
    slot->tag.store((generation << kKindBits) | kRetired,
                    std::memory_order_release);
    ++info.retired;
  } else {
    slot->tag.store(((generation + 1) << kKindBits) | kFree,
                    std::memory_order_release);
    slot->nextFree = info.freeHead;
    info.freeHead = (index & (kChunkSlots - 1)) + 1;
    if (wasFull) AddRoom(c);
  }
  --g_live;
  if (info.live == 0) {
    if (g_spare == 0) {
      g_spare = c + 1;
    } else {
      ReleaseChunkPages(c);
    }
  }
  SetError(0);
  return true;
}

}  // namespace platform
}  // namespace qo
