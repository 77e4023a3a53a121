/*
 * Replaces the global operator new and delete so that heap use can be totalled while a count runs.
 * Plain requests go through Allocate and Free, over-aligned ones through AllocateAligned and
 * FreeAligned, and both routes meet in CountAlloc and CountFree. Those two touch the shared total
 * only while the flag set by HeapCountStart is up. The size is stored whether or not a count runs,
 * since a delete finds its block by stepping back over that space.
 */
#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qo {
namespace bench {
namespace {

// Both atomics are constant-initialized, so allocations made by static constructors before main
// already find them usable.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_bytes{0};

// Every block carries its requested size in front, so that an unsized delete
// can give the right amount back. The header keeps the alignment malloc gives.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// A request for 0 bytes still asks malloc for kHeader bytes, so it yields a non-null address.
void* Allocate(std::size_t bytes) noexcept {
  for (;;) {
    if (void* block = std::malloc(bytes + kHeader)) {
      *static_cast<std::size_t*>(block) = bytes;
      // Counts the requested size alone: a 256-byte request adds 256, without the header or
      // malloc's own rounding.
      CountAlloc(bytes);
      return static_cast<char*>(block) + kHeader;
    }
    // A handler that returns is taken to have released memory, so malloc is tried again; the loop
    // ends in null only when no handler is installed.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();  // may throw bad_alloc; callers that must not throw catch it
  }
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  // The size lies inside the block, so it must be read before free.
  CountFree(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void HeapCountStart() {
  // Zeroed before the flag goes up; the other order could wipe out bytes another thread had just
  // counted.
  g_bytes.store(0, std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_seq_cst);
}

std::int64_t HeapCountBytes() { return g_bytes.load(std::memory_order_seq_cst); }

// Leaves the total as it stands; later frees no longer lower it.
void HeapCountStop() { g_counting.store(false, std::memory_order_seq_cst); }

void CountAlloc(std::size_t bytes) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  }
}

void CountFree(std::size_t bytes) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  }
}

}  // namespace bench
}  // namespace qo

// The replaceable forms without an alignment argument.
void* operator new(std::size_t bytes) {
  if (void* p = qo::bench::Allocate(bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return qo::bench::Allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete(void* p) noexcept { qo::bench::Free(p); }
void operator delete[](void* p) noexcept { qo::bench::Free(p); }
// The size argument is ignored, because the header already holds it.
void operator delete(void* p, std::size_t) noexcept { qo::bench::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { qo::bench::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { qo::bench::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { qo::bench::Free(p); }

// The aligned forms: the size sits just in front of the block, which starts
// one alignment unit into the allocation.
namespace {

void* AllocateAligned(std::size_t bytes, std::align_val_t alignment) noexcept {
  // Raised to at least the size of a size_t, so that the stored size fits in front of the block
  // and is itself aligned.
  const std::size_t align = static_cast<std::size_t>(alignment) < sizeof(std::size_t)
                                ? sizeof(std::size_t)
                                : static_cast<std::size_t>(alignment);
  // One unit for the size plus the bytes rounded up to whole units, as aligned_alloc expects a
  // multiple of the alignment: 100 bytes at 64 give 227 / 64 * 64 = 192.
  const std::size_t total = (bytes + 2 * align - 1) / align * align;
  void* block = std::aligned_alloc(align, total);
  if (block == nullptr) return nullptr;
  char* p = static_cast<char*>(block) + align;
  reinterpret_cast<std::size_t*>(p)[-1] = bytes;
  qo::bench::CountAlloc(bytes);
  return p;
}

void FreeAligned(void* p, std::align_val_t alignment) noexcept {
  if (p == nullptr) return;
  // Must match the adjustment in AllocateAligned, or the step back misses the start of the
  // allocation.
  const std::size_t align = static_cast<std::size_t>(alignment) < sizeof(std::size_t)
                                ? sizeof(std::size_t)
                                : static_cast<std::size_t>(alignment);
  qo::bench::CountFree(reinterpret_cast<std::size_t*>(p)[-1]);
  std::free(static_cast<char*>(p) - align);
}

}  // namespace

void* operator new(std::size_t bytes, std::align_val_t a) {
  if (void* p = AllocateAligned(bytes, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes, std::align_val_t a) { return operator new(bytes, a); }
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(bytes, a);
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(bytes, a);
}
// Aligned blocks need these forms: Free would step back kHeader, not the alignment, and look for
// the size elsewhere.
void operator delete(void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  FreeAligned(p, a);
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  FreeAligned(p, a);
}
