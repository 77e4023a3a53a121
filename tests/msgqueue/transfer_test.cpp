// Moving messages: Put, Get, Clear, IsEmpty and GetCount on one thread, and
// the references external messages hold along the way.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/queue_fixture.h"

namespace qo_test {
namespace {

using qo::CMsg;
using qo::kMsgExternal;
using qo::kMsgShared;
using Tags = std::vector<std::intptr_t>;

// Pairs a queue id with the exact error text expected once that queue, limited to two messages,
// refuses a third.
struct FullCase {
  int id;
  const char* text;
};

// gtest prints a failing case's parameter through this operator; without it the struct would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const FullCase& c) {
  return out << "id " << c.id;
}

class FullQueueTest : public QueueTestP<FullCase> {};

// A refused Put has to leave everything as it was: the caller's record, the block's count, the
// stored messages and the output counter. The same message must then go in once a Get has made
// room.
TEST_P(FullQueueTest, RefusesMessageBeyondDepth) {
  ASSERT_EQ(q->Open(GetParam().id, nullptr, 0, nullptr), 0);
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 2);
  CMsg first = Inline(1);
  CMsg second = Inline(2);
  ASSERT_EQ(q->Put(&first), 0);
  ASSERT_EQ(q->Put(&second), 0);

  HookLog log;
  CMsg third = External(log, 3);
  // The count of a message not yet shared carries no meaning, so an odd value is planted. The
  // refused Put must leave 77 alone, and the later successful one must start the count afresh at 2
  // rather than go to 78. Otherwise the two Clears at the end would not bring it to zero and the
  // hook would not run.
  third.Block()->refs = 77;
  third.flags = 0x05;
  // Copied after flags is set, so the comparison also shows that a refused Put does not mark the
  // caller's record as shared.
  const CMsg before = third;
  EXPECT_EQ(q->Put(&third), 521);
  EXPECT_EQ(q->GetErrorCode(), 521);
  EXPECT_STREQ(q->GetErrorText(), GetParam().text);
  EXPECT_TRUE(SameBytes(third, before));
  EXPECT_EQ(third.Block()->refs, 77);
  EXPECT_EQ(q->GetCount(), 2u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 2u);

  CMsg got{};
  ASSERT_EQ(q->Get(&got), 0);
  EXPECT_TRUE(SameBytes(got, first));
  ASSERT_EQ(q->Put(&third), 0);  // room again
  third.Clear();
  ASSERT_EQ(q->Clear(), 0);
  EXPECT_EQ(log.Tags(), Tags{3});
}

// The id is printed as an unsigned 32-bit number: -5 becomes 4294967296 - 5 = 4294967291.
INSTANTIATE_TEST_SUITE_P(
    Ids, FullQueueTest,
    ::testing::Values(FullCase{3, "queue 3 fulled, max depth 2"},
                      FullCase{-5, "queue 4294967291 fulled, max depth 2"}));

class DepthWithoutLimitTest : public QueueTestP<std::uint32_t> {};

