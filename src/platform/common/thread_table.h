// The owners of locks: a table of thread records, so that a lock's word can
// hold its owner's id and a waiter can look at the thread the id names.
//
// An id is (generation << kEntryBits) | entry, the generation from 1 to
// kLastGeneration. The entry holds the system's number of the thread and
// the time the system started it (a number is given to a new thread once
// the old one is gone, but not at the same start time). The generation
// moves on when the entry's thread ends: at its normal end (a thread-exit
// hook of the system), or, for a thread that ended without it (terminated,
// or leaving by a raw exit), when a thread in need of an entry finds none
// left and looks for entries whose threads ended. So an id never names a
// later thread. An entry at its last generation is retired when its thread
// ends.
//
// A thread that finds no entry, or whose start time cannot be read, is
// known by kUnrecordedBit and its system number: unique among living
// threads, which is all a thread's own recursion needs; a waiter then looks
// only whether that number still lives (and is not its own).
//
// Taking and giving back entries takes no lock, so that a thread ended at
// any point of it leaves the others free to go on. At worst its entry is
// lost: a thread terminated after it took an entry and before it marked it
// in use leaves one that no look finds again.
#ifndef QO_PLATFORM_COMMON_THREAD_TABLE_H_
#define QO_PLATFORM_COMMON_THREAD_TABLE_H_

#include <cstdint>

namespace qo {
namespace platform {
namespace detail {

// The tests build the table once more with fewer entries, to reach its end.
#ifdef QO_THREAD_ENTRY_BITS
constexpr unsigned kEntryBits = QO_THREAD_ENTRY_BITS;
#else
constexpr unsigned kEntryBits = 16;
#endif
constexpr std::uint32_t kEntries = 1u << kEntryBits;
constexpr std::uint32_t kLastGeneration = (1u << (30 - kEntryBits)) - 1;
constexpr std::uint32_t kUnrecordedBit = 1u << 30;
constexpr std::uint32_t kUnrecordedMask = kUnrecordedBit - 1;

// A thread as the system knows it. started is 0 when it could not be read.
struct ThreadIdentity {
  std::uint32_t thread;
  std::uint64_t started;
};

// ---- Given by each system (linux/threads_linux.cpp, win32/threads_win32.cpp)

// The calling thread's identity; false when the system did not say.
bool CurrentThreadIdentity(ThreadIdentity* identity);
// True only when the thread identity names has certainly ended, or its
// number now names another thread (the caller's own included); a failed
// look answers false.
bool ThreadIdentityEnded(const ThreadIdentity& identity);
// The calling thread's system number, as an unrecorded id holds it.
std::uint32_t CurrentThreadNumber();
// The system number of the thread an unrecorded id holding number names in
// this process: number, but in a child of fork whose thread had no record,
// that thread's number in the parent stands for its number in the child.
std::uint32_t UnrecordedThreadNumber(std::uint32_t number);

// ---- Common (thread_table.cpp) ----------------------------------------------

// Makes a record for the calling thread: its id, or an unrecorded id.
std::uint32_t RecordCurrentThread();
// Ends the record of id (the calling thread's, at its end): a lock it still
// holds is then taken over at the next waiter's look.
void ForgetThread(std::uint32_t id);
// The calling thread's record now names the calling thread again (a child
// of fork, whose one thread has a new number and start time).
void RenewThread(std::uint32_t id);
// True when the thread of an owner id has ended, is gone, or its number now
// names another thread.
bool OwnerEnded(std::uint32_t id);
// Gives the table's memory back, when the module is unloaded (Windows: at
// FreeLibrary; on Linux a module's end cannot be told from the process's,
// when other threads may still look, so the table stays).
void ReleaseThreadTable();

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_COMMON_THREAD_TABLE_H_
