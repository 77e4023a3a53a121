// The libFuzzer entry point: a disagreement with the model is a crash, so
// that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (qo_fuzz::RunInput(data, size).mismatch) std::abort();
  return 0;
}