// Both values must mean "no limit". A plain check of count >= depth would refuse the first Put at
// depth 0, and so would a signed reading of 0xFFFFFFFF, which is -1.
TEST_P(DepthWithoutLimitTest, NeverFull) {
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, GetParam());
  CMsg msg = Inline(1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(q->Put(&msg), 0) << i;
  EXPECT_EQ(q->GetCount(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Depths, DepthWithoutLimitTest,
                         ::testing::Values(0u, 0xFFFFFFFFu));

// One external message from producer to consumer; whichever of the two lets
// go last runs the hook, exactly once.
enum class FirstToLetGo { kProducer, kConsumer };

std::ostream& operator<<(std::ostream& out, FirstToLetGo first) {
  return out << (first == FirstToLetGo::kProducer ? "producer first"
                                                  : "consumer first");
}

class ExternalRoadTest : public QueueTestP<FirstToLetGo> {};

// Follows the count through the whole trip. Put makes it 2 (producer and queue), Get hands the
// queue's reference to the consumer without changing it, and each Clear takes one off. The hook
// must stay silent until the second Clear, whichever side that is.
TEST_P(ExternalRoadTest, HookRunsOnceForLastHolder) {
  const bool producerFirst = GetParam() == FirstToLetGo::kProducer;
  HookLog log;
  CMsg produced = External(log, 7);
  produced.flags = 0x05;
  qo::MsgBlock* block = produced.Block();
  ASSERT_EQ(q->Put(&produced), 0);
  EXPECT_EQ(block->refs, 2);
  // Put writes to the caller's record too: it adds the bit 0x80 and keeps the others, so 0x05
  // becomes 0x85. From then on the producer's Clear counts down instead of running the hook at
  // once.
  EXPECT_EQ(produced.flags, 0x85);

  if (producerFirst) {
    ASSERT_EQ(produced.Clear(), 0);
    EXPECT_EQ(block->refs, 1);
  }
  CMsg consumed{};
  // The pattern makes every byte that Get writes stand out. The type is then set to 0 so that Get
  // does not take the filled record for one that holds a message.
  std::memset(&consumed, 0xAB, sizeof consumed);
  consumed.type = 0;
  ASSERT_EQ(q->Get(&consumed), 0);
  EXPECT_EQ(consumed.type, kMsgExternal);
  EXPECT_EQ(consumed.flags, 0x85);
  EXPECT_EQ(consumed.Block(), block);
  // Only the block address travels; the record's other bytes stay its own.
  for (std::size_t i = sizeof(void*); i < qo::kMsgDataSize; ++i) {
    ASSERT_EQ(consumed.data[i], 0xAB) << i;
  }
  EXPECT_EQ(consumed.extra, 0xAB);
  // Still 2 when the producer has not let go: Get passes on the stored reference and adds none.
  EXPECT_EQ(block->refs, producerFirst ? 1 : 2);
  if (!producerFirst) {
    ASSERT_EQ(produced.Clear(), 0);
    EXPECT_EQ(block->refs, 1);
  }
  EXPECT_TRUE(log.Tags().empty());
  ASSERT_EQ(consumed.Clear(), 0);
  EXPECT_EQ(log.Tags(), Tags{7});
}

INSTANTIATE_TEST_SUITE_P(Orders, ExternalRoadTest,
                         ::testing::Values(FirstToLetGo::kProducer,
                                           FirstToLetGo::kConsumer));

enum class Signal { kClear, kLeftSet };

std::ostream& operator<<(std::ostream& out, Signal signal) {
  return out << (signal == Signal::kClear ? "event clear" : "event left set");
}

class EmptyGetTest : public QueueTestP<Signal> {};

// Get has to judge by what is stored, not by the event. With the signal left over from a message
// already taken, it must still report 100 at once and leave the record and the input counter
// alone.
TEST_P(EmptyGetTest, TimeoutZeroReturnsAtOnce) {
  if (GetParam() == Signal::kLeftSet) {
    // Taken without waiting: the Put's signal stays set.
    CMsg msg = Inline(1);
    ASSERT_EQ(q->Put(&msg), 0);
    ASSERT_EQ(q->Get(&msg), 0);
  }
  const std::uint32_t inputBefore = GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT);
  // Plants a known error code and text first, so the checks below can tell that Get replaces the
  // code with 100 but leaves the older text in place.
  FailReadOnly(*q);

  CMsg record = Inline(9, 1, 2);
  const CMsg before = record;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q->Get(&record), 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(SameBytes(record, before));
  EXPECT_EQ(q->GetErrorCode(), 100);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), inputBefore);
}

INSTANTIATE_TEST_SUITE_P(Signals, EmptyGetTest,
                         ::testing::Values(Signal::kClear, Signal::kLeftSet));

using TransferTest = QueueTest;

