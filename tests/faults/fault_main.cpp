// The fault-injection suite's closing line.
#include <string>

#include "support/suite_figure.h"

int main(int argc, char** argv) {
  // The tally is read when the lambda is called, not when it is passed, so the line shows the
  // counts as they stand then.
  return qo_test::RunSuite(argc, argv, [] {
    const qo_test::Tally& t = qo_test::SuiteTally();
    return "fault injection: " + std::to_string(t.subjects.size()) +
           " call sites x 2 modes, " + std::to_string(t.wrong) +
           " wrong results, " + std::to_string(t.leaks) + " leaks";
  });
}
