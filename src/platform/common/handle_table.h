// The handle table: the slots that mutexes and events live in.
//
// Handles index a table of slots. A slot's address stays mapped while the
// module is loaded: closing it bumps its generation and puts it on a free
// list (or, at its last generation, retires it), and a handle carries the
// generation it was made with, so a null, closed or foreign handle is
// refused instead of touching freed memory. Lookups take no lock; creating
// and closing take the table lock.
#ifndef QO_PLATFORM_COMMON_HANDLE_TABLE_H_
#define QO_PLATFORM_COMMON_HANDLE_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {
namespace detail {

// What a slot holds. A retired slot's generation cannot grow: it is never
// handed out again.
enum Kind : std::uint32_t { kFree = 0, kMutex = 1, kEvent = 2, kRetired = 3 };
constexpr std::uint32_t kKindBits = 2;

// One cache line each, so that unrelated objects do not share one. All
// zero is a free slot of generation 0.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> tag{0};    // generation << kKindBits | kind
  std::atomic<std::uint32_t> word{0};   // the waited-on word of the object
  // Mutex: takings, by the owner only (relaxed: an owner taken over from
  // has no ordering with its successor).
  std::atomic<std::uint32_t> depth{0};
  std::uint32_t nextFree = 0;          // under the table lock: index + 1
};

// A handle is (generation << kIndexBits) | (index + 1): never null. With
// 64-bit pointers a host may hold 2^30 - 1 objects and the generation keeps
// all its 30 bits; with 32-bit pointers 2^20 - 1 objects and 12 bits.
// Generations only grow: a slot whose generation has reached the last one
// is retired when it is closed, so that no handle is ever given out twice
// and a stale one is refused for the life of the process. (The tests build
// the table once more with fewer generation bits, to reach that end.)
constexpr unsigned kIndexBits = sizeof(std::uintptr_t) >= 8 ? 30 : 20;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;

// Slots come in chunks (handle_table.cpp).
constexpr unsigned kChunkBits = 10;
constexpr std::uint32_t kChunkSlots = 1u << kChunkBits;

extern Slot g_firstChunk[kChunkSlots];
// The slots of chunk c > 0, or null when it has none (yet).
Slot* LaterChunkSlots(std::uint32_t c);

// The slot a handle's index names, live or not, or null: any value is safe
// to pass.
inline __attribute__((always_inline)) Slot* SlotOf(std::uintptr_t value) {
  const std::uintptr_t indexPlusOne = value & kIndexMask;
  if (indexPlusOne == 0) return nullptr;
  const std::uint32_t index = static_cast<std::uint32_t>(indexPlusOne - 1);
  const std::uint32_t c = index >> kChunkBits;
  Slot* chunk = c == 0 ? g_firstChunk : LaterChunkSlots(c);
  if (chunk == nullptr) return nullptr;
  return &chunk[index & (kChunkSlots - 1)];
}

// The tag a live slot of the given kind carries when the handle names it.
// A slot's generation never passes the handle's generation bits, so the
// whole check is one compare; the upper bits of a foreign value stay in it
// and never match.
inline std::uintptr_t TagFor(std::uintptr_t value, Kind kind) {
  return ((value >> kIndexBits) << kKindBits) | kind;
}

// The live slot a handle names, of the given kind, or null.
inline __attribute__((always_inline)) Slot* Find(Handle handle, Kind kind) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  Slot* slot = SlotOf(value);
  if (slot == nullptr ||
      slot->tag.load(std::memory_order_acquire) != TagFor(value, kind)) {
    return nullptr;
  }
  return slot;
}

// As Find for a slot of either kind; kind receives the kind found.
inline Slot* FindAny(Handle handle, Kind* kind) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  Slot* slot = SlotOf(value);
  if (slot == nullptr) return nullptr;
  const std::uintptr_t tag = slot->tag.load(std::memory_order_acquire);
  const std::uintptr_t generation = TagFor(value, kFree);
  if (tag == (generation | kMutex)) {
    *kind = kMutex;
  } else if (tag == (generation | kEvent)) {
    *kind = kEvent;
  } else {
    return nullptr;
  }
  return slot;
}

// A new object of the given kind, or null with the last error set.
Handle CreateObject(Kind kind);
// Closes a mutex or an event; false, with the last error set, for any other
// handle.
bool CloseObject(Handle handle);

// The lock that creating and closing handles take (Linux: held across fork,
// so that a child never inherits it held by a thread it does not have).
void LockHandleTable();
void UnlockHandleTable();

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_COMMON_HANDLE_TABLE_H_
