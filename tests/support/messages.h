// Message records for the suites: inline records whose bytes tell them
// apart, and a whole-record comparison.
#ifndef QO_TESTS_SUPPORT_MESSAGES_H_
#define QO_TESTS_SUPPORT_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qo/msg.h"

namespace qo_test {

// An inline message whose data bytes derive from tag; the first four hold
// tag itself (TagOf).
inline qo::CMsg Inline(std::uint32_t tag, std::uint8_t extra = 0,
                       std::uint8_t flags = 0) {
  qo::CMsg msg{};
  for (std::size_t i = 0; i < qo::kMsgDataSize; ++i) {
    msg.data[i] = static_cast<std::uint8_t>(tag * 31u + i);
  }
  std::memcpy(msg.data, &tag, sizeof tag);
  msg.type = qo::kMsgInline;
  msg.extra = extra;
  msg.flags = flags;
  return msg;
}

inline std::uint32_t TagOf(const qo::CMsg& msg) {
  std::uint32_t tag;
  std::memcpy(&tag, msg.data, sizeof tag);
  return tag;
}

inline bool SameBytes(const qo::CMsg& a, const qo::CMsg& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_MESSAGES_H_
