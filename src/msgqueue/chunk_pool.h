// ChunkPoolAllocator: an allocator for a std::deque that keeps the storage
// blocks the deque gives back and hands them out again, instead of going to
// the heap each time the deque fills a block at its back or empties one at
// its front. With 256-byte records a block holds two of them, so without it
// every second append and every second removal is a heap call, taken under
// the queue's lock, often on another thread's heap arena.
//
// The pool is bounded: beyond kKeep kept blocks a block goes back to the
// heap, so the memory of a burst returns once the queue drains (the default
// keeps at most 32 KiB of 512-byte blocks per queue).
//
// Threads: an instance is used by one thread at a time, as its container
// is (the queue's deque is touched only under the queue's lock). Copies and
// rebound copies start with an empty pool of their own; any instance may
// free a block any other one allocated, so all instances compare equal.
#ifndef QO_MSGQUEUE_CHUNK_POOL_H_
#define QO_MSGQUEUE_CHUNK_POOL_H_

#include <cstddef>
#include <new>
#include <type_traits>

namespace qo {

template <typename T, std::size_t kKeep = 64>
class ChunkPoolAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  template <typename U>
  struct rebind {
    using other = ChunkPoolAllocator<U, kKeep>;
  };

  ChunkPoolAllocator() noexcept = default;
  ChunkPoolAllocator(const ChunkPoolAllocator&) noexcept {}
  template <typename U>
  ChunkPoolAllocator(const ChunkPoolAllocator<U, kKeep>&) noexcept {}
  // Each instance keeps its own blocks.
  ChunkPoolAllocator& operator=(const ChunkPoolAllocator&) noexcept { return *this; }
  ~ChunkPoolAllocator() {
    while (kept_ != nullptr) {
      Link* next = kept_->next;
      ::operator delete(kept_);
      kept_ = next;
    }
  }

  // Throws std::bad_alloc when the heap is exhausted.
  T* allocate(std::size_t n) {
    if (kept_ != nullptr && n * sizeof(T) == blockBytes_) {
      Link* block = kept_;
      kept_ = block->next;
      --count_;
      block->~Link();
      return static_cast<T*>(static_cast<void*>(block));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  // Blocks of one size are kept: the size of the first one given back (a
  // deque's blocks all have the same size; its map goes through a rebound
  // copy).
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (blockBytes_ == 0 && bytes >= sizeof(Link)) blockBytes_ = bytes;
    if (bytes == blockBytes_ && count_ < kKeep) {
      kept_ = ::new (static_cast<void*>(p)) Link{kept_};
      ++count_;
      return;
    }
    ::operator delete(p);
  }

 private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "blocks come from the plain operator new");

  // Written over a kept block's first bytes.
  struct Link {
    Link* next;
  };

  Link* kept_ = nullptr;
  std::size_t count_ = 0;
  std::size_t blockBytes_ = 0;  // 0 until the first block comes back
};

template <typename T, typename U, std::size_t kKeep>
bool operator==(const ChunkPoolAllocator<T, kKeep>&,
                const ChunkPoolAllocator<U, kKeep>&) noexcept {
  return true;
}

template <typename T, typename U, std::size_t kKeep>
bool operator!=(const ChunkPoolAllocator<T, kKeep>&,
                const ChunkPoolAllocator<U, kKeep>&) noexcept {
  return false;
}

}  // namespace qo

#endif  // QO_MSGQUEUE_CHUNK_POOL_H_
