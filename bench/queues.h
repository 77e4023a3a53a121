// The queues the benchmark compares, behind one shape:
//   bool Put(CMsg& msg)   stores a copy; false on failure
//   bool Get(CMsg& msg)   takes the oldest, waiting at most kGetTimeoutMs;
//                         false when the wait ran out
// Every queue carries the same 256-byte CMsg by value. Unexpected failures
// end the process with a message: a benchmark must not go on quietly.
// After the queues, what the benchmarks do with them alike: a consumer's Get
// (Take), the bound on the messages stored at once, the median of the
// repetitions.
#ifndef QO_BENCH_QUEUES_H_
#define QO_BENCH_QUEUES_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <tbb/cache_aligned_allocator.h>
#include <tbb/concurrent_queue.h>
#endif

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "heap_count.h"
#include "qo/msg_queue.h"
#include "qo/object.h"

namespace qo {
namespace bench {

// How long a consumer blocks in Get before it looks again.
constexpr std::uint32_t kGetTimeoutMs = 1000;

[[noreturn]] inline void Fail(const char* what, int code) {
  std::fprintf(stderr, "benchmark failure: %s (%d)\n", what, code);
  std::abort();
}

// This library, reached as a host reaches it: CreateObject on the built
// shared library and the virtual operations of IMsgQueue.
class LibraryQueue {
 public:
  static constexpr const char* kName = "qoMsgQueueStl";

  LibraryQueue() {
    IObject* object = nullptr;
    int r = CreateObject(&object, "CMsgQueueStl");
    if (r != kOk || object == nullptr) Fail("CreateObject", r);
    queue_ = static_cast<IMsgQueue*>(object);
    if ((r = queue_->Initialize()) != kOk) Fail("Initialize", r);
    if ((r = queue_->Open(1, "bench", 0, "")) != kOk) Fail("Open", r);
    std::uint32_t timeout = kGetTimeoutMs;
    r = queue_->SetOptions(OPT_MSGQUEUE_TIMEOUT, &timeout, sizeof timeout);
    if (r != kOk) Fail("SetOptions(OPT_MSGQUEUE_TIMEOUT)", r);
  }
  ~LibraryQueue() {
    queue_->Clear();
    queue_->Close();
    queue_->Uninitialize();
    ReleaseObject(queue_);
  }
  LibraryQueue(const LibraryQueue&) = delete;
  LibraryQueue& operator=(const LibraryQueue&) = delete;

  bool Put(CMsg& msg) { return queue_->Put(&msg) == kOk; }
  bool Get(CMsg& msg) {
    const int r = queue_->Get(&msg);
    if (r == kOk) return true;
    if (r != kNoMessage) Fail("IMsgQueue::Get", r);
    return false;
  }

 private:
  IMsgQueue* queue_ = nullptr;
};

// What a user writes without a library: one mutex, one condition variable,
// one double-ended queue; notified after the lock is released.
class MutexDequeQueue {
 public:
  static constexpr const char* kName = "mutex+deque";

  bool Put(CMsg& msg) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(msg);
    }
    ready_.notify_one();
    return true;
  }
  bool Get(CMsg& msg) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!ready_.wait_for(hold, std::chrono::milliseconds(kGetTimeoutMs),
                         [this] { return !queue_.empty(); })) {
      return false;
    }
    msg = queue_.front();
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CMsg> queue_;
};

#if defined(_WIN32)
// What a Windows developer writes without a library: a slim reader/writer
// lock taken exclusively, a condition variable and a double-ended queue
// (what MSVC's std::mutex and std::condition_variable come down to);
// woken after the lock is released.
class SrwDequeQueue {
 public:
  static constexpr const char* kName = "SRW+deque";

