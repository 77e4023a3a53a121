/*
 * A gtest listener registered by RunSuite counts failed assertions in g_failed, each PointScope
 * compares that count at its start and end to mark its point wrong in a Tally, and RunSuite folds
 * the suite's tally into the exit code.
 */
#include "support/suite_figure.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qo_test {
namespace {

int g_failed = 0;

class FailureCounter : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed()) ++g_failed;
  }
};

}  // namespace

Tally& SuiteTally() {
  static Tally tally;
  return tally;
}

int FailedAssertions() { return g_failed; }

PointScope::PointScope(Tally& tally)
    : tally_(tally), failedBefore_(FailedAssertions()) {}

PointScope::~PointScope() {
  ++tally_.points;
  if (FailedAssertions() != failedBefore_) ++tally_.wrong;
}

int RunSuite(int argc, char** argv,
             const std::function<std::string()>& figure) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FailureCounter);
  int result = RUN_ALL_TESTS();
  // Listing runs no tests, so there is no figure to print.
  if (GTEST_FLAG_GET(list_tests)) return result;
  const Tally& tally = SuiteTally();
  // A leak fails the run even when every assertion passed.
  if (result == 0 && (tally.wrong != 0 || tally.leaks != 0)) result = 1;
  std::printf("%s\n", figure().c_str());
  std::fflush(stdout);
  return result;
}

}  // namespace qo_test
