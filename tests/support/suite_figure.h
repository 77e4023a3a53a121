// The closing line of a suite that sweeps many failure points: how many it
// checked, how many gave a wrong result, how many leaked.
//
//   qo_test::Tally& tally = qo_test::SuiteTally();
//   { qo_test::PointScope point(tally); ...checks... }    // one point
//   int main(int argc, char** argv) {
//     return qo_test::RunSuite(argc, argv, [] { return std::string(...); });
//   }
//
// A point is wrong when any assertion failed while its scope was open.
#ifndef QO_TESTS_SUPPORT_SUITE_FIGURE_H_
#define QO_TESTS_SUPPORT_SUITE_FIGURE_H_

#include <functional>
#include <set>
#include <string>

namespace qo_test {

struct Tally {
  std::set<std::string> subjects;  // the call sites or operations swept
  int points = 0;
  int wrong = 0;
  int leaks = 0;
};

Tally& SuiteTally();

// Failed assertions of the whole run so far.
int FailedAssertions();

class PointScope {
 public:
  explicit PointScope(Tally& tally);
  ~PointScope();
  PointScope(const PointScope&) = delete;
  PointScope& operator=(const PointScope&) = delete;

 private:
  Tally& tally_;
  int failedBefore_;
};

// Runs the tests and prints figure() as the last line; the result of
// RUN_ALL_TESTS, or 1 when a point was wrong or leaked.
int RunSuite(int argc, char** argv, const std::function<std::string()>& figure);

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_SUITE_FIGURE_H_
