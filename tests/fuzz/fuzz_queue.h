// A fuzz target that reads its input as a sequence of operations on one
// queue and checks every result, text, record, counter and reference count
// against a reference model of the queue kept by the target itself.
#ifndef QO_TESTS_FUZZ_FUZZ_QUEUE_H_
#define QO_TESTS_FUZZ_FUZZ_QUEUE_H_

#include <cstddef>
#include <cstdint>

namespace qo_fuzz {

struct Outcome {
  int operations = 0;     // operations run
  bool mismatch = false;  // the queue and the model disagreed (told on stdout)
};

// Runs one input on a new queue.
Outcome RunInput(const std::uint8_t* data, std::size_t size);

}  // namespace qo_fuzz

#endif  // QO_TESTS_FUZZ_FUZZ_QUEUE_H_
