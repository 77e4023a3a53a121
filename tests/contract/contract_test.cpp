// The queue contract, case by case: what every class of the interface does
// alike. Each binary runs it against one class (contract.h); what only one
// class does is tested in that class's own suite.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>

#include "contract/contract.h"
#include "support/messages.h"
#include "support/option_failures.h"
#include "support/options.h"

namespace qo_contract {
namespace {

using qo_test::GetInt;
using qo_test::GetText;
using qo_test::Inline;
using qo_test::SetInt;
using qo_test::TagOf;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A queue of the class, opened as queue 7 with param 3.
class ContractTest : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp and skips the test body, but TearDown still runs. That is
  // why q is set last: it stays null unless the queue was both made and opened.
  void SetUp() override {
    name_ = Tested().uniqueName("contract");
    connect_ = Tested().connect();
    queue_ = Tested().make();
    ASSERT_NE(queue_, nullptr);
    ASSERT_EQ(queue_->Open(7, name_.c_str(), 3, connect_.c_str()), 0)
        << queue_->GetErrorText();
    q = queue_.get();
  }
  // Several cases end with records still in the queue. A class that keeps its records outside the
  // object would leave them behind after release, so they are cleared while the queue is still
  // there.
  void TearDown() override {
    if (q != nullptr) q->Clear();
  }

  // The class's own name in a failure text: "CMsgQueueStl::Put" and so on.
  static std::string Fn(const char* op) {
    return std::string(Tested().className) + "::" + op;
  }

  // Kept as members because cases that close the queue open it again under the same name and
  // connect text.
  std::string name_;
  std::string connect_;
  QueuePtr queue_{nullptr, {nullptr}};
  qo::IMsgQueue* q = nullptr;
};

TEST_F(ContractTest, RecordsComeOutInOrderWithAllTheirBytes) {
  for (std::uint32_t tag = 1; tag <= 20; ++tag) {
    qo::CMsg msg = Inline(tag, static_cast<std::uint8_t>(tag), 0x15);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
  }
  EXPECT_EQ(q->GetCount(), 20u);
  EXPECT_FALSE(q->IsEmpty());
  for (std::uint32_t tag = 1; tag <= 20; ++tag) {
    qo::CMsg out{};
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    // The expected record is rebuilt from the same arguments as the one put, and the whole CMsg is
    // compared, so a changed byte anywhere in it fails, not only a wrong tag.
    const qo::CMsg expected = Inline(tag, static_cast<std::uint8_t>(tag), 0x15);
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << "tag " << tag;
  }
  EXPECT_TRUE(q->IsEmpty());
  // The names are from the queue's user's side reversed: OUTPUT_COUNT goes up with accepted Puts,
  // INPUT_COUNT with Gets that returned a record. Both are 20 here; the cases below, where only
  // one side succeeds, tell them apart.
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 20u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 20u);
}

TEST_F(ContractTest, AnEmptyQueueAnswers100AndLeavesTheRecordAlone) {
  // Tag 99 is a marker: a Get that cleared or overwrote the record before finding the queue empty
  // would lose it.
  qo::CMsg out = Inline(99);
  EXPECT_EQ(q->Get(&out), 100);
  EXPECT_EQ(q->GetErrorCode(), 100);
  EXPECT_EQ(TagOf(out), 99u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 0u);
}

TEST_F(ContractTest, GetWaitsUpToTheTimeout) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 300);
  qo::CMsg out{};
  const auto start = steady_clock::now();
  EXPECT_EQ(q->Get(&out), 100);
  const auto waited = steady_clock::now() - start;
  // The lower bound allows a wake-up 20 ms ahead of the 300 ms timeout; the upper one is wide so
  // that a loaded machine does not fail the case.
  EXPECT_GE(waited, milliseconds(280));
  EXPECT_LT(waited, milliseconds(5000));
}

