// The handle table (handle_table.h): its chunks of slots, their free
// lists and generations, and the table lock.

#include "platform/common/handle_table.h"

#include <new>

#include "platform/common/word_lock.h"

namespace qo {
namespace platform {
namespace detail {
namespace {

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
constexpr std::uint32_t kLastHandleGeneration = kHandleGenerationMask;
constexpr std::uint32_t kMaxSlots = static_cast<std::uint32_t>(kIndexMask);

// Chunks of 64 KiB, each allocated on first need at an address it keeps
// until the module is unloaded: a stale handle always reads mapped memory
// and is refused by its generation or kind. A chunk whose slots are all
// free gives its pages back to the system where it can (they read as zero,
// that is free slots, afterwards), and the generations it reached are kept
// beside it so that its slots, when used again, never repeat a handle given
// out before. One wholly free chunk stays resident, so that a host creating
// and releasing one queue over and over does not make the pages come and
// go.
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
  // The generation its fresh slots start from; above kLastHandleGeneration once
  // the chunk is retired.
  std::uint32_t generation;
  std::uint32_t prev, next;  // the list of chunks with a slot to spare
};
static_assert(kLastHandleGeneration < UINT32_MAX, "a retired chunk's generation fits");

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

Slot* ChunkSlots(std::uint32_t c) {
  return c == 0 ? g_firstChunk : LaterChunkSlots(c);
}

Handle MakeHandle(std::uint32_t index, std::uint32_t generation) {
  const std::uintptr_t value =
      (static_cast<std::uintptr_t>(generation & kHandleGenerationMask)
       << kIndexBits) |
      (index + 1);
  return reinterpret_cast<Handle>(value);
}

// The table lock: a word lock of its own, taken only to create and close.
std::atomic<std::uint32_t> g_tableWord{kFreeWord};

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
  info.retired = reached > kLastHandleGeneration ? ChunkCapacity(c) : 0;
  if (hadRoom && Taken(info) == ChunkCapacity(c)) RemoveRoom(c);
}

}  // namespace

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

namespace {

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

}  // namespace

alignas(kFirstChunkAlign) Slot g_firstChunk[kChunkSlots];

Slot* LaterChunkSlots(std::uint32_t c) {
  if (c >= g_chunksMade.load(std::memory_order_acquire)) return nullptr;
  ChunkEntry* directory = g_directory.load(std::memory_order_relaxed);
  if (directory == nullptr) return nullptr;
  return directory[c].slots.load(std::memory_order_relaxed);
}

// A thread that ended holding the table lock leaves it to the next.
void LockHandleTable() {
  const std::uint32_t self = Self().id;
  std::uint32_t seen;
  if (!TryTakeWord(g_tableWord, self, &seen)) {
    TakeWordContended(g_tableWord, kInfinite, self);
  }
}

void UnlockHandleTable() { ReleaseWord(g_tableWord); }

bool CloseObject(Handle handle) {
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
  if (generation == kLastHandleGeneration) {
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

}  // namespace detail
}  // namespace platform
}  // namespace qo
