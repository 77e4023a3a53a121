// The platform calls on Linux beside the mutex and event of common/ (over
// the futexes of futex_wait.cpp): failure texts, the debugger output, local
// time, identities and atomics.

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/common/handle_table.h"
#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

// ---- Messages -------------------------------------------------------------

// strerror_r is the GNU one (text returned) or the XSI one (0 and the text
// in the buffer); these pick the text from either.
[[maybe_unused]] const char* ErrorText(char* gnuText, const char*) {
  return gnuText;
}
[[maybe_unused]] const char* ErrorText(int xsiResult, const char* buffer) {
  return xsiResult == 0 ? buffer : nullptr;
}

// ---- Debugger output --------------------------------------------------------
//
// The debug channel of a user is a SOCK_SEQPACKET socket named debug.sock in
// a directory only that user may enter: $QO_DEBUG_DIR when set, else
// $XDG_RUNTIME_DIR, else /tmp/qo-debug-<uid>. A host that wants a channel
// of its own names it in its environment: QO_DEBUG_CHANNEL=<name> (1 to 64
// of A-Z a-z 0-9 . _ -) makes the socket debug-<name>.sock in that
// directory; a name outside that rule reaches no channel (its lines are
// dropped rather than mixed into the user's). Both are read whenever the
// library looks for its listener: set before the first line, or set anew
// while no listener is connected. A listener (the
// qo_debug_listen tool, or a test's capture) binds it; each process connects
// once and sends one packet per line, so the listener learns the writer's
// process id from the kernel. Nothing here waits: the socket does not block,
// a full listener drops the line, and with no listener a line is dropped
// without a system call (a listener is looked for again after a pause).

