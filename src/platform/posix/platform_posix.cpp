// The platform calls on Linux, built on futexes.
//
// Handles index a table of slots. A slot is never freed: closing it bumps
// its generation and puts it on a free list, and a handle carries the
// generation it was made with, so a null, closed or foreign handle is
// refused with EBADF instead of touching freed memory. Lookups take no lock;
// creating and closing take the table lock.
//
// Mutex word: 0 free, 1 held, 2 held and a thread may sleep on it. The
// owner counts its recursive takings without atomics.
//
// Event word: bit 0 is the signal; bits 1-15 count the sleeping waiters
// that have no grant yet, bits 16-31 the grants. Setting an event that has
// such waiters hands one of them a grant instead of raising the signal, so
// two sets with two threads waiting release both, as on Windows. The signal
// is raised only when no waiter is left without a grant.

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

// ---- Thread state ---------------------------------------------------------

struct ThreadState {
  std::uint32_t last_error;
  std::uint32_t owner_id;  // 0 until the thread first takes a mutex
};
// Each handle call writes it, so it sits on the lock's fast path. In a
// shared library the default TLS model makes every access a __tls_get_addr
// call; initial-exec makes it one load. These 8 bytes fit the static TLS
// that the loader keeps in reserve for libraries loaded at run time.
thread_local ThreadState t_state __attribute__((tls_model("initial-exec")));

// Owner ids are never reused, unlike kernel thread ids, so a thread born
// after the owner died cannot release that owner's mutex.
std::atomic<std::uint32_t> g_next_owner_id{1};

std::uint32_t SelfId() {
  std::uint32_t id = t_state.owner_id;
  if (id == 0) {
    do {
      id = g_next_owner_id.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);
    t_state.owner_id = id;
  }
  return id;
}

void SetError(std::uint32_t error) { t_state.last_error = error; }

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
const int g_mutex_spins = SpinLimit(30);
constexpr int kMutexMaxPauses = 32;
const int g_event_spins = SpinLimit(200);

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

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// ---- Handle table ---------------------------------------------------------

enum Kind : std::uint32_t { kFree = 0, kMutex = 1, kEvent = 2 };
constexpr std::uint32_t kKindBits = 2;
constexpr std::uint32_t kKindMask = (1u << kKindBits) - 1;
constexpr std::uint32_t kGenerationMask = (1u << (32 - kKindBits)) - 1;

// One cache line each, so that unrelated objects do not share one.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> tag{0};    // generation << kKindBits | kind
  std::atomic<std::uint32_t> word{0};   // the futex word (see the top)
  std::atomic<std::uint32_t> owner{0};  // mutex: owner id, 0 when free
  std::uint32_t depth = 0;              // mutex: takings, owner only
  std::uint32_t next_free = 0;          // under the table lock
};

// A handle is (generation << kIndexBits) | (index + 1): never null, and
// cut to the width of a pointer the generation keeps at least 12 bits.
constexpr unsigned kIndexBits = 20;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
constexpr unsigned kHandleGenerationBits =
    sizeof(std::uintptr_t) * 8 - kIndexBits < 32 - kKindBits
        ? sizeof(std::uintptr_t) * 8 - kIndexBits
        : 32 - kKindBits;
constexpr std::uint32_t kHandleGenerationMask =
    static_cast<std::uint32_t>((std::uint64_t{1} << kHandleGenerationBits) - 1);
constexpr std::uint32_t kMaxSlots = static_cast<std::uint32_t>(kIndexMask);

constexpr unsigned kChunkBits = 10;
constexpr std::uint32_t kChunkSlots = 1u << kChunkBits;
constexpr std::uint32_t kMaxChunks =
    (kMaxSlots + kChunkSlots - 1) / kChunkSlots;
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

// The first chunk lives in the module itself, enough for hundreds of
// queues; further chunks come from the heap and stay until the module is
// unloaded or the process ends. Slots are never freed before then, so a
// stale handle always reads a live slot and is refused by its generation.
Slot g_first_chunk[kChunkSlots];
std::atomic<Slot*> g_chunks[kMaxChunks] = {{g_first_chunk}};

// Unloading the module releases the heap chunks; a handle used afterwards
// finds no chunk and is refused.
struct ChunkRelease {
  ChunkRelease() = default;
  ChunkRelease(const ChunkRelease&) = delete;
  ChunkRelease& operator=(const ChunkRelease&) = delete;
  ~ChunkRelease() {
    for (std::uint32_t i = 1; i < kMaxChunks; ++i) {
      delete[] g_chunks[i].exchange(nullptr, std::memory_order_acq_rel);
    }
  }
} g_chunk_release;
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
std::uint32_t g_free_head = kNoSlot;  // under g_table_lock
std::uint32_t g_slots_used = 0;       // under g_table_lock

Handle MakeHandle(std::uint32_t index, std::uint32_t generation) {
  const std::uintptr_t value =
      (static_cast<std::uintptr_t>(generation & kHandleGenerationMask)
       << kIndexBits) |
      (index + 1);
  return reinterpret_cast<Handle>(value);
}

