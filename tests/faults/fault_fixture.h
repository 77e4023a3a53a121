// The fixture of every fault-injection case: it starts with no fault armed,
// no handle open and no lock held, and leaves the same behind, whatever the
// case did or failed to undo.
#ifndef QO_TESTS_FAULTS_FAULT_FIXTURE_H_
#define QO_TESTS_FAULTS_FAULT_FIXTURE_H_

#include <gtest/gtest.h>

#include "support/fault_control.h"

namespace qo_test {

template <typename Param>
class FaultTest : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    qo::faults::Reset();
    ASSERT_EQ(qo::faults::LiveHandles(), 0);
    ASSERT_EQ(qo::faults::HeldLocks(), 0);
  }
  void TearDown() override {
    qo::faults::DisarmAll();
    qo::faults::ReleaseHeldLocks();
    qo::faults::CloseLiveHandles();
  }
};

}  // namespace qo_test

#endif  // QO_TESTS_FAULTS_FAULT_FIXTURE_H_
