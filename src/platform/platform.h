// The calls the framework makes of its operating system.
//
// The mutex and the event are one implementation for every system
// (common/: the handle table, the word lock under the mutex, the mutex, the
// event and the table of the threads that own locks), over a wait on a
// 32-bit word that each system gives in a small file of its own: the futex
// on Linux (linux/futex_wait.cpp), WaitOnAddress or, on Windows 7, a table
// of slim reader/writer locks with condition variables
// (win32/address_wait.cpp). Neither makes a system call unless a thread has
// to sleep or to be woken. The other calls are the Win32 API on Windows
// (win32/platform_win32.cpp) and our own on Linux (linux/platform_linux.cpp),
// behaving as those calls do. Nothing outside this directory includes a
// system header for these services.
//
// Error numbers: a failed call leaves its error number in the calling
// thread's last error (LastError). On Windows these are Win32 error numbers
// (ERROR_INVALID_HANDLE for a null or closed handle, ERROR_NOT_OWNER for
// releasing a mutex the caller does not own); on Linux errno values (EBADF,
// EPERM).
#ifndef QO_PLATFORM_PLATFORM_H_
#define QO_PLATFORM_PLATFORM_H_

#include <atomic>
#include <cstdint>

namespace qo {
namespace platform {

// A mutex or an event. Null means "no object".
using Handle = void*;

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;    // wait without limit
constexpr std::uint32_t kWaitObject0 = 0;           // the object was obtained
constexpr std::uint32_t kWaitAbandoned = 0x80;      // mutex obtained from a dead owner
constexpr std::uint32_t kWaitTimeout = 258;         // the limit ran out
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;  // see LastError
constexpr std::uint32_t kErrorAlreadyExists = 183;  // LastError after creating a named object that existed

// Creates an unnamed mutex, not owned. The mutex is recursive: the owning
// thread may wait on it again and must release it once per wait. Returns
// null on failure. Afterwards LastError is 0, or kErrorAlreadyExists when
// the platform reports an existing object.
Handle CreateMutexHandle();

// Creates an unnamed auto-reset event, not signalled. Setting it releases
// exactly one waiter and resets it; with no waiter it stays set until the
// next wait consumes it. Setting a set event has no further effect. Returns
// as CreateMutexHandle does.
Handle CreateEventHandle();

// Waits on a mutex (obtaining it) or an event (consuming its signal) for at
// most ms milliseconds: kInfinite waits without limit, 0 only tests. Timed on
// a monotonic clock; a spurious wake-up never ends a wait early. Returns
// kWaitObject0, kWaitAbandoned (mutexes only: a waiter that sleeps on a
// mutex looks every 50 ms, and at its limit, whether the owner thread has
// ended without releasing it, as a thread ends that is terminated, leaves
// by a raw exit or is ended by a signal handler, and then takes the mutex
// over, once and at depth 1; a wait of 0 does not look), kWaitTimeout, or
// kWaitFailed with LastError set (EBADF / ERROR_INVALID_HANDLE for a null or
// closed handle). Any thread may call it. Linux: a wait on an event with a
// non-zero limit is a cancellation point (a cancelled waiter leaves the
// event as if it had timed out); a mutex wait is not.
std::uint32_t WaitHandle(Handle handle, std::uint32_t ms);

// Releases one ownership of a mutex. Fails (false, LastError set) when the
// calling thread does not own it or the handle is not a live mutex.
bool ReleaseMutexHandle(Handle handle);

// Whether a live mutex is held, by any thread, the caller included; false
// for any other handle. What a child of fork asks of a mutex it inherited:
// its one thread cannot change the answer meanwhile.
bool MutexHeld(Handle handle);

// Sets an event. Fails (false, LastError set) for a null or closed handle.
// Makes no system call when no thread waits.
bool SetEventHandle(Handle handle);

// Closes a mutex or event. Fails (false, LastError set) for a null or
// already closed handle. Must not overlap other calls on the same handle.
bool CloseHandle(Handle handle);

// The calling thread's last error number.
std::uint32_t LastError();

// The system's message text for an error number, as the system gives it
// (Windows: with its trailing "\r\n"; Linux: strerror's text with "\n"
// appended). Null when the system has no text. Release it with
// FreeSystemMessage, which accepts null.
char* SystemMessage(std::uint32_t error);
void FreeSystemMessage(char* message);

// A lock in a word of the caller's, kept zero while free, for short
// sections that wait for nothing else: the holder must not take it again.
// Taken by one compare-and-swap; a waiter spins briefly, then sleeps, and
// takes the lock over from a holder that ended holding it as WaitHandle
// does a mutex. Both leave the last error as it was.
void LockWord(std::atomic<std::uint32_t>& word);
void UnlockWord(std::atomic<std::uint32_t>& word);

// Sends one line to the debugger output without ever blocking or raising a
// signal; a line that cannot be delivered at once is dropped. Windows:
// OutputDebugStringA. Linux: one packet to the listener of the calling
// user's debug channel (see tools/qo_debug_listen), when one listens; not a
// cancellation point.
void DebugOutput(const char* text);

// Call only inside a catch-all handler. When the exception in flight is the
// unwinding that ends the calling thread (POSIX thread exit or
// cancellation), throws it on, as that unwinding must not be stopped;
// otherwise returns. Windows has no such unwinding and always returns.
void RethrowIfThreadEnds();

struct LocalTime {
  int year, month, day, hour, minute, second, milliseconds;
};
LocalTime CurrentLocalTime();
int ProcessId();
std::uint32_t ThreadId();  // Windows: GetCurrentThreadId; Linux: gettid

// Tells the processor that the thread spins on a value another thread
// will change (one pause; nothing where the processor has no such hint).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

// Returns once every other thread of the process has passed a full memory
// barrier since the call began (a thread that runs meanwhile is
// interrupted for it): the costly half of a pair of which the other half
// costs nothing, a thread's store followed by its load of another word
// with only the compiler kept from reordering them. Such a thread either
// has its store seen by the caller after this call, or sees a store the
// caller made before it. Slow (an interrupt of every processor that runs
// the process): for rare paths only. False when it could not be made
// within a bound (under wine, the thread that makes it did not answer):
// then nothing is known of the other threads. Linux:
// linux/process_barrier.cpp; Windows: win32/process_barrier.cpp.
bool ProcessBarrier();
// Makes ready what ProcessBarrier needs (once per process; a look after
// that): called where a thread is not likely to be ended from outside, so
// that a barrier made later in a hostile moment starts nothing.
void PrepareProcessBarrier();

// Sleeps while word holds expected, until woken by WakeAllOnValue, for at
// most ms milliseconds (kInfinite: no limit); false only when the limit
// passed (an early or spurious return is true).
bool WaitOnValue(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::uint32_t ms);
void WakeAllOnValue(std::atomic<std::uint32_t>& word);

// 32-bit atomic operations, each a full barrier; both return the value
// after.
std::int32_t AtomicIncrement(volatile std::int32_t* target);
std::int32_t AtomicDecrement(volatile std::int32_t* target);

// The debug-symbol service for the current process. Initialize switches on
// deferred loading with line information and enumerates the loaded modules;
// Cleanup ends it. Results are not reported. Linux: nothing to do.
void SymbolsInitialize();
void SymbolsCleanup();

}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_PLATFORM_H_
