// The platform calls on Linux, built on futexes.
//
// Handles index a table of slots. A slot's address stays mapped while the
// module is loaded: closing it bumps its generation and puts it on a free
// list (or, at its last generation, retires it), and a handle carries the
// generation it was made with, so a null, closed or foreign handle is
// refused with EBADF instead of touching freed memory. Lookups take no lock; creating and closing take the table lock.
//
// Mutex word: 0 free, 1 held, 2 held and a thread may sleep on it. The
// owner counts its recursive takings without atomics.
//
// Event word: bit 0 is the signal; bits 1-15 count the sleeping waiters
// that have no grant yet, bits 16-31 the grants. Setting an event that has
// such waiters hands one of them a grant instead of raising the signal, so
// two sets with two threads waiting release both, as on Windows. The signal
// is raised only when no waiter is left without a grant.

#include <cxxabi.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

// ---- Thread state ---------------------------------------------------------

struct ThreadState {
  std::uint32_t lastError;
  std::uint32_t ownerId;  // 0 until the thread first takes a mutex
};
// Each handle call writes it, so it sits on the lock's fast path. In a
// shared library the default TLS model makes every access a __tls_get_addr
// call; initial-exec makes it one load. These 8 bytes fit the static TLS
// that the loader keeps in reserve for libraries loaded at run time.
thread_local ThreadState t_state __attribute__((tls_model("initial-exec")));

// Owner ids are never reused, unlike kernel thread ids, so a thread born
// after the owner died cannot release that owner's mutex.
std::atomic<std::uint32_t> g_nextOwnerId{1};

std::uint32_t SelfId() {
  std::uint32_t id = t_state.ownerId;
  if (id == 0) {
    do {
      id = g_nextOwnerId.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);
    t_state.ownerId = id;
  }
  return id;
}

void SetError(std::uint32_t error) { t_state.lastError = error; }

// ---- Waiting --------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
inline void CpuRelax() { __builtin_ia32_pause(); }
#elif defined(__aarch64__) || defined(__arm__)
inline void CpuRelax() { asm volatile("yield" ::: "memory"); }
#else
inline void CpuRelax() {}
#endif

// Bounded spins before sleeping; none on a single processor, where the
// thread we wait for cannot run while we spin. Read before this file's
// initialisers ran, they are 0, which only means sleeping sooner.
int SpinLimit(int n) { return sysconf(_SC_NPROCESSORS_ONLN) > 1 ? n : 0; }
// Looks at a held mutex's word before sleeping, with pauses in between that
// double up to kMutexMaxPauses: a queue's critical section is short, and a
// spinner that reads the word less often lets the holder release it, and
// find it again, without the line being pulled away in between.
const int g_mutexSpins = SpinLimit(30);
constexpr int kMutexMaxPauses = 32;
const int g_eventSpins = SpinLimit(200);

// The end of a wait: without limit, or a point on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(std::uint32_t ms) : infinite_(ms == kInfinite) {
    if (infinite_) return;
    clock_gettime(CLOCK_MONOTONIC, &at_);
    at_.tv_sec += ms / 1000;
    at_.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at_.tv_nsec >= 1000000000L) {
      at_.tv_nsec -= 1000000000L;
      ++at_.tv_sec;
    }
  }
  // Absolute CLOCK_MONOTONIC time, or null for no limit.
  const timespec* at() const { return infinite_ ? nullptr : &at_; }

 private:
  bool infinite_;
  timespec at_{};
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

