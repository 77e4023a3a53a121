// A fixed set of worker threads that run one task together, round after
// round, timed from the moment the last of them is ready to the moment the
// last of them finishes. Thread start-up and the hand-over between rounds
// stay outside the time.
#ifndef QO_BENCH_CREW_H_
#define QO_BENCH_CREW_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace qo {
namespace bench {

// Keeps the calling thread on one CPU; false when the system refuses.
inline bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

class Crew {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void(int worker)>;

  // With cpus, worker i runs on CPU cpus[i % cpus.size()] only.
  Crew(int size, Task task, std::vector<int> cpus = {})
      : size_(size),
        task_(std::move(task)),
        cpus_(std::move(cpus)),
        finished_(static_cast<std::size_t>(size)) {
    threads_.reserve(finished_.size());
    for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Serve(i); });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quit_ = true;
      ++round_;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs the task once on every worker; returns the seconds it took.
  double Run() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      arrived_.store(0, std::memory_order_relaxed);
      go_.store(false, std::memory_order_relaxed);
      done_ = 0;
      ++round_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> hold(mutex_);
    finishedAll_.wait(hold, [this] { return done_ == size_; });
    const Clock::time_point end = *std::max_element(finished_.begin(), finished_.end());
    return std::chrono::duration<double>(end - start_).count();
  }

 private:
  void Serve(int index) {
    if (!cpus_.empty()) PinTo(cpus_[static_cast<std::size_t>(index) % cpus_.size()]);
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [&] { return round_ != seen; });
        seen = round_;
        if (quit_) return;
      }
      // Start together: the last one in takes the time and opens the gate.
      if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
        start_ = Clock::now();
        go_.store(true, std::memory_order_release);
      } else {
        while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();
      }
      task_(index);
      finished_[static_cast<std::size_t>(index)] = Clock::now();
      std::lock_guard<std::mutex> hold(mutex_);
      if (++done_ == size_) finishedAll_.notify_one();
    }
  }

  const int size_;
  const Task task_;
  const std::vector<int> cpus_;
  std::vector<Clock::time_point> finished_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finishedAll_;
  std::uint64_t round_ = 0;  // under mutex_
  bool quit_ = false;        // under mutex_
  int done_ = 0;             // under mutex_
  std::atomic<int> arrived_{0};
  std::atomic<bool> go_{false};
  Clock::time_point start_;
};

}  // namespace bench
}  // namespace qo

#endif  // QO_BENCH_CREW_H_