TEST_F(ContractTest, AWaitingGetTakesWhatAnotherThreadPuts) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  std::promise<void> started;
  auto got = std::async(std::launch::async, [&] {
    qo::CMsg out{};
    // This only tells that the thread is about to call Get. The Put may come before or during the
    // wait, and the result must be 42 in both orders.
    started.set_value();
    const int r = q->Get(&out);
    // A failed Get is turned into a value that cannot be mistaken for tag 42.
    return r == 0 ? TagOf(out) : 0xFFFFFFFFu;
  });
  started.get_future().wait();
  qo::CMsg msg = Inline(42);
  ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), 42u);
}

// Close wakes a Get that waits without limit, which returns 100. The
// wake-up is spent on it: opened again, the queue makes a Get wait out its
// own time, and a record put is taken as before.
TEST_F(ContractTest, CloseWakesAWaitingGetWith100AndALaterGetIsUnaffected) {
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu);
  auto got = std::async(std::launch::async, [&] {
    qo::CMsg out{};
    return q->Get(&out);
  });
  // The result is only kept here and asserted further down. Leaving the case now would run the
  // destructor of the std::async future, which blocks until the thread ends, while the Get still
  // waits without limit.
  const bool waited = Tested().awaitWaitingGet(q, name_);
  ASSERT_EQ(q->Close(), 0);
  const bool woken = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!woken) {
    // Left waiting: a record of the reopened queue ends it.
    ASSERT_EQ(q->Open(7, name_.c_str(), 3, connect_.c_str()), 0);
    qo::CMsg release = Inline(1);
    ASSERT_EQ(q->Put(&release), 0);
  }
  // By now the Get has either been woken or been given a record, so a failing assertion can leave
  // the case without hanging.
  ASSERT_TRUE(waited) << "the Get never waited";
  ASSERT_TRUE(woken) << "Close did not wake the waiting Get";
  EXPECT_EQ(got.get(), 100);

  ASSERT_EQ(q->Open(7, name_.c_str(), 3, connect_.c_str()), 0) << q->GetErrorText();
  // A finite timeout replaces the unlimited one, so the next Get ends by itself. A wake-up left
  // over from the Close would end it well before 190 ms.
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 200);
  qo::CMsg out{};
  const auto start = steady_clock::now();
  EXPECT_EQ(q->Get(&out), 100);
  const auto waitedOut = steady_clock::now() - start;
  EXPECT_GE(waitedOut, milliseconds(190)) << "a wake-up outlived the Close";
  EXPECT_LT(waitedOut, milliseconds(5000));
  qo::CMsg msg = Inline(8);
  ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
  ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 8u);
}

TEST_F(ContractTest, TheDepthLimitRefusesWith521UntilAGetMakesRoom) {
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 3);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
  }
  qo::CMsg extra = Inline(4);
  EXPECT_EQ(q->Put(&extra), 521);
  // The text carries the id given to Open (7) and the limit in force (3).
  EXPECT_STREQ(q->GetErrorText(), "queue 7 fulled, max depth 3");
  EXPECT_EQ(q->GetCount(), 3u);
  // A refused Put is not counted: three were accepted, the fourth leaves the counter at 3.
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 3u);
  qo::CMsg out{};
  ASSERT_EQ(q->Get(&out), 0);
  EXPECT_EQ(q->Put(&extra), 0) << q->GetErrorText();
  // After the Get and the Put above the queue holds tags 2, 3 and 4, which is full under the old
  // limit. The next Put succeeds only if 0 lifts the limit.
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 0);
  EXPECT_EQ(q->Put(&extra), 0) << "0 means no limit";
}

