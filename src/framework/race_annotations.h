// Announcements to a race detector in the host.
//
// The library is built without instrumentation, so a host built with
// -fsanitize=thread sees none of the library's own memory accesses, nor the
// atomics its lock, event and block counts are made of: without being told,
// it takes everything those order for unordered, and reports races a
// correct host does not have. These calls tell it: when the host's process
// carries the detector's run-time, its entry points resolve at load time;
// otherwise they stay null and each announcement is one test of a null
// pointer. A library that is itself instrumented needs none of this (its
// atomics are seen), so there they compile to nothing.
#ifndef QO_FRAMEWORK_RACE_ANNOTATIONS_H_
#define QO_FRAMEWORK_RACE_ANNOTATIONS_H_

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QO_RACE_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QO_RACE_INSTRUMENTED 1
#endif
// Weak references resolve to null where nothing defines them only in ELF
// objects.
#if defined(__ELF__) && !defined(QO_RACE_INSTRUMENTED)
#define QO_RACE_ANNOUNCED 1
#endif

#include <stdint.h>

#include "qo/msg.h"

#if defined(QO_RACE_ANNOUNCED)
extern "C" {
void __tsan_mutex_create(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_destroy(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_pre_lock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion)
    __attribute__((weak));
int __tsan_mutex_pre_unlock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void* addr, unsigned flags)
    __attribute__((weak));
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
}
#endif

namespace qo {
namespace race {

#if defined(QO_RACE_ANNOUNCED)
// The detector's flags: the holder may lock again; a lock that failed.
constexpr unsigned kReentrant = 1u << 1;
constexpr unsigned kTryLock = 1u << 4;
constexpr unsigned kLockFailed = 1u << 5;

// A recursive lock at lock, made and closed.
inline void LockCreated(void* lock) {
  if (__tsan_mutex_create != nullptr) __tsan_mutex_create(lock, kReentrant);
}
inline void LockDestroyed(void* lock) {
  if (__tsan_mutex_destroy != nullptr) __tsan_mutex_destroy(lock, 0);
}
// Around taking it; taken says whether the wait obtained it.
inline void BeforeLock(void* lock) {
  if (__tsan_mutex_pre_lock != nullptr) __tsan_mutex_pre_lock(lock, 0);
}
inline void BeforeTryLock(void* lock) {
  if (__tsan_mutex_pre_lock != nullptr) {
    __tsan_mutex_pre_lock(lock, kTryLock);
  }
}
inline void AfterLock(void* lock, bool taken) {
  if (__tsan_mutex_post_lock != nullptr) {
    __tsan_mutex_post_lock(lock, taken ? 0 : kLockFailed, 0);
  }
}
// Around releasing it once.
inline void BeforeUnlock(void* lock) {
  if (__tsan_mutex_pre_unlock != nullptr) __tsan_mutex_pre_unlock(lock, 0);
}
inline void AfterUnlock(void* lock) {
  if (__tsan_mutex_post_unlock != nullptr) __tsan_mutex_post_unlock(lock, 0);
}
// What this thread did before Release at addr happens before what a thread
// does after its Acquire at addr that follows.
inline void Release(void* addr) {
  if (__tsan_release != nullptr) __tsan_release(addr);
}
inline void Acquire(void* addr) {
  if (__tsan_acquire != nullptr) __tsan_acquire(addr);
}
#else
inline void LockCreated(void*) {}
inline void LockDestroyed(void*) {}
inline void BeforeLock(void*) {}
inline void BeforeTryLock(void*) {}
inline void AfterLock(void*, bool) {}
inline void BeforeUnlock(void*) {}
inline void AfterUnlock(void*) {}
inline void Release(void*) {}
inline void Acquire(void*) {}
#endif

// What the library tells the detector as it gives up holders of a shared
// block (CMsg::ReleaseAnnounced): whatever the other holders did before they
// let go (in the host, where the detector sees their count change) happens
// before the hook that the last holder runs here.
struct CountHandOff {
  void BeforeDrop(int32_t* refs) const { Release(refs); }
  void AfterLastDrop(int32_t* refs) const { Acquire(refs); }
};

// CMsg::Clear of a record the library lets go of, the hand-off announced.
// An external record must hold a block (the queue stores no other).
inline int ClearRecord(CMsg& msg) { return msg.ClearAnnounced(CountHandOff()); }

}  // namespace race
}  // namespace qo

#endif  // QO_FRAMEWORK_RACE_ANNOTATIONS_H_
