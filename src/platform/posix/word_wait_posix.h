// The POSIX side of common/word_wait.h: futexes, CLOCK_MONOTONIC deadlines
// and the thread state that LastError reads.
#ifndef QO_PLATFORM_POSIX_WORD_WAIT_POSIX_H_
#define QO_PLATFORM_POSIX_WORD_WAIT_POSIX_H_

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace detail {

struct ThreadState {
  std::uint32_t lastError;
  std::uint32_t ownerId;  // 0 until the thread first takes a mutex
};
// Each handle call writes it, so it sits on the lock's fast path. In a
// shared library the default TLS model makes every access a __tls_get_addr
// call; initial-exec makes it one load. These 8 bytes fit the static TLS
// that the loader keeps in reserve for libraries loaded at run time.
// __thread rather than thread_local: declared here and defined elsewhere, a
// thread_local would be reached through a wrapper that asks whether the
// defining file initialises it.
extern __thread ThreadState t_state __attribute__((tls_model("initial-exec")));

// Owner ids are never reused, unlike kernel thread ids, so a thread born
// after the owner died cannot release that owner's mutex.
extern std::atomic<std::uint32_t> g_nextOwnerId;

inline void SetError(std::uint32_t error) { t_state.lastError = error; }
// After a wait, release or set that succeeded.
inline void SetSucceeded() { t_state.lastError = 0; }

constexpr std::uint32_t kErrorBadHandle = EBADF;
constexpr std::uint32_t kErrorNotOwner = EPERM;
constexpr std::uint32_t kErrorNoMemory = ENOMEM;
constexpr std::uint32_t kErrorTableFull = EMFILE;
constexpr std::uint32_t kErrorDepthLimit = EAGAIN;
constexpr std::uint32_t kErrorWaiterLimit = EAGAIN;

// Whole pages, as the chunks from the heap: a free chunk's pages go back to
// the system.
constexpr std::size_t kFirstChunkAlign = 4096;
void DiscardPages(void* pages, std::size_t bytes);
// Mapped without reserving swap: the system gives a page memory when it is
// first touched.
void* ReservePages(std::size_t bytes);
inline bool CommitPages(void*, std::size_t) { return true; }
void FreePages(void* pages, std::size_t bytes);

struct ThreadRecord {
  std::uint32_t id;
};

inline ThreadRecord Self() {
  std::uint32_t id = t_state.ownerId;
  if (id == 0) {
    // Below 2^31: the mutex word keeps its top bit for itself.
    do {
      id = g_nextOwnerId.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu;
    } while (id == 0);
    t_state.ownerId = id;
  }
  return ThreadRecord{id};
}

// A POSIX thread ends inside the library only by an exit or cancellation
// that unwinds, and the unwinding releases every lock it holds: a waiter
// never has to look for an ended owner.
constexpr bool kTakesOverEndedOwners = false;
constexpr std::uint32_t kOwnerCheckMs = kInfinite;
inline bool OwnerEnded(std::uint32_t) { return false; }

// The end of a wait: without limit, or a point on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(std::uint32_t ms) : infinite_(ms == kInfinite) {
    if (infinite_) return;
    clock_gettime(CLOCK_MONOTONIC, &at_);
    Add(at_, ms);
  }
  // Absolute CLOCK_MONOTONIC time, or null for no limit.
  const timespec* at() const { return infinite_ ? nullptr : &at_; }
  Deadline Sooner(std::uint32_t ms) const {
    Deadline other(ms);
    return infinite_ || (!other.infinite_ && Before(other.at_, at_)) ? other
                                                                      : *this;
  }
  bool Passed() const {
    if (infinite_) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return !Before(now, at_);
  }

 private:
  static void Add(timespec& t, std::uint32_t ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
      t.tv_nsec -= 1000000000L;
      ++t.tv_sec;
    }
  }
  static bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
  bool infinite_;
  timespec at_{};
};

bool WaitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const Deadline& deadline);
bool WaitOnWordCancellable(std::atomic<std::uint32_t>& word,
                           std::uint32_t expected, const Deadline& deadline);
void WakeOne(std::atomic<std::uint32_t>& word);
void WakeAll(std::atomic<std::uint32_t>& word);
int ProcessorCount();

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_POSIX_WORD_WAIT_POSIX_H_
