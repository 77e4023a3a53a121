// What each system gives the lock, mutex and event of common/: a thread
// waits on a 32-bit word until it changes, another wakes one of the threads
// waiting on it; a monotonic clock; pages for the handle table; and the
// identity of threads, so that a waiter can tell whether the thread that
// holds a lock has ended. Everything else about the objects is common.
//
// The system's header (linux/word_wait_linux.h, win32/word_wait_win32.h)
// defines, in qo::platform::detail, the inline calls declared below and
// these constants:
//
//   kErrorBadHandle      null, closed or foreign handle
//   kErrorNotOwner       release by a thread that does not hold the mutex
//   kErrorNoMemory       creation found no memory for the handle table
//   kErrorTableFull      creation found the handle table full
//   kErrorDepthLimit     the owner took the mutex too many times
//   kErrorWaiterLimit    too many threads wait on one event
//   kFirstChunkAlign     alignment of the handle table's first chunk
//   kOwnerCheckMs        how often a waiter that sleeps on a held lock looks
//                        whether its holder ended (common/thread_table.h)
//   kEventCheckMs        how long an event's waiter sleeps before it looks
//                        at the event's word again (kInfinite: only when
//                        woken), where a wake may go to a thread that ended
//                        in its wait
#ifndef QO_PLATFORM_COMMON_WORD_WAIT_H_
#define QO_PLATFORM_COMMON_WORD_WAIT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace detail {

// ---- Errors (inline, in the system's header) -------------------------------

// Sets the calling thread's last error (LastError).
inline void SetError(std::uint32_t error);
// After a wait, release or set that succeeded: 0 (Linux), or the last
// error left as it was (Windows).
inline void SetSucceeded();
// The calling thread's last error, as the system keeps it.
inline std::uint32_t OwnLastError();
// The system's message text for an error number, and its release
// (platform.h's SystemMessage and FreeSystemMessage).
char* OwnSystemMessage(std::uint32_t error);
void OwnFreeSystemMessage(char* message);

// ---- Threads ----------------------------------------------------------------

// The calling thread's owner id: never 0, below 2^31, and never the id of
// another living thread (common/thread_table.h). Inline, in the system's
// header: one load of a thread-local value once the thread has its record.
struct ThreadRecord {
  std::uint32_t id;
};
inline ThreadRecord Self();
// The calling thread's owner id, or 0 when it has none yet (then it holds
// no lock): no record is made.
inline std::uint32_t KnownSelfId();

// ---- Clock --------------------------------------------------------------------

// The monotonic clock in the system's own ticks, and ms in those ticks.
std::int64_t MonotonicNow();
std::int64_t TicksFromMs(std::uint32_t ms);

// The end of a wait: without limit, or a point on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(std::uint32_t ms)
      : infinite_(ms == kInfinite),
        at_(infinite_ ? 0 : MonotonicNow() + TicksFromMs(ms)) {}
  // The earlier of this deadline and ms from now.
  Deadline Sooner(std::uint32_t ms) const {
    const Deadline other(ms);
    return infinite_ || (!other.infinite_ && other.at_ < at_) ? other : *this;
  }
  bool Passed() const { return !infinite_ && MonotonicNow() >= at_; }
  bool infinite() const { return infinite_; }
  std::int64_t at() const { return at_; }  // ticks; only when not infinite

 private:
  bool infinite_;
  std::int64_t at_;
};

// ---- Waiting on a word ------------------------------------------------------

// Sleeps while word holds expected, until woken or the deadline passes;
// false only when it has passed (an early or spurious return is true).
bool WaitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const Deadline& deadline);
// The same as a cancellation point, where the system has cancellation.
bool WaitOnWordCancellable(std::atomic<std::uint32_t>& word,
                           std::uint32_t expected, const Deadline& deadline);
// Wakes one thread that sleeps on word, if any.
void WakeOne(std::atomic<std::uint32_t>& word);
// Wakes every thread that sleeps on word.
void WakeAll(std::atomic<std::uint32_t>& word);
int ProcessorCount();

// ---- Pages ------------------------------------------------------------------

// Gives whole free pages back; afterwards they read as zero, or keep their
// contents.
void DiscardPages(void* pages, std::size_t bytes);
// Address space for bytes that reads as zero where committed, or null;
// FreePages gives it back.
void* ReservePages(std::size_t bytes);
void FreePages(void* pages, std::size_t bytes);
// Gives the pages of [pages, pages + bytes) memory (false when there is
// none); a no-op where reserved pages already read as zero.
bool CommitPages(void* pages, std::size_t bytes);

}  // namespace detail
}  // namespace platform
}  // namespace qo

#if defined(_WIN32)
#include "platform/win32/word_wait_win32.h"
#else
#include "platform/linux/word_wait_linux.h"
#endif

#endif  // QO_PLATFORM_COMMON_WORD_WAIT_H_
