// Queue object lifecycle: Open's identity, what Initialize, Close and
// Uninitialize reset and keep, and the queue's behaviour in each state.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/queue_fixture.h"

namespace qo_test {
namespace {

using qo::CMsg;

// One Open call and the texts that must read back after it. The struct only borrows name and
// connect, so whatever they point to has to live as long as the case does.
struct OpenCase {
  int id;
  const char* name;  // null: no name given
  const char* connect;
  std::string wantName;
  const char* wantConnect;
};

// Lives at namespace scope because a case keeps just the c_str() pointer. It is long enough to
// show that neither name nor connect string is cut at 300 characters.
const std::string kLongName(300, 'n');

// The null check has to come first: comparing a null char pointer with a std::string is undefined
// behaviour.
std::ostream& operator<<(std::ostream& out, const OpenCase& c) {
  out << "id " << c.id << ", name ";
  if (c.name == nullptr) return out << "null";
  if (c.name == kLongName) return out << "of 300 chars";
  return out << '"' << c.name << '"';
}

class OpenNameTest : public QueueTestP<OpenCase> {};

TEST_P(OpenNameTest, StoresIdentity) {
  const OpenCase& c = GetParam();
  ASSERT_EQ(q->Open(c.id, c.name, 77, c.connect), 0);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_TRUE(q->IsOpen());
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_NAME), c.wantName);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_CONNECTSTR), c.wantConnect);
  // The id reads back as unsigned bits and the cast restores its sign: -5 comes back as 4294967291
  // and compares as -5 again.
  EXPECT_EQ(static_cast<int>(GetInt(*q, qo::OPT_MSGQUEUE_ID)), c.id);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PARAM), 77u);
}

// A null and an empty name both select the generated one, the id padded with zeros to at least
// four characters, sign included: 5 gives 0005, -5 gives -005, and 12345 stays whole. A given name
// is stored as it is and the id does not enter it. The lowest int is written as a subtraction
// because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Names, OpenNameTest,
    ::testing::Values(
        OpenCase{5, nullptr, nullptr, "qoMQID.0005", ""},
        OpenCase{5, "", "x", "qoMQID.0005", "x"},
        OpenCase{12345, nullptr, "", "qoMQID.12345", ""},
        OpenCase{-5, nullptr, nullptr, "qoMQID.-005", ""},
        OpenCase{0, nullptr, nullptr, "qoMQID.0000", ""},
        OpenCase{-2147483647 - 1, nullptr, nullptr, "qoMQID.-2147483648", ""},
        OpenCase{7, "q", "host=1", "q", "host=1"},
        OpenCase{7, kLongName.c_str(), kLongName.c_str(), kLongName,
                 kLongName.c_str()}));

// A queue that has no lock and no event: just made, or uninitialised.
enum class Unlocked { kMade, kUninitialized };

std::ostream& operator<<(std::ostream& out, Unlocked state) {
  return out << (state == Unlocked::kMade ? "made" : "uninitialized");
}

// Runs the same expectations on both states. The uninitialized queue has been through Initialize
// and Open first, so an id, name or error left over from that earlier life would tell it apart
// from a new one.
class UnlockedQueueTest : public ::testing::TestWithParam<Unlocked> {
 protected:
  void SetUp() override {
    queue_ = MakeQueue();
    ASSERT_NE(queue_, nullptr);
    q = queue_.get();
    if (GetParam() == Unlocked::kUninitialized) {
      ASSERT_EQ(q->Initialize(), 0);
      ASSERT_EQ(q->Open(3, "q", 0, nullptr), 0);
      ASSERT_EQ(q->Uninitialize(), 0);
    }
  }

  // Owns the queue; q is a plain pointer into it for the test bodies and must not outlive it.
  QueuePtr queue_;
  qo::IMsgQueue* q = nullptr;
};

// IsEmpty and GetCount disagree here: the count is 0, yet IsEmpty says false. In this state a
// caller cannot take false to mean that a message is waiting.
TEST_P(UnlockedQueueTest, AnswersQueriesWithoutLock) {
  EXPECT_FALSE(q->IsOpen());
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), "");
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_FALSE(q->IsEmpty());  // no lock to ask under
}

// Put and Get work without a lock as long as a message is stored. Only a Get on the empty queue
// fails, because it turns to the event, which does not exist.
TEST_P(UnlockedQueueTest, MovesStoredMessagesButCannotWait) {
  CMsg sent = Inline(41);
  ASSERT_EQ(q->Put(&sent), 0);
  EXPECT_EQ(q->GetCount(), 1u);
  EXPECT_FALSE(q->IsEmpty());

  CMsg got{};
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_TRUE(SameBytes(got, sent));

  // Gives the record known contents, so that a failing Get that cleared or overwrote it would show
  // in the comparison below.
  CMsg before = Inline(42);
  got = before;
  EXPECT_EQ(q->Get(&got), 500);
  EXPECT_EQ(q->GetErrorCode(), 500);
  EXPECT_STREQ(q->GetErrorText(),
               "CMsgQueueStl::Get call object CEvent function WaitEvent "
               "failed, return -1");
  EXPECT_TRUE(SameBytes(got, before));
  // One Put and one successful Get; the failed Get is not counted.
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 1u);
}

INSTANTIATE_TEST_SUITE_P(States, UnlockedQueueTest,
                         ::testing::Values(Unlocked::kMade,
                                           Unlocked::kUninitialized));

using LifecycleTest = QueueTest;

// Open resets the error code but leaves the text, so a text alone does not mean that the last call
// failed. Close resets both.
TEST_F(LifecycleTest, CloseClearsErrorTextAndOpenKeepsIt) {
  FailReadOnly(*q);
  ASSERT_EQ(q->Open(1, "a", 0, nullptr), 0);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);

  FailReadOnly(*q);
  ASSERT_EQ(q->Close(), 0);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), "");
  EXPECT_FALSE(q->IsOpen());
}