std::uint32_t* FutexAddress(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while word holds expected, until woken or the deadline passes.
// Returns false only when the deadline has passed; an early or spurious
// return is true and the caller looks at the word again.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const Deadline& deadline) {
  // The bitset variant takes an absolute time on CLOCK_MONOTONIC, so
  // repeated waits keep the one deadline.
  const long r =
      syscall(SYS_futex, FutexAddress(word), FUTEX_WAIT_BITSET_PRIVATE,
              expected, deadline.at(), nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

// How long a cancellable wait sleeps before it looks for a cancellation.
constexpr long kCancelSliceNs = 100L * 1000000L;

// FutexWait as a cancellation point. A raw system call is not one, and
// asynchronous cancellation would unwind C++ frames at instructions their
// exception tables do not describe (a terminate, not an unwinding). So the
// wait sleeps in slices and tests for a pending cancellation, a deferred
// cancellation point, before and after each: a thread cancelled while it
// sleeps unwinds within one slice. A slice that ends before the deadline is
// an early return, which callers already allow.
bool FutexWaitCancellable(std::atomic<std::uint32_t>& word,
                          std::uint32_t expected, const Deadline& deadline) {
  pthread_testcancel();
  timespec slice{};
  clock_gettime(CLOCK_MONOTONIC, &slice);
  slice.tv_nsec += kCancelSliceNs;
  if (slice.tv_nsec >= 1000000000L) {
    slice.tv_nsec -= 1000000000L;
    ++slice.tv_sec;
  }
  const timespec* at = deadline.at();
  const bool last = at != nullptr &&
                    (at->tv_sec < slice.tv_sec ||
                     (at->tv_sec == slice.tv_sec && at->tv_nsec <= slice.tv_nsec));
  const long r = syscall(SYS_futex, FutexAddress(word),
                         FUTEX_WAIT_BITSET_PRIVATE, expected,
                         last ? at : &slice, nullptr, FUTEX_BITSET_MATCH_ANY);
  const bool timedOut = r == -1 && errno == ETIMEDOUT;
  pthread_testcancel();
  return !(timedOut && last);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// ---- Handle table ---------------------------------------------------------

// A retired slot's generation cannot grow: it is never handed out again.
enum Kind : std::uint32_t { kFree = 0, kMutex = 1, kEvent = 2, kRetired = 3 };
constexpr std::uint32_t kKindBits = 2;

// One cache line each, so that unrelated objects do not share one. All
// zero is a free slot of generation 0.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> tag{0};    // generation << kKindBits | kind
  std::atomic<std::uint32_t> word{0};   // the futex word (see the top)
  std::atomic<std::uint32_t> owner{0};  // mutex: owner id, 0 when free
  std::uint32_t depth = 0;              // mutex: takings, owner only
  std::uint32_t nextFree = 0;          // under the table lock: index + 1
};

// A handle is (generation << kIndexBits) | (index + 1): never null. With
// 64-bit pointers a host may hold 2^30 - 1 objects and the generation keeps
// all its 30 bits; with 32-bit pointers 2^20 - 1 objects and 12 bits.
// Generations only grow: a slot whose generation has reached the last one
// is retired when it is closed, so that no handle is ever given out twice
// and a stale one is refused for the life of the process. (The tests build
// this file once more with fewer generation bits, to reach that end.)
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
// all free gives its pages back to the system (they read as zero, that is
// free slots, afterwards), and the generations it reached are kept beside
// it so that its slots, when used again, never repeat a handle given out
// before. One wholly free chunk stays resident, so that a host creating and
// releasing one queue over and over does not make the pages come and go.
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
struct ChunkInfo {
  std::uint32_t live;        // slots in use
  std::uint32_t retired;     // slots that are never handed out again
  std::uint32_t fresh;       // slots handed out since the pages were zero
  std::uint32_t freeHead;   // a closed slot of this chunk
  // The generation its fresh slots start from; above kLastGeneration once
  // the chunk is retired.
  std::uint64_t generation;
  std::uint32_t prev, next;  // the list of chunks with a slot to spare
};

// A chunk's slots, written once under the table lock and read by any
// lookup, and the chunk's table-lock state.
struct ChunkEntry {
  std::atomic<Slot*> slots;
  ChunkInfo info;
};

// The first chunk lives in the module itself, enough for hundreds of
// queues. The directory of the others is mapped when the first of them is
// made (the system gives it pages as they are first touched), so that the
// module carries no table for chunks a host may never need.
alignas(4096) Slot g_firstChunk[kChunkSlots];  // whole pages, as the others
ChunkInfo g_firstInfo;                              // under g_tableLock
std::atomic<ChunkEntry*> g_directory{nullptr};     // written under the lock
constexpr std::size_t kDirectoryBytes = sizeof(ChunkEntry) * kMaxChunks;
pthread_mutex_t g_tableLock = PTHREAD_MUTEX_INITIALIZER;
std::uint32_t g_chunksMade = 1;  // under g_tableLock

ChunkInfo& Info(std::uint32_t c) {
  return c == 0 ? g_firstInfo
                : g_directory.load(std::memory_order_relaxed)[c].info;
}

// The slots of chunk c, or null when it has none (yet).
inline __attribute__((always_inline)) Slot* ChunkSlots(std::uint32_t c) {
  if (c == 0) return g_firstChunk;
  ChunkEntry* directory = g_directory.load(std::memory_order_acquire);
  if (directory == nullptr) return nullptr;
  return directory[c].slots.load(std::memory_order_acquire);
}
std::uint32_t g_roomHead = 1;    // under g_tableLock
std::uint32_t g_spare = 0;        // the resident free chunk + 1
std::uint64_t g_live = 0;         // slots in use, under g_tableLock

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
// A slot's generation counts modulo the handle's generation bits, so the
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
  TableLock() { pthread_mutex_lock(&g_tableLock); }
  ~TableLock() { pthread_mutex_unlock(&g_tableLock); }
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

// Slots of chunk c that are live or retired: the chunk has room while fewer
// than its capacity are.
std::uint32_t Taken(const ChunkInfo& info) { return info.live + info.retired; }

// Maps the next chunk; false when the table is full or memory runs out.
bool MakeChunk() {
  if (g_chunksMade == kMaxChunks) {
    SetError(EMFILE);
    return false;
  }
  if (g_directory.load(std::memory_order_relaxed) == nullptr) {
    void* map = mmap(nullptr, kDirectoryBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
      SetError(ENOMEM);
      return false;
    }
    // Zero pages: every entry without slots, every chunk without state.
    g_directory.store(static_cast<ChunkEntry*>(map), std::memory_order_release);
  }
  void* pages = ::operator new(kChunkBytes, kPageAlign, std::nothrow);
  if (pages == nullptr) {
    SetError(ENOMEM);
    return false;
  }
  Slot* slots = new (pages) Slot[kChunkSlots];
  const std::uint32_t c = g_chunksMade++;
  Info(c) = ChunkInfo{};
  g_directory.load(std::memory_order_relaxed)[c].slots.store(
      slots, std::memory_order_release);
  AddRoom(c);
  return true;
}

// The generation a closed slot is handed out with next (a retired one's is
// past the last).
std::uint64_t NextGeneration(const Slot& slot) {
  const std::uint32_t tag = slot.tag.load(std::memory_order_relaxed);
  const std::uint64_t g = tag >> kKindBits;
  return (tag & ((1u << kKindBits) - 1)) == kRetired ? g + 1 : g;
}

// Gives a wholly free chunk's pages back, keeping what its generations
// reached: its slots, used again, start beyond every generation they were
// given out with. A chunk whose slots would start beyond the last
// generation is retired whole (its zero pages refuse every handle). Under
// the table lock.
void ReleaseChunkPages(std::uint32_t c) {
  ChunkInfo& info = Info(c);
  Slot* slots = ChunkSlots(c);
  std::uint64_t reached = info.generation;
  for (std::uint32_t i = 0; i < info.fresh; ++i) {
    const std::uint64_t g = NextGeneration(slots[i]);
    if (g > reached) reached = g;
  }
  madvise(slots, kChunkBytes, MADV_DONTNEED);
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
    generation = static_cast<std::uint32_t>(info.generation);
  }
  ++info.live;
  if (Taken(info) == ChunkCapacity(c)) RemoveRoom(c);
  if (g_spare == c + 1) g_spare = 0;
  ++g_live;
  Slot& slot = slots[i];
  slot.word.store(0, std::memory_order_relaxed);
  slot.owner.store(0, std::memory_order_relaxed);
  slot.depth = 0;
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
    ChunkEntry* directory = g_directory.exchange(nullptr,
                                                 std::memory_order_acq_rel);
    if (directory != nullptr) {
      for (std::uint32_t c = 1; c < g_chunksMade; ++c) {
        ::operator delete(directory[c].slots.load(std::memory_order_relaxed),
                          kPageAlign);
      }
      munmap(directory, kDirectoryBytes);
    }
    g_chunksMade = 1;
    g_spare = 0;
    g_firstInfo.prev = g_firstInfo.next = 0;
    g_roomHead = Taken(g_firstInfo) < ChunkCapacity(0) ? 1 : 0;
  }
} g_chunkRelease;

