// Locking contracts the compiler checks: clang's thread-safety attributes.
//
// Under clang with -Wthread-safety, a field marked QO_GUARDED_BY(lock) may
// be touched only where the analysis can see lock held, and a function
// marked QO_REQUIRES(lock) only called there. Other compilers see nothing:
// every macro is empty for them.
//
// The analysis knows no recursion: a recursive lock is described as a plain
// one, which is what each function body sees of it.
#ifndef QO_FRAMEWORK_THREAD_ANNOTATIONS_H_
#define QO_FRAMEWORK_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QO_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define QO_CAPABILITY(name) QO_THREAD_ANNOTATION(capability(name))
// A class that holds a lock for the lifetime of each object.
#define QO_SCOPED_CAPABILITY QO_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while the lock is held.
#define QO_GUARDED_BY(lock) QO_THREAD_ANNOTATION(guarded_by(lock))
// A function called only while the locks are held.
#define QO_REQUIRES(...) \
  QO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that returns with the locks held (without arguments: *this).
#define QO_ACQUIRE(...) QO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that holds the locks when it returns the given value.
#define QO_TRY_ACQUIRE(...) \
  QO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns with the locks released.
#define QO_RELEASE(...) QO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the analysis does not check; each use says why.
#define QO_NO_THREAD_SAFETY_ANALYSIS \
  QO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QO_FRAMEWORK_THREAD_ANNOTATIONS_H_
