// Control of the fault-injecting platform layer (tests/faults/fault_platform.cpp).
//
// A test binary linked with qo_faulty runs the library with a table of
// platform calls installed (platform/platform_calls.h) that forwards every
// handle and error call to the layer's own, unless a fault is armed for
// that kind of call: then the chosen call fails as the real one would
// report a failure, and leaves the chosen error number in LastError.
//
// Counting: Arm starts counting the calls of its kind from zero; the nth
// call fails (kOnce), or the nth and every later one until DisarmAll
// (kFromThenOn). Calls from every thread count. A failed call does not reach
// the real layer: a failed release leaves the mutex held, a failed close
// leaves the object open.
#ifndef QO_TESTS_SUPPORT_FAULT_CONTROL_H_
#define QO_TESTS_SUPPORT_FAULT_CONTROL_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace qo {
namespace faults {

enum class Call {
  kCreateMutex,  // null, or a real mutex reported as already existing
  kCreateEvent,  // null, or a real event reported as already existing
  kLock,         // WaitHandle on a mutex answers kWaitFailed (or answer)
  kWaitEvent,    // WaitHandle on anything else answers kWaitFailed (or answer)
  kUnlock,       // ReleaseMutexHandle fails
  kSetEvent,     // SetEventHandle fails
  kCloseMutex,   // CloseHandle of a mutex fails
  kCloseEvent,   // CloseHandle of anything else fails
  kSystemMessage,  // SystemMessage has no text (null)
};
constexpr int kCallKinds = 9;

const char* CallName(Call call);

enum class Mode { kOnce, kFromThenOn };

struct Fault {
  Call call;
  int nth = 1;
  Mode mode = Mode::kOnce;
  // LastError after the failed call; 0 picks ENOMEM for creation, EINVAL
  // for SystemMessage, EIO for the others.
  std::uint32_t error = 0;
  // Creation only: hand out a real object and report kErrorAlreadyExists.
  bool exists = false;
  // Waits only: the answer of the failed wait (kWaitTimeout: timed out,
  // leaving LastError as it was).
  std::uint32_t answer = platform::kWaitFailed;
};

// Arms fault for its kind of call (replacing what was armed for that kind)
// and restarts that kind's counts.
void Arm(const Fault& fault);
// Disarms every kind; the counts stay readable.
void DisarmAll();
// Disarms every kind and restarts all counts.
void Reset();

// Calls of the kind since it was last armed or reset, and how many of them
// failed.
int Calls(Call call);
int Fired(Call call);

// The error number a fault leaves: fault.error, or the kind's default.
std::uint32_t ErrorOf(const Fault& fault);

// Takings of mutexes not released yet, on all threads together.
int HeldLocks();
// Mutexes and events made and not closed yet.
int LiveHandles();
// Whether handle is a live mutex or event.
bool IsLive(platform::Handle handle);
// Releases the calling thread's takings of every mutex, as the real layer
// does (a release that a fault refused leaves a taking behind). Returns how
// many takings were released.
int ReleaseHeldLocks();
// Closes every live handle with the real layer. Returns how many.
int CloseLiveHandles();

// The real layer's text for error, as the platform gives it ("(null)" when
// it has none).
std::string SystemText(std::uint32_t error);

}  // namespace faults
}  // namespace qo

#endif  // QO_TESTS_SUPPORT_FAULT_CONTROL_H_
