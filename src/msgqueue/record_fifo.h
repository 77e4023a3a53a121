// RecordFifo: the stored records of a queue, oldest first, in a chain of
// blocks of kBlockRecords records each. Any number of threads put at once,
// without a lock; one thread at a time takes (the get side).
//
// Putting is three steps. Claim takes the next place with one
// compare-and-swap on the claim word, which holds the number of places
// claimed so far (each place's ticket, modulo 2^32); the caller then copies
// its record into the place outside any lock, and Publish marks the place
// ready. The get side counts a claimed place as stored (Empty, Size) and
// waits at its front until the place is ready (AwaitFront), which takes no
// longer than a 256-byte copy, since a thread that claims a place publishes
// it before it does anything else: unless that thread was taken off its
// processor, or left the put for good (it ended, or a fault in the caller's
// record took it out). A place is claimed only once its block is linked:
// the put whose place would open a new block links one first, under the
// grow lock the caller passes (once per kBlockRecords puts), so that a put
// that cannot have a block claims nothing and stores nothing. The claim
// finds its place's block before its compare-and-swap, so that a put never
// walks the chain after it (a block it would walk may be gone).
//
// An unpublished front: the get side spins briefly, then sleeps until the
// publish, within its caller's limit; a place left unpublished for
// kGiveUpMs is given up: the get side passes it, and a put that comes back
// to it finds its publish refused and puts its record again, on a new
// place. The publish costs the put nothing for this: a plain store of the
// ready mark, then a read of the count of stalls (stalls_, on the put
// side's line, which the claim has just read), compared with the count the
// claim saw. The get side, before it sleeps on a place or gives it up,
// notes the place in its table of stalls (stallTable_), moves the count on
// and makes every thread of the process pass a barrier
// (platform::ProcessBarrier): then either it sees the place ready, or the
// put sees the count moved and looks its place up in the table, under the
// get side's lock (the caller's, which the get side holds throughout a
// stall's handling, and which a thread that ended holding it leaves to the
// next). A place the get side decides to give up after the put published
// it is kept: the get side looks at the place after its barrier and
// before it decides, and the put finds the table as decided, never both. The put reads nothing of its block
// after its publish, so the block may be gone by then; a given-up place
// counts neither as stored nor as a put made, and its block is never used
// again (a late put may still copy its record there): it is kept aside
// until the storage is destroyed.
//
// Freezing: a caller that must hold the put side still (to free the blocks,
// or so that no put takes a place while a record taken out may come back)
// freezes the claims while it holds the grow lock. A put that finds them
// frozen waits for the grow lock; it claims as usual when its thread is the
// one that froze them (a hook that puts, the lock being recursive). Each
// freeze also changes a generation in the claim word, so that a claim
// prepared before a freeze never succeeds after it.
//
// Get side: Empty, Size, Front, PopFront. One thread at a time, under the
// caller's lock; PushFront and Clear also need the claims frozen. LooksEmpty
// is a hint any thread may read.
//
// Memory: one 64-byte line for the link and the ready marks per block of 15
// records, so 260 bytes per stored record. The get side hands each block it
// has emptied to the put side as the spare for its next block (the spare it
// replaces, if any, goes back to the heap), so that running a queue through
// its storage costs no heap call; a drained queue holds the block of its
// last record and at most one spare, under 8 KiB. Clear gives back every
// block.
#ifndef QO_MSGQUEUE_RECORD_FIFO_H_
#define QO_MSGQUEUE_RECORD_FIFO_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "framework/thread_annotations.h"
#include "qo/msg.h"

namespace qo {

class RecordFifo {
 public:
  // 15, not 16: a drained queue keeps two blocks (its last and the spare),
  // which then stay under 8 KiB.
  static constexpr std::uint32_t kBlockRecords = 15;
  // A place's number among all places ever claimed, modulo 2^32.
  using Ticket = std::uint32_t;
  // How long a claimed place may stay unpublished before the get side
  // gives it up.
  static constexpr std::uint32_t kGiveUpMs = 100;

