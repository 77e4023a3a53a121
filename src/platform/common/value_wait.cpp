// The wait on a word of the caller's (platform.h), over each system's wait
// of common/word_wait.h.
#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {

bool WaitOnValue(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::uint32_t ms) {
  return detail::WaitOnWord(word, expected, detail::Deadline(ms));
}

void WakeAllOnValue(std::atomic<std::uint32_t>& word) { detail::WakeAll(word); }

}  // namespace platform
}  // namespace qo
