// A child of fork releases a queue it inherited. A parent thread was inside
// a call on it at the fork, stopped right after the queue freed one of its
// blocks and before it forgot the address: the child's release must not free
// that block again. With no thread inside a call, the release frees the
// queue's blocks as usual.
//
// This binary replaces the global aligned operator new and delete (the
// queue's blocks are aligned) so that a thread can be held inside delete at
// a chosen free, and so that a second free of the same address is seen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "qo/status.h"
#include "support/queue_fixture.h"

namespace {

// The thread whose next aligned free stops it until the fork is made.
thread_local bool t_holdAtFree = false;
// The thread whose next aligned free forks, itself, right after it.
thread_local bool t_forkAtFree = false;
std::atomic<void*> g_heldFree{nullptr};  // the address freed, while held
std::atomic<bool> g_freed{false};   // and freed
std::atomic<bool> g_forked{false};
std::atomic<long> g_alignedFrees{0};
bool g_inChild = false;

void ForkAndRelease();

void AlignedFree(void* p) noexcept {
  if (p == nullptr) return;
  if (g_inChild && p == g_heldFree.load()) _exit(3);  // freed twice
  const bool hold = t_holdAtFree;
  if (hold) {
    t_holdAtFree = false;
    g_heldFree.store(p);  // the address, kept to compare with
  }
  const bool forkHere = t_forkAtFree;
  if (forkHere) {
    t_forkAtFree = false;
    g_heldFree.store(p);
  }
  free(p);
  g_alignedFrees.fetch_add(1);
  if (forkHere) ForkAndRelease();
  if (hold) {
    g_freed.store(true);
    while (!g_forked.load()) std::this_thread::yield();
  }
}

// The matching allocations, so that each block comes from and goes back to
// the C heap.
void* AlignedAllocate(std::size_t size, std::align_val_t align) noexcept {
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(align),
                     size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size, std::align_val_t align) {
  void* p = AlignedAllocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
void* operator new(std::size_t size, std::align_val_t align,
                   const std::nothrow_t&) noexcept {
  return AlignedAllocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align,
                     const std::nothrow_t&) noexcept {
  return AlignedAllocate(size, align);
}
void operator delete(void* p, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  AlignedFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  AlignedFree(p);
}

namespace qo_test {
namespace {

int WaitChild(pid_t child) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// The aligned frees that release makes, plus 10: the child's exit status.
template <typename Release>
int AlignedFreesOfRelease(Release release) {
  const long before = g_alignedFrees.load();
  release();
  return static_cast<int>(10 + g_alignedFrees.load() - before);
}

constexpr std::uint32_t kBlock = 15;  // the records of one storage block

// 17 messages fill one block and start a second; taking 16 of them moves the
// reading position into the second block, and the first becomes the spare.
void FillTwoBlocksTakeAllButOne(qo::IMsgQueue* q) {
  for (std::uint32_t i = 0; i < kBlock + 2; ++i) {
    qo::CMsg msg = Inline(i);
    ASSERT_EQ(q->Put(&msg), 0);
  }
  qo::CMsg out{};
  for (std::uint32_t i = 0; i < kBlock + 1; ++i) ASSERT_EQ(q->Get(&out), 0);
}

// Three blocks' worth but one record in the third, all but that record taken:
// the next Get moves into the third block, hands the second over as the
// spare and frees the first, which was the spare until then.
void FillThreeBlocksTakeAllButOne(qo::IMsgQueue* q) {
  for (std::uint32_t i = 0; i < 2 * kBlock + 1; ++i) {
    qo::CMsg msg = Inline(i);
    ASSERT_EQ(q->Put(&msg), 0);
  }
  qo::CMsg out{};
  for (std::uint32_t i = 0; i < 2 * kBlock; ++i) ASSERT_EQ(q->Get(&out), 0);
}

TEST(ForkReleaseTest, AChildFreesNothingAThreadWasFreeingAtTheFork) {
  qo::IObject* object = nullptr;
  ASSERT_EQ(CreateObject(&object, "CMsgQueueStl"), 0);
  auto* q = static_cast<qo::IMsgQueue*>(object);
  ASSERT_EQ(q->Initialize(), 0);
  q->SetOptions(qo::OPT_MSGQUEUE_USERSTR, const_cast<char*>("a text"), 7);
  FillThreeBlocksTakeAllButOne(q);
  std::thread worker([q] {
    qo::CMsg out{};
    t_holdAtFree = true;
    q->Get(&out);  // stops inside, the lock held, the old spare just freed
  });
  while (!g_freed.load()) std::this_thread::yield();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_inChild = true;
    _exit(AlignedFreesOfRelease([object] { ReleaseObject(object); }));
  }
  g_forked.store(true);
  worker.join();
  const int status = WaitChild(child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_NE(WEXITSTATUS(status), 3) << "a block freed twice";
  // Only the object's own storage.
  EXPECT_EQ(WEXITSTATUS(status), 10 + 1);
  ReleaseObject(object);
}

// A fork made by the thread that is inside a call: from the queue's free
// of a block, or from a release hook the call runs. The child's thread is
// that thread, inside the call, and its release must not take the call's
// locks for free ones.
enum class ForkPoint { kAtFree, kHookInGet, kHookInClear };

qo::IObject* g_forkObject = nullptr;
pid_t g_forkChild = -1;

}  // namespace
}  // namespace qo_test

namespace {

// The child releases the object and exits with its count of aligned frees;
// the parent goes on with the call.
void ForkAndRelease() {
  const pid_t child = fork();
  if (child == 0) {
    g_inChild = true;
    qo::IObject* object = qo_test::g_forkObject;
    _exit(qo_test::AlignedFreesOfRelease([object] { ReleaseObject(object); }));
  }
  qo_test::g_forkChild = child;
}

void ForkInHook(void*, void*) { ForkAndRelease(); }

}  // namespace

namespace qo_test {
namespace {

class ForkInsideCallTest : public testing::TestWithParam<ForkPoint> {};

TEST_P(ForkInsideCallTest, AChildForkedInsideACallFreesOnlyTheObject) {
  ASSERT_EQ(CreateObject(&g_forkObject, "CMsgQueueStl"), 0);
  auto* q = static_cast<qo::IMsgQueue*>(g_forkObject);
  ASSERT_EQ(q->Initialize(), 0);
  q->SetOptions(qo::OPT_MSGQUEUE_USERSTR, const_cast<char*>("a text"), 7);
  g_forkChild = -1;
  switch (GetParam()) {
    case ForkPoint::kAtFree: {
      FillThreeBlocksTakeAllButOne(q);
      qo::CMsg out{};
      t_forkAtFree = true;
      q->Get(&out);  // frees the old spare, the lock held, and forks there
      t_forkAtFree = false;
      break;
    }
    case ForkPoint::kHookInGet:
    case ForkPoint::kHookInClear: {
      FillTwoBlocksTakeAllButOne(q);
      qo::CMsg forking{};
      forking.SetExternal(qo::NewMsgBlock(&ForkInHook, nullptr, nullptr));
      if (GetParam() == ForkPoint::kHookInGet) {
        q->Get(&forking);  // clears the record, the last holder, first
      } else {
        ASSERT_EQ(q->Put(&forking), 0);
        forking.Clear();  // the queue holds the last reference
        ASSERT_EQ(q->Clear(), 0);
      }
      break;
    }
  }
  ASSERT_GT(g_forkChild, 0) << "no fork was made";
  const int status = WaitChild(g_forkChild);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_NE(WEXITSTATUS(status), 3) << "a block freed twice";
  // Only the object's own storage.
  EXPECT_EQ(WEXITSTATUS(status), 10 + 1);
  q->Clear();
  ReleaseObject(g_forkObject);
}

INSTANTIATE_TEST_SUITE_P(
    Points, ForkInsideCallTest,
    testing::Values(ForkPoint::kAtFree, ForkPoint::kHookInGet,
                    ForkPoint::kHookInClear),
    [](const testing::TestParamInfo<ForkPoint>& info) {
      return std::string(info.param == ForkPoint::kAtFree      ? "AtAFree"
                         : info.param == ForkPoint::kHookInGet ? "InAHookOfGet"
                                                               : "InAHookOfClear");
    });

TEST(ForkReleaseTest, AChildFreesTheBlocksOfAQueueNoThreadWasIn) {
  QueuePtr q = MakeQueue();
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->Initialize(), 0);
  FillTwoBlocksTakeAllButOne(q.get());  // two blocks held: one and the spare
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(AlignedFreesOfRelease([&q] { q.reset(); }));
  const int status = WaitChild(child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  // The two blocks and the object's own storage (aligned as they are).
  EXPECT_EQ(WEXITSTATUS(status), 10 + 3);
}

}  // namespace
}  // namespace qo_test
