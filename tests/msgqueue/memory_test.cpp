// The heap a queue holds: per stored message while it holds many, and what
// stays once they are gone. The binary replaces the global operator new and
// delete with ones that count the bytes live, and links the library
// statically, so that its allocations are counted on every platform.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"

namespace {

std::atomic<std::int64_t> g_live{0};

// Each block carries its size in the alignment unit in front of it.
void* Allocate(std::size_t bytes, std::size_t align) noexcept {
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  void* block = nullptr;
#if defined(_WIN32)
  block = _aligned_malloc(bytes + align, align);
#else
  if (posix_memalign(&block, align, bytes + align) != 0) block = nullptr;
#endif
  if (block == nullptr) return nullptr;
  char* p = static_cast<char*>(block) + align;
  reinterpret_cast<std::size_t*>(p)[-1] = bytes;
  reinterpret_cast<std::size_t*>(p)[-2] = align;
  g_live.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  return p;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t bytes = static_cast<std::size_t*>(p)[-1];
  const std::size_t align = static_cast<std::size_t*>(p)[-2];
  g_live.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
#if defined(_WIN32)
  _aligned_free(static_cast<char*>(p) - align);
#else
  std::free(static_cast<char*>(p) - align);
#endif
}

void* AllocateOrThrow(std::size_t bytes, std::size_t align) {
  if (void* p = Allocate(bytes, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(p);
}

namespace qo_test {
namespace {

using qo::CMsg;
using qo::IMsgQueue;

constexpr int kBurst = 10000;
// What a queue may keep once drained by Get: two blocks of 15 records (that
// of its last record and a spare), well under the size of the burst's
// storage.
constexpr std::int64_t kDrainedBound = 8 * 1024;

struct QueueRelease {
  void operator()(IMsgQueue* queue) const { ReleaseObject(queue); }
};
using QueuePtr = std::unique_ptr<IMsgQueue, QueueRelease>;

QueuePtr OpenQueue() {
  qo::IObject* object = nullptr;
  if (CreateObject(&object, "CMsgQueueStl") != 0) return nullptr;
  QueuePtr queue(static_cast<IMsgQueue*>(object));
  if (queue->Initialize() != 0 || queue->Open(1, "memory", 0, "") != 0) return nullptr;
  return queue;
}

void PutBurst(IMsgQueue& queue, int n) {
  CMsg msg{};
  const char text[] = "burst";
  msg.SetInline(text, sizeof text);
  for (int i = 0; i < n; ++i) ASSERT_EQ(queue.Put(&msg), 0);
}

TEST(QueueMemoryTest, StoredMessagesCostLittleMoreThanTheirRecords) {
  QueuePtr queue = OpenQueue();
  ASSERT_NE(queue, nullptr);
  const std::int64_t before = g_live.load();
  PutBurst(*queue, 100000);
  const double perMessage = static_cast<double>(g_live.load() - before) / 100000;
  EXPECT_GE(perMessage, 256.0);
  EXPECT_LE(perMessage, 1.1 * 256);
  queue->Clear();
}

// How a burst leaves the queue, and what it may keep afterwards.
struct Drain {
  const char* name;
  void (*drain)(IMsgQueue& queue);
  std::int64_t bound;  // bytes above the queue's heap before the burst
};

void PrintTo(const Drain& drain, std::ostream* os) { *os << drain.name; }

void GetAll(IMsgQueue& queue) {
  CMsg msg{};
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(queue.Get(&msg), 0);
  ASSERT_TRUE(queue.IsEmpty());
}

const Drain kDrains[] = {
    {"Get", GetAll, kDrainedBound},
    {"Clear", [](IMsgQueue& q) { ASSERT_EQ(q.Clear(), 0); }, 0},
    {"Close", [](IMsgQueue& q) {
       ASSERT_EQ(q.Close(), 0);
       ASSERT_EQ(q.Open(1, "memory", 0, ""), 0);
     }, 0},
    {"Initialize", [](IMsgQueue& q) {
       ASSERT_EQ(q.Initialize(), 0);
       ASSERT_EQ(q.Open(1, "memory", 0, ""), 0);
     }, 0},
};

class DrainedQueueTest : public ::testing::TestWithParam<Drain> {};

TEST_P(DrainedQueueTest, GivesBackTheBurstsMemory) {
  QueuePtr queue = OpenQueue();
  ASSERT_NE(queue, nullptr);
  const std::int64_t before = g_live.load();
  // Twice, so that what the first burst left behind cannot add up.
  for (int round = 0; round < 2; ++round) {
    PutBurst(*queue, kBurst);
    ASSERT_GT(g_live.load() - before, kBurst * 256);
    GetParam().drain(*queue);
    EXPECT_LE(g_live.load() - before, GetParam().bound) << "round " << round;
  }
  // The queue still works, from what it kept.
  PutBurst(*queue, 3);
  EXPECT_EQ(queue->GetCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(AfterBurst, DrainedQueueTest, ::testing::ValuesIn(kDrains),
                         [](const ::testing::TestParamInfo<Drain>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qo_test
