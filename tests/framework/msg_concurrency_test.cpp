// Copies of one external message held and let go by many threads at once:
// whichever lets go last runs the hook, exactly once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "qo/msg.h"

namespace qo {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

std::atomic<int> g_hookCalls{0};
void CountingHook(void*, void*) { g_hookCalls.fetch_add(1); }

// Holds every party until all have arrived, then lets them go together.
class SpinBarrier {
 public:
  explicit SpinBarrier(int parties) : parties_(parties) {}

  void Wait() {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
      return;
    }
    while (generation_.load(std::memory_order_acquire) == generation) {
      std::this_thread::yield();
    }
  }

 private:
  const int parties_;
  std::atomic<int> arrived_{0};
  std::atomic<unsigned> generation_{0};
};

// Runs work(thread index) on kThreads threads for kRounds rounds. Each
// round, prepare() runs on the calling thread while the workers wait; then
// all workers start at once; check() runs after all of them are done.
template <typename Prepare, typename Work, typename Check>
void RunRounds(Prepare prepare, Work work, Check check) {
  SpinBarrier barrier(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        barrier.Wait();
        work(t);
        barrier.Wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    prepare(round);
    barrier.Wait();
    barrier.Wait();
    check(round);
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(MsgConcurrencyTest, HoldersLettingGoTogetherRunTheHookOnce) {
  g_hookCalls = 0;
  std::array<CMsg, kThreads> copies{};
  std::array<bool, kThreads> stillHeld{};  // Release's answers
  int wrongRounds = 0;
  int wrongRecords = 0;
  RunRounds(
      [&](int) {
        MsgBlock* block = NewMsgBlock(CountingHook, nullptr, nullptr);
        EXPECT_NE(block, nullptr);
        copies[0].SetExternal(block);
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(copies[0].CopyTo(&copies[t]), 0);
      },
      [&](int t) {
        // Half of the holders clear, half release their one reference.
        if (t % 2 == 0) {
          copies[t].Clear();
        } else {
          stillHeld[t] = copies[t].Release(1);
        }
      },
      [&](int round) {
        if (g_hookCalls.load() != round + 1) ++wrongRounds;
        int lastReleases = 0;
        for (int t = 0; t < kThreads; ++t) {
          CMsg& msg = copies[t];
          if (t % 2 == 1 && stillHeld[t]) {
            // Release left the record as it was; the reference is gone.
            if (msg.type != kMsgExternal) ++wrongRecords;
            msg.type = kMsgEmpty;
          } else {
            if (msg.type != kMsgEmpty) ++wrongRecords;
            if (t % 2 == 1) ++lastReleases;
          }
        }
        if (lastReleases > 1) ++wrongRounds;
      });
  EXPECT_EQ(wrongRounds, 0);
  EXPECT_EQ(wrongRecords, 0);
  EXPECT_EQ(g_hookCalls.load(), kRounds);
}

// Shared records may be copied from many threads at once; the source's own
// reference keeps the block alive until it is cleared.
TEST(MsgConcurrencyTest, CopiesOutOfASharedRecordFromManyThreads) {
  g_hookCalls = 0;
  CMsg source{};
  int wrongRounds = 0;
  RunRounds(
      [&](int) {
        MsgBlock* block = NewMsgBlock(CountingHook, nullptr, nullptr);
        EXPECT_NE(block, nullptr);
        source.SetExternal(block);
        CMsg first{};
        EXPECT_EQ(source.CopyTo(&first), 0);  // shares the block
        EXPECT_EQ(first.Clear(), 0);
      },
      [&](int) {
        CMsg mine{};
        for (int i = 0; i < 4; ++i) {
          source.CopyTo(&mine);
          mine.Clear();
        }
      },
      [&](int round) {
        if (g_hookCalls.load() != round) ++wrongRounds;
        source.Clear();
        if (g_hookCalls.load() != round + 1) ++wrongRounds;
      });
  EXPECT_EQ(wrongRounds, 0);
  EXPECT_EQ(g_hookCalls.load(), kRounds);
}

}  // namespace
}  // namespace qo