// With a put timeout, a Put into a full queue takes the place a Get frees
// (whether it was waiting by then or not), and is refused as at once when
// no room comes within the timeout.
TEST_F(ContractTest, APutWithATimeoutTakesThePlaceAGetFrees) {
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
  SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, 0xFFFFFFFFu);
  qo::CMsg first = Inline(1);
  ASSERT_EQ(q->Put(&first), 0) << q->GetErrorText();
  std::promise<void> started;
  auto put = std::async(std::launch::async, [&] {
    qo::CMsg msg = Inline(2);
    started.set_value();
    return q->Put(&msg);
  });
  started.get_future().wait();
  qo::CMsg out{};
  // The queue holds one record at its limit of 1, so the second Put can succeed only after this
  // Get. Tag 1 must come out first, whichever thread runs ahead.
  ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 1u);
  ASSERT_EQ(put.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(put.get(), 0);
  ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
  EXPECT_EQ(TagOf(out), 2u);
}

TEST_F(ContractTest, APutWithATimeoutIsRefusedWhenNoRoomComesInTime) {
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
  SetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT, 200);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PUT_TIMEOUT), 200u);
  qo::CMsg msg = Inline(1);
  ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
  const auto start = steady_clock::now();
  // The refusal after the wait looks like an immediate one: same code, same text, and neither the
  // depth nor the output counter moves.
  EXPECT_EQ(q->Put(&msg), 521);
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(10000));
  EXPECT_STREQ(q->GetErrorText(), "queue 7 fulled, max depth 1");
  EXPECT_EQ(q->GetCount(), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 1u);
}

TEST_F(ContractTest, IsEmptyAndIsOpenLeaveTheLastErrorAlone) {
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
  qo::CMsg msg = Inline(1);
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Put(&msg), 521);
  // Copied into a string, so that the later comparison is with the text as it was now, not with
  // whatever the returned pointer shows by then.
  const std::string text = q->GetErrorText();
  EXPECT_FALSE(q->IsEmpty());
  EXPECT_TRUE(q->IsOpen());
  EXPECT_EQ(q->GetErrorCode(), 521);
  EXPECT_EQ(q->GetErrorText(), text);
  ASSERT_EQ(q->Get(&msg), 0);
  // The Get above succeeded and emptied the queue, so a new error is set up here. IsEmpty is thus
  // checked with both answers, false after 521 and true after -3.
  ASSERT_EQ(q->Put(nullptr), -3);
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->GetErrorCode(), -3);
}

TEST_F(ContractTest, ClearEmptiesTheQueueAndKeepsTheCounters) {
  for (std::uint32_t tag = 1; tag <= 5; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(q->Put(&msg), 0);
  }
  EXPECT_EQ(q->Clear(), 0);
  EXPECT_EQ(q->GetCount(), 0u);
  EXPECT_TRUE(q->IsEmpty());
  // OPT_MSGQUEUE_COUNT is the present depth and drops to 0, while the output counter is a running
  // total and stays at 5.
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_COUNT), 0u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 5u);
}

TEST_F(ContractTest, AGetClearsTheExternalRecordTheCallerHeld) {
  // Static because the hook is passed as a plain function pointer, so its lambda cannot capture.
  // It is reset on entry in case the case runs more than once in a process.
  static int released = 0;
  released = 0;
  qo::CMsg held{};
  held.SetExternal(qo::NewMsgBlock([](void*, void*) { ++released; }, nullptr,
                                   nullptr));
  qo::CMsg msg = Inline(5);
  ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Get(&held), 0) << q->GetErrorText();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(TagOf(held), 5u);
  EXPECT_EQ(held.type, qo::kMsgInline);
}

