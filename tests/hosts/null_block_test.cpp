// External records without a block address: Put and Get refuse what they
// would have to follow, and store or change nothing.
#include <gtest/gtest.h>

#include "qo/status.h"
#include "support/queue_fixture.h"

namespace qo_test {
namespace {

constexpr char kPutText[] =
    "invalid parameter p_pMsg of function CMsgQueueStl::Put, expect != NULL "
    "but == NULL";
constexpr char kGetText[] =
    "invalid parameter p_pMsg of function CMsgQueueStl::Get, expect != NULL "
    "but == NULL";

qo::CMsg NullBlock(std::uint8_t flags) {
  qo::CMsg msg = Inline(7);
  msg.SetBlock(nullptr);
  msg.type = qo::kMsgExternal;
  msg.flags = flags;
  return msg;
}

class NullBlockPutTest : public QueueTestP<std::uint8_t> {};

TEST_P(NullBlockPutTest, IsRefusedAndStoresNothing) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  qo::CMsg msg = NullBlock(GetParam());
  const qo::CMsg before = msg;
  EXPECT_EQ(q->Put(&msg), qo::kInvalidParam);
  EXPECT_EQ(q->GetErrorCode(), qo::kInvalidParam);
  EXPECT_STREQ(q->GetErrorText(), kPutText);
  EXPECT_TRUE(SameBytes(msg, before));
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 0u);
}

// Unshared (bits 0-6 travelling along or not) and shared.
INSTANTIATE_TEST_SUITE_P(Flags, NullBlockPutTest,
                         testing::Values(std::uint8_t{0}, std::uint8_t{0x15},
                                         qo::kMsgShared));

TEST_F(QueueTest, GetIntoASharedRecordWithoutBlockIsRefused) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0);
  qo::CMsg stored = Inline(1);
  ASSERT_EQ(q->Put(&stored), 0);
  qo::CMsg msg = NullBlock(qo::kMsgShared);
  const qo::CMsg before = msg;
  EXPECT_EQ(q->Get(&msg), qo::kInvalidParam);
  EXPECT_STREQ(q->GetErrorText(), kGetText);
  EXPECT_TRUE(SameBytes(msg, before));
  EXPECT_EQ(q->GetCount(), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
  // Also on an empty queue, before any wait.
  EXPECT_EQ(q->Clear(), 0);
  EXPECT_EQ(q->Get(&msg), qo::kInvalidParam);
}

// An unshared record without a block holds nothing to give up: Get takes
// the message into it.
TEST_F(QueueTest, GetIntoAnUnsharedRecordWithoutBlockTakesTheMessage) {
  qo::CMsg stored = Inline(3);
  ASSERT_EQ(q->Put(&stored), 0);
  qo::CMsg msg = NullBlock(0);
  EXPECT_EQ(q->Get(&msg), 0);
  EXPECT_TRUE(SameBytes(msg, stored));
}

}  // namespace
}  // namespace qo_test
