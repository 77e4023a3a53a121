// Close racing Puts in flight, and the step where a waiting reader counts
// itself in, each in a focused race of many short rounds.
//
// Close gives back the stored records' blocks: it must wait for every Put
// that claimed a place to fill it first, or a late copy lands in freed
// memory (which the address sanitizer reports, and which shows here as a
// record that arrives torn). A reader that counts itself among the waiting
// ones must look at the stored records again before it sleeps: a Put that
// claimed its place just before then saw no reader to wake, and the reader
// would sleep through its message.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "stress/stress_support.h"

namespace qo_test {
namespace {

using qo::CMsg;
using namespace stress;

// A record whose every byte follows from its tag: a torn one shows.
CMsg Patterned(std::uint32_t tag) {
  CMsg msg = Inline(tag);
  for (std::size_t i = 8; i < qo::kMsgDataSize; ++i) {
    msg.data[i] = static_cast<std::uint8_t>(tag * 31u + i);
  }
  return msg;
}

bool Whole(const CMsg& msg) {
  return SameBytes(msg, Patterned(TagOf(msg)));
}

struct Figures {
  int rounds = 0;
  long long puts = 0, torn = 0, lostWakes = 0, getRounds = 0;
  ~Figures() {
    if (rounds != 0 || getRounds != 0) {
      std::printf(
          "close and count-in races: %d Close rounds, %lld Puts, %lld torn, "
          "%d Get rounds, %lld lost wake-ups\n",
          rounds, puts, torn, static_cast<int>(getRounds), lostWakes);
    }
  }
} g_figures;

class CloseRaceTest : public QueueTest {};

// Producers put all the while; the main thread closes the queue again and
// again and takes what each Close left behind it. Every record it takes is
// whole.
TEST_F(CloseRaceTest, CloseWaitsForThePutsInFlight) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<long long> puts{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
        CMsg msg = Patterned(static_cast<std::uint32_t>(p) << 24 | i);
        if (q->Put(&msg) == 0) puts.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  long long torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(q->Close(), 0);
    for (int i = 0; i < 64; ++i) {
      CMsg got{};
      if (q->Get(&got) != 0) break;
      torn += !Whole(got);
    }
  }
  stop = true;
  for (auto& t : producers) t.join();
  g_figures.rounds += kRounds;
  g_figures.puts += puts.load();
  g_figures.torn += torn;
  EXPECT_EQ(torn, 0);
}

// One reader and one Put set off together, 20,000 times, the Put a few
// microseconds after the reader began, so that it often claims its place
// while the reader counts itself in. The reader is woken every time: its
// limit (1 s) never runs out, which it only does when it sleeps through
// the Put (and then still takes the message as its time runs out).
TEST_F(CloseRaceTest, ReaderThatCountsItselfInMissesNoPut) {
  constexpr int kRounds = 20000;
  constexpr std::uint32_t kLimitMs = 1000;
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, kLimitMs);
  std::atomic<int> go{0};
  std::atomic<int> done{0};
  std::atomic<long long> lost{0};
  std::thread reader([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (go.load(std::memory_order_acquire) < round) {
      }
      CMsg got{};
      const Clock::time_point start = Clock::now();
      const int code = q->Get(&got);
      if (code != 0 || Ms(Clock::now() - start) >= kLimitMs * 0.98) {
        lost.fetch_add(1);
      }
      done.store(round, std::memory_order_release);
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    go.store(round, std::memory_order_release);
    const Clock::time_point start = Clock::now();
    const double delayMs = (round * 7919 % 64) * 0.0002;
    while (Ms(Clock::now() - start) < delayMs) {
    }
    CMsg msg = Inline(static_cast<std::uint32_t>(round));
    ASSERT_EQ(q->Put(&msg), 0);
    while (done.load(std::memory_order_acquire) < round) {
      std::this_thread::yield();
    }
  }
  reader.join();
  g_figures.getRounds += kRounds;
  g_figures.lostWakes += lost.load();
  EXPECT_EQ(lost.load(), 0) << "readers slept through a Put";
  EXPECT_EQ(q->GetCount(), 0u);
}

}  // namespace
}  // namespace qo_test
