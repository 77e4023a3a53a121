// A table of the handle and error calls of platform.h, for tests that put
// their own layer between the library and the system's (the fault and
// out-of-memory suites). Each of those calls goes through an installed
// table when there is one; without one, the layer's own code runs inline,
// after one look at a pointer that stays null.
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

}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_PLATFORM_CALLS_H_
