// The demo's report: codes and figures as the demo writes them, the
// progress line, and the account of a finished run.

#include "demo_report.h"

#include <cstdio>
#include <string>

#include "qo/status.h"

namespace demo {

namespace {

// The constant's name of a status code, from the library's own table.
const char* StatusName(int code) {
// Each row of QO_STATUS_TABLE expands to one if that compares the code and returns the row's name
// as text, so new rows need no change here. The macro must take three parameters to fit the
// table's rows, though the third is not used. If two rows shared a value, the earlier one would
// win.
#define QO_DEMO_STATUS_NAME(name, value, tmpl) \
  if (code == (value)) return #name;
  QO_STATUS_TABLE(QO_DEMO_STATUS_NAME)
#undef QO_DEMO_STATUS_NAME
  return "unknown code";
}

// Hands back the value and the status separately, so that a caller can read several options in a
// row and judge the codes afterwards. The value starts at 0, which is what the caller gets if
// GetOptions leaves it untouched.
std::uint32_t GetIntOption(qo::IMsgQueue* queue, int option, int* rc) {
  std::uint32_t value = 0;
  *rc = queue->GetOptions(option, &value, sizeof value);
  return value;
}

// "debugger  ..." of the run: the lines counted, or where they went
// uncounted; refused: the Puts refused, one line each.
void ReportDebugLines(const DebugLines& d, std::uint64_t refused) {
  const std::string puts = Grouped(refused) + " Put" + (refused == 1 ? "" : "s") + " refused";
  switch (d.fate) {
    case DebugLines::Fate::kCounted: {
      // Also true when both are 0, which is why the text below still has to tell "one per refused
      // Put" from "no Put was refused".
      const bool each = static_cast<std::uint64_t>(d.lines) == refused;
      // The tail has three forms. With 3 lines for 5 refusals it reads " for 5 Puts refused"; with
      // 5 for 5, ", one per refused Put"; with 0 for 0, "; no Put was refused". The temporary
      // strings behind the c_str() calls live until printf returns, so they must stay inside this
      // one expression.
      std::printf("debugger  %s line%s counted at %s%s\n", Grouped(d.lines).c_str(),
                  d.lines == 1 ? "" : "s", d.where.c_str(),
                  !each ? (" for " + puts).c_str()
                  : refused > 0 ? ", one per refused Put"
                                : "; no Put was refused");
      // At most one explanation is printed. A listener not found at the start comes first, because
      // it can account for missing lines by itself; the shortfall note is for a listener that had
      // been found.
      if (!d.found) {
        std::printf("          (the library had not found the demo's listener when the run "
                    "began: lines may have been dropped)\n");
      } else if (static_cast<std::uint64_t>(d.lines) < refused) {
        std::printf("          (the library drops a line that the listener cannot take at "
                    "once)\n");
      }
      if (d.lines > 0) std::printf("          the first: %s\n", d.first.c_str());
      if (d.otherProcesses > 0) {
        std::printf("          and %s line%s of other processes, not shown\n",
                    Grouped(d.otherProcesses).c_str(), d.otherProcesses == 1 ? "" : "s");
      }
      break;
    }
    case DebugLines::Fate::kElsewhere:
      std::printf("debugger  not counted: the library's lines went to %s (%s)\n",
                  d.where.c_str(), puts.c_str());
      break;
    case DebugLines::Fate::kDropped:
      std::printf("debugger  not counted: nobody of this user listened at %s, so the library "
                  "dropped its lines (%s)\n          the demo could not listen there: %s\n",
                  d.where.c_str(), puts.c_str(), d.why.c_str());
      break;
  }
}

}  // namespace

// Told before the outcome is known, so it reads only the fate, the place and the reason, and no
// counts.
void ReportDebugLinesStart(const DebugLines& d) {
  switch (d.fate) {
    case DebugLines::Fate::kCounted:
      std::printf("(the demo listens for the library's debugger lines at %s meanwhile, "
                  "as qo_debug_listen would, and counts them)\n",
                  d.where.c_str());
      break;
    case DebugLines::Fate::kElsewhere:
      std::printf("(the library's debugger lines go to %s)\n", d.where.c_str());
      break;
    case DebugLines::Fate::kDropped:
      std::printf("(nobody of this user listens for the library's debugger lines at %s: %s)\n",
                  d.where.c_str(), d.why.c_str());
      break;
  }
}

// Unlike ReportDebugLines, this suits a stretch where one line is expected: it shows the first
// line taken and does not mention how many there were. The deep indent sets it beneath the demo's
// other output.
void ReportDebugLine(const DebugLines& d) {
  switch (d.fate) {
    case DebugLines::Fate::kCounted:
      if (d.lines > 0) {
        std::printf("                 debugger line at %s:\n                 %s\n",
                    d.where.c_str(), d.first.c_str());
      } else {
        std::printf("                 (no debugger line arrived at %s)\n", d.where.c_str());
      }
      break;
    case DebugLines::Fate::kElsewhere:
      std::printf("                 (its debugger line went to %s)\n", d.where.c_str());
      break;
    case DebugLines::Fate::kDropped:
      std::printf("                 (its debugger line was dropped: nobody of this user "
                  "listened at %s)\n",
                  d.where.c_str());
      break;
  }
}

// A code that the table lacks still yields its number, followed by "unknown code", so the figure
// is not lost from a failure text.
std::string Code(int code) {
  return std::to_string(code) + " " + StatusName(code);
}

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three. For 1234567
    // that is at i = 1 (6 left) and i = 4 (3 left). The test i > 0 keeps 123456 from starting with
    // a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The unit is chosen before rounding, so values just under a limit keep the smaller unit: 999,999
// gives "1000 k/s", while 1,000,000 gives "1.00 M/s".
std::string Rate(double perSecond) {
  char text[32];
  if (perSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f M/s", perSecond / 1e6);
  } else if (perSecond >= 1e3) {
    std::snprintf(text, sizeof text, "%.0f k/s", perSecond / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f /s", perSecond);
  }
  return text;
}

// Takes the line by value because it may be cut to kMaxWidth. On a terminal every call redraws and
// force has no effect; it matters only for plain output, where Run::Go sets it for the last line
// so that "done" is not swallowed by the one-second limit.
void Progress::Show(std::string line, bool force) {
  const auto now = Clock::now();
  if (terminal_) {
    // A line that wraps could not be redrawn in place.
    if (line.size() > kMaxWidth) line.resize(kMaxWidth);
    std::string padded = line;
    // Spaces wipe out what a longer previous line left behind: after 79 characters, a line of 70
    // gets 9 spaces.
    if (padded.size() < width_) padded.append(width_ - padded.size(), ' ');
    // Remembers the text without its padding, since only visible characters need covering next
    // time. Storing the padded size would keep the width from ever shrinking.
    width_ = line.size();
    std::printf("\r%s", padded.c_str());
  } else {
    // lastPlain_ starts at the time of construction, so the first unforced line also waits a
    // second.
    if (!force && now - lastPlain_ < std::chrono::seconds(1)) return;
    std::printf("%s\n", line.c_str());
    lastPlain_ = now;
  }
  // The redrawn line has no newline, so without the flush it could sit in the buffer and the
  // display would seem to stand still.
  std::fflush(stdout);
}

// Ends the line that Show left open on a terminal; without it the next output would begin at the
// end of the progress line. Plain lines already carry their newline.
void Progress::Finish() {
  if (terminal_) std::printf("\n");
  std::fflush(stdout);
}

std::string ProgressLine(const Totals& t, double elapsed, const char* state, unsigned queued,
                         bool producesOnly) {
  // A process that only produces moves nothing itself: it counts its Puts.
  const std::uint64_t done = producesOnly ? t.sent : t.received;
  // The mean since the start, not the speed of the moment: 500,000 messages after 2 s show as "250
  // k/s". At zero elapsed time the rate is 0 instead of a division by zero.
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // Sum reads the counters one after another while the threads go on, so a snapshot can hold more
  // hooks run than blocks made. The difference is unsigned and would wrap to a huge number; 10
  // made and 12 run must show 0.
  const std::uint64_t out = t.blocksMade > t.hooksRun ? t.blocksMade - t.hooksRun : 0;
  char line[200];
  // The state field is 8 wide to fit "draining", the longest state Run::Go passes, so the figures
  // after it do not shift when the state changes.
  std::snprintf(line, sizeof line, "%5.1f s %-8s %s %s (%s)  queued %u  full %s  blocks out %s",
                elapsed, state, producesOnly ? "put" : "moved", Grouped(done).c_str(),
                Rate(rate).c_str(), queued, Grouped(t.refused).c_str(), Grouped(out).c_str());
  return line;
}

std::string ThreadsLine(const Options& options) {
  const auto plural = [](int n) { return n == 1 ? "" : "s"; };
  char line[200];
  if (options.mode == Mode::kProduce) {
    std::snprintf(line, sizeof line,
                  "%d producer%s in this process (consumers run in another), %.1f s",
                  options.producers, plural(options.producers), options.seconds);
  } else if (options.mode == Mode::kConsume) {
    // No duration here: consumers stop when the announced records have arrived, not after
    // options.seconds. The producer count is what they expect from the other process.
    std::snprintf(line, sizeof line,
                  "%d consumer%s in this process, for the %d producer%s of another",
                  options.consumers, plural(options.consumers), options.producers,
                  plural(options.producers));
  } else {
    std::snprintf(line, sizeof line, "%d producer%s, %d consumer%s, %.1f s", options.producers,
                  plural(options.producers), options.consumers, plural(options.consumers),
                  options.seconds);
  }
  return line;
}

void ReportRunStart(const Options& options, bool externals) {
  // The side that runs in another process counts as 0, by the same rule Run::Go uses to start its
  // threads.
  const int producers = options.mode == Mode::kConsume ? 0 : options.producers;
  const int consumers = options.mode == Mode::kProduce ? 0 : options.consumers;
  const char* what = !externals ? "inline messages only" : "every third message external";
  if (options.mode == Mode::kBoth) {
    std::printf("\nrunning %d producer%s and %d consumer%s for %.1f s (%s)\n",
                options.producers, options.producers == 1 ? "" : "s", options.consumers,
                options.consumers == 1 ? "" : "s", options.seconds, what);
  } else if (options.mode == Mode::kProduce) {
    std::printf("\nrunning %d producer%s for %.1f s (%s), then a closing record each\n",
                producers, producers == 1 ? "" : "s", options.seconds, what);
  } else {
    // The ending is a possessive: "1 producer's closing records", but "2 producers' closing
    // records".
    std::printf("\nrunning %d consumer%s until %d producer%s closing records and "
                "records arrived\n",
                consumers, consumers == 1 ? "" : "s", options.producers,
                options.producers == 1 ? "'s" : "s'");
  }
}

// Meant for after Run::Go has joined the threads, when the totals no longer move. It prints the
// account and also records failed checks in verdict; which checks apply depends on the mode, as a
// process that only produces cannot see what arrived.
void ReportRun(const RunOutcome& outcome, const Options& options, const DebugLines& debugLines,
               Verdict& verdict) {
  const Totals& t = outcome.totals;
  const int producers = outcome.producers;
  const int consumers = outcome.consumers;
  const double elapsed = outcome.elapsed;
  const std::uint64_t expected = outcome.expected;
  const std::uint64_t unique = outcome.unique;
  // In consume mode expected holds only what closing records have announced, so it can be below
  // unique. With 500 arrivals and no announcement yet, the plain subtraction would wrap; this
  // gives 0.
  const std::uint64_t missing = expected > unique ? expected - unique : 0;

  const auto rate = [elapsed](std::uint64_t n) {
    return Rate(elapsed > 0 ? static_cast<double>(n) / elapsed : 0);
  };
  if (options.mode == Mode::kProduce) {
    // This process only puts: what it put, by its own producers.
    std::printf("\nput       %s messages in %.2f s: %s, by %d producer%s (and %d closing "
                "record%s)\n",
                Grouped(t.sent).c_str(), elapsed, rate(t.sent).c_str(), producers,
                producers == 1 ? "" : "s", producers, producers == 1 ? "" : "s");
    std::printf("          %s inline, %s external; the consuming process takes them\n",
                Grouped(t.sent - t.sentExternal).c_str(), Grouped(t.sentExternal).c_str());
  } else {
    std::printf("\nmoved     %s messages in %.2f s: %s\n", Grouped(t.received).c_str(), elapsed,
                rate(t.received).c_str());
    std::printf("          %s inline, %s external\n",
                Grouped(t.received - t.receivedExternal).c_str(),
                Grouped(t.receivedExternal).c_str());
  }
  if (options.mode == Mode::kBoth) {
    std::printf("sent      %s by %d producer%s, received %s by %d consumer%s\n",
                Grouped(t.sent).c_str(), producers, producers == 1 ? "" : "s",
                Grouped(t.received).c_str(), consumers, consumers == 1 ? "" : "s");
  } else if (options.mode == Mode::kConsume) {
    std::printf("received  %s by %d consumer%s, put by another process\n",
                Grouped(t.received).c_str(), consumers, consumers == 1 ? "" : "s");
  }
  if (options.mode != Mode::kConsume) {  // a consuming process puts nothing
    std::printf("full      %s Put%s refused with %s and offered again\n",
                Grouped(t.refused).c_str(), t.refused == 1 ? "" : "s",
                Code(qo::kQueueFull).c_str());
  }
  if (options.mode == Mode::kProduce) {
    std::printf("check     the consuming process checks what arrived\n");
  } else {
    // A consuming process knows the expected number only from the closing records. Until one from
    // each producer has been counted, matching sums prove nothing, so the check cannot pass.
    const bool closed = options.mode != Mode::kConsume ||
                        outcome.closingSeen == options.producers;
    // The sums need each other: received includes repeats and damaged records. If 100 are sent,
    // one is lost and another comes twice, received is still 100, but unique is 99 and duplicates
    // is 1.
    const bool once = closed && expected == t.received && unique == expected &&
                      t.duplicates == 0 && t.damaged == 0 && outcome.outOfOrder == 0;
    std::printf("check     every message arrived exactly once and in order: %s "
                "(%s missing, %s twice, %s damaged, %s out of order)\n",
                once ? "yes" : "NO", Grouped(missing).c_str(), Grouped(t.duplicates).c_str(),
                Grouped(t.damaged).c_str(), Grouped(outcome.outOfOrder).c_str());
    if (options.mode == Mode::kConsume) {
      std::printf("          %d of %d closing records, announcing %s messages\n",
                  outcome.closingSeen, options.producers, Grouped(expected).c_str());
    }
    verdict.Check(once, "a message was lost, duplicated, damaged or out of order");
  }
  // Compares totals only. For external messages it also wants as many received as sent, so a
  // message lost in the queue shows even if its hook ran.
  const bool hooksOnce = t.blocksMade == t.hooksRun && t.sentExternal == t.receivedExternal;
  // The test of hooksOnce matters in consume mode: external records received without a block made
  // here must not be reported as "inline messages only", and fall through to the mismatch below.
  if (t.blocksMade == 0 && t.hooksRun == 0 && hooksOnce) {
    // Nothing to count: no external message was made here.
    std::printf("blocks    none made: this process %s inline messages only\n",
                options.mode == Mode::kConsume ? "received" : "sent");
  } else if (options.mode == Mode::kProduce) {
    // The hooks run where the records are taken: not (all) yet, nor here.
    std::printf("blocks    %s made, %s hooks run so far; the others run when their records "
                "are taken\n",
                Grouped(t.blocksMade).c_str(), Grouped(t.hooksRun).c_str());
  } else {
    std::printf("blocks    %s made, %s hooks run: %s\n"
                "          (on consumer threads %s, on producer threads %s)\n",
                Grouped(t.blocksMade).c_str(), Grouped(t.hooksRun).c_str(),
                hooksOnce ? "each exactly once" : "MISMATCH",
                Grouped(t.hooksOnConsumers).c_str(), Grouped(t.hooksOnProducers).c_str());
  }
  // A producing process is excused because its records may still be in the queue when it reports,
  // with their hooks yet to run.
  verdict.Check(hooksOnce || options.mode == Mode::kProduce, "blocks made and hooks run differ");
  ReportDebugLines(debugLines, t.refused);
  // The failure text goes into the verdict too, so a run cut short by a failed call cannot pass
  // merely because its counts happen to agree.
  if (!outcome.failure.empty()) {
    std::printf("failure   %s\n", outcome.failure.c_str());
    verdict.Check(false, outcome.failure);
  }
}

// Call it once the run is over; while threads still put or get, the three reads would not belong
// together. No starting values are subtracted, so earlier traffic still held in the queue's
// counters would show as a difference.
void ReportCounters(qo::IMsgQueue* queue, const Options& options, const RunOutcome& outcome,
                    Verdict& verdict) {
  // The counters are 32-bit; compare them modulo 2^32.
  int rc = 0;
  // Keeps the first code that is not 0, not the largest. Each call overwrites rc, so a failure of
  // the first read would otherwise be hidden by a later success.
  int worst = 0;
  const std::uint32_t count = GetIntOption(queue, qo::OPT_MSGQUEUE_COUNT, &rc);
  worst = worst != 0 ? worst : rc;
  const std::uint32_t input = GetIntOption(queue, qo::OPT_MSGQUEUE_INPUT_COUNT, &rc);
  worst = worst != 0 ? worst : rc;
  const std::uint32_t output = GetIntOption(queue, qo::OPT_MSGQUEUE_OUTPUT_COUNT, &rc);
  worst = worst != 0 ? worst : rc;
  std::printf("counters  GetOptions: COUNT %u, INPUT_COUNT %s (Gets), OUTPUT_COUNT %s (Puts)\n",
              count, Grouped(input).c_str(), Grouped(output).c_str());
  // The closing records of --mode produce and consume count as well.
  const std::uint64_t closingPut =
      options.mode == Mode::kProduce ? static_cast<std::uint64_t>(outcome.producers) : 0;
  // Closing records are added separately because the threads leave them out of their totals:
  // CheckReceived returns before it counts one as received, and Producer does not add its own to
  // sent.
  const std::uint64_t closingGot =
      options.mode == Mode::kConsume ? static_cast<std::uint64_t>(outcome.closingSeen) : 0;
  // INPUT_COUNT is held against what was received and OUTPUT_COUNT against what was sent. The
  // casts cut the 64-bit sums to the counters' width, so 4,294,967,301 messages match a counter of
  // 5. Only a producing process may leave records in the queue.
  const bool countersAgree = worst == 0 && (count == 0 || options.mode == Mode::kProduce) &&
                             input == static_cast<std::uint32_t>(outcome.totals.received + closingGot) &&
                             output == static_cast<std::uint32_t>(outcome.totals.sent + closingPut);
  if (!countersAgree) std::printf("          they do NOT match what the threads counted\n");
  verdict.Check(countersAgree, "the queue's counters differ from the threads' counts");
}

}  // namespace demo
