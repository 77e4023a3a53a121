// What the rest of a system's platform layer needs of common/sync_objects.cpp.
#ifndef QO_PLATFORM_COMMON_SYNC_OBJECTS_H_
#define QO_PLATFORM_COMMON_SYNC_OBJECTS_H_

namespace qo {
namespace platform {
namespace detail {

// The lock that creating and closing handles take (POSIX: held across fork,
// so that a child never inherits it held by a thread it does not have).
void LockHandleTable();
void UnlockHandleTable();

}  // namespace detail
}  // namespace platform
}  // namespace qo

#endif  // QO_PLATFORM_COMMON_SYNC_OBJECTS_H_