// ---- Mutex ----------------------------------------------------------------

constexpr std::uint32_t kMaxDepth = 0x7FFFFFFFu;

// Takes a mutex held by another thread: spins with backoff, then sleeps with
// the word at 2 so that the releasing thread wakes a sleeper. The deadline
// is taken before the spin, so that spinning never makes a timed wait late.
[[gnu::noinline]] bool LockContended(Slot& slot, std::uint32_t ms) {
  const Deadline deadline(ms);
  int pauses = 1;
  for (int i = 0; i < g_mutexSpins; ++i) {
    for (int p = 0; p < pauses; ++p) CpuRelax();
    if (pauses < kMutexMaxPauses) pauses *= 2;
    std::uint32_t c = slot.word.load(std::memory_order_relaxed);
    if (c == 0 &&
        slot.word.compare_exchange_weak(c, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return true;
    }
  }
  while (slot.word.exchange(2, std::memory_order_acquire) != 0) {
    if (!FutexWait(slot.word, 2, deadline)) return false;
  }
  return true;
}

std::uint32_t WaitMutex(Slot& slot, std::uint32_t ms) {
  const std::uint32_t self = SelfId();
  std::uint32_t c = 0;
  if (!slot.word.compare_exchange_strong(c, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    if (slot.owner.load(std::memory_order_relaxed) == self) {
      if (slot.depth == kMaxDepth) {
        SetError(EAGAIN);
        return kWaitFailed;
      }
      ++slot.depth;
      SetError(0);
      return kWaitObject0;
    }
    if (ms == 0 || !LockContended(slot, ms)) {
      SetError(0);
      return kWaitTimeout;
    }
  }
  slot.owner.store(self, std::memory_order_relaxed);
  slot.depth = 1;
  SetError(0);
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
  SetError(0);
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
      SetError(EAGAIN);  // 32767 threads already wait on this event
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
    if (!FutexWaitCancellable(slot.word, v, deadline)) {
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
        FutexWakeOne(slot.word);
        return;
      }
    } else if (slot.word.compare_exchange_weak(v, v | kSignalled,
                                               std::memory_order_release,
                                               std::memory_order_relaxed)) {
      return;
    }
  }
}

