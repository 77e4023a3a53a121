// Where two threads sit decides how fast they hand a cache line over: on a
// virtual machine some vCPU pairs share a core or a cache and others sit far
// apart. FindPairs measures the hand-off time of every pair of CPUs the
// process may use and names the nearest and the farthest pair.
#ifndef QO_BENCH_PLACEMENT_H_
#define QO_BENCH_PLACEMENT_H_

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "crew.h"

namespace qo {
namespace bench {

struct CpuPair {
  int a = -1;
  int b = -1;
  double ns = 0;  // one hand-off of a cache line from a to b or back
  bool valid() const { return a >= 0; }
};

struct Placement {
  CpuPair nearest;
  CpuPair farthest;
};

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Two threads on CPUs a and b take turns writing one counter; the time of a
// turn is one hand-off. Negative when a thread cannot be pinned.
inline double HandOffNs(int a, int b, int rounds) {
  alignas(64) std::atomic<int> turn{0};
  std::atomic<int> ready{0};
  std::atomic<bool> pinned{true};
  double ns = 0;
  std::thread answer([&] {
    if (!PinTo(b)) pinned.store(false);
    ready.fetch_add(1);
    for (int i = 0; i < rounds && pinned.load(std::memory_order_relaxed); ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) Relax();
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  if (!PinTo(a)) pinned.store(false);
  ready.fetch_add(1);
  while (ready.load() != 2) Relax();
  if (pinned.load()) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      turn.store(2 * i + 1, std::memory_order_release);
      while (turn.load(std::memory_order_acquire) != 2 * i + 2) Relax();
    }
    ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         (2.0 * rounds);
  }
  answer.join();
  return pinned.load() ? ns : -1;
}

// Measures every pair of the process's CPUs (with quick, only the pairs of
// the first one). Runs on its own threads; the caller's affinity stays.
inline Placement FindPairs(bool quick) {
  Placement result;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return result;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  const int rounds = quick ? 500 : 2000;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    for (std::size_t j = i + 1; j < cpus.size(); ++j) {
      double best = -1;
      std::thread probe([&] {
        for (int attempt = 0; attempt < 2; ++attempt) {
          const double ns = HandOffNs(cpus[i], cpus[j], rounds);
          if (ns > 0 && (best < 0 || ns < best)) best = ns;
        }
      });
      probe.join();
      if (best <= 0) continue;
      const CpuPair pair{cpus[i], cpus[j], best};
      if (!result.nearest.valid() || best < result.nearest.ns) result.nearest = pair;
      if (!result.farthest.valid() || best > result.farthest.ns) result.farthest = pair;
    }
    if (quick) break;
  }
  return result;
}

}  // namespace bench
}  // namespace qo

#endif  // QO_BENCH_PLACEMENT_H_
