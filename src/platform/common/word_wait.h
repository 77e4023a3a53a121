// What each system gives the lock and event of common/sync_objects.cpp: a
// thread waits on a 32-bit word until it changes, another wakes one or all
// of the threads waiting on it. Everything else about the two objects is
// common.
//
// Each system's header defines, in qo::platform::detail:
//
//   SetError(e)          the calling thread's last error (LastError)
//   SetSucceeded()       after a wait, release or set that succeeded: 0
//                        (POSIX), or left as it was (Windows)
//   kErrorBadHandle      null, closed or foreign handle
//   kErrorNotOwner       release by a thread that does not hold the mutex
//   kErrorNoMemory       creation found no memory for the handle table
//   kErrorTableFull      creation found the handle table full
//   kErrorDepthLimit     the owner took the mutex too many times
//   kErrorWaiterLimit    too many threads wait on one event
//   kFirstChunkAlign     alignment of the handle table's first chunk
//   DiscardPages(p, n)   gives whole free pages back; afterwards they read
//                        as zero, or keep their contents
//   ReservePages(n)      address space for n bytes that reads as zero where
//                        committed, or null; FreePages(p, n) gives it back
//   CommitPages(p, n)    gives the pages of [p, p + n) memory (false when
//                        there is none); a no-op where reserved pages
//                        already read as zero
//
//   Self(), a record with .id: the calling thread's owner id, never 0,
//     below 2^31 and not reused by a later thread
//   kTakesOverEndedOwners, OwnerEnded(id): whether a waiter looks for an
//     owner that ended holding the mutex, and the look (contended path only)
//   kOwnerCheckMs        how often a waiter that sleeps on a held mutex
//                        looks, and how long a waiter sleeps on an event
//                        before it looks at the event's word again
//
//   Deadline(ms)         kInfinite or a point on a monotonic clock; with
//                        Sooner(ms), the earlier of itself and ms from now,
//                        and Passed()
//   WaitOnWord(word, expected, deadline)
//                        sleeps while word holds expected, until woken or
//                        the deadline passes; false only when it has passed
//                        (an early or spurious return is true)
//   WaitOnWordCancellable  the same as a cancellation point, where the
//                        system has cancellation
//   WakeOne(word), WakeAll(word)
//   ProcessorCount()
#ifndef QO_PLATFORM_COMMON_WORD_WAIT_H_
#define QO_PLATFORM_COMMON_WORD_WAIT_H_

#if defined(_WIN32)
#include "platform/win32/word_wait_win32.h"
#else
#include "platform/posix/word_wait_posix.h"
#endif

#endif  // QO_PLATFORM_COMMON_WORD_WAIT_H_
