// The threads of Linux for common/thread_table.h: a thread's number is its
// kernel thread id, its start time the one /proc gives for it (in clock
// ticks since boot); a thread that ends normally gives its record back
// through a thread-specific key's destructor.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/common/thread_table.h"
#include "platform/common/word_wait.h"

namespace qo {
namespace platform {
namespace detail {
namespace {

std::uint32_t Tid() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

// Writes "/proc/self/task/<tid>/stat" into path (at least 48 bytes).
void StatPath(std::uint32_t tid, char* path) {
  static const char kHead[] = "/proc/self/task/";
  char* p = path;
  for (const char* h = kHead; *h != '\0'; ++h) *p++ = *h;
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid != 0);
  while (n > 0) *p++ = digits[--n];
  static const char kTail[] = "/stat";
  for (const char* t = kTail; *t != '\0'; ++t) *p++ = *t;
  *p = '\0';
}

// What /proc says of a thread of this process: its state letter and its
// start time. False when it has no entry there (or /proc cannot be read).
// Raw system calls, which are no cancellation points and allocate nothing.
bool ReadStat(std::uint32_t tid, char* state, std::uint64_t* started) {
  char path[48];
  StatPath(tid, path);
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  long length;
  do {
    length = syscall(SYS_read, fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  syscall(SYS_close, fd);
  if (length <= 0) return false;
  text[length] = '\0';
  // "tid (name) state ...": the name may hold anything, so the fields
  // count from its last ')'. The start time is the 22nd field, the state
  // the 3rd.
  const char* p = nullptr;
  for (const char* q = text; *q != '\0'; ++q) {
    if (*q == ')') p = q;
  }
  if (p == nullptr) return false;
  int field = 2;
  std::uint64_t value = 0;
  bool inField = false;
  for (++p; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (inField && field == 22) break;
      inField = false;
      continue;
    }
    if (!inField) {
      inField = true;
      ++field;
      if (field == 3) *state = *p;
    }
    if (field == 22) {
      if (*p < '0' || *p > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
  }
  if (field < 22) return false;
  *started = value;
  return true;
}

// Gives the record back at the thread's normal end. Created once, at the
// first record; a record made before (by another module's static
// initialiser) simply stays until a look finds its thread ended.
pthread_key_t g_recordKey;
pthread_once_t g_recordKeyOnce = PTHREAD_ONCE_INIT;
bool g_recordKeyMade = false;

void EndRecord(void* value) {
  const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
  if (t_state.ownerId == id) t_state.ownerId = 0;
  ForgetThread(id);
}

void MakeRecordKey() {
  g_recordKeyMade = pthread_key_create(&g_recordKey, EndRecord) == 0;
}

// A child of fork whose one thread had no record: the locks it holds name
// it by its number in the parent, which a waiter reads as this number.
// Written by the child while it has no other thread.
std::atomic<std::uint32_t> g_forkedNumber{0};
std::atomic<std::uint32_t> g_forkedTid{0};

// A child of fork: its one thread has a number and start time of its own,
// which its record must name, as its id is in the locks it holds.
void RenewAfterFork() {
  const std::uint32_t id = t_state.ownerId;
  if (id == 0) return;
  if ((id & kUnrecordedBit) == 0) {
    RenewThread(id);
    return;
  }
  g_forkedNumber.store(id & kUnrecordedMask, std::memory_order_relaxed);
  g_forkedTid.store(Tid() & kUnrecordedMask, std::memory_order_relaxed);
}

// At unload the key goes, so that no thread's end calls into the module
// afterwards.
struct ModuleRecords {
  ModuleRecords() { pthread_atfork(nullptr, nullptr, RenewAfterFork); }
  ~ModuleRecords() {
    if (g_recordKeyMade) pthread_key_delete(g_recordKey);
  }
  ModuleRecords(const ModuleRecords&) = delete;
  ModuleRecords& operator=(const ModuleRecords&) = delete;
} g_moduleRecords;

}  // namespace

bool CurrentThreadIdentity(ThreadIdentity* identity) {
  identity->thread = Tid();
  char state = 0;
  if (!ReadStat(identity->thread, &state, &identity->started)) {
    identity->started = 0;
  }
  return true;
}

bool ThreadIdentityEnded(const ThreadIdentity& identity) {
  if (identity.thread == Tid()) return true;  // the number is the caller's now
  char state = 0;
  std::uint64_t started = 0;
  if (ReadStat(identity.thread, &state, &started)) {
    // A leader that left by a raw exit stays a zombie while its process
    // has other threads.
    return state == 'Z' || state == 'X' ||
           (identity.started != 0 && started != identity.started);
  }
  // Not in /proc: whether the kernel knows the thread at all.
  return syscall(SYS_tgkill, getpid(), identity.thread, 0) != 0 &&
         errno == ESRCH;
}

std::uint32_t CurrentThreadNumber() { return Tid(); }

std::uint32_t UnrecordedThreadNumber(std::uint32_t number) {
  const std::uint32_t forked = g_forkedNumber.load(std::memory_order_relaxed);
  return forked != 0 && number == forked
             ? g_forkedTid.load(std::memory_order_relaxed)
             : number;
}

ThreadRecord MakeThreadRecord() {
  const std::uint32_t id = RecordCurrentThread();
  t_state.ownerId = id;
  if ((id & kUnrecordedBit) == 0) {
    pthread_once(&g_recordKeyOnce, MakeRecordKey);
    if (g_recordKeyMade) {
      pthread_setspecific(g_recordKey,
                          reinterpret_cast<void*>(std::uintptr_t{id}));
    }
  }
  return ThreadRecord{id};
}

}  // namespace detail
}  // namespace platform
}  // namespace qo