// The live slot a handle names, of the given kind (kFree: either kind), or
// null; found receives its kind. Any value is safe to pass.
inline __attribute__((always_inline)) Slot* Find(Handle handle, Kind kind,
                                               Kind* found = nullptr) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  const std::uintptr_t index_plus_one = value & kIndexMask;
  if (index_plus_one == 0) return nullptr;
  const std::uint32_t index = static_cast<std::uint32_t>(index_plus_one - 1);
  Slot* chunk = g_chunks[index >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  Slot* slot = &chunk[index & (kChunkSlots - 1)];
  const std::uint32_t tag = slot->tag.load(std::memory_order_acquire);
  const std::uint32_t slot_kind = tag & kKindMask;
  if (slot_kind == kFree || (kind != kFree && slot_kind != kind))
    return nullptr;
  if (((tag >> kKindBits) & kHandleGenerationMask) != (value >> kIndexBits)) {
    return nullptr;
  }
  if (found != nullptr) *found = static_cast<Kind>(slot_kind);
  return slot;
}

class TableLock {
 public:
  TableLock() { pthread_mutex_lock(&g_table_lock); }
  ~TableLock() { pthread_mutex_unlock(&g_table_lock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

Slot& SlotAt(std::uint32_t index) {
  return g_chunks[index >> kChunkBits].load(
      std::memory_order_relaxed)[index & (kChunkSlots - 1)];
}

Handle CreateObject(Kind kind) {
  TableLock lock;
  std::uint32_t index;
  if (g_free_head != kNoSlot) {
    index = g_free_head;
    g_free_head = SlotAt(index).next_free;
  } else {
    if (g_slots_used == kMaxSlots) {
      SetError(EMFILE);
      return nullptr;
    }
    const std::uint32_t chunk = g_slots_used >> kChunkBits;
    if (g_chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
      Slot* slots = new (std::nothrow) Slot[kChunkSlots];
      if (slots == nullptr) {
        SetError(ENOMEM);
        return nullptr;
      }
      g_chunks[chunk].store(slots, std::memory_order_release);
    }
    index = g_slots_used++;
  }
  Slot& slot = SlotAt(index);
  slot.word.store(0, std::memory_order_relaxed);
  slot.owner.store(0, std::memory_order_relaxed);
  slot.depth = 0;
  const std::uint32_t generation =
      slot.tag.load(std::memory_order_relaxed) >> kKindBits;
  slot.tag.store((generation << kKindBits) | kind, std::memory_order_release);
  SetError(0);
  return MakeHandle(index, generation);
}

// ---- Mutex ----------------------------------------------------------------

constexpr std::uint32_t kMaxDepth = 0x7FFFFFFFu;

// Takes a mutex held by another thread: spins with backoff, then sleeps with
// the word at 2 so that the releasing thread wakes a sleeper. The deadline
// is taken before the spin, so that spinning never makes a timed wait late.
[[gnu::noinline]] bool LockContended(Slot& slot, std::uint32_t ms) {
  const Deadline deadline(ms);
  int pauses = 1;
  for (int i = 0; i < g_mutex_spins; ++i) {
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
  for (int i = 0; i < g_event_spins; ++i) {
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
  for (;;) {
    if (v & kGrantMask) {
      if (slot.word.compare_exchange_weak(v, v - kGrantOne,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return kWaitObject0;
      }
      continue;
    }
    if (!FutexWait(slot.word, v, deadline)) {
      return GrantOrUnregister(slot) ? kWaitObject0 : kWaitTimeout;
    }
    v = slot.word.load(std::memory_order_relaxed);
  }
}

// ---- Messages -------------------------------------------------------------

// strerror_r is the GNU one (text returned) or the XSI one (0 and the text
// in the buffer); these pick the text from either.
[[maybe_unused]] const char* ErrorText(char* gnu_text, const char*) {
  return gnu_text;
}
[[maybe_unused]] const char* ErrorText(int xsi_result, const char* buffer) {
  return xsi_result == 0 ? buffer : nullptr;
}

}  // namespace

Handle CreateMutexHandle() { return CreateObject(kMutex); }

Handle CreateEventHandle() { return CreateObject(kEvent); }

std::uint32_t WaitHandle(Handle handle, std::uint32_t ms) {
  Kind kind = kFree;
  Slot* slot = Find(handle, kFree, &kind);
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
  // A set on a set event (which then has no waiter without a grant) has no
  // effect and writes nothing: the line stays where it is, and the store of
  // the record before it need not drain first. The event thus orders only
  // the writes before the set that raised the signal; the queue's own state
  // is ordered by its lock.
  std::uint32_t v = slot->word.load(std::memory_order_relaxed);
  if (v & kSignalled) {
    SetError(0);
    return true;
  }
  for (;;) {
    if (v & kWaiterMask) {
      if (slot->word.compare_exchange_weak(v, v - kWaiterOne + kGrantOne,
                                           std::memory_order_release,
                                           std::memory_order_relaxed)) {
        FutexWakeOne(slot->word);
        break;
      }
    } else if (slot->word.compare_exchange_weak(v, v | kSignalled,
                                                std::memory_order_release,
                                                std::memory_order_relaxed)) {
      break;
    }
  }
  SetError(0);
  return true;
}

bool CloseHandle(Handle handle) {
  TableLock lock;
  Slot* slot = Find(handle, kFree);
  if (slot == nullptr) {
    SetError(EBADF);
    return false;
  }
  const std::uint32_t index = static_cast<std::uint32_t>(
      (reinterpret_cast<std::uintptr_t>(handle) & kIndexMask) - 1);
  const std::uint32_t generation =
      ((slot->tag.load(std::memory_order_relaxed) >> kKindBits) + 1) &
      kGenerationMask;
  slot->tag.store((generation << kKindBits) | kFree, std::memory_order_release);
  slot->next_free = g_free_head;
  g_free_head = index;
  SetError(0);
  return true;
}

std::uint32_t LastError() { return t_state.last_error; }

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
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

LocalTime CurrentLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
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
