#include "msgqueue/record_fifo.h"

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

// How often the get side looks at an unpublished place before it notes the
// stall and sleeps: its put copies one record first, so the wait is short
// unless the putting thread was taken off its processor or left the put.
constexpr int kSpins = 256;
// And then how often it lets another thread run first: a put taken off
// this processor gets it back, without the barrier's cost.
constexpr int kYields = 32;

constexpr Clock::duration kGiveUp =
    std::chrono::milliseconds(RecordFifo::kGiveUpMs);

// Whether a place is published, looked at briefly.
bool SpinForReady(const std::atomic<std::uint8_t>& ready) {
  for (int i = 0; i < kSpins + kYields; ++i) {
    if (ready.load(std::memory_order_acquire) != 0) return true;
    if (i < kSpins) {
      platform::CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  return ready.load(std::memory_order_acquire) != 0;
}

// The milliseconds from now to until, rounded up, at least 1.
std::uint32_t MsUntil(Clock::time_point now, Clock::time_point until) {
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<std::uint32_t>(std::max<decltype(ms)>(ms, 1));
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
  Place place{};
  do {
    Claim(kNoLimit, none, &place);
    *place.record = msg;
  } while (!Publish(place, none));
}

void RecordFifo::WakeStalled() {
  published_.fetch_add(1, std::memory_order_seq_cst);
  platform::WakeAllOnValue(published_);
}

bool RecordFifo::Kept(Ticket t, const CMsg* record) {
  for (StallEntry& entry : stallTable_) {
    if (entry.state != Stall::kGivenUp || entry.ticket != t ||
        entry.record != record) {
      continue;
    }
    entry.state = Stall::kNone;  // this put was its last reader
    return false;
  }
  return true;
}

bool RecordFifo::NoteStall(Ticket t, Stall state) {
  {
    StallEntry* free = nullptr;
    StallEntry* found = nullptr;
    for (StallEntry& entry : stallTable_) {
      if (entry.state == Stall::kNone) {
        if (free == nullptr) free = &entry;
      } else if (entry.state != Stall::kGivenUp && entry.ticket == t) {
        found = &entry;
      }
    }
    if (found == nullptr) found = free;
    if (found == nullptr) return false;
    found->ticket = t;
    found->state = state;
    stalls_.fetch_add(1, std::memory_order_seq_cst);
    // Without the barrier nothing is known of the put: the place is then
    // neither slept on nor given up, only waited for (as with a full
    // table).
    if (!platform::ProcessBarrier()) {
      found->state = Stall::kNone;
      return false;
    }
  }
  return true;
}

void RecordFifo::ForgetStall(Ticket t) {
  for (StallEntry& entry : stallTable_) {
    if (entry.state != Stall::kNone && entry.state != Stall::kGivenUp &&
        entry.ticket == t) {
      entry.state = Stall::kNone;
    }
  }
}

bool RecordFifo::AwaitReady(const std::atomic<std::uint8_t>& ready, Ticket t,
                            bool* watched, Clock::time_point until) {
  for (;;) {
    if (ready.load(std::memory_order_seq_cst) != 0) return true;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    if (!*watched) {
      *watched = NoteStall(t, Stall::kWatched);
      if (*watched) continue;  // published before the barrier?
    }
    // Asleep until a publish that finds the count of stalls moved; with a
    // full table, in short naps.
    const std::uint32_t round = published_.load(std::memory_order_seq_cst);
    if (ready.load(std::memory_order_seq_cst) != 0) return true;
    platform::WaitOnValue(published_, round,
                          *watched ? MsUntil(now, until) : 1);
  }
}

bool RecordFifo::GiveUp(Block& block, std::uint32_t index, Ticket t) {
  if (!NoteStall(t, Stall::kGivingUp)) return false;
  // After the barrier: a put that published before it is seen here, and one
  // that publishes after it sees the count moved and settles in the table.
  const bool ready = block.ready[index].load(std::memory_order_seq_cst) != 0;
  for (StallEntry& entry : stallTable_) {
    if (entry.state != Stall::kGivingUp || entry.ticket != t) continue;
    entry.state = ready ? Stall::kNone : Stall::kGivenUp;
    entry.record = &block.records[index];
    break;
  }
  if (ready) return false;
  block.gaveUp = true;
  givenUp_.store(givenUp_.load(std::memory_order_relaxed) + 1,
                 std::memory_order_release);
  return true;
}

RecordFifo::FrontState RecordFifo::AwaitFrontSlow(std::uint32_t ms) {
  Block& block = *get_.block;
  const std::uint32_t index = get_.index;
  const std::atomic<std::uint8_t>& ready = block.ready[index];
  const Ticket front = get_.count.load(std::memory_order_relaxed);
  if (SpinForReady(ready)) {
    if (stalled_) {
      stalled_ = false;
      if (stallWatched_) ForgetStall(stallTicket_);
    }
    return FrontState::kReady;
  }
  const Clock::time_point now = Clock::now();
  if (!stalled_ || stallTicket_ != front) {
    if (stalled_ && stallWatched_) ForgetStall(stallTicket_);
    stalled_ = true;
    stallWatched_ = false;
    stallTicket_ = front;
    stallSince_ = now;
  }
  const Clock::time_point giveUpAt = stallSince_ + kGiveUp;
  const Clock::time_point limit =
      ms == platform::kInfinite ? Clock::time_point::max()
                                : now + std::chrono::milliseconds(ms);
  for (;;) {
    if (AwaitReady(ready, front, &stallWatched_, std::min(giveUpAt, limit))) {
      break;
    }
    if (Clock::now() < giveUpAt) return FrontState::kTimedOut;
    if (GiveUp(block, index, front)) {
      stalled_ = false;
      ++get_.index;
      get_.count.store(static_cast<Ticket>(front + 1), std::memory_order_release);
      return FrontState::kGivenUp;
    }
    if (ready.load(std::memory_order_acquire) != 0) break;
    // The table is full of places given up: wait on, in slices.
    if (Clock::now() >= limit) return FrontState::kTimedOut;
  }
  stalled_ = false;
  if (stallWatched_) ForgetStall(front);
  return FrontState::kReady;
}

void RecordFifo::KeepAside(Block* block) noexcept {
  block->next.store(keptAside_, std::memory_order_relaxed);
  keptAside_ = block;
}

void RecordFifo::FreeKeptAside() noexcept {
  while (keptAside_ != nullptr) {
    Block* next = keptAside_->next.load(std::memory_order_relaxed);
    delete keptAside_;
    keptAside_ = next;
  }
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
  block->gaveUp = false;
  block->start = 0;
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

void RecordFifo::NextHead() noexcept {
  Block* done = get_.block;
  get_.block = done->next.load(std::memory_order_acquire);
  get_.index = get_.block->start;
  if (done->gaveUp) {
    KeepAside(done);
  } else {
    delete spare_.exchange(done, std::memory_order_acq_rel);
  }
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
  Ticket t = get_.count.load(std::memory_order_relaxed);
  bool timed = false;
  Clock::time_point giveUpAt;
  Walk([&](const Block& seen, std::uint32_t index) {
    Block& block = const_cast<Block&>(seen);
    const std::atomic<std::uint8_t>& ready = block.ready[index];
    if (!SpinForReady(ready)) {
      if (!timed) {
        timed = true;
        giveUpAt = Clock::now() + kGiveUp;
      }
      bool watched = stalled_ && stallTicket_ == t && stallWatched_;
      for (;;) {
        if (AwaitReady(ready, t, &watched, giveUpAt) ||
            GiveUp(block, index, t)) {
          break;
        }
        // A full table: the place stays and is waited for in slices.
        giveUpAt = Clock::now() + kGiveUp;
      }
      if (watched && ready.load(std::memory_order_acquire) != 0) {
        ForgetStall(t);
      }
    }
    ++t;
  });
  stalled_ = false;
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
  // A block with a given-up place takes no record back: the late put of
  // that place may still copy its record there. The record then goes on a
  // block of its own, and the get side comes back to this one where it
  // left it.
  if (get_.index == 0 || get_.block->gaveUp) {
    get_.block->start = get_.index;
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
    if (block->gaveUp) {
      KeepAside(block);
    } else {
      delete block;
    }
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
  const Ticket claims = static_cast<Ticket>(claim_.load(std::memory_order_acquire));
  linkedEnd_.store(claims, std::memory_order_release);
  get_.count.store(claims, std::memory_order_release);
  stalled_ = false;
  // Every place is published or given up (Settle): only the entries of
  // given-up places stay, for their puts.
  for (StallEntry& entry : stallTable_) {
    if (entry.state != Stall::kGivenUp) entry.state = Stall::kNone;
  }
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
  keptAside_ = nullptr;
  CountFromZero();
}

void RecordFifo::CountFromZero() noexcept {
  claim_.store(0, std::memory_order_relaxed);
  linkedEnd_.store(0, std::memory_order_relaxed);
  get_.count.store(0, std::memory_order_relaxed);
  givenUp_.store(0, std::memory_order_relaxed);
  stalled_ = false;
  for (StallEntry& entry : stallTable_) entry.state = Stall::kNone;
}

}  // namespace qo