TEST_F(LifecycleTest, InitializeResetsCountersAndCloseKeepsThem) {
  CMsg msg = Inline(1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Get(&msg), 0);

  ASSERT_EQ(q->Close(), 0);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_TRUE(q->IsEmpty());
  // The names are seen from the far side of the queue: INPUT_COUNT counts the Gets, here 1, and
  // OUTPUT_COUNT the Puts, here 3.
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 3u);

  // Puts a message back so that Initialize has a stored record to drop as well as counters to
  // reset.
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Initialize(), 0);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 0u);
}

// Initialize and Close drop stored records without giving up their
// references: no hook runs and the block's count stays as it was.
TEST_F(LifecycleTest, DroppingStoredMessagesRunsNoHook) {
  HookLog log;
  for (bool viaClose : {true, false}) {
    SCOPED_TRACE(viaClose ? "Close" : "Initialize");
    CMsg msg = External(log, 1);
    ASSERT_EQ(q->Put(&msg), 0);
    ASSERT_EQ(q->Put(&msg), 0);
    qo::MsgBlock* block = msg.Block();
    ASSERT_EQ(viaClose ? q->Close() : q->Initialize(), 0);
    EXPECT_EQ(q->GetCount(), 0u);
    // One reference belongs to msg and one to each of the two stored records: 1 + 2 = 3. A drop
    // that released its records would leave 1.
    EXPECT_EQ(block->refs, 3);
    EXPECT_TRUE(log.Tags().empty());
    // Freed directly because the count can no longer reach zero. This also bypasses the hook, so
    // the log shared by both rounds is still empty for the second.
    std::free(block);  // the two dropped references are lost for good
  }
}

// Opening an open queue again changes its identity but keeps depth limit, timeout and user text.
// It takes a Close in between to set them back to 0, 0 and empty.
TEST_F(LifecycleTest, CloseResetsLimitsAndReopenKeepsThem) {
  ASSERT_EQ(q->Open(1, "a", 0, nullptr), 0);
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 5000);
  ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_USERSTR, const_cast<char*>("u"), 0),
            0);

  ASSERT_EQ(q->Open(2, "b", 0, nullptr), 0);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT), 5000u);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_USERSTR), "u");

  ASSERT_EQ(q->Close(), 0);
  ASSERT_EQ(q->Open(2, "b", 0, nullptr), 0);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT), 0u);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_USERSTR), "");

  // No limit and no waiting any more.
  CMsg msg = Inline(1);
  ASSERT_EQ(q->Put(&msg), 0);
  // With the earlier depth limit of 1 still in force, this second Put would exceed it.
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Get(&msg), 0);
  ASSERT_EQ(q->Get(&msg), 0);
  EXPECT_EQ(q->Get(&msg), 100);
}

// Being open is a matter of identity only: Put, Get and IsEmpty do not depend on it once the queue
// is initialized.
TEST_F(LifecycleTest, QueueNeverOpenedMovesMessages) {
  EXPECT_FALSE(q->IsOpen());
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_ID), 0u);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_NAME), "");
  CMsg sent = Inline(5, 0x12, 0x03);
  ASSERT_EQ(q->Put(&sent), 0);
  EXPECT_FALSE(q->IsEmpty());
  CMsg got{};
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_TRUE(SameBytes(got, sent));
  EXPECT_TRUE(q->IsEmpty());
}

// A second Initialize replaces lock and event; the queue then waits and
// wakes as before.
TEST_F(LifecycleTest, InitializeAgainGivesWorkingQueue) {
  ASSERT_EQ(q->Open(9, "q", 0, "c"), 0);
  CMsg msg = Inline(1);
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Initialize(), 0);
  EXPECT_EQ(q->GetErrorCode(), 0);
  // Initialize also undoes Open, so a caller that needs the identity has to open the queue again
  // afterwards.
  EXPECT_FALSE(q->IsOpen());
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_CONNECTSTR), "");
  EXPECT_TRUE(q->IsEmpty());

  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 10);
  EXPECT_EQ(q->Get(&msg), 100);  // a wait, not a failed one (500)
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Get(&msg), 0);
}

// The calls return 0 yet leave the earlier failure's code in place, unlike a successful Open or
// option call, which resets it to 0.
TEST_F(LifecycleTest, ReservedOperationsDoNothing) {
  FailReadOnly(*q);
  EXPECT_EQ(q->ReservedOp1(1, 2), 0);
  EXPECT_EQ(q->ReservedOp2(1, 2, 3), 0);
  EXPECT_EQ(q->GetErrorCode(), 518);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
}

TEST_F(LifecycleTest, ClassInfoIsTheListedRecord) {
  const qo::ClassInfo* info = q->GetClassInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "CMsgQueueStl");
  EXPECT_STREQ(info->version, "001.000.002");
  ASSERT_NE(info->parent, nullptr);
  EXPECT_STREQ(info->parent->name, "IMsgQueue");
  ASSERT_NE(info->parent->parent, nullptr);
  EXPECT_STREQ(info->parent->parent->name, "IObject");

  std::vector<qo::ClassInfo*> list(8);
  unsigned short count = 0;
  ASSERT_EQ(QueryObjects(&count, list.data(),
                         static_cast<unsigned short>(list.size())),
            0);
  list.resize(count);
  // Searches by address, so an equal copy of the record would not do. The list is cut to the
  // reported count first, which keeps its unused null entries out of the search.
  EXPECT_NE(std::find(list.begin(), list.end(), info), list.end());
}

}  // namespace
}  // namespace qo_test
