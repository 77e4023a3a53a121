// The lock on one 32-bit word under the mutex, the handle table's lock and
// the text guard of platform.h's LockWord.
//
// The word is kFreeWord, or the holder's owner id (common/thread_table.h)
// with kContended when a thread may sleep on it. Taking it is one
// compare-and-swap from kFreeWord to the id, releasing it one exchange back
// to kFreeWord, so the word never shows a holder without its id: a waiter
// can look at the holder in every state, and take the lock over from one
// that ended.
#ifndef QO_PLATFORM_COMMON_WORD_LOCK_H_
#define QO_PLATFORM_COMMON_WORD_LOCK_H_

#include <atomic>
#include <cstdint>

#include "platform/common/word_wait.h"

namespace qo {
namespace platform {
namespace detail {

constexpr std::uint32_t kFreeWord = 0;
constexpr std::uint32_t kContended = 0x80000000u;

inline std::uint32_t OwnerOf(std::uint32_t word) { return word & ~kContended; }

// Where a waiter looks at the owner a word names, the taking that put the
// id there also publishes what the owner's record holds (acq_rel; the same
// instruction as acquire on x86), and the waiter reads the word with
// acquire before it looks.
constexpr std::memory_order kTakeOrder = std::memory_order_acq_rel;

// Takes a free lock; otherwise leaves seen holding the word found.
inline bool TryTakeWord(std::atomic<std::uint32_t>& word, std::uint32_t self,
                        std::uint32_t* seen) {
  *seen = kFreeWord;
  return word.compare_exchange_strong(*seen, self, kTakeOrder,
                                      std::memory_order_relaxed);
}

// Takes a lock held by another thread: spins with backoff, then sleeps with
// kContended in the word, so that the releasing thread wakes a sleeper. The
// deadline is taken before the spin, so that spinning never makes a timed
// wait late. The sleep ends every kOwnerCheckMs to look at the owner the
// word names, and a waiter that finds it ended swaps its own id in: one
// waiter wins, and the word keeps kContended, so that its release wakes the
// others. Returns kWaitObject0, kWaitAbandoned (taken over) or kWaitTimeout.
[[gnu::noinline]] std::uint32_t TakeWordContended(
    std::atomic<std::uint32_t>& word,
                                std::uint32_t ms, std::uint32_t self);

inline void ReleaseWord(std::atomic<std::uint32_t>& word) {
  if ((word.exchange(kFreeWord, std::memory_order_release) & kContended) != 0) {
    WakeOne(word);
  }
}

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_COMMON_WORD_LOCK_H_