  RecordFifo() = default;
  ~RecordFifo() {
    FreeBlocks();
    FreeKeptAside();
  }
  RecordFifo(const RecordFifo&) = delete;
  RecordFifo& operator=(const RecordFifo&) = delete;

  // ---- Put side: any thread, any number at once.

  // A claimed place: the caller fills record, then calls Publish.
  struct Place {
    CMsg* record;
    std::atomic<std::uint8_t>* ready;
    Ticket ticket;
    std::uint32_t stalls;  // the count of stalls when it was claimed
  };

  // Claims the next place into *place and returns 0; or, claiming nothing,
  // returns the limit when limit (read at each try; 0: none) places are
  // stored or claimed. Throws std::bad_alloc, claiming nothing, when the
  // place opens a block that cannot be had. Lock is the grow lock: Lock()
  // and Unlock(), recursive.
  template <typename Lock>
  std::uint32_t Claim(const std::atomic<std::uint32_t>& limit, Lock& growLock,
                      Place* place);
  // Makes a filled place visible to the get side and returns true; or
  // returns false when the get side gave the place up meanwhile: the caller
  // claims another place and puts its record there.
  // Lock is the get side's lock (Lock() and Unlock(), recursive), taken
  // only when the count of stalls moved since the claim.
  template <typename Lock>
  bool Publish(const Place& place, Lock& getLock) QO_NO_THREAD_SAFETY_ANALYSIS {
    place.ready->store(1, std::memory_order_release);
    // Only the compiler is kept from reading the count first: the get
    // side's barrier orders the processor (see above).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (stalls_.load(std::memory_order_relaxed) == place.stalls) return true;
    WakeStalled();
    getLock.Lock();
    const bool kept = Kept(place.ticket, place.record);
    getLock.Unlock();
    return kept;
  }
  // Claims, copies and publishes (no limit; the grow lock: none). For a
  // single thread, or where nothing else puts.
  void PushBack(const CMsg& msg);

  // Puts made so far (places claimed since the storage was made or
  // Restart, less those given up), modulo 2^32.
  Ticket Claimed() const {
    return static_cast<Ticket>(
        static_cast<Ticket>(claim_.load(std::memory_order_acquire)) -
        givenUp_.load(std::memory_order_acquire));
  }

  // ---- Get side: one thread at a time.

  // Whether no place is claimed behind the front: a place claimed and not
  // yet ready counts as stored.
  bool Empty() const {
    // A ready front answers without the put side's line, which the puts
    // keep moving.
    if (get_.index < kBlockRecords && get_.block != nullptr &&
        get_.block->ready[get_.index].load(std::memory_order_acquire) != 0) {
      return false;
    }
    return LooksEmpty();
  }
  // The stored records, places being filled included.
  std::size_t Size() const {
    return static_cast<Ticket>(
        static_cast<Ticket>(claim_.load(std::memory_order_acquire)) -
        get_.count.load(std::memory_order_relaxed));
  }
  // Any thread, without the get side: whether the storage looked empty at
  // one moment, a hint for a reader deciding whether to wait. Ordered after
  // a change the caller made to its own state before (for the wake-up
  // rules of the queue): a put either sees that change, or its claim is
  // seen here.
  bool LooksEmpty() const {
    return static_cast<Ticket>(claim_.load(std::memory_order_seq_cst)) ==
           get_.count.load(std::memory_order_relaxed);
  }
  // What AwaitFront found at the front.
  enum class FrontState {
    kReady,     // the oldest record is ready: Front reads it
    kGivenUp,   // its place was given up and passed (may now be empty)
    kTimedOut,  // still unpublished when ms ran out
  };
  // Only when not empty. Waits up to ms (platform::kInfinite: no limit) for
  // the oldest place to be published, a short spin first, then asleep; a
  // place unpublished for kGiveUpMs (counted across calls) is given up.
  FrontState AwaitFront(std::uint32_t ms) {
    if (get_.block == nullptr) Adopt();
    while (get_.index == kBlockRecords) NextHead();
    if (get_.block->ready[get_.index].load(std::memory_order_acquire) != 0) {
      return FrontState::kReady;
    }
    return AwaitFrontSlow(ms);
  }
  // The oldest record; only when AwaitFront found it ready.
  CMsg& Front() { return get_.block->records[get_.index]; }
  // Takes the oldest record out; only when not empty, and, unless Front
  // was called for it, once it is ready.
  void PopFront() {
    if (get_.block == nullptr) Adopt();
    while (get_.index == kBlockRecords) NextHead();
    ++get_.index;
    get_.count.store(get_.count.load(std::memory_order_relaxed) + 1,
                     std::memory_order_release);
  }

