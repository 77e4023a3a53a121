// The contended taking of a word lock (word_lock.h).

#include "platform/common/word_lock.h"

#include "platform/common/thread_table.h"

namespace qo {
namespace platform {
namespace detail {
namespace {

// Bounded spins before sleeping; none on a single processor, where the
// thread we wait for cannot run while we spin. Read before this file's
// initialisers ran, it is 0, which only means sleeping sooner. Between looks
// at the word, pauses that double up to kMaxPauses: a queue's critical
// section is short, and a spinner that reads the word less often lets the
// holder release it, and find it again, without the line being pulled away
// in between.
const int g_spins = ProcessorCount() > 1 ? 30 : 0;
constexpr int kMaxPauses = 32;

}  // namespace

std::uint32_t TakeWordContended(std::atomic<std::uint32_t>& word,
                                std::uint32_t ms, std::uint32_t self) {
  const Deadline deadline(ms);
  int pauses = 1;
  for (int i = 0; i < g_spins; ++i) {
    for (int p = 0; p < pauses; ++p) CpuRelax();
    if (pauses < kMaxPauses) pauses *= 2;
    std::uint32_t c = word.load(std::memory_order_relaxed);
    if (c == kFreeWord &&
        word.compare_exchange_weak(c, self, kTakeOrder,
                                   std::memory_order_relaxed)) {
      return kWaitObject0;
    }
  }
  std::uint32_t c = word.load(std::memory_order_relaxed);
  for (;;) {
    if (c == kFreeWord) {
      // Others may sleep on it still: this owner's release wakes one.
      if (word.compare_exchange_weak(c, self | kContended, kTakeOrder,
                                     std::memory_order_relaxed)) {
        return kWaitObject0;
      }
      continue;
    }
    if ((c & kContended) == 0 &&
        !word.compare_exchange_weak(c, c | kContended,
                                    std::memory_order_relaxed,
                                    std::memory_order_relaxed)) {
      continue;
    }
    c |= kContended;
    if (!WaitOnWord(word, c, deadline.Sooner(kOwnerCheckMs))) {
      // Read again with acquire, so that the look at the owner's record
      // follows the taking that put the owner's id in the word.
      std::uint32_t seen = word.load(std::memory_order_acquire);
      if (seen == c && OwnerEnded(OwnerOf(c)) &&
          word.compare_exchange_strong(seen, self | kContended, kTakeOrder,
                                       std::memory_order_relaxed)) {
        return kWaitAbandoned;
      }
      if (deadline.Passed()) return kWaitTimeout;
    }
    c = word.load(std::memory_order_relaxed);
  }
}

}  // namespace detail
}  // namespace platform
}  // namespace qo
