// The binary's replacement of every global operator new and delete: the C
// heap underneath, a count of live blocks, and allocations that fail on
// request (oom_control.h).
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "oom/oom_control.h"

namespace qo_test {
namespace oom {
namespace {

struct Arming {
  bool armed;
  // Counted from 1: the first allocation after Arm is number 1.
  int nth;
  Mode mode;
  int seen;
  int failed;
};
// One per thread, so arming one thread leaves the others' allocations alone and the counters need
// no lock.
thread_local Arming t_arming{false, 0, Mode::kOnce, 0, 0};

// Shared by all threads, since a block may be deleted on another thread than the one that made it.
std::atomic<long> g_live{0};

bool ShouldFail() {
  Arming& a = t_arming;
  if (!a.armed) return false;
  ++a.seen;
  // With nth = 2, kOnce fails allocation 2 alone, while kFromThenOn fails 2, 3 and so on until
  // Disarm.
  const bool fail = a.mode == Mode::kOnce ? a.seen == a.nth : a.seen >= a.nth;
  if (fail) ++a.failed;
  return fail;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null, which would look like a failure nobody asked for.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  // Only blocks really handed out are counted, so a failed allocation does not show up as a leak.
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  // Throws at once, without trying a new-handler, so one request counts as one allocation.
  void* p = Allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Deallocate(void* p) noexcept {
  // Deleting null is allowed and was never counted, so it must not lower the count.
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

// Replaces the whole record, so both counters start again from zero.
void Arm(int nth, Mode mode) { t_arming = Arming{true, nth, mode, 0, 0}; }

int Disarm() {
  // Just the flag is cleared: the counters stay readable, and Failed may be called after this.
  t_arming.armed = false;
  return t_arming.seen;
}

int Failed() { return t_arming.failed; }

long Live() { return g_live.load(std::memory_order_relaxed); }

}  // namespace oom
}  // namespace qo_test

using qo_test::oom::Allocate;
using qo_test::oom::AllocateOrThrow;
using qo_test::oom::Deallocate;
using qo_test::oom::kPlain;

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align,
                   const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align,
                     const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(align));
}

// Every form can share one path, because the size and alignment are not needed to free a block.
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete[](void* p) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::align_val_t) noexcept { Deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  Deallocate(p);
}
