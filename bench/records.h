// The record every benchmark moves: a full 256-byte CMsg whose first eight
// bytes carry a sequence number, so that a consumer can tell a lost,
// duplicated or wrong message from the sum or the value of what it took.
// Needs only the record's own header: every benchmark and every build
// (the Windows DLLs' included) can use it.
#ifndef QO_BENCH_RECORDS_H_
#define QO_BENCH_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qo/msg.h"

namespace qo {
namespace bench {

// Every byte of the payload set, so that each copy moves the whole record.
inline CMsg MakeRecord() {
  CMsg msg{};
  std::uint8_t bytes[kMsgDataSize];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  msg.SetInline(bytes, sizeof bytes);
  return msg;
}

inline void Stamp(CMsg& msg, std::uint64_t seq) { std::memcpy(msg.data, &seq, sizeof seq); }

inline std::uint64_t SeqOf(const CMsg& msg) {
  std::uint64_t seq;
  std::memcpy(&seq, msg.data, sizeof seq);
  return seq;
}

// What the sequence numbers 0 to n - 1 add up to: the sum a round's
// consumers together must have taken.
inline std::uint64_t SeqSum(std::uint64_t n) { return n * (n - 1) / 2; }

}  // namespace bench
}  // namespace qo

#endif  // QO_BENCH_RECORDS_H_
