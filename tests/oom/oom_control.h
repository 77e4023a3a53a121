// Control of the test binary's own global operator new (oom_new.cpp): the
// nth allocation after Arm made by the arming thread fails with
// std::bad_alloc (null for the nothrow forms), once or from then on.
// Allocations of other threads are never failed.
#ifndef QO_TESTS_OOM_OOM_CONTROL_H_
#define QO_TESTS_OOM_OOM_CONTROL_H_

namespace qo_test {
namespace oom {

enum class Mode { kOnce, kFromThenOn };

// Starts counting the calling thread's allocations from zero.
void Arm(int nth, Mode mode);
// Stops failing; returns how many allocations the thread made since Arm.
int Disarm();
// How many allocations failed since the last Arm.
int Failed();
// Blocks from operator new not yet deleted, all threads together.
long Live();

}  // namespace oom
}  // namespace qo_test

#endif  // QO_TESTS_OOM_OOM_CONTROL_H_
