// The demo's report: how codes and figures are written, the progress line
// while the threads run, what a run came to, and the checks that decide the
// exit status.
#ifndef QO_EXAMPLES_DEMO_REPORT_H_
#define QO_EXAMPLES_DEMO_REPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "demo_args.h"
#include "demo_run.h"
#include "qo/msg_queue.h"

namespace demo {

// "521 kQueueFull": a status code and its constant's name from the library's
// own table.
std::string Code(int code);

// 1234567 -> "1,234,567"
std::string Grouped(std::uint64_t n);

// "762 k/s", "1.25 M/s"
std::string Rate(double perSecond);

// Redraws one line in place on a terminal; elsewhere prints a plain line
// about once a second.
class Progress {
 public:
  explicit Progress(bool terminal) : terminal_(terminal), lastPlain_(Clock::now()) {}

  // force: a plain line even if the last one is less than a second old.
  void Show(std::string line, bool force);
  void Finish();
  // How often the line is worth redrawing.
  std::chrono::milliseconds Tick() const {
    return std::chrono::milliseconds(terminal_ ? 100 : 250);
  }

 private:
  static constexpr std::size_t kMaxWidth = 79;

  bool terminal_;
  std::size_t width_ = 0;
  Clock::time_point lastPlain_{};
};

// "  1.0 s running  moved 763,120 (762 k/s)  queued 54  full 497  blocks out 19";
// "put" and the Puts' count for a process that only produces.
std::string ProgressLine(const Totals& totals, double elapsed, const char* state,
                         unsigned queued, bool producesOnly);

// "2 producers, 4 consumers, 1.0 s": the threads this process runs.
std::string ThreadsLine(const Options& options);

// Tracks the checks the host makes; any failed one makes the exit status 1.
class Verdict {
 public:
  bool Check(bool ok, const std::string& what) {
    if (!ok) failures_.push_back(what);
    return ok;
  }
  bool Ok() const { return failures_.empty(); }
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

// The line that says which threads are about to run.
void ReportRunStart(const Options& options, bool externals);

// What the threads moved and whether each message arrived exactly once and
// each hook ran exactly once, and where the library's debugger lines of
// the run went.
void ReportRun(const RunOutcome& outcome, const Options& options, const DebugLines& debugLines,
               Verdict& verdict);

// The line under the run's start: where the debugger lines are going.
void ReportDebugLinesStart(const DebugLines& debugLines);

// Where the one debugger line of a stretch went, and the line when the
// demo took it.
void ReportDebugLine(const DebugLines& debugLines);

// The queue's own counters, held against what the threads counted.
void ReportCounters(qo::IMsgQueue* queue, const Options& options, const RunOutcome& outcome,
                    Verdict& verdict);

}  // namespace demo

#endif  // QO_EXAMPLES_DEMO_REPORT_H_