  // ---- The whole storage.

  // Freezes the claims (see above); the caller holds the grow lock. Returns
  // false, changing nothing, when they are frozen already by the caller's
  // thread. Claims that a thread froze and left frozen when it ended
  // holding the grow lock (which its next holder took over) become the
  // caller's: true, and the caller's Thaw thaws them.
  bool Freeze();
  void Thaw();
  // Waits until every claimed place is ready or, after kGiveUpMs, given
  // up; with the claims frozen.
  void Settle();
  // Get side, with the claims frozen. Puts a record back in front of the
  // oldest one. Throws std::bad_alloc when a new block cannot be had.
  void PushFront(const CMsg& msg);
  // With the claims frozen and settled: drops every record and gives back
  // every block.
  void Clear() noexcept;
  // Clear, and the count of puts made starts again from 0; with nothing
  // else using the storage.
  void Restart() noexcept;

  // Forgets every block without giving any back: for a copy of the state
  // that a thread which is gone was changing, where a block it names may
  // already be freed.
  void Abandon() noexcept;


 private:
  // The suites' window on the stored records (record_fifo_test_peer.h).
  friend class RecordFifoTestPeer;

  // Records first, so that each one starts a cache line; the link and the
  // ready marks take the block's last line.
  struct alignas(64) Block {
    CMsg records[kBlockRecords];
    std::atomic<std::uint8_t> ready[kBlockRecords];
    // Whether a place of it was given up: then the block is kept aside
    // once the get side is done with it.
    bool gaveUp;
    // Get side: the place the get side takes first when it comes to this
    // block (0, unless a record put back in front of it went on a block
    // of its own).
    std::uint32_t start;
    // The next block: written before a place in it can be claimed.
    std::atomic<Block*> next;
    // Put side: the block linked before this one, and the ticket of this
    // block's first place.
    Block* prev;
    Ticket base;
  };

  // The claim word: the places claimed (low 32 bits), whether the claims
  // are frozen, and the generation of freezes.
  static constexpr std::uint64_t kTicketBits = 0xffffffffu;
  static constexpr std::uint64_t kFrozen = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kGeneration = std::uint64_t{1} << 33;

  // A stalled place in the table: the get side sleeps until its publish;
  // it is giving the place up; it gave it up.
  enum class Stall : std::uint8_t { kNone, kWatched, kGivingUp, kGivenUp };
  struct StallEntry {
    Ticket ticket;
    Stall state;
    // The given-up place's record: its block is never used again, so it
    // tells the put of that place from a put of the same ticket 2^32
    // places later.
    const CMsg* record;
  };
  // Stalled places noted at once, at most: the places given up whose put
  // never came back (its thread ended) stay, and a get side that finds the
  // table full of them waits for a place's publish without giving it up.
  static constexpr int kStallEntries = 32;