TEST_F(ContractTest, NullPointersAreRefusedWithTheFunctionNamed) {
  EXPECT_EQ(q->Put(nullptr), -3);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "invalid parameter p_pMsg of function " + Fn("Put") +
                ", expect != NULL but == NULL");
  // A shared record without its block, which clearing it would follow.
  qo::CMsg noBlock{};
  noBlock.type = qo::kMsgExternal;
  noBlock.flags = qo::kMsgShared;
  for (qo::CMsg* msg : {static_cast<qo::CMsg*>(nullptr), &noBlock}) {
    EXPECT_EQ(q->Get(msg), -3);
    EXPECT_EQ(std::string(q->GetErrorText()),
              "invalid parameter p_pMsg of function " + Fn("Get") +
                  ", expect != NULL but == NULL");
  }
  std::uint32_t small = 0;
  // A valid pointer with size 0 is reported under the joint pointer/size text, as a null pointer
  // would be. Size 3, one byte short of the 32 bits, gets the size text below.
  EXPECT_EQ(q->GetOptions(qo::OPT_MSGQUEUE_ID, &small, 0), -3);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "invalid parameter p_pvdValuePtr/p_iValueSize of function " +
                Fn("GetOptions") + ", expect != NULL but == NULL");
  // An integer's buffer that is there but too small: its size is named.
  EXPECT_EQ(q->GetOptions(qo::OPT_MSGQUEUE_ID, &small, 3), -3);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "invalid parameter p_iValueSize of function " + Fn("GetOptions") +
                ", expect >= 4 (the option's 32 bits) but == 3");
  EXPECT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_PARAM, nullptr, 4), -3);
}

TEST_F(ContractTest, OptionsReadBackAsOpenAndSetOptionsLeftThem) {
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_ID), 7u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PARAM), 3u);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_NAME), name_);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_CONNECTSTR), connect_);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_KIND), Tested().kind);
  SetInt(*q, qo::OPT_MSGQUEUE_PARAM, 11);
  SetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT, 1234);
  // The length 5 counts the four letters and the closing NUL.
  ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_USERSTR, const_cast<char*>("note"), 5), 0);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PARAM), 11u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_TIMEOUT), 1234u);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_USERSTR), "note");
  char two[2];
  // Two bytes hold one character and the NUL, so "mem" reads back as "m" and "redis" as "r". The
  // call still returns 0.
  ASSERT_EQ(q->GetOptions(qo::OPT_MSGQUEUE_KIND, two, sizeof two), 0);
  EXPECT_EQ(std::string(two), std::string(Tested().kind, 1)) << "cut, NUL-ended";
}

TEST_F(ContractTest, OpenWithoutANameNamesTheQueueAfterItsId) {
  // SetUp left the queue open under its own name, so it is closed before being opened anew.
  ASSERT_EQ(q->Close(), 0);
  EXPECT_FALSE(q->IsOpen());
  ASSERT_EQ(q->Open(12, nullptr, 0, connect_.c_str()), 0) << q->GetErrorText();
  EXPECT_TRUE(q->IsOpen());
  // Id 12 is padded to four digits.
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_NAME), "qoMQID.0012");
}

TEST_F(ContractTest, TheModuleListsOneCreatableClassDerivedFromIMsgQueue) {
  unsigned short count = 0;
  qo::ClassInfo* list[8] = {};
  ASSERT_NE(Tested().query, nullptr);
  ASSERT_EQ(Tested().query(&count, list, 8), 0);
  // Fatal, because the lines below follow list[0], which stays null if nothing was listed.
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(list[0]->name, Tested().className);
  ASSERT_NE(list[0]->parent, nullptr);
  EXPECT_STREQ(list[0]->parent->name, "IMsgQueue");
  ASSERT_NE(list[0]->parent->parent, nullptr);
  EXPECT_STREQ(list[0]->parent->parent->name, "IObject");
  // The same record, not just an equal name: the listed class is the very one the queue reports.
  EXPECT_EQ(list[0], q->GetClassInfo());
}

// The table of refused option calls (support/option_failures.h).
class OptionFailureTest
    : public ContractTest,
      public ::testing::WithParamInterface<qo_test::OptionFailure> {};

// Each row runs as its own test with a fresh queue from SetUp, so no row sees options or errors
// left by another.
TEST_P(OptionFailureTest, ReportsAndWritesNothing) {
  qo_test::ExpectOptionFailure(*q, GetParam());
}

// The rows are generated when the tests are registered, before any SetUp, so Tested() must already
// work then. The class name is passed in because the expected error texts contain it.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionFailureTest,
    ::testing::ValuesIn(qo_test::OptionFailures(Tested().className)));

}  // namespace
}  // namespace qo_contract
