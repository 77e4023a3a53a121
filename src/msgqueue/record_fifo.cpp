#include "msgqueue/record_fifo.h"

#include <thread>

#include "framework/race_annotations.h"
#include "platform/platform.h"

namespace qo {
namespace {

// A number of the calling thread's own, never given to another thread of
// the process (0 is none's).
std::uint64_t Self() {
  static std::atomic<std::uint64_t> next{1};
  static thread_local const std::uint64_t self =
      next.fetch_add(1, std::memory_order_relaxed);
  return self;
}

// Waits for a claimed place to be published. Its put copies one record
// first, so the wait is short unless the putting thread was taken off its
// processor: then this one gives up its own after a while.
void AwaitReady(const std::atomic<std::uint8_t>& ready) {
  for (int looks = 0; ready.load(std::memory_order_acquire) == 0; ++looks) {
    if (looks < 256) {
      platform::CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
}

// Does nothing: the grow lock of a put that needs none.
struct NoLock {
  void Lock() {}
  void Unlock() {}
};

}  // namespace

void RecordFifo::PushBack(const CMsg& msg) {
  static const std::atomic<std::uint32_t> kNoLimit{0};
  NoLock none;
  Place place{nullptr, nullptr};
  Claim(kNoLimit, none, &place);
  *place.record = msg;
  Publish(place);
}

RecordFifo::Place RecordFifo::PlaceOf(Ticket t) const {
  // Every block from the one of t to the newest is in use: the get side
  // cannot pass t before it is published, so none of them is freed or
  // taken again meanwhile.
  Block* block = last_.load(std::memory_order_acquire);
  while (static_cast<Ticket>(t - block->base) >= kBlockRecords) {
    block = block->prev;
  }
  const std::uint32_t index = static_cast<Ticket>(t - block->base);
  return {&block->records[index], &block->ready[index]};
}

RecordFifo::Block* RecordFifo::SpareOrNew() {
  Block* block = spare_.exchange(nullptr, std::memory_order_acquire);
  if (block == nullptr) {
    block = new Block;
    // Other threads fill the places without a common lock: a race detector
    // in the host learns that the allocation comes first (a spare block's
    // places were handed on by the Gets that read them).
    for (CMsg& record : block->records) race::Release(&record);
  }
  return block;
}

void RecordFifo::Grow() {
  Block* block = SpareOrNew();
  for (auto& ready : block->ready) ready.store(0, std::memory_order_relaxed);
  block->next.store(nullptr, std::memory_order_relaxed);
  const Ticket base = linkedEnd_.load(std::memory_order_relaxed);
  Block* last = last_.load(std::memory_order_relaxed);
  block->prev = last;
  block->base = base;
  if (last == nullptr) {
    // An empty chain (new or cleared): the get side starts at this block
    // when it first needs one (Adopt), once it sees a place claimed.
    first_.store(block, std::memory_order_release);
  } else {
    last->next.store(block, std::memory_order_release);
  }
  last_.store(block, std::memory_order_release);
  linkedEnd_.store(static_cast<Ticket>(base + kBlockRecords),
                   std::memory_order_release);
}

void RecordFifo::Adopt() noexcept {
  get_.block = first_.load(std::memory_order_acquire);
  get_.index = 0;
}

CMsg& RecordFifo::Front() {
  if (get_.block == nullptr) Adopt();
  if (get_.index == kBlockRecords) NextHead();
  AwaitReady(get_.block->ready[get_.index]);
  return get_.block->records[get_.index];
}

void RecordFifo::NextHead() noexcept {
  Block* done = get_.block;
  get_.block = done->next.load(std::memory_order_acquire);
  get_.index = 0;
  delete spare_.exchange(done, std::memory_order_acq_rel);
}

bool RecordFifo::Freeze() {
  std::uint64_t word = claim_.load(std::memory_order_relaxed);
  // The grow lock is held: nobody else freezes or thaws meanwhile.
  if ((word & kFrozen) != 0) {
    if (frozenBy_ == Self()) return false;
    frozenBy_ = Self();  // left by a thread that ended
    return true;
  }
  frozenBy_ = Self();
  claim_.fetch_add(kFrozen + kGeneration, std::memory_order_seq_cst);
  return true;
}

void RecordFifo::ThawIfLeft() noexcept {
  if ((claim_.load(std::memory_order_relaxed) & kFrozen) != 0 &&
      frozenBy_ != Self()) {
    Thaw();
  }
}

void RecordFifo::Thaw() {
  frozenBy_ = 0;
  claim_.fetch_sub(kFrozen, std::memory_order_seq_cst);
}

void RecordFifo::Settle() {
  Walk([](const Block& block, std::uint32_t index) {
    AwaitReady(block.ready[index]);
  });
}

void RecordFifo::PushFront(const CMsg& msg) {
  if (get_.block == nullptr) Adopt();
  if (get_.block == nullptr) {
    // No block yet: the claims are frozen by this thread, which links the
    // first block (its places the puts' next ones) and puts the record in
    // a block before it, so that the record counts as no put.
    Grow();
    Adopt();
  }
  if (get_.index == 0) {
    Block* block = SpareOrNew();
    block->next.store(get_.block, std::memory_order_relaxed);
    block->prev = nullptr;
    block->base = static_cast<Ticket>(get_.block->base - kBlockRecords);
    get_.block = block;
    get_.index = kBlockRecords;
  }
  --get_.index;
  get_.block->records[get_.index] = msg;
  get_.block->ready[get_.index].store(1, std::memory_order_relaxed);
  get_.count.store(get_.count.load(std::memory_order_relaxed) - 1,
                   std::memory_order_release);
}

void RecordFifo::FreeBlocks() noexcept {
  Block* last = last_.load(std::memory_order_relaxed);
  Block* block =
      get_.block != nullptr ? get_.block : first_.load(std::memory_order_relaxed);
  while (block != nullptr) {
    Block* next =
        block == last ? nullptr : block->next.load(std::memory_order_relaxed);
    delete block;
    block = next;
  }
  delete spare_.exchange(nullptr, std::memory_order_acquire);
  get_.block = nullptr;
  get_.index = 0;
  first_.store(nullptr, std::memory_order_relaxed);
  last_.store(nullptr, std::memory_order_relaxed);
}

void RecordFifo::Clear() noexcept {
  FreeBlocks();
  const Ticket claimed = Claimed();
  linkedEnd_.store(claimed, std::memory_order_release);
  get_.count.store(claimed, std::memory_order_release);
}

void RecordFifo::Restart() noexcept {
  FreeBlocks();
  CountFromZero();
}

void RecordFifo::Abandon() noexcept {
  get_.block = nullptr;
  get_.index = 0;
  first_.store(nullptr, std::memory_order_relaxed);
  last_.store(nullptr, std::memory_order_relaxed);
  spare_.store(nullptr, std::memory_order_relaxed);
  CountFromZero();
}

void RecordFifo::CountFromZero() noexcept {
  claim_.store(0, std::memory_order_relaxed);
  linkedEnd_.store(0, std::memory_order_relaxed);
  get_.count.store(0, std::memory_order_relaxed);
}

}  // namespace qo