  // The place of ticket t in block, whose first place is base (known to the
  // caller: the block itself may be gone by the time its place is used).
  static Place PlaceIn(Block* block, Ticket base, Ticket t) {
    const std::uint32_t index = static_cast<Ticket>(t - base);
    return {&block->records[index], &block->ready[index], t, 0};
  }
  // Publish, when the count of stalls moved since the claim: wakes a get
  // side asleep on a place, then, under the get side's lock, whether the
  // place was kept.
  void WakeStalled();
  bool Kept(Ticket t, const CMsg* record);
  FrontState AwaitFrontSlow(std::uint32_t ms);
  // With the get side: notes ticket t in the table as state, moves the
  // count of stalls on and makes the barrier (false: the table is full, or
  // the barrier could not be made, and t is not noted).
  bool NoteStall(Ticket t, Stall state);
  // Removes t's entry unless it is given up.
  void ForgetStall(Ticket t);
  // Waits for place t until it is published (true) or until the given
  // point (false); with the get side. *watched: whether t is noted as
  // watched.
  bool AwaitReady(const std::atomic<std::uint8_t>& ready, Ticket t,
                  bool* watched, std::chrono::steady_clock::time_point until);
  // Gives an unpublished place up (false: it was published after all, or
  // the table is full); with the get side.
  bool GiveUp(Block& block, std::uint32_t index, Ticket t);
  // Keeps a block that nothing uses aside until destruction.
  void KeepAside(Block* block) noexcept;
  void FreeKeptAside() noexcept;
  // With the grow lock held: thaws claims frozen by a thread that no
  // longer holds the lock, which can only have ended holding it.
  void ThawIfLeft() noexcept;
  // The spare block, or a new one (std::bad_alloc when none can be had).
  Block* SpareOrNew();
  // With no block in use: the counts of places claimed and taken start
  // again from 0.
  void CountFromZero() noexcept;
  // Links a new block for the ticket linkedEnd_ opens, under the grow lock.
  void Grow();
  // Get side, with no block yet: starts at the first block of the chain.
  void Adopt() noexcept;
  // Get side: the oldest record is the first of the next block; the emptied
  // block becomes the spare.
  void NextHead() noexcept;
  void FreeBlocks() noexcept;
  // Visits the stored places, oldest first: fn(const Block&, index).
  template <typename Fn>
  void Walk(Fn&& fn) const;

  // The put side's line: every put claims on it and reads the rest.
  alignas(64) std::atomic<std::uint64_t> claim_{0};
  // The tickets below this one have their places in linked blocks.
  std::atomic<Ticket> linkedEnd_{0};
  // The newest block.
  std::atomic<Block*> last_{nullptr};
  // Moves on each time the get side notes a stall; read by every put with
  // its claim and after its publish (see above).
  std::atomic<std::uint32_t> stalls_{0};
  // The thread that froze the claims (its number, 0 for none); under the
  // grow lock.
  std::uint64_t frozenBy_ = 0;

