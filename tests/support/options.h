// Reading and setting a queue's options in the suites, each call expected to
// succeed (a failure names the option and the queue's text).
#ifndef QO_TESTS_SUPPORT_OPTIONS_H_
#define QO_TESTS_SUPPORT_OPTIONS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qo/msg_queue.h"

namespace qo_test {

inline std::uint32_t GetInt(qo::IMsgQueue& queue, int option) {
  std::uint32_t value = 0xDEADBEEFu;
  EXPECT_EQ(queue.GetOptions(option, &value, sizeof value), 0)
      << "option " << option << ": " << queue.GetErrorText();
  return value;
}

inline void SetInt(qo::IMsgQueue& queue, int option, std::uint32_t value) {
  EXPECT_EQ(queue.SetOptions(option, &value, sizeof value), 0)
      << "option " << option << ": " << queue.GetErrorText();
}

inline std::string GetText(qo::IMsgQueue& queue, int option) {
  std::vector<char> buf(4096, 'x');
  EXPECT_EQ(queue.GetOptions(option, buf.data(), static_cast<int>(buf.size())),
            0)
      << "option " << option << ": " << queue.GetErrorText();
  return std::string(buf.data());
}

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_OPTIONS_H_