// Inline messages arrive whole (extra and flags included); external ones
// with their block. Each Get drops the record's previous external message,
// so the hooks run in the same order.
TEST_F(TransferTest, GetReturnsMessagesInPutOrder) {
  HookLog log;
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    CMsg msg = i % 2 == 0 ? Inline(static_cast<std::uint32_t>(i),
                                   static_cast<std::uint8_t>(i), 0x7F)
                          : External(log, i);
    ASSERT_EQ(q->Put(&msg), 0);
    // Drops the producer's reference, which leaves the queue as sole holder of each external
    // message. That is why the count is 1 once Get has handed it over.
    msg.Clear();
  }
  CMsg got{};
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(q->Get(&got), 0);
    if (i % 2 == 0) {
      EXPECT_TRUE(SameBytes(got, Inline(static_cast<std::uint32_t>(i),
                                        static_cast<std::uint8_t>(i), 0x7F)))
          << i;
    } else {
      ASSERT_EQ(got.type, kMsgExternal) << i;
      EXPECT_EQ(reinterpret_cast<std::intptr_t>(got.Block()->hookData), i);
      EXPECT_EQ(got.Block()->refs, 1);
    }
  }
  // The last message, 19, is external and still held by got; without this Clear its tag would be
  // missing from the log. The earlier ones were released by the Get that followed each of them.
  got.Clear();
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(log.Tags(), (Tags{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 20u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 20u);
}

// What the hook of the caller's old message sees of the caller's record.
struct Witness {
  CMsg* record;
  qo::MsgBlock* incoming;
  int runs = 0;
  bool sawIncoming = false;

  // Runs while Get is releasing the caller's old message, so it looks at the record in the middle
  // of the call. The record and the witness must both outlive that Get, because only their
  // addresses are kept.
  static void Hook(void*, void* ctx) {
    auto* w = static_cast<Witness*>(ctx);
    ++w->runs;
    w->sawIncoming =
        w->record->type == kMsgExternal && w->record->Block() == w->incoming;
  }
};

// Get must release the old message before it writes the new one into the record, and must not
// touch the old one when there is nothing to take.
TEST_F(TransferTest, GetDropsCallersLastReferenceOnlyWhenItTakesOne) {
  HookLog log;
  CMsg incoming = External(log, 2);
  CMsg record{};
  Witness witness{&record, incoming.Block()};
  record.SetExternal(qo::NewMsgBlock(&Witness::Hook, nullptr, &witness));
  const CMsg before = record;

  // Nothing is stored yet, so this Get fails and the old message must survive with its hook not
  // run.
  EXPECT_EQ(q->Get(&record), 100);
  EXPECT_TRUE(SameBytes(record, before));
  EXPECT_EQ(witness.runs, 0);

  ASSERT_EQ(q->Put(&incoming), 0);
  incoming.Clear();
  ASSERT_EQ(q->Get(&record), 0);
  EXPECT_EQ(witness.runs, 1);
  // False means the hook ran before the incoming block was placed in the record.
  EXPECT_FALSE(witness.sawIncoming);
  EXPECT_EQ(record.Block(), witness.incoming);
  record.Clear();
  EXPECT_EQ(log.Tags(), Tags{2});
}

TEST_F(TransferTest, ClearReleasesStoredMessagesOldestFirst) {
  HookLog log;
  // One message goes through first, so the input counter stands at 1 before the Clear. Four
  // external and four inline messages follow, which gives the expected output count of 1 + 8 = 9.
  // Clear must not count the messages it discards as input.
  CMsg msg = Inline(0);
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Get(&msg), 0);

  // Unlike the other external messages, this one keeps its producer's reference past the Clear.
  // Its count therefore drops from 2 to 1 and its hook waits for held.Clear().
  CMsg held = External(log, 3);
  for (std::intptr_t tag : {1, 2, 3, 4}) {
    if (tag == 3) {
      ASSERT_EQ(q->Put(&held), 0);
    } else {
      CMsg ext = External(log, tag);
      ASSERT_EQ(q->Put(&ext), 0);
      ext.Clear();
    }
    CMsg in = Inline(static_cast<std::uint32_t>(tag));
    ASSERT_EQ(q->Put(&in), 0);
  }
  FailReadOnly(*q);
  ASSERT_EQ(q->Clear(), 0);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
  EXPECT_EQ(log.Tags(), (Tags{1, 2, 4}));  // 3 is still held by its producer
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 9u);
  EXPECT_EQ(held.Block()->refs, 1);
  held.Clear();
  EXPECT_EQ(log.Tags(), (Tags{1, 2, 4, 3}));
}

// Each stored copy counts a holder: the hook runs at the second copy, after
// the message stored between them.
TEST_F(TransferTest, ClearRunsHookOfTwiceStoredMessageAtSecondCopy) {
  HookLog log;
  CMsg twice = External(log, 1);
  CMsg once = External(log, 2);
  ASSERT_EQ(q->Put(&twice), 0);
  ASSERT_EQ(q->Put(&once), 0);
  ASSERT_EQ(q->Put(&twice), 0);
  // The producer and two stored copies. After the producer's Clear 2 remain; the queue's Clear
  // takes the first copy (1 left), then runs the hook of message 2, then takes the second copy (0
  // left) and runs the hook of message 1.
  EXPECT_EQ(twice.Block()->refs, 3);
  once.Clear();
  twice.Clear();
  EXPECT_TRUE(log.Tags().empty());
  ASSERT_EQ(q->Clear(), 0);
  EXPECT_EQ(log.Tags(), (Tags{2, 1}));
}