// ---- Messages -------------------------------------------------------------

// strerror_r is the GNU one (text returned) or the XSI one (0 and the text
// in the buffer); these pick the text from either.
[[maybe_unused]] const char* ErrorText(char* gnuText, const char*) {
  return gnuText;
}
[[maybe_unused]] const char* ErrorText(int xsiResult, const char* buffer) {
  return xsiResult == 0 ? buffer : nullptr;
}

// ---- Debugger output --------------------------------------------------------
//
// The debug channel of a user is a SOCK_SEQPACKET socket named debug.sock in
// a directory only that user may enter: $QO_DEBUG_DIR when set, else
// $XDG_RUNTIME_DIR, else /tmp/qo-debug-<uid>. A listener (the
// qo_debug_listen tool, or a test's capture) binds it; each process connects
// once and sends one packet per line, so the listener learns the writer's
// process id from the kernel. Nothing here waits: the socket does not block,
// a full listener drops the line, and with no listener a line is dropped
// without a system call (a listener is looked for again after a pause).

// A lock that is only ever tried, never waited for: senders share it,
// and the one thread that connects or closes holds it alone. A child of
// fork simply clears it.
class TryLock {
 public:
  bool TryShared() {
    std::uint32_t v = state_.load(std::memory_order_relaxed);
    do {
      if (v & kAlone) return false;
    } while (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void UnlockShared() { state_.fetch_sub(1, std::memory_order_release); }
  bool TryAlone() {
    std::uint32_t v = 0;
    return state_.compare_exchange_strong(v, kAlone, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void UnlockAlone() { state_.store(0, std::memory_order_release); }
  void Clear() { state_.store(0, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kAlone = 1u << 31;
  std::atomic<std::uint32_t> state_{0};
};

struct DebugChannel {
  TryLock lock;
  int fd = -1;             // under lock; connected when connected is set
  bool connected = false;  // under lock
  // After a failed try, the next one waits a while, unless the channel's
  // directory was named anew meanwhile: while nobody listens, a line costs
  // no system call. Under lock.
  std::int64_t retryAt = 0;  // CLOCK_MONOTONIC_COARSE, nanoseconds
  const char* named[2] = {nullptr, nullptr};
};
// A listener that starts is seen this late at most.
constexpr std::int64_t kRetryNs = 250000000;

std::int64_t CoarseNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
DebugChannel g_debug;

bool DebugChannelPath(sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const char* dir = std::getenv("QO_DEBUG_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
  int n;
  if (dir != nullptr && dir[0] != '\0') {
    n = std::snprintf(address.sun_path, sizeof address.sun_path,
                      "%s/debug.sock", dir);
  } else {
    n = std::snprintf(address.sun_path, sizeof address.sun_path,
                      "/tmp/qo-debug-%u/debug.sock",
                      static_cast<unsigned>(geteuid()));
  }
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof address.sun_path) {
    return false;
  }
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return true;
}

// Connects to the listener, when there is one of the same user. Under the
// channel's lock, held for writing.
void ConnectDebugChannel() {
  sockaddr_un address;
  socklen_t length;
  if (!DebugChannelPath(address, length)) return;
  if (g_debug.fd < 0) {
    g_debug.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        0);
    if (g_debug.fd < 0) return;
  }
  if (connect(g_debug.fd, reinterpret_cast<const sockaddr*>(&address),
              length) != 0) {
    // A refused or failed connection leaves the socket unconnected, ready
    // for the next try; anything else gets a new socket next time.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) {
      close(g_debug.fd);
      g_debug.fd = -1;
    }
    return;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(g_debug.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != geteuid()) {
    close(g_debug.fd);  // a listener of another user gets nothing
    g_debug.fd = -1;
    return;
  }
  g_debug.connected = true;
}

// True when the line went out or was dropped for good; false when the
// connection is gone.
bool SendOnChannel(const char* text, std::size_t length) {
  for (;;) {
    if (send(g_debug.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE;
  }
}

void SendDebugLine(const char* text, std::size_t length) {
  if (g_debug.lock.TryShared()) {
    const bool sent = g_debug.connected && SendOnChannel(text, length);
    g_debug.lock.UnlockShared();
    if (sent) return;
  }
  // Not connected, or the listener has gone: one thread at a time tries to
  // reach the current one; the others drop their lines meanwhile.
  if (!g_debug.lock.TryAlone()) return;
  if (g_debug.connected && !SendOnChannel(text, length)) {
    close(g_debug.fd);
    g_debug.fd = -1;
    g_debug.connected = false;
  }
  if (!g_debug.connected) {
    const char* named[2] = {std::getenv("QO_DEBUG_DIR"),
                            std::getenv("XDG_RUNTIME_DIR")};
    const std::int64_t now = CoarseNow();
    if (now < g_debug.retryAt && named[0] == g_debug.named[0] &&
        named[1] == g_debug.named[1]) {
      g_debug.lock.UnlockAlone();
      return;
    }
    g_debug.named[0] = named[0];
    g_debug.named[1] = named[1];
    ConnectDebugChannel();
    if (!g_debug.connected) g_debug.retryAt = now + kRetryNs;
    if (g_debug.connected && !SendOnChannel(text, length)) {
      close(g_debug.fd);
      g_debug.fd = -1;
      g_debug.connected = false;
    }
  }
  g_debug.lock.UnlockAlone();
}

// Keeps the calling thread from being cancelled for one scope.
class CancelOff {
 public:
  CancelOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CancelOff() { pthread_setcancelstate(state_, &state_); }
  CancelOff(const CancelOff&) = delete;
  CancelOff& operator=(const CancelOff&) = delete;

 private:
  int state_ = 0;
};

// ---- Local time -------------------------------------------------------------
//
// localtime_r takes a lock of the C library that a child of fork may inherit
// held, so the debugger line asks it at most once an hour (zones change
// their offset on the hour) and computes the date itself. A child of fork
// keeps the offset of its parent from then on rather than risk that lock.

std::atomic<std::int64_t> g_offsetUntil{0};  // seconds; 0: not known
std::atomic<long> g_offset{0};
std::atomic<bool> g_offsetFixed{false};

long UtcOffset(time_t seconds) {
  if (seconds < g_offsetUntil.load(std::memory_order_acquire) ||
      g_offsetFixed.load(std::memory_order_relaxed)) {
    return g_offset.load(std::memory_order_relaxed);
  }
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  g_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
  g_offsetUntil.store(static_cast<std::int64_t>(seconds) -
                           static_cast<std::int64_t>(seconds) % 3600 + 3600,
                       std::memory_order_release);
  return local.tm_gmtoff;
}

// ---- Fork and unload --------------------------------------------------------
//
// A child of fork has only the forking thread. The table lock and the
// channel's lock are taken around fork, so that the child never inherits
// them held by a thread it does not have; the child drops the parent's
// connection, so that its lines carry its own process id.

void BeforeFork() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  UtcOffset(now.tv_sec);  // the child's offset
  pthread_mutex_lock(&g_tableLock);
  while (!g_debug.lock.TryAlone()) sched_yield();  // senders never wait
}

void AfterForkParent() {
  g_debug.lock.UnlockAlone();
  pthread_mutex_unlock(&g_tableLock);
}

// The child's one thread is the one that took the locks.
void AfterForkChild() {
  if (g_debug.fd >= 0) close(g_debug.fd);
  g_debug.fd = -1;
  g_debug.connected = false;
  g_debug.retryAt = 0;
  g_debug.lock.Clear();
  pthread_mutex_unlock(&g_tableLock);
  if (g_offsetUntil.load(std::memory_order_relaxed) != 0) {
    g_offsetFixed.store(true, std::memory_order_relaxed);
  }
}

struct ModuleState {
  ModuleState() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }
  ~ModuleState() {
    // At unload the socket goes; at process exit other threads may still
    // send, so they find it closed only under the lock, and when one holds
    // the lock the socket stays for the system to close.
    if (!g_debug.lock.TryAlone()) return;
    if (g_debug.fd >= 0) close(g_debug.fd);
    g_debug.fd = -1;
    g_debug.connected = false;
    g_debug.lock.UnlockAlone();
  }
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;
} g_moduleState;

}  // namespace

Handle CreateMutexHandle() { return CreateObject(kMutex); }

Handle CreateEventHandle() { return CreateObject(kEvent); }

std::uint32_t WaitHandle(Handle handle, std::uint32_t ms) {
  Kind kind = kFree;
  Slot* slot = FindAny(handle, &kind);
  if (slot == nullptr) {
    SetError(EBADF);
    return kWaitFailed;
  }
  return kind == kMutex ? WaitMutex(*slot, ms) : WaitEvent(*slot, ms);
}

bool ReleaseMutexHandle(Handle handle) {
  Slot* slot = Find(handle, kMutex);
  if (slot == nullptr) {
    SetError(EBADF);
    return false;
  }
  if (slot->owner.load(std::memory_order_relaxed) != SelfId()) {
    SetError(EPERM);
    return false;
  }
  if (--slot->depth == 0) {
    slot->owner.store(0, std::memory_order_relaxed);
    if (slot->word.exchange(0, std::memory_order_release) == 2) {
      FutexWakeOne(slot->word);
    }
  }
  SetError(0);
  return true;
}

bool SetEventHandle(Handle handle) {
  Slot* slot = Find(handle, kEvent);
  if (slot == nullptr) {
    SetError(EBADF);
    return false;
  }
  SetEventSlot(*slot);
  SetError(0);
  return true;
}

bool CloseHandle(Handle handle) {
  TableLock lock;
  Kind kind = kFree;
  Slot* slot = FindAny(handle, &kind);
  if (slot == nullptr) {
    SetError(EBADF);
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

std::uint32_t LastError() { return t_state.lastError; }

char* SystemMessage(std::uint32_t error) {
  char buffer[256] = {};
  const char* text = ErrorText(
      strerror_r(static_cast<int>(error), buffer, sizeof buffer), buffer);
  if (text == nullptr) {
    SetError(EINVAL);
    return nullptr;
  }
  const std::size_t length = std::strlen(text);
  char* message = static_cast<char*>(std::malloc(length + 2));
  if (message == nullptr) {
    SetError(ENOMEM);
    return nullptr;
  }
  std::memcpy(message, text, length);
  message[length] = '\n';
  message[length + 1] = '\0';
  SetError(0);
  return message;
}

void FreeSystemMessage(char* message) { std::free(message); }

void DebugOutput(const char* text) {
  if (text == nullptr) return;
  const CancelOff noCancel;
  SendDebugLine(text, std::strlen(text));
}

// The unwinding of thread exit carries no exception object: the handler binds
// no reference to anything.
__attribute__((no_sanitize("undefined"))) void RethrowIfThreadEnds() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

LocalTime CurrentLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t local =
      static_cast<std::int64_t>(now.tv_sec) + UtcOffset(now.tv_sec);
  std::int64_t days = local / 86400;
  std::int64_t second = local % 86400;
  if (second < 0) {
    second += 86400;
    --days;
  }
  // The civil date of a day number counted from 1970-01-01 (proleptic
  // Gregorian calendar, in eras of 400 years).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 -
       dayOfEra / 146096) / 365;
  const std::int64_t day_of_year =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * monthIndex + 2) / 5 + 1);
  const int month =
      static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const int year =
      static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(second / 3600),
                   static_cast<int>(second / 60 % 60),
                   static_cast<int>(second % 60),
                   static_cast<int>(now.tv_nsec / 1000000L)};
}

int ProcessId() { return static_cast<int>(getpid()); }

std::uint32_t ThreadId() {
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

std::int32_t AtomicAdd(volatile std::int32_t* target, std::int32_t value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

std::int32_t AtomicIncrement(volatile std::int32_t* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

std::int32_t AtomicDecrement(volatile std::int32_t* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

void AtomicStoreRelaxed(volatile std::int32_t* target, std::int32_t value) {
  __atomic_store_n(target, value, __ATOMIC_RELAXED);
}

void SymbolsInitialize() {}

void SymbolsCleanup() {}

}  // namespace platform
}  // namespace qo
