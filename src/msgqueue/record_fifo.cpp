#include "msgqueue/record_fifo.h"

namespace qo {

void RecordFifo::PushFront(const CMsg& msg) {
  if (get_.block == nullptr) {
    // No block yet: both sides are held.
    PushBack(msg);
    return;
  }
  if (get_.index == 0) {
    Block* block = spare_.exchange(nullptr, std::memory_order_acquire);
    if (block == nullptr) block = new Block;
    block->next = get_.block;
    get_.block = block;
    get_.index = kBlockRecords;
  }
  get_.block->records[--get_.index] = msg;
  get_.count.store(get_.count.load(std::memory_order_relaxed) - 1,
                   std::memory_order_release);
}

void RecordFifo::Clear() noexcept {
  Block* block = get_.block;
  while (block != nullptr) {
    Block* next = block == put_.block ? nullptr : block->next;
    delete block;
    block = next;
  }
  delete spare_.exchange(nullptr, std::memory_order_acquire);
  get_.block = nullptr;
  put_.block = nullptr;
  get_.index = 0;
  put_.index = 0;
  get_.count.store(0, std::memory_order_relaxed);
  put_.count.store(0, std::memory_order_relaxed);
}

void RecordFifo::Grow() {
  Block* block = spare_.exchange(nullptr, std::memory_order_acquire);
  if (block == nullptr) block = new Block;
  block->next = nullptr;
  if (put_.block == nullptr) {
    // An empty chain (new or cleared): both sides are at its start, and the
    // get side reads its block only once it sees the record counted.
    get_.block = block;
    get_.index = 0;
  } else {
    put_.block->next = block;
  }
  put_.block = block;
  put_.index = 0;
}

void RecordFifo::NextHead() noexcept {
  Block* done = get_.block;
  get_.block = done->next;
  get_.index = 0;
  delete spare_.exchange(done, std::memory_order_acq_rel);
}

}  // namespace qo