  bool Put(CMsg& msg) {
    AcquireSRWLockExclusive(&lock_);
    queue_.push_back(msg);
    ReleaseSRWLockExclusive(&lock_);
    WakeConditionVariable(&ready_);
    return true;
  }
  bool Get(CMsg& msg) {
    const ULONGLONG deadline = GetTickCount64() + kGetTimeoutMs;
    AcquireSRWLockExclusive(&lock_);
    while (queue_.empty()) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline ||
          (!SleepConditionVariableSRW(&ready_, &lock_, static_cast<DWORD>(deadline - now), 0) &&
           GetLastError() != ERROR_TIMEOUT)) {
        break;
      }
    }
    const bool got = !queue_.empty();
    if (got) {
      msg = queue_.front();
      queue_.pop_front();
    }
    ReleaseSRWLockExclusive(&lock_);
    return got;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE ready_ = CONDITION_VARIABLE_INIT;
  std::deque<CMsg> queue_;
};
#endif

// The allocator a queue already uses, with its requests counted.
template <typename T, typename Base>
class CountingAllocator : public Base {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = CountingAllocator<
        U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  CountingAllocator() = default;
  template <typename U, typename B>
  CountingAllocator(const CountingAllocator<U, B>& other) : Base(other) {}

  T* allocate(std::size_t n) {
    T* p = Base::allocate(n);
    CountAlloc(n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    CountFree(n * sizeof(T));
    Base::deallocate(p, n);
  }
};

#if !defined(_WIN32)
// oneTBB's blocking queue with its default (cache-aligned) allocator. Its
// pop has no time limit, so its consumers wait without one.
class TbbQueue {
 public:
  static constexpr const char* kName = "oneTBB";

  bool Put(CMsg& msg) {
    queue_.push(msg);
    return true;
  }
  bool Get(CMsg& msg) {
    queue_.pop(msg);
    return true;
  }

 private:
  tbb::concurrent_bounded_queue<
      CMsg, CountingAllocator<CMsg, tbb::cache_aligned_allocator<CMsg>>>
      queue_;
};
#endif

// The default traits, with the heap requests counted.
struct CountedTraits : moodycamel::ConcurrentQueueDefaultTraits {
  static void* malloc(std::size_t size) {
    return ::operator new(size, std::nothrow);
  }
  static void free(void* p) { ::operator delete(p); }
};

// moodycamel's blocking queue, used as its documentation shows: no tokens.
class MoodycamelQueue {
 public:
  static constexpr const char* kName = "moodycamel";

  bool Put(CMsg& msg) { return queue_.enqueue(msg); }
  bool Get(CMsg& msg) {
    return queue_.wait_dequeue_timed(
        msg, std::chrono::milliseconds(kGetTimeoutMs));
  }

 private:
  moodycamel::BlockingConcurrentQueue<CMsg, CountedTraits> queue_;
};

// ---- Using the queues -------------------------------------------------------

// A consumer's Get: a wait that runs out is repeated, ten in a row mean a
// lost message.
template <typename Queue>
void Take(Queue& queue, CMsg& msg) {
  for (int misses = 0; !queue.Get(msg);) {
    if (++misses == 10) Fail("no message for ten timeouts in a row", misses);
  }
}

// At most kInFlight messages stored at once, as a host with a bounded backlog
// keeps them: every producer and consumer counts its messages on a line of
// its own, and a producer that finds the difference at the bound (it looks
// every kLookEvery messages) yields until it has gone down.
constexpr std::int64_t kInFlight = 8192;
constexpr std::int64_t kLookEvery = 64;

struct alignas(64) Progress {
  std::atomic<std::int64_t> count{0};  // one writer; kept across rounds
  void Add() {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

// The producers' counts come first in progress, then the consumers'.
inline std::int64_t InFlight(const std::vector<Progress>& progress, int producers) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const std::int64_t c = progress[i].count.load(std::memory_order_relaxed);
    n += static_cast<int>(i) < producers ? c : -c;
  }
  return n;
}

// A producer's look before its i-th Put of a round.
inline void WaitForRoom(const std::vector<Progress>& progress, int producers, std::int64_t i) {
  if (i % kLookEvery != 0) return;
  while (InFlight(progress, producers) >= kInFlight) std::this_thread::yield();
}

// The middle figure of the repetitions (of an even number, the mean of the
// two in the middle); v must not be empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

}  // namespace bench
}  // namespace qo

#endif  // QO_BENCH_QUEUES_H_
