// A table of the handle and error calls of platform.h, for tests that put
// their own layer between the library and the system's (the fault and
// out-of-memory suites). With a table installed, each of those calls goes
// through it. The calls of every Put and Get (WaitHandle,
// ReleaseMutexHandle, SetEventHandle) look at the table only for a handle
// the layer's handle table refuses, so that they cost nothing more without
// a table: an installed table hands out handles of its own (ForeignHandle),
// which the handle table always refuses, and keeps the layer's own handles
// to itself, passing them to OwnCalls().
#ifndef QO_PLATFORM_PLATFORM_CALLS_H_
#define QO_PLATFORM_PLATFORM_CALLS_H_

#include <cstdint>

#include "platform/platform.h"

namespace qo {
namespace platform {

struct PlatformCalls {
  Handle (*createMutex)();
  Handle (*createEvent)();
  std::uint32_t (*wait)(Handle handle, std::uint32_t ms);
  bool (*releaseMutex)(Handle handle);
  bool (*mutexHeld)(Handle handle);
  bool (*setEvent)(Handle handle);
  bool (*close)(Handle handle);
  std::uint32_t (*lastError)();
  char* (*systemMessage)(std::uint32_t error);
  void (*freeSystemMessage)(char* message);
};

// The layer's own calls: what an installed table calls on to.
const PlatformCalls& OwnCalls();

// From now on the calls go through calls (null: the layer's own again).
// Test-only; install before any thread uses the layer, and keep calls alive
// while it is installed.
void InstallCalls(const PlatformCalls* calls);

// The nth handle value (n from 1; below 2^12 with 32-bit pointers) that
// the handle table never gives out and always refuses, and the n of such a
// value (0 for any other).
Handle ForeignHandle(std::uint32_t n);
std::uint32_t ForeignNumber(Handle handle);

}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_PLATFORM_CALLS_H_
