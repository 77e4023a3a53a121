// Counts the heap bytes the benchmarked queues request, for the memory
// scenario. The executable replaces the global operator new and delete (the
// library's allocations resolve to them too); allocators of queues that do
// not use them report through CountAlloc and CountFree.
#ifndef QO_BENCH_HEAP_COUNT_H_
#define QO_BENCH_HEAP_COUNT_H_

#include <cstddef>
#include <cstdint>

namespace qo {
namespace bench {

// Starts counting from zero. Only one count runs at a time, and the blocks it
// sees freed must have been allocated while it ran.
void HeapCountStart();
// Bytes requested and not yet given back since HeapCountStart.
std::int64_t HeapCountBytes();
void HeapCountStop();

// No effect unless a count runs.
void CountAlloc(std::size_t bytes);
void CountFree(std::size_t bytes);

}  // namespace bench
}  // namespace qo

#endif  // QO_BENCH_HEAP_COUNT_H_
