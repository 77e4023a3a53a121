// Queries that other threads may make while the state they read changes.
// Without the thread sanitizer these only show that the answers stay sane.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qo/object.h"
#include "support/queue_fixture.h"

namespace qo_test {
namespace {

TEST_F(QueueTest, IsOpenWhileOtherThreadsOpenAndClose) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> changers;
  for (int t = 0; t < 2; ++t) {
    changers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Odd rounds pass a long name and even ones null. Results go unchecked because the two
        // threads' calls interleave freely.
        q->Open(t, i % 2 ? "a name long enough to live on the heap" : nullptr,
                0, "");
        q->Close();
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) q->IsOpen();
  });
  // The changers are joined before stop is set, so the reader keeps querying until the last change
  // is done.
  for (std::thread& t : changers) t.join();
  stop.store(true);
  reader.join();
  // Each changer ends with Close, so whichever finishes last leaves the queue closed.
  EXPECT_FALSE(q->IsOpen());
  ASSERT_EQ(q->Open(1, "q", 0, ""), 0);
  EXPECT_TRUE(q->IsOpen());
}

TEST(QueryObjectsRaceTest, ListingsOnManyThreadsAgree) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own element, so no lock is needed.
  std::vector<std::vector<qo::ClassInfo*>> seen(kThreads);
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all four threads have arrived, so that their first listings overlap.
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < 200; ++i) {
        qo::ClassInfo* list[8] = {};
        unsigned short count = 0;
        // A failed ASSERT here returns from the lambda only, ending this thread's rounds.
        ASSERT_EQ(QueryObjects(&count, list, 8), 0);
        seen[t].assign(list, list + count);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Without this, four empty listings would count as agreement.
  ASSERT_FALSE(seen[0].empty());
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  for (qo::ClassInfo* c : seen[0]) {
    EXPECT_EQ(c->create, c->createPrivate);
    EXPECT_EQ(c->release, c->releasePrivate);
  }
}

}  // namespace
}  // namespace qo_test
