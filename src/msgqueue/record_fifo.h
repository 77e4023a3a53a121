// RecordFifo: the stored records of a queue, oldest first, in a chain of
// blocks of kBlockRecords records each, with a put side and a get side that
// two threads may use at once.
//
// Why not a std::deque: a deque block holds two 256-byte records, so every
// second append and removal is a heap call (or a pool of blocks of its own),
// its iterators spread the state over several cache lines, and a drained
// deque keeps its map and blocks. Here each side's state takes one cache
// line of its own; the blocks are aligned so that a record spans exactly
// four lines; and a block is allocated once per kBlockRecords appends at
// most.
//
// Sides: PushBack, NextBack, CommitBack, Back and PutSize belong to the
// put side; Empty, Front and PopFront to the get side. One thread at a
// time may use each side, and the two sides may run at once: the put side
// makes a record visible by raising its count of records put, with release
// order, after the record is written; the get side reads that count with
// acquire order before it reads a record. Size is exact on the get side.
// PushFront and Clear need both sides.
//
// Memory: one 64-byte line for the link per block of 15 records, so 260
// bytes per stored record. The get side hands each block it has emptied to
// the put side as the spare for its next block boundary (the spare it
// replaces, if any, goes back to the heap), so that running a queue through
// its storage costs no heap call; a drained queue holds the block of its
// last record and at most one spare, under 8 KiB. Clear() gives back every
// block.
#ifndef QO_MSGQUEUE_RECORD_FIFO_H_
#define QO_MSGQUEUE_RECORD_FIFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qo/msg.h"

namespace qo {

class RecordFifo {
 public:
  // 15, not 16: a drained queue keeps two blocks (its last and the spare),
  // which then stay under 8 KiB.
  static constexpr std::uint32_t kBlockRecords = 15;

  RecordFifo() = default;
  ~RecordFifo() { Clear(); }
  RecordFifo(const RecordFifo&) = delete;
  RecordFifo& operator=(const RecordFifo&) = delete;

  // Get side.
  bool Empty() const {
    return put_.count.load(std::memory_order_acquire) ==
           get_.count.load(std::memory_order_relaxed);
  }
  // The stored records: Size on the get side, PutSize on the put side.
  std::size_t Size() const {
    return put_.count.load(std::memory_order_acquire) -
           get_.count.load(std::memory_order_relaxed);
  }
  // Any thread, with neither side: whether the storage looked empty at one
  // moment, a hint for a reader deciding whether to wait.
  bool LooksEmpty() const {
    return put_.count.load(std::memory_order_relaxed) ==
           get_.count.load(std::memory_order_relaxed);
  }
  std::size_t PutSize() const {
    return put_.count.load(std::memory_order_relaxed) -
           get_.count.load(std::memory_order_acquire);
  }
  // Get side, only when not empty.
  CMsg& Front() {
    if (get_.index == kBlockRecords) NextHead();
    return get_.block->records[get_.index];
  }
  const CMsg& Front() const {
    return get_.index == kBlockRecords ? get_.block->next->records[0]
                                       : get_.block->records[get_.index];
  }
  // Put side, only when not empty.
  CMsg& Back() { return put_.block->records[put_.index - 1]; }
  const CMsg& Back() const { return put_.block->records[put_.index - 1]; }

  // Put side. The place of the next record, not yet visible to the get
  // side: the caller fills it and then calls CommitBack. Throws
  // std::bad_alloc when a new block cannot be had, and then stores nothing.
  CMsg& NextBack() {
    if (put_.block == nullptr || put_.index == kBlockRecords) Grow();
    return put_.block->records[put_.index];
  }
  // Put side: makes the record filled through NextBack visible.
  void CommitBack() {
    ++put_.index;
    put_.count.store(put_.count.load(std::memory_order_relaxed) + 1,
                     std::memory_order_release);
  }
  // Put side: appends a copy. Throws std::bad_alloc as NextBack does.
  void PushBack(const CMsg& msg) {
    NextBack() = msg;
    CommitBack();
  }

  // Get side, only when not empty.
  void PopFront() {
    if (get_.index == kBlockRecords) NextHead();
    ++get_.index;
    get_.count.store(get_.count.load(std::memory_order_relaxed) + 1,
                     std::memory_order_release);
  }

  // Both sides. Puts a record back in front of the oldest one. Throws
  // std::bad_alloc as PushBack does.
  void PushFront(const CMsg& msg);

  // Both sides. Drops every record and gives back every block.
  void Clear() noexcept;

  // Forgets every block without giving any back: for a copy of the state
  // that a thread which is gone was changing, where a block it names may
  // already be freed.
  void Abandon() noexcept {
    get_.block = put_.block = nullptr;
    get_.index = put_.index = 0;
    get_.count.store(0, std::memory_order_relaxed);
    put_.count.store(0, std::memory_order_relaxed);
    spare_.store(nullptr, std::memory_order_relaxed);
  }

 private:
  // The suites' window on the stored records (record_fifo_test_peer.h).
  friend class RecordFifoTestPeer;

  // Records first, so that each one starts a cache line; the link takes the
  // block's last line.
  struct alignas(64) Block {
    CMsg records[kBlockRecords];
    Block* next;
  };

  // The state of one side. count is the number of records this side has
  // put (put side) or taken (get side) since the last clear: the stored
  // records are the difference. The other side and waiting readers read
  // count, so it has a line of its own, apart from the position that only
  // this side uses.
  struct alignas(64) Side {
    Block* block = nullptr;   // put side: the newest record's; get side: the oldest's
    std::uint32_t index = 0;  // put side: one past the newest; get side: the oldest
    alignas(64) std::atomic<std::size_t> count{0};
  };

  // Put side: NextBack at a block boundary or into an empty chain.
  void Grow();
  // Get side: the oldest record is the first of the next block; the emptied
  // block becomes the spare.
  void NextHead() noexcept;

  Side get_;
  Side put_;
  // The block the put side takes next; exchanged by both sides.
  alignas(64) std::atomic<Block*> spare_{nullptr};
};

}  // namespace qo

#endif  // QO_MSGQUEUE_RECORD_FIFO_H_
