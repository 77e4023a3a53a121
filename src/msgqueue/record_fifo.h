// RecordFifo: the stored records of a queue, oldest first, in a chain of
// blocks of kBlockRecords records each.
//
// Why not a std::deque: a deque block holds two 256-byte records, so every
// second append and removal is a heap call (or a pool of blocks of its own),
// its iterators spread the state over several cache lines, and a drained
// deque keeps its map and blocks. Here the whole state that Put and Get
// change takes 40 bytes, so that it fits one cache line together with what
// its owner keeps beside it; the blocks are aligned so that a record spans
// exactly four lines; and a block is allocated once per kBlockRecords
// appends at most.
//
// Memory: one 64-byte line for the link per block of 16 records, so 260
// bytes per stored record. When the last record leaves, the reading position
// goes back to the start of the one block that stays, and the spare block
// kept for the next block boundary is given back: a drained queue holds one
// block. clear() gives back every block.
//
// Threads: none of its own; the queue uses it under its lock.
#ifndef QO_MSGQUEUE_RECORD_FIFO_H_
#define QO_MSGQUEUE_RECORD_FIFO_H_

#include <cstddef>
#include <cstdint>

#include "qo/msg.h"

namespace qo {

class RecordFifo {
 public:
  static constexpr std::uint32_t kBlockRecords = 16;

  RecordFifo() = default;
  ~RecordFifo() { clear(); }
  RecordFifo(const RecordFifo&) = delete;
  RecordFifo& operator=(const RecordFifo&) = delete;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Only when not empty.
  CMsg& front() { return head_->records[headIndex_]; }
  CMsg& back() { return tail_->records[tailIndex_ - 1]; }
  const CMsg& front() const { return head_->records[headIndex_]; }
  const CMsg& back() const { return tail_->records[tailIndex_ - 1]; }
  // The record i places behind the oldest (i < size()); walks the chain,
  // for inspection only.
  const CMsg& operator[](std::size_t i) const;

 private:
  struct Block;

 public:
  // Visits the stored records, oldest first, for inspection.
  class const_iterator {
   public:
    const CMsg& operator*() const { return block_->records[index_]; }
    const CMsg* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++index_ == kBlockRecords) {
        block_ = block_->next;
        index_ = 0;
      }
      --left_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return left_ == o.left_; }
    bool operator!=(const const_iterator& o) const { return left_ != o.left_; }

   private:
    friend class RecordFifo;
    const_iterator(const Block* block, std::uint32_t index, std::size_t left)
        : block_(block), index_(index), left_(left) {}
    const Block* block_;
    std::uint32_t index_;
    std::size_t left_;
  };
  const_iterator begin() const { return {head_, headIndex_, count_}; }
  const_iterator end() const { return {nullptr, 0, 0}; }

  // Appends a copy. Throws std::bad_alloc when a new block cannot be had,
  // and then stores nothing.
  void push_back(const CMsg& msg) {
    if (tail_ == nullptr || tailIndex_ == kBlockRecords) Grow();
    tail_->records[tailIndex_++] = msg;
    ++count_;
  }

  // Only when not empty.
  void pop_front() {
    --count_;
    if (++headIndex_ == kBlockRecords || count_ == 0) Advance();
  }

  // Puts a record back in front of the oldest one. Throws std::bad_alloc as
  // push_back does.
  void push_front(const CMsg& msg);

  // Drops every record and gives back every block.
  void clear() noexcept;

  // Forgets every block without giving any back: for a copy of the state
  // that a thread which is gone was changing, where a block it names may
  // already be freed.
  void Abandon() noexcept {
    head_ = tail_ = spare_ = nullptr;
    count_ = 0;
    headIndex_ = tailIndex_ = 0;
  }

 private:
  // Records first, so that each one starts a cache line; the link takes the
  // block's last line.
  struct alignas(64) Block {
    CMsg records[kBlockRecords];
    Block* next;
  };

  // push_back at a block boundary or into an empty chain.
  void Grow();
  // pop_front at the end of a block, or of the last record.
  void Advance() noexcept;
  Block* TakeBlock();
  void GiveBlock(Block* block) noexcept;

  Block* head_ = nullptr;  // block of the oldest record
  Block* tail_ = nullptr;  // block of the newest record
  Block* spare_ = nullptr;
  std::size_t count_ = 0;
  std::uint32_t headIndex_ = 0;  // the oldest record in head_
  std::uint32_t tailIndex_ = 0;  // one past the newest record in tail_
};

}  // namespace qo

#endif  // QO_MSGQUEUE_RECORD_FIFO_H_
