// The Linux side of common/word_wait.h: errno numbers, the thread state
// that LastError reads, and the owner id kept in it.
#ifndef QO_PLATFORM_LINUX_WORD_WAIT_LINUX_H_
#define QO_PLATFORM_LINUX_WORD_WAIT_LINUX_H_

#include <errno.h>

#include <cstddef>
#include <cstdint>

#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {
namespace detail {

struct ThreadState {
  std::uint32_t lastError;
  std::uint32_t ownerId;  // 0 until the thread first takes a lock
};
// Each handle call writes it, so it sits on the lock's fast path. In a
// shared library the default TLS model makes every access a __tls_get_addr
// call; initial-exec makes it one load. These 8 bytes fit the static TLS
// that the loader keeps in reserve for libraries loaded at run time.
// __thread rather than thread_local: declared here and defined elsewhere, a
// thread_local would be reached through a wrapper that asks whether the
// defining file initialises it.
extern __thread ThreadState t_state __attribute__((tls_model("initial-exec")));

inline void SetError(std::uint32_t error) { t_state.lastError = error; }
inline void SetSucceeded() { t_state.lastError = 0; }
inline std::uint32_t OwnLastError() { return t_state.lastError; }

constexpr std::uint32_t kErrorBadHandle = EBADF;
constexpr std::uint32_t kErrorNotOwner = EPERM;
constexpr std::uint32_t kErrorNoMemory = ENOMEM;
constexpr std::uint32_t kErrorTableFull = EMFILE;
constexpr std::uint32_t kErrorDepthLimit = EAGAIN;
constexpr std::uint32_t kErrorWaiterLimit = EAGAIN;

// Whole pages, as the chunks from the heap: a free chunk's pages go back to
// the system.
constexpr std::size_t kFirstChunkAlign = 4096;

// A thread that ends without unwinding (a raw exit, or a signal handler
// that ends it) leaves its locks held: a waiter looks at their holders.
constexpr std::uint32_t kOwnerCheckMs = 50;
// The kernel takes a thread that ended out of a futex's waiters, so a wake
// always reaches a live one: an event's waiter sleeps until woken.
constexpr std::uint32_t kEventCheckMs = kInfinite;

// Makes the calling thread's record (threads_linux.cpp).
ThreadRecord MakeThreadRecord();

inline std::uint32_t KnownSelfId() { return t_state.ownerId; }

inline ThreadRecord Self() {
  const std::uint32_t id = t_state.ownerId;
  if (id != 0) return ThreadRecord{id};
  return MakeThreadRecord();
}

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_LINUX_WORD_WAIT_LINUX_H_
