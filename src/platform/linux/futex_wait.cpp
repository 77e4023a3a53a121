// Waiting on a word under Linux: the futex, with absolute CLOCK_MONOTONIC
// deadlines (common/word_wait.h), and the pages of the handle table.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/common/word_wait.h"

#if defined(__SANITIZE_ADDRESS__)
#define QO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QO_LEAK_CHECKED 1
#endif
#endif
#if defined(QO_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace qo {
namespace platform {
namespace detail {

__thread ThreadState t_state __attribute__((tls_model("initial-exec")));

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

constexpr std::int64_t kNsPerSecond = 1000000000;

std::uint32_t* FutexAddress(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// How long a cancellable wait sleeps before it looks for a cancellation.
constexpr std::uint32_t kCancelSliceMs = 100;

// Sleeps while word holds expected, until the deadline (CLOCK_MONOTONIC
// nanoseconds): the bitset variant takes an absolute time, so repeated
// waits keep the one deadline.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const Deadline& deadline) {
  timespec at{};
  if (!deadline.infinite()) {
    at.tv_sec = static_cast<time_t>(deadline.at() / kNsPerSecond);
    at.tv_nsec = static_cast<long>(deadline.at() % kNsPerSecond);
  }
  const long r = syscall(SYS_futex, FutexAddress(word),
                         FUTEX_WAIT_BITSET_PRIVATE, expected,
                         deadline.infinite() ? nullptr : &at, nullptr,
                         FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

}  // namespace

std::int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

std::int64_t TicksFromMs(std::uint32_t ms) {
  return static_cast<std::int64_t>(ms) * 1000000;
}

bool WaitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const Deadline& deadline) {
  return FutexWait(word, expected, deadline);
}

// A raw system call is not a cancellation point, and asynchronous
// cancellation would unwind C++ frames at instructions their exception
// tables do not describe (a terminate, not an unwinding). So the wait
// sleeps in slices and tests for a pending cancellation, a deferred
// cancellation point, before and after each: a thread cancelled while it
// sleeps unwinds within one slice. A slice that ends before the deadline is
// an early return, which callers already allow.
bool WaitOnWordCancellable(std::atomic<std::uint32_t>& word,
                           std::uint32_t expected, const Deadline& deadline) {
  pthread_testcancel();
  const Deadline slice = deadline.Sooner(kCancelSliceMs);
  const bool woken = FutexWait(word, expected, slice);
  pthread_testcancel();
  return woken || !deadline.Passed();
}

void WakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

void WakeAll(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_PRIVATE, INT32_MAX,
          nullptr, nullptr, 0);
}

int ProcessorCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

namespace {

// A leak checker scans the heap and the module's own memory, not pages
// mapped here: what the handle table keeps in them (the addresses of its
// chunks) must be shown to it as a root, or a chunk of live handles looks
// leaked.
#if defined(QO_LEAK_CHECKED)
void ShowRoots(void* pages, std::size_t bytes) {
  __lsan_register_root_region(pages, bytes);
}
void HideRoots(void* pages, std::size_t bytes) {
  __lsan_unregister_root_region(pages, bytes);
}
#else
void ShowRoots(void*, std::size_t) {}
void HideRoots(void*, std::size_t) {}
#endif

}  // namespace

// The pages read as zero afterwards.
void DiscardPages(void* pages, std::size_t bytes) {
  madvise(pages, bytes, MADV_DONTNEED);
}

// Mapped without reserving swap: the system gives a page memory when it is
// first touched.
void* ReservePages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  ShowRoots(pages, bytes);
  return pages;
}

bool CommitPages(void*, std::size_t) { return true; }

void FreePages(void* pages, std::size_t bytes) {
  HideRoots(pages, bytes);
  munmap(pages, bytes);
}

}  // namespace detail
}  // namespace platform
}  // namespace qo