// A lock that is only ever tried, never waited for: senders share it,
// and the one thread that connects or closes holds it alone. A child of
// fork simply clears it.
class TryLock {
 public:
  bool TryShared() {
    std::uint32_t v = state_.load(std::memory_order_relaxed);
    do {
      if (v & kAlone) return false;
    } while (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void UnlockShared() { state_.fetch_sub(1, std::memory_order_release); }
  bool TryAlone() {
    std::uint32_t v = 0;
    return state_.compare_exchange_strong(v, kAlone, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void UnlockAlone() { state_.store(0, std::memory_order_release); }
  void Clear() { state_.store(0, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kAlone = 1u << 31;
  std::atomic<std::uint32_t> state_{0};
};

struct DebugChannel {
  TryLock lock;
  int fd = -1;             // under lock; connected when connected is set
  bool connected = false;  // under lock
  // After a failed try, the next one waits a while, unless the channel's
  // directory was named anew meanwhile: while nobody listens, a line costs
  // no system call. Under lock.
  std::int64_t retryAt = 0;  // CLOCK_MONOTONIC_COARSE, nanoseconds
  const char* named[3] = {nullptr, nullptr, nullptr};
};
// A listener that starts is seen this late at most.
constexpr std::int64_t kRetryNs = 250000000;

std::int64_t CoarseNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
DebugChannel g_debug;

// A channel name of QO_DEBUG_CHANNEL: 1 to 64 of A-Z a-z 0-9 . _ -.
bool ValidChannelName(const char* name) {
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                         c == '-';
    if (!allowed || n == 64) return false;
  }
  return n > 0;
}

bool DebugChannelPath(sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const char* dir = std::getenv("QO_DEBUG_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
  const char* channel = std::getenv("QO_DEBUG_CHANNEL");
  char file[80] = "debug.sock";
  if (channel != nullptr && channel[0] != '\0') {
    if (!ValidChannelName(channel)) return false;
    std::snprintf(file, sizeof file, "debug-%s.sock", channel);
  }
  int n;
  if (dir != nullptr && dir[0] != '\0') {
    n = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir,
                      file);
  } else {
    n = std::snprintf(address.sun_path, sizeof address.sun_path,
                      "/tmp/qo-debug-%u/%s", static_cast<unsigned>(geteuid()),
                      file);
  }
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof address.sun_path) {
    return false;
  }
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return true;
}

// Connects to the listener, when there is one of the same user. Under the
// channel's lock, held for writing.
void ConnectDebugChannel() {
  sockaddr_un address;
  socklen_t length;
  if (!DebugChannelPath(address, length)) return;
  if (g_debug.fd < 0) {
    g_debug.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        0);
    if (g_debug.fd < 0) return;
  }
  if (connect(g_debug.fd, reinterpret_cast<const sockaddr*>(&address),
              length) != 0) {
    // A refused or failed connection leaves the socket unconnected, ready
    // for the next try; anything else gets a new socket next time.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) {
      close(g_debug.fd);
      g_debug.fd = -1;
    }
    return;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(g_debug.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != geteuid()) {
    close(g_debug.fd);  // a listener of another user gets nothing
    g_debug.fd = -1;
    return;
  }
  g_debug.connected = true;
}

// True when the line went out or was dropped for good; false when the
// connection is gone.
bool SendOnChannel(const char* text, std::size_t length) {
  for (;;) {
    if (send(g_debug.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE;
  }
}

void SendDebugLine(const char* text, std::size_t length) {
  if (g_debug.lock.TryShared()) {
    const bool sent = g_debug.connected && SendOnChannel(text, length);
    g_debug.lock.UnlockShared();
    if (sent) return;
  }
  // Not connected, or the listener has gone: one thread at a time tries to
  // reach the current one; the others drop their lines meanwhile.
  if (!g_debug.lock.TryAlone()) return;
  if (g_debug.connected && !SendOnChannel(text, length)) {
    close(g_debug.fd);
    g_debug.fd = -1;
    g_debug.connected = false;
  }
  if (!g_debug.connected) {
    const char* named[3] = {std::getenv("QO_DEBUG_DIR"),
                            std::getenv("XDG_RUNTIME_DIR"),
                            std::getenv("QO_DEBUG_CHANNEL")};
    const std::int64_t now = CoarseNow();
    if (now < g_debug.retryAt && named[0] == g_debug.named[0] &&
        named[1] == g_debug.named[1] && named[2] == g_debug.named[2]) {
      g_debug.lock.UnlockAlone();
      return;
    }
    for (int i = 0; i < 3; ++i) g_debug.named[i] = named[i];
    ConnectDebugChannel();
    if (!g_debug.connected) g_debug.retryAt = now + kRetryNs;
    if (g_debug.connected && !SendOnChannel(text, length)) {
      close(g_debug.fd);
      g_debug.fd = -1;
      g_debug.connected = false;
    }
  }
  g_debug.lock.UnlockAlone();
}

// Keeps the calling thread from being cancelled for one scope.
class CancelOff {
 public:
  CancelOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CancelOff() { pthread_setcancelstate(state_, &state_); }
  CancelOff(const CancelOff&) = delete;
  CancelOff& operator=(const CancelOff&) = delete;

 private:
  int state_ = 0;
};

// ---- Local time -------------------------------------------------------------
//
// localtime_r takes a lock of the C library that a child of fork may inherit
// held, so the debugger line asks it at most once an hour (zones change
// their offset on the hour) and computes the date itself. A child of fork
// keeps the offset of its parent from then on rather than risk that lock.

std::atomic<std::int64_t> g_offsetUntil{0};  // seconds; 0: not known
std::atomic<long> g_offset{0};
std::atomic<bool> g_offsetFixed{false};

long UtcOffset(time_t seconds) {
  if (seconds < g_offsetUntil.load(std::memory_order_acquire) ||
      g_offsetFixed.load(std::memory_order_relaxed)) {
    return g_offset.load(std::memory_order_relaxed);
  }
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  g_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
  g_offsetUntil.store(static_cast<std::int64_t>(seconds) -
                           static_cast<std::int64_t>(seconds) % 3600 + 3600,
                       std::memory_order_release);
  return local.tm_gmtoff;
}

// ---- Fork and unload --------------------------------------------------------
//
// A child of fork has only the forking thread. The table lock and the
// channel's lock are taken around fork, so that the child never inherits
// them held by a thread it does not have; the child drops the parent's
// connection, so that its lines carry its own process id.

void BeforeFork() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  UtcOffset(now.tv_sec);  // the child's offset
  detail::LockHandleTable();
  while (!g_debug.lock.TryAlone()) sched_yield();  // senders never wait
}

void AfterForkParent() {
  g_debug.lock.UnlockAlone();
  detail::UnlockHandleTable();
}

// The child's one thread is the one that took the locks.
void AfterForkChild() {
  if (g_debug.fd >= 0) close(g_debug.fd);
  g_debug.fd = -1;
  g_debug.connected = false;
  g_debug.retryAt = 0;
  g_debug.lock.Clear();
  detail::UnlockHandleTable();
  if (g_offsetUntil.load(std::memory_order_relaxed) != 0) {
    g_offsetFixed.store(true, std::memory_order_relaxed);
  }
}

struct ModuleState {
  ModuleState() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }
  ~ModuleState() {
    // At unload the socket goes; at process exit other threads may still
    // send, so they find it closed only under the lock, and when one holds
    // the lock the socket stays for the system to close.
    if (!g_debug.lock.TryAlone()) return;
    if (g_debug.fd >= 0) close(g_debug.fd);
    g_debug.fd = -1;
    g_debug.connected = false;
    g_debug.lock.UnlockAlone();
  }
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;
} g_moduleState;

}  // namespace

char* detail::OwnSystemMessage(std::uint32_t error) {
  char buffer[256] = {};
  const char* text = ErrorText(
      strerror_r(static_cast<int>(error), buffer, sizeof buffer), buffer);
  if (text == nullptr) {
    detail::SetError(EINVAL);
    return nullptr;
  }
  const std::size_t length = std::strlen(text);
  char* message = static_cast<char*>(std::malloc(length + 2));
  if (message == nullptr) {
    detail::SetError(ENOMEM);
    return nullptr;
  }
  std::memcpy(message, text, length);
  message[length] = '\n';
  message[length + 1] = '\0';
  detail::SetError(0);
  return message;
}

void detail::OwnFreeSystemMessage(char* message) { std::free(message); }

void DebugOutput(const char* text) {
  if (text == nullptr) return;
  const CancelOff noCancel;
  SendDebugLine(text, std::strlen(text));
}

// The unwinding of thread exit carries no exception object: the handler binds
// no reference to anything.
__attribute__((no_sanitize("undefined"))) void RethrowIfThreadEnds() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

LocalTime CurrentLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t local =
      static_cast<std::int64_t>(now.tv_sec) + UtcOffset(now.tv_sec);
  std::int64_t days = local / 86400;
  std::int64_t second = local % 86400;
  if (second < 0) {
    second += 86400;
    --days;
  }
  // The civil date of a day number counted from 1970-01-01 (proleptic
  // Gregorian calendar, in eras of 400 years).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 -
       dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month =
      static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const int year =
      static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(second / 3600),
                   static_cast<int>(second / 60 % 60),
                   static_cast<int>(second % 60),
                   static_cast<int>(now.tv_nsec / 1000000L)};
}

int ProcessId() { return static_cast<int>(getpid()); }

std::uint32_t ThreadId() {
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

std::int32_t AtomicIncrement(volatile std::int32_t* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

std::int32_t AtomicDecrement(volatile std::int32_t* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

void SymbolsInitialize() {}

void SymbolsCleanup() {}

}  // namespace platform
}  // namespace qo