// The two queries differ: IsEmpty leaves the error code as it was, while GetCount resets it to 0.
// Neither touches the text.
TEST_F(TransferTest, FillQueriesKeepErrorText) {
  FailReadOnly(*q);
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->GetErrorCode(), 518);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
  CMsg msg = Inline(1);
  ASSERT_EQ(q->Put(&msg), 0);
  // Sets the code to 518 again, so that the check after IsEmpty on a filled queue does not depend
  // on what Put left there.
  FailReadOnly(*q);
  EXPECT_FALSE(q->IsEmpty());
  EXPECT_EQ(q->GetErrorCode(), 518);
  EXPECT_EQ(q->GetCount(), 1u);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
}

// Records that are no valid message travel as bytes: Get counts the call,
// clears the caller's message and copies nothing in.
struct OtherTypeCase {
  const char* name;
  std::uint8_t storedType;
  std::uint8_t callerType;  // kMsgExternal: a sole holder of a block
};

std::ostream& operator<<(std::ostream& out, const OtherTypeCase& c) {
  return out << c.name;
}

class OtherTypeTest : public QueueTestP<OtherTypeCase> {};

// For example, type 0x42 fetched into an inline record: Get returns 0 and the message leaves the
// queue, but the record keeps its own bytes and just its type becomes 0.
TEST_P(OtherTypeTest, TravelsAsBytes) {
  const OtherTypeCase& c = GetParam();
  HookLog log;
  CMsg stored = Inline(1);
  stored.type = c.storedType;
  ASSERT_EQ(q->Put(&stored), 0);

  CMsg record = Inline(2, 3, 4);
  if (c.callerType == kMsgExternal) {
    record = External(log, 5);
  } else {
    record.type = c.callerType;
  }
  // Clearing acts on these two types alone. A caller's record of another type, such as 0x67, must
  // come back byte for byte the same.
  const bool heldMessage =
      c.callerType == qo::kMsgInline || c.callerType == kMsgExternal;
  const CMsg before = record;

  EXPECT_EQ(q->Get(&record), 0);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 1u);
  if (c.callerType == kMsgExternal) {
    EXPECT_EQ(record.type, 0);
  } else {
    CMsg want = before;
    if (heldMessage) want.type = 0;
    EXPECT_TRUE(SameBytes(record, want));
  }
  EXPECT_EQ(log.Tags(), c.callerType == kMsgExternal ? Tags{5} : Tags{});
}

INSTANTIATE_TEST_SUITE_P(
    Types, OtherTypeTest,
    ::testing::Values(OtherTypeCase{"empty into inline", 0, qo::kMsgInline},
                      OtherTypeCase{"invalid into inline", 0x42, qo::kMsgInline},
                      OtherTypeCase{"invalid into external", 0x42, kMsgExternal},
                      OtherTypeCase{"empty into empty", 0, 0},
                      OtherTypeCase{"invalid into invalid", 0x42, 0x42},
                      OtherTypeCase{"empty into invalid", 0, 0x67}));

struct NullCase {
  const char* name;
  bool put;
  const char* text;
};

std::ostream& operator<<(std::ostream& out, const NullCase& c) {
  return out << c.name;
}

class NullRecordTest : public QueueTestP<NullCase> {};

// One message is stored beforehand, so a Get that removed it before checking its argument would
// show in the count.
TEST_P(NullRecordTest, RefusedWithoutEffect) {
  const NullCase& c = GetParam();
  CMsg msg = Inline(1);
  ASSERT_EQ(q->Put(&msg), 0);
  EXPECT_EQ(c.put ? q->Put(nullptr) : q->Get(nullptr), -3);
  EXPECT_EQ(q->GetErrorCode(), -3);
  EXPECT_STREQ(q->GetErrorText(), c.text);
  EXPECT_EQ(q->GetCount(), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ops, NullRecordTest,
    ::testing::Values(
        NullCase{"Put", true,
                 "invalid parameter p_pMsg of function CMsgQueueStl::Put, "
                 "expect != NULL but == NULL"},
        NullCase{"Get", false,
                 "invalid parameter p_pMsg of function CMsgQueueStl::Get, "
                 "expect != NULL but == NULL"}));

// A hook that fails the way a host's code may: by throwing.
void ThrowingHook(void* hookData, void* hookCtx) {
  // Logs before throwing, so the tag proves that the hook ran even though the call failed.
  HookLog::Hook(hookData, hookCtx);
  throw std::runtime_error("hook failed");
}

// Puts msg from another thread. False when that Put does not return within
// a generous time, i.e. the queue's lock was left held.
bool PutFromOtherThread(qo::IMsgQueue* queue, CMsg msg, int* result) {
  // The thread shares ownership of the promise and has its own copy of msg, so it can finish after
  // this function has given up on it. The queue is held by plain pointer, so after a false result
  // the caller must keep it alive.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> answer = done->get_future();
  std::thread putter([queue, msg, done]() mutable {
    done->set_value(queue->Put(&msg));
  });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Joining would hang on the blocked Put, and destroying a thread that is still joinable ends
    // the process.
    putter.detach();
    return false;
  }
  putter.join();
  *result = answer.get();
  return true;
}