  // The get side: its position, and, on a line of its own because the put
  // side reads it (against a limit), the places taken so far.
  struct alignas(64) GetPosition {
    Block* block = nullptr;   // the oldest record's
    std::uint32_t index = 0;  // the oldest record's place in it
    alignas(64) std::atomic<Ticket> count{0};
  };
  GetPosition get_;
  // Get side: the front place that was found unpublished last, since when
  // (kGiveUpMs counts from then, across calls), and whether it is noted as
  // watched.
  bool stalled_ = false;
  bool stallWatched_ = false;
  Ticket stallTicket_ = 0;
  std::chrono::steady_clock::time_point stallSince_;
  // Blocks that held a given-up place, kept until destruction.
  Block* keptAside_ = nullptr;
  // Places given up; written by the get side. Kept off the lines of the
  // fast path, with the rest of the stalls' state.
  alignas(64) std::atomic<Ticket> givenUp_{0};
  // Moves on at each publish that found the count of stalls moved: the
  // word a get side waiting for a publish sleeps on.
  std::atomic<std::uint32_t> published_{0};
  // The stalled places, under the get side's lock (a put that found the
  // count of stalls moved takes it to look).
  StallEntry stallTable_[kStallEntries] = {};
  // The block the put side takes next; exchanged by both sides.
  alignas(64) std::atomic<Block*> spare_{nullptr};
  // The first block of a chain that was empty, linked by the put side and
  // taken up by the get side (Adopt): the get side's position is written
  // by the get side alone.
  std::atomic<Block*> first_{nullptr};
};

template <typename Lock>
std::uint32_t RecordFifo::Claim(const std::atomic<std::uint32_t>& limit,
                                Lock& growLock, Place* place) {
  // Holds the grow lock from the first need of it to the end of the claim
  // (taken on some paths only, which the analysis cannot follow).
  struct Held {
    explicit Held(Lock& l) : lock(l) {}
    ~Held() QO_NO_THREAD_SAFETY_ANALYSIS {
      if (held) lock.Unlock();
    }
    void Take() QO_NO_THREAD_SAFETY_ANALYSIS {
      if (!held) {
        // A lock that cannot be had (an unlocked queue) is run without.
        held = true;
        lock.Lock();
      }
    }
    Lock& lock;
    bool held = false;
  } grow(growLock);

  std::uint64_t word = claim_.load(std::memory_order_acquire);
  for (;;) {
    if ((word & kFrozen) != 0 && !grow.held) {
      // Frozen: the thread that froze the claims holds the grow lock. Once
      // it is had, the claims are thawed, or this thread froze them, or a
      // thread that ended holding the lock left them frozen: thawed here.
      grow.Take();
      ThawIfLeft();
      word = claim_.load(std::memory_order_acquire);
      continue;
    }
    const Ticket ticket = static_cast<Ticket>(word);
    const std::uint32_t most = limit.load(std::memory_order_relaxed);
    if (most != 0) {
      const Ticket stored =
          static_cast<Ticket>(ticket - get_.count.load(std::memory_order_acquire));
      if (stored > kTicketBits / 2) {
        // The get side took places claimed after this word was read: the
        // word is out of date.
        word = claim_.load(std::memory_order_acquire);
        continue;
      }
      if (stored >= most) return most;
    }
    const Ticket end = linkedEnd_.load(std::memory_order_acquire);
    const std::uint32_t stalls = stalls_.load(std::memory_order_relaxed);
    if (ticket == end) {
      grow.Take();
      if (ticket == linkedEnd_.load(std::memory_order_acquire)) Grow();
      word = claim_.load(std::memory_order_acquire);
      continue;
    }
    // The newest block, linked no later than the end just read: when the
    // claim succeeds, no place at that end was claimed yet, so no block was
    // linked after it, and it is the ticket's block. Its places are found
    // from the end read, not from the block, which is not read after the
    // claim (a put held up for kGiveUpMs after it may find it given back).
    Block* block = last_.load(std::memory_order_acquire);
    const std::uint64_t next =
        (word & ~kTicketBits) | static_cast<Ticket>(ticket + 1);
    // Sequentially consistent: a reader that counted itself among the
    // waiting ones and then found the storage empty is seen by this put
    // (see LooksEmpty).
    if (claim_.compare_exchange_weak(word, next, std::memory_order_seq_cst,
                                     std::memory_order_acquire)) {
      *place = PlaceIn(block, static_cast<Ticket>(end - kBlockRecords), ticket);
      // Read before the claim, which the get side must see before it can
      // find the place stalled: a stall noted for it moves the count past
      // this.
      place->stalls = stalls;
      return 0;
    }
  }
}

template <typename Fn>
void RecordFifo::Walk(Fn&& fn) const {
  const Block* block = get_.block;
  std::uint32_t index = get_.index;
  if (block == nullptr) {
    block = first_.load(std::memory_order_acquire);
    index = 0;
  }
  for (std::size_t left = Size(); left != 0; --left, ++index) {
    while (index == kBlockRecords) {
      block = block->next.load(std::memory_order_acquire);
      index = block->start;
    }
    fn(*block, index);
  }
}


}  // namespace qo

#endif  // QO_MSGQUEUE_RECORD_FIFO_H_
