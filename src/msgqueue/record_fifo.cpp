#include "msgqueue/record_fifo.h"

namespace qo {

void RecordFifo::push_front(const CMsg& msg) {
  if (count_ == 0) {
    push_back(msg);
    return;
  }
  if (headIndex_ == 0) {
    Block* block = TakeBlock();
    block->next = head_;
    head_ = block;
    headIndex_ = kBlockRecords;
  }
  head_->records[--headIndex_] = msg;
  ++count_;
}

void RecordFifo::clear() noexcept {
  while (head_ != nullptr) {
    Block* next = head_ == tail_ ? nullptr : head_->next;
    delete head_;
    head_ = next;
  }
  delete spare_;
  tail_ = nullptr;
  spare_ = nullptr;
  count_ = 0;
  headIndex_ = 0;
  tailIndex_ = 0;
}

const CMsg& RecordFifo::operator[](std::size_t i) const {
  const Block* block = head_;
  i += headIndex_;
  while (i >= kBlockRecords) {
    block = block->next;
    i -= kBlockRecords;
  }
  return block->records[i];
}

void RecordFifo::Grow() {
  Block* block = TakeBlock();
  block->next = nullptr;
  if (tail_ == nullptr) {
    head_ = block;
    headIndex_ = 0;
  } else {
    tail_->next = block;
  }
  tail_ = block;
  tailIndex_ = 0;
}

void RecordFifo::Advance() noexcept {
  if (count_ == 0) {
    // Drained: the last record taken was the newest, so head_ is tail_.
    // The one block starts afresh, and the spare goes back to the heap, so
    // that an idle queue holds one block only.
    headIndex_ = 0;
    tailIndex_ = 0;
    delete spare_;
    spare_ = nullptr;
    return;
  }
  Block* done = head_;
  head_ = done->next;
  headIndex_ = 0;
  GiveBlock(done);
}

RecordFifo::Block* RecordFifo::TakeBlock() {
  if (spare_ != nullptr) {
    Block* block = spare_;
    spare_ = nullptr;
    return block;
  }
  return new Block;
}

void RecordFifo::GiveBlock(Block* block) noexcept {
  if (spare_ == nullptr) {
    spare_ = block;
  } else {
    delete block;
  }
}

}  // namespace qo
