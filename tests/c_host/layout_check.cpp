// qo/qo.h in C++ after the C++ headers: its records, codes and option
// numbers are checked against theirs (the header's static_asserts), and a
// CMsg filled by either side's operations is the other's.
#include "qo/msg_queue.h"
#include "qo/qo.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

int g_runs = 0;
void CountRun(void*, void*) { ++g_runs; }

// A block handed between the two: the holders either side counts are the
// same holders, and the hook runs once, for the last of them.
TEST(CHeader, RecordsOfEitherHeaderShareTheirBlock) {
  g_runs = 0;
  qo::CMsg cxx{};
  qo::MsgBlock* block = qo::NewMsgBlock(&CountRun, nullptr, nullptr);
  ASSERT_NE(block, nullptr);
  cxx.SetExternal(block);
  qo::CMsg copy{};
  ASSERT_EQ(cxx.CopyTo(&copy), 0);
  qo_CMsg c;
  std::memcpy(&c, &cxx, sizeof c);  // cxx's reference moves to the C record
  qo_CMsg third;
  qo_msg_init(&third);
  ASSERT_EQ(qo_msg_copy(&c, &third), 0);
  EXPECT_EQ(block->refs, 3);
  EXPECT_EQ(qo_msg_clear(&c), 0);
  EXPECT_EQ(copy.Clear(), 0);
  EXPECT_EQ(g_runs, 0);
  EXPECT_EQ(qo_msg_clear(&third), 0);
  EXPECT_EQ(g_runs, 1);
}

}  // namespace
