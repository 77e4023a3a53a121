// Checks a concurrent history of queue operations against the queue's
// sequential behaviour: is there one order of the operations, consistent
// with their real-time order (an operation that ended before another began
// comes first), in which every result is the one a queue used by a single
// thread would have given?
//
// The search tries, at each step, every thread's next operation that no
// other pending operation strictly precedes, applies it to a model of the
// queue and goes on while the recorded result matches; a combination of
// per-thread positions and model state that has failed once is not tried
// again. Histories of a few operations on each of a few threads are
// decided in well under a millisecond.
//
// What it models: one queue object, already open, used only through the
// operations of OpKind. Every Get has wait time 0 (a Get that waits, and
// the wake-ups that serve it, are not modelled: the wake-up suites test
// them); there is no Close, Open or option change inside a history, and
// the depth limit and put timeout stay as the round set them; records are
// inline, told apart by their tags (no hooks run).
#ifndef QO_TESTS_SUPPORT_HISTORY_CHECK_H_
#define QO_TESTS_SUPPORT_HISTORY_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qo_test {
namespace history {

enum class OpKind : std::uint8_t {
  kPut,          // tag: the message's; code: 0 or 521
  kGet,          // wait time 0; code: 0 (value: the tag received) or 100
  kGetCount,     // value: the count
  kIsEmpty,      // value: 1 for empty
  kClear,        // code: 0
  kInputCount,   // GetOptions(OPT_MSGQUEUE_INPUT_COUNT): code and value
  kOutputCount,  // GetOptions(OPT_MSGQUEUE_OUTPUT_COUNT): code and value
  // A Put into a queue with a put timeout: tag; value: the timeout in ms;
  // code 0 or 521. A refusal came no sooner than the timeout after the
  // call began, so the queue must be full at a point that late: a place
  // freed before and left free refutes it.
  kPutWait,
};

// A Get whose record did not hold exactly the bytes put under its tag
// reports this value.
constexpr std::uint32_t kWrongBytes = 0xFFFFFFFFu;

struct Op {
  OpKind kind = OpKind::kGetCount;
  std::uint32_t tag = 0;    // kPut
  int code = 0;             // the status returned, where there is one
  std::uint32_t value = 0;  // what was read, where something is
  std::int64_t start = 0;   // the monotonic clock before the call, ns
  std::int64_t end = 0;     // and after it
};

// The queue before the history's first operation.
struct QueueState {
  std::vector<std::uint32_t> stored;  // tags, oldest first
  std::uint32_t maxDepth = 0;         // 0: no limit
  std::uint32_t inputCount = 0;       // successful Gets so far
  std::uint32_t outputCount = 0;      // successful Puts so far
};

// One vector of operations per thread, each in the order the thread made
// them.
using History = std::vector<std::vector<Op>>;

struct Verdict {
  bool linearizable = false;
  // The search stopped at its limit of visited states, undecided.
  bool undecided = false;
  std::size_t visited = 0;
};

Verdict Check(const QueueState& initial, const History& history,
              std::size_t stateLimit = 1u << 20);

// The history and the initial state in text, for a failure message.
std::string Describe(const QueueState& initial, const History& history);

}  // namespace history
}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_HISTORY_CHECK_H_
