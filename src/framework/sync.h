// CMutex and CEvent: thin owners of one platform mutex or event each.
//
// They never throw. Every call first clears the wrapper's status (code 0,
// text empty) and then records its own outcome there: code 0 success, -1 a
// failed system call or no handle, 101 a wait that timed out, 102 creation
// found an existing object. Failure texts name the wrapper operation, the
// system function and the error number in brackets, e.g.
// "[CMutex::Close][CloseHandle][6]".
//
// Any thread may call Lock, Unlock, SetEvent and WaitEvent at any time;
// Create, Close and destruction must not overlap other calls. The status
// fields have no guard of their own: with overlapping calls, which call they
// describe is not defined.
#ifndef QO_FRAMEWORK_SYNC_H_
#define QO_FRAMEWORK_SYNC_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/thread_annotations.h"
#include "platform/platform.h"

namespace qo {

// Serialises the writes of a failure text between overlapping calls (a
// wrapper's status, a queue's last error), held by a TextScope for as long
// as a copy of the text takes: the text has no lock of its own, and a call
// that finds no text to clear touches nothing shared. The guard is a word
// lock of the platform (platform::LockWord), so that a thread that ended
// holding it (terminated while it copied a text) leaves it to the next
// writer.
struct QO_CAPABILITY("text guard") TextGuard {
  std::atomic<bool> hasText{false};
  std::atomic<std::uint32_t> busy{0};  // 0 free, else the holder's owner id
};

// Holds a TextGuard for one scope; another writer waits.
class QO_SCOPED_CAPABILITY TextScope {
 public:
  explicit TextScope(TextGuard& guard) QO_ACQUIRE(guard);
  ~TextScope() QO_RELEASE();
  TextScope(const TextScope&) = delete;
  TextScope& operator=(const TextScope&) = delete;

 private:
  TextGuard& guard_;
};

// A recursive lock: the holder may Lock again and releases once per Lock.
// To the thread-safety analysis a Lock holds it even when the wait failed:
// its callers run their locked section either way (see LockScope).
class QO_CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Closes a held handle, then creates an unnamed mutex not owned. Returns 0,
  // -1 (no handle) or 102 (the platform reported an existing object; the
  // handle is kept).
  int Create();
  // Closes the handle; on failure the handle is kept and code is -1.
  void Close();
  // Waits for the lock without limit. Returns 0, -1 (no handle or the wait
  // failed) or 101. Writes no text.
  int Lock() QO_ACQUIRE();
  // Takes the lock only when that needs no wait; true when it did. Writes
  // no text; code is -1 without a handle, 101 when another thread holds it.
  bool TryLock() QO_TRY_ACQUIRE(true);
  // Releases one taking. code -1 when there is no handle or the caller does
  // not hold the lock. Writes no text.
  void Unlock() QO_RELEASE();
  // True when there is a handle and no thread holds the lock, the caller
  // included. Leaves the status alone: a snapshot for a child of fork,
  // whose one thread cannot change the answer meanwhile.
  bool IsFree() const { return handle != nullptr && !platform::MutexHeld(handle); }

  platform::Handle handle = nullptr;
  std::atomic<int> code{0};
  std::string text;

 private:
  void ClearStatus();
  TextGuard textGuard_;
};

// Holds a CMutex for one scope. The lock's outcome is only recorded in its
// own status: an object without a lock still runs its locked sections.
class QO_SCOPED_CAPABILITY LockScope {
 public:
  explicit LockScope(CMutex& lock) QO_ACQUIRE(lock) : lock_(lock) {
    lock_.Lock();
  }
  ~LockScope() QO_RELEASE() { lock_.Unlock(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  CMutex& lock_;
};

// An auto-reset event: SetEvent releases one waiter, or stays set until the
// next wait consumes it.
class CEvent {
 public:
  CEvent() = default;
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // As CMutex::Create, for an unnamed auto-reset event, not signalled.
  int Create();
  void Close();
  // Sets the event (also a null handle is passed to the platform, which
  // refuses it). Returns 0 or -1.
  int SetEvent();
  // Waits at most ms milliseconds (0xFFFFFFFF: without limit; 0: only
  // tests). Returns 0 (consumed a signal), 101 (timed out, no text) or -1.
  int WaitEvent(unsigned ms);

  platform::Handle handle = nullptr;
  std::atomic<int> code{0};
  std::string text;

 private:
  void ClearStatus();
  TextGuard textGuard_;
};

}  // namespace qo

#endif  // QO_FRAMEWORK_SYNC_H_
