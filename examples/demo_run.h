// The demo's run: producer and consumer threads that move tagged inline and
// external messages through one queue and check, as each arrives, that it
// is intact, new and in its producer's order.
#ifndef QO_EXAMPLES_DEMO_RUN_H_
#define QO_EXAMPLES_DEMO_RUN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "demo_args.h"
#include "qo/msg_queue.h"

namespace demo {

using Clock = std::chrono::steady_clock;

// How long each consumer's Get waits for a message.
constexpr unsigned kWaitMs = 20;

double SecondsSince(Clock::time_point start);

// What the threads counted, summed over them.
struct Totals {
  std::uint64_t sent = 0, sentExternal = 0, received = 0, receivedExternal = 0,
                refused = 0, blocksMade = 0, hooksRun = 0, hooksOnProducers = 0,
                hooksOnConsumers = 0, duplicates = 0, damaged = 0;
};

// What a run came to, for its report.
struct RunOutcome {
  Totals totals;
  int producers = 0;  // the threads this process ran
  int consumers = 0;
  double elapsed = 0;          // seconds until the last consumer finished
  std::uint64_t unique = 0;    // messages that arrived at least once
  // What should have arrived: what this process sent, or in --mode consume
  // what the producers' closing records announced.
  std::uint64_t expected = 0;
  int closingSeen = 0;         // closing records that arrived
  std::uint64_t outOfOrder = 0;
  std::string failure;         // the first failed call; empty when none
};

class Progress;
struct RunState;  // what the threads share; demo_run.cpp

// One run of the threads on a queue prepared by the host. While it exists,
// release hooks that run on the constructing thread count as that thread's,
// so a Clear of what the run left counts in its outcome.
class Run {
 public:
  // externals: whether every third message is external (only a queue of
  // kind "mem" carries them); the rest travel inline.
  Run(qo::IMsgQueue* queue, const Options& options, bool externals);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Starts the threads the mode asks for, shows their progress until they
  // have finished (producers run for options.seconds, or until a call
  // fails), and joins them.
  void Go(Progress& progress);

  // What the threads did; once Go has returned.
  RunOutcome Outcome() const;

 private:
  std::unique_ptr<RunState> state_;
};

}  // namespace demo

#endif  // QO_EXAMPLES_DEMO_RUN_H_