enum class HookSite { kGet, kClear };

std::ostream& operator<<(std::ostream& out, HookSite site) {
  return out << (site == HookSite::kGet ? "Get" : "Clear");
}

class ThrowingHookTest : public QueueTestP<HookSite> {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    // Each module has its own C++ runtime: an exception cannot unwind
    // through the library's frames.
    GTEST_SKIP() << "exceptions do not cross the DLL boundary";
#endif
    // Reached only where the test is not skipped, since GTEST_SKIP returns from SetUp first.
    QueueTestP<HookSite>::SetUp();
  }

  // Checks that another thread can still take the queue's lock.
  void ExpectLockFree() {
    int result = -100;
    if (!PutFromOtherThread(q, Inline(99), &result)) {
      // Gives up ownership so that the fixture does not destroy the queue under the thread still
      // blocked in it.
      queue_.release();  // still in use by the blocked thread
      FAIL() << "the lock was left held";
    }
    EXPECT_EQ(result, 0);
  }
};

// A throwing hook must turn into the return value -1, with the lock freed. In Get the hook runs
// before anything is taken, so both stored messages remain; in Clear the messages up to and
// including the throwing one are gone and the rest stay.
TEST_P(ThrowingHookTest, FailsFatallyAndKeepsOtherMessages) {
  HookLog log;
  if (GetParam() == HookSite::kGet) {
    CMsg first = Inline(1);
    CMsg second = Inline(2);
    ASSERT_EQ(q->Put(&first), 0);
    ASSERT_EQ(q->Put(&second), 0);
    CMsg record = External(log, 7, &ThrowingHook);

    EXPECT_EQ(q->Get(&record), -1);
    EXPECT_EQ(q->GetErrorCode(), -1);
    EXPECT_STREQ(q->GetErrorText(), "fatal error");
    EXPECT_EQ(log.Tags(), Tags{7});
    EXPECT_EQ(q->GetCount(), 2u);
    EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
    ExpectLockFree();
    // FAIL inside the helper leaves only the helper. Without this check the next Get could block
    // on the held lock.
    if (HasFatalFailure()) return;

    // The order shows that the failed Get lost nothing; 99 comes from ExpectLockFree. The calls
    // return 0, so the throwing hook is not run a second time for the same record.
    for (std::uint32_t tag : {1u, 2u, 99u}) {
      ASSERT_EQ(q->Get(&record), 0);
      EXPECT_EQ(TagOf(record), tag);
    }
  } else {
    for (std::intptr_t tag : {1, 2, 3}) {
      CMsg ext = External(log, tag, tag == 2 ? &ThrowingHook : &HookLog::Hook);
      ASSERT_EQ(q->Put(&ext), 0);
      ext.Clear();
    }
    EXPECT_EQ(q->Clear(), -1);
    EXPECT_EQ(q->GetErrorCode(), -1);
    EXPECT_STREQ(q->GetErrorText(), "fatal error");
    EXPECT_EQ(log.Tags(), (Tags{1, 2}));
    // Tag 1 was released and tag 2 was removed although its hook threw, which leaves tag 3. The
    // second Clear then releases it, along with the inline message added by ExpectLockFree.
    EXPECT_EQ(q->GetCount(), 1u);
    ExpectLockFree();
    if (HasFatalFailure()) return;

    ASSERT_EQ(q->Clear(), 0);
    EXPECT_EQ(log.Tags(), (Tags{1, 2, 3}));
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, ThrowingHookTest,
                         ::testing::Values(HookSite::kGet, HookSite::kClear));

}  // namespace
}  // namespace qo_test
