// The queue over a failing platform: each call site of a lock or event call
// made to fail once, and from then on. Each case checks the operation's
// result, code and texts, the stored messages and counters, and the status
// the wrapper keeps; then that no lock is left held, that a Put from another
// thread completes, and that no mutex or event is left open.
//
// The checks read the queue's lock and event status, which no operation
// reports, through its test peer (msg_queue_stl_test_peer.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "faults/fault_fixture.h"
#include "faults/fault_texts.h"
#include "msgqueue/msg_queue_stl.h"
#include "msgqueue/msg_queue_stl_test_peer.h"
#include "qo/msg_queue.h"
#include "support/failure_texts.h"
#include "support/fault_control.h"
#include "support/messages.h"
#include "support/options.h"
#include "support/suite_figure.h"

namespace qo_test {
namespace {

using qo::CMsg;
using qo::CMsgQueueStl;
using Peer = qo::CMsgQueueStlTestPeer;
using qo::faults::Call;
using qo::faults::Fault;
using qo::faults::Fired;
using qo::faults::Mode;

// Inline records keep nonzero flags and extra bytes, which a copy must
// carry along.
constexpr std::uint8_t kFlags = 0x05;

// Leaves a known failure text behind, to show that a later call keeps it.
void LeaveReadOnlyText(CMsgQueueStl& q) {
  std::uint32_t value = 1;
  ASSERT_EQ(q.SetOptions(qo::OPT_MSGQUEUE_ID, &value, 4), qo::kOptionReadOnly);
  ASSERT_STREQ(q.GetErrorText(), kReadOnlyIdText);
}

int g_hookRuns = 0;
void CountHook(void*, void*) { ++g_hookRuns; }

// Hands message through a queue in the state a failed Initialize leaves,
// then asks the empty queue once more: emptyResult is what that Get gives.
void MovesMessages(CMsgQueueStl& q, int emptyResult) {
  CMsg sent = Inline(7, 7, kFlags);
  EXPECT_EQ(q.Put(&sent), 0);
  CMsg got{};
  EXPECT_EQ(q.Get(&got), 0);
  EXPECT_TRUE(SameBytes(got, sent));
  EXPECT_EQ(q.Get(&got), emptyResult);
  if (emptyResult == qo::kCallFailed) {
    EXPECT_STREQ(q.GetErrorText(), kWaitFailedText);
  }
}

struct Site {
  const char* name;
  std::vector<Fault> faults;  // armed after arrange, in the mode of the run
  // Unarmed preparation; the queue is made, not initialised.
  std::function<void(CMsgQueueStl&)> arrange;
  // The failing operation and its checks, with the faults still armed.
  // Returns false when it destroyed the queue itself.
  std::function<bool(CMsgQueueStl&, Mode)> act;
  // Whether each failed close loses its handle for good (a Create replaces
  // it, or the object is destroyed); otherwise a later close succeeds.
  bool closeLosesHandle = false;
};

void PrintTo(const Site& site, std::ostream* os) { *os << site.name; }

void Initialized(CMsgQueueStl& q) { ASSERT_EQ(q.Initialize(), 0); }

void InitializedWithText(CMsgQueueStl& q) {
  ASSERT_EQ(q.Initialize(), 0);
  LeaveReadOnlyText(q);
}

const Site kSites[] = {
    // ---- Initialize: creating the lock and the event ----
    {"InitializeCreateMutexFails",
     {Fault{Call::kCreateMutex}},
     [](CMsgQueueStl&) {},
     [](CMsgQueueStl& q, Mode mode) {
       EXPECT_EQ(q.Initialize(), qo::kCreateResourceFailed);
       EXPECT_EQ(q.GetErrorCode(), qo::kCreateResourceFailed);
       EXPECT_STREQ(q.GetErrorText(), kCreateFailedText);
       EXPECT_EQ(Peer::Lock(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Lock(q).text,
                 MutexText("CMutex::Create", "CreateMutex", ENOMEM));
       EXPECT_EQ(Peer::Lock(q).handle, nullptr);
       EXPECT_EQ(qo::faults::Calls(Call::kCreateEvent), 0);  // not tried
       EXPECT_EQ(Peer::Event(q).handle, nullptr);
       EXPECT_FALSE(q.IsEmpty());  // no lock: answers false
       MovesMessages(q, qo::kCallFailed);
       // Only a failure that lasts fails the next Initialize as well.
       EXPECT_EQ(q.Initialize(),
                 mode == Mode::kOnce ? qo::kOk : qo::kCreateResourceFailed);
       return true;
     }},
    {"InitializeCreateMutexExists",
     {Fault{Call::kCreateMutex, 1, Mode::kOnce, 0, true}},
     [](CMsgQueueStl&) {},
     [](CMsgQueueStl& q, Mode) {
       EXPECT_EQ(q.Initialize(), qo::kCreateResourceFailed);
       EXPECT_STREQ(q.GetErrorText(), kCreateExistsText);
       EXPECT_EQ(Peer::Lock(q).code, qo::kAlreadyExists);
       EXPECT_EQ(Peer::Lock(q).text, MutexText("CMutex::Create", "CreateMutex",
                                        qo::platform::kErrorAlreadyExists));
       EXPECT_TRUE(qo::faults::IsLive(Peer::Lock(q).handle));  // kept
       EXPECT_EQ(Peer::Event(q).handle, nullptr);
       EXPECT_TRUE(q.IsEmpty());  // the kept lock guards the state
       MovesMessages(q, qo::kCallFailed);
       return true;
     }},
    {"InitializeCreateEventFails",
     {Fault{Call::kCreateEvent}},
     [](CMsgQueueStl&) {},
     [](CMsgQueueStl& q, Mode) {
       EXPECT_EQ(q.Initialize(), qo::kCreateResourceFailed);
       EXPECT_STREQ(q.GetErrorText(), kCreateFailedText);
       EXPECT_EQ(Peer::Event(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Event(q).text,
                 EventText("CEvent::Create", "CreateEvent", ENOMEM));
       EXPECT_EQ(Peer::Event(q).handle, nullptr);
       EXPECT_TRUE(qo::faults::IsLive(Peer::Lock(q).handle));
       EXPECT_EQ(Peer::Lock(q).code, qo::kOk);
       MovesMessages(q, qo::kCallFailed);
       return true;
     }},
    {"InitializeCreateEventExists",
     {Fault{Call::kCreateEvent, 1, Mode::kOnce, 0, true}},
     [](CMsgQueueStl&) {},
     [](CMsgQueueStl& q, Mode) {
       EXPECT_EQ(q.Initialize(), qo::kCreateResourceFailed);
       EXPECT_STREQ(q.GetErrorText(), kCreateExistsText);
       EXPECT_EQ(Peer::Event(q).code, qo::kAlreadyExists);
       EXPECT_EQ(Peer::Event(q).text, EventText("CEvent::Create", "CreateEvent",
                                         qo::platform::kErrorAlreadyExists));
       EXPECT_TRUE(qo::faults::IsLive(Peer::Event(q).handle));
       MovesMessages(q, qo::kNoMessage);  // the kept event works
       return true;
     }},

    // ---- The lock of the framed operations, Get, IsEmpty and GetCount ----
    {"PutLockFails",
     {Fault{Call::kLock}},
     InitializedWithText,
     [](CMsgQueueStl& q, Mode) {
       CMsg msg = Inline(1, 1, kFlags);
       EXPECT_EQ(q.Put(&msg), 0);  // goes on without the lock
       EXPECT_EQ(q.GetErrorCode(), 0);
       EXPECT_STREQ(q.GetErrorText(), kReadOnlyIdText);
       // The release of a lock not taken is refused; no text.
       EXPECT_EQ(Peer::PutLock(q).code, qo::kFailed);
       EXPECT_TRUE(Peer::PutLock(q).text.empty());
       EXPECT_EQ(Peer::Stored(q).Size(), 1u);
       EXPECT_EQ(Peer::OutputCount(q), 1);
       return true;
     }},
    {"GetLockFails",
     {Fault{Call::kLock}},
     [](CMsgQueueStl& q) {
       Initialized(q);
       CMsg msg = Inline(2, 2, kFlags);
       ASSERT_EQ(q.Put(&msg), 0);
     },
     [](CMsgQueueStl& q, Mode) {
       CMsg got{};
       EXPECT_EQ(q.Get(&got), 0);
       EXPECT_TRUE(SameBytes(got, Inline(2, 2, kFlags)));
       EXPECT_EQ(Peer::InputCount(q).load(), 1);
       EXPECT_TRUE(Peer::Stored(q).Empty());
       return true;
     }},
    {"ClearLockFails",
     {Fault{Call::kLock}},
     [](CMsgQueueStl& q) {
       Initialized(q);
       g_hookRuns = 0;
       CMsg msg{};
       msg.SetExternal(qo::NewMsgBlock(CountHook, nullptr, nullptr));
       ASSERT_EQ(q.Put(&msg), 0);
       msg.Clear();
     },
     [](CMsgQueueStl& q, Mode) {
       EXPECT_EQ(q.Clear(), 0);
       EXPECT_EQ(g_hookRuns, 1);
       EXPECT_TRUE(Peer::Stored(q).Empty());
       return true;
     }},
    {"OptionsLockFails",
     {Fault{Call::kLock}},
     Initialized,
     [](CMsgQueueStl& q, Mode) {
       SetInt(q, qo::OPT_MSGQUEUE_MAX_DEPTH, 5);
       EXPECT_EQ(GetInt(q, qo::OPT_MSGQUEUE_MAX_DEPTH), 5u);
       return true;
     }},
    {"CountInGetOptionsLockFails",
     {Fault{Call::kLock}},  // the frame's taking, which guards the count
     [](CMsgQueueStl& q) {
       Initialized(q);
       CMsg msg = Inline(3, 3, kFlags);
       ASSERT_EQ(q.Put(&msg), 0);
       ASSERT_EQ(q.Put(&msg), 0);
       LeaveReadOnlyText(q);
     },
     [](CMsgQueueStl& q, Mode) {
       EXPECT_EQ(GetInt(q, qo::OPT_MSGQUEUE_COUNT), 2u);
       EXPECT_EQ(q.GetErrorCode(), 0);
       EXPECT_STREQ(q.GetErrorText(), kReadOnlyIdText);
       return true;
     }},
    {"IsEmptyLockFails",
     {Fault{Call::kLock}},
     InitializedWithText,
     [](CMsgQueueStl& q, Mode) {
       EXPECT_FALSE(q.IsEmpty());  // empty, but the lock was not obtained
       EXPECT_EQ(Peer::Lock(q).code, qo::kFailed);
       EXPECT_EQ(q.GetErrorCode(), qo::kOptionReadOnly);
       EXPECT_STREQ(q.GetErrorText(), kReadOnlyIdText);
       return true;
     }},
    {"IsEmptyLockTimesOut",
     {Fault{Call::kLock, 1, Mode::kOnce, 0, false, qo::platform::kWaitTimeout}},
     Initialized,
     [](CMsgQueueStl& q, Mode) {
       EXPECT_FALSE(q.IsEmpty());
       EXPECT_EQ(Peer::Lock(q).code, qo::kWaitTimedOut);  // and no release tried
       EXPECT_EQ(qo::faults::Calls(Call::kUnlock), 0);
       return true;
     }},
    {"PutUnlockFails",
     {Fault{Call::kUnlock}},
     Initialized,
     [](CMsgQueueStl& q, Mode mode) {
       CMsg msg = Inline(4, 4, kFlags);
       EXPECT_EQ(q.Put(&msg), 0);
       EXPECT_EQ(Peer::PutLock(q).code, qo::kFailed);
       EXPECT_TRUE(Peer::PutLock(q).text.empty());
       // The refused release leaves the lock with this thread. The lock
       // was the storage's: a Put takes it only to link a new block, so the
       // next one, into the same block, takes no lock at all.
       EXPECT_EQ(qo::faults::HeldLocks(), 1);
       const int locks = qo::faults::Calls(Call::kLock);
       EXPECT_EQ(q.Put(&msg), 0);
       EXPECT_EQ(qo::faults::Calls(Call::kLock), locks);
       EXPECT_EQ(qo::faults::HeldLocks(), 1);
       (void)mode;
       EXPECT_EQ(Peer::Stored(q).Size(), 2u);
       return true;
     }},

    // ---- The event: Put sets it for a waiting reader, Get waits on it ----
    {"PutSetEventFails",
     {Fault{Call::kSetEvent}},
     InitializedWithText,
     [](CMsgQueueStl& q, Mode) {
       CMsg msg = Inline(5, 5, kFlags);
       Peer::Waiters(q) = 1;  // as if a reader waited
       EXPECT_EQ(q.Put(&msg), 0);
       Peer::Waiters(q) = 0;
       EXPECT_FALSE(Peer::Waking(q));  // no wake-up on its way
       EXPECT_EQ(q.GetErrorCode(), 0);
       EXPECT_STREQ(q.GetErrorText(), kReadOnlyIdText);
       EXPECT_EQ(Peer::Event(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Event(q).text, EventText("CEvent::SetEvent", "SetEvent", EIO));
       EXPECT_EQ(Peer::OutputCount(q), 1);
       CMsg got{};
       EXPECT_EQ(q.Get(&got), 0);  // Get looks before it waits
       EXPECT_TRUE(SameBytes(got, msg));
       return true;
     }},
    {"PutSetEventFailsWithoutSystemText",
     {Fault{Call::kSetEvent}, Fault{Call::kSystemMessage}},
     Initialized,
     [](CMsgQueueStl& q, Mode) {
       CMsg msg = Inline(6, 6, kFlags);
       Peer::Waiters(q) = 1;
       EXPECT_EQ(q.Put(&msg), 0);
       Peer::Waiters(q) = 0;
       EXPECT_EQ(Peer::Event(q).text, "[CEvent::SetEvent][SetEvent][" +
                                   std::to_string(EIO) + " - (null)]");
       return true;
     }},
    {"GetWaitFails",
     {Fault{Call::kWaitEvent}},
     [](CMsgQueueStl& q) {
       InitializedWithText(q);
       SetInt(q, qo::OPT_MSGQUEUE_TIMEOUT, 60000);
     },
     [](CMsgQueueStl& q, Mode mode) {
       CMsg mine = Inline(8, 8, kFlags);
       EXPECT_EQ(q.Get(&mine), qo::kCallFailed);
       EXPECT_EQ(q.GetErrorCode(), qo::kCallFailed);
       EXPECT_STREQ(q.GetErrorText(), kWaitFailedText);
       EXPECT_EQ(Peer::Event(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Event(q).text,
                 EventText("CEvent::WaitEvent", "WaitForSingleObject", EIO));
       EXPECT_TRUE(SameBytes(mine, Inline(8, 8, kFlags)));
       EXPECT_EQ(Peer::InputCount(q).load(), 0);
       // A stored message is handed out without waiting.
       CMsg msg = Inline(9, 9, kFlags);
       EXPECT_EQ(q.Put(&msg), 0);
       EXPECT_EQ(q.Get(&mine), 0);
       EXPECT_TRUE(SameBytes(mine, msg));
       if (mode == Mode::kFromThenOn) {
         EXPECT_EQ(q.Get(&mine), qo::kCallFailed);
       }
       return true;
     }},

    // ---- Closing: Uninitialize, a repeated Initialize, destruction ----
    {"UninitializeCloseEventFails",
     {Fault{Call::kCloseEvent}},
     Initialized,
     [](CMsgQueueStl& q, Mode mode) {
       const qo::platform::Handle event = Peer::Event(q).handle;
       EXPECT_EQ(q.Uninitialize(), 0);
       EXPECT_EQ(q.GetErrorCode(), 0);
       EXPECT_EQ(Peer::Event(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Event(q).text, EventText("CEvent::Close", "CloseHandle", EIO));
       EXPECT_EQ(Peer::Event(q).handle, event);  // kept, to be tried again
       EXPECT_EQ(Peer::Lock(q).handle, nullptr);
       EXPECT_EQ(q.Uninitialize(), 0);
       if (mode == Mode::kOnce) {
         EXPECT_EQ(Peer::Event(q).code, qo::kOk);
         EXPECT_EQ(Peer::Event(q).handle, nullptr);
       } else {
         EXPECT_EQ(Peer::Event(q).code, qo::kFailed);
         EXPECT_EQ(Peer::Event(q).handle, event);
       }
       return true;
     }},
    {"UninitializeCloseMutexFails",
     {Fault{Call::kCloseMutex}},
     Initialized,
     [](CMsgQueueStl& q, Mode) {
       const qo::platform::Handle lock = Peer::Lock(q).handle;
       EXPECT_EQ(q.Uninitialize(), 0);
       EXPECT_EQ(q.GetErrorCode(), 0);
       EXPECT_EQ(Peer::Lock(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Lock(q).text, MutexText("CMutex::Close", "CloseHandle", EIO));
       EXPECT_EQ(Peer::Lock(q).handle, lock);
       EXPECT_EQ(Peer::Event(q).handle, nullptr);
       return true;
     }},
    {"ReinitializeCloseMutexFails",
     {Fault{Call::kCloseMutex}},
     Initialized,
     [](CMsgQueueStl& q, Mode) {
       const qo::platform::Handle old = Peer::Lock(q).handle;
       EXPECT_EQ(q.Initialize(), 0);  // the close's failure is only recorded
       EXPECT_EQ(q.GetErrorCode(), 0);
       EXPECT_EQ(Peer::Lock(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Lock(q).text, MutexText("CMutex::Close", "CloseHandle", EIO));
       EXPECT_NE(Peer::Lock(q).handle, old);
       EXPECT_TRUE(qo::faults::IsLive(Peer::Lock(q).handle));
       EXPECT_TRUE(qo::faults::IsLive(old));  // replaced, not closed
       EXPECT_TRUE(q.IsEmpty());
       return true;
     },
     true},
    {"ReinitializeCloseEventFails",
     {Fault{Call::kCloseEvent}},
     Initialized,
     [](CMsgQueueStl& q, Mode) {
       const qo::platform::Handle old = Peer::Event(q).handle;
       EXPECT_EQ(q.Initialize(), 0);
       EXPECT_EQ(Peer::Event(q).code, qo::kFailed);
       EXPECT_EQ(Peer::Event(q).text, EventText("CEvent::Close", "CloseHandle", EIO));
       EXPECT_NE(Peer::Event(q).handle, old);
       EXPECT_TRUE(qo::faults::IsLive(Peer::Event(q).handle));
       MovesMessages(q, qo::kNoMessage);
       return true;
     },
     true},
    {"DestructionClosesFail",
     {Fault{Call::kCloseMutex}, Fault{Call::kCloseEvent}},
     Initialized,
     [](CMsgQueueStl& q, Mode mode) {
       ReleaseQueue(&q);
       // Once: the first of the two locks; from then on, both.
       EXPECT_EQ(Fired(Call::kCloseMutex), mode == Mode::kOnce ? 1 : 2);
       EXPECT_EQ(Fired(Call::kCloseEvent), 1);
       return false;
     },
     true},
};

using QueueFaultTest = qo_test::FaultTest<std::tuple<Site, Mode>>;

TEST_P(QueueFaultTest, ReportsAndRecovers) {
  const Site& site = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  Tally& tally = SuiteTally();
  tally.subjects.insert(site.name);
  PointScope point(tally);

  qo::IObject* object = nullptr;
  ASSERT_EQ(CreateObject(&object, "CMsgQueueStl"), 0);
  auto* q = static_cast<CMsgQueueStl*>(object);
  ASSERT_NE(q, nullptr);
  site.arrange(*q);
  ASSERT_FALSE(HasFatalFailure());

  for (Fault fault : site.faults) {
    fault.mode = mode;
    qo::faults::Arm(fault);
  }
  const bool alive = site.act(*q, mode);
  for (const Fault& fault : site.faults) {
    EXPECT_GE(Fired(fault.call), 1) << CallName(fault.call) << " never failed";
  }

  // Only a release that was refused keeps a lock, on this thread.
  EXPECT_EQ(qo::faults::HeldLocks(), Fired(Call::kUnlock));
  qo::faults::ReleaseHeldLocks();
  ASSERT_EQ(qo::faults::HeldLocks(), 0);
  const int lost = site.closeLosesHandle
                       ? Fired(Call::kCloseMutex) + Fired(Call::kCloseEvent)
                       : 0;
  qo::faults::DisarmAll();

  if (alive) {
    const unsigned count = static_cast<unsigned>(Peer::Stored(*q).Size());
    auto put = std::async(std::launch::async, [q] {
      CMsg msg = Inline(42, 42, kFlags);
      return q->Put(&msg);
    });
    ASSERT_EQ(put.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a Put from another thread is blocked";
    EXPECT_EQ(put.get(), 0);
    EXPECT_EQ(Peer::Stored(*q).Size(), count + 1);
    EXPECT_EQ(qo::faults::HeldLocks(), 0);
    EXPECT_EQ(q->Clear(), 0);
    EXPECT_EQ(q->Uninitialize(), 0);
    ReleaseObject(q);
  }
  const int leaked = qo::faults::LiveHandles() - lost;
  EXPECT_EQ(leaked, 0) << "mutexes or events left open";
  if (leaked != 0) ++tally.leaks;
}

INSTANTIATE_TEST_SUITE_P(
    Sites, QueueFaultTest,
    testing::Combine(testing::ValuesIn(kSites),
                     testing::Values(Mode::kOnce, Mode::kFromThenOn)),
    [](const testing::TestParamInfo<std::tuple<Site, Mode>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Mode::kOnce ? "_Once" : "_FromThenOn");
    });

// A host whose standard error is closed: the debugger line cannot be
// written, and the failure is reported all the same.
TEST(DebugOutputFailureTest, FailureIsReportedWithoutItsLine) {
  qo::IObject* object = nullptr;
  ASSERT_EQ(CreateObject(&object, "CMsgQueueStl"), 0);
  auto* q = static_cast<CMsgQueueStl*>(object);
  ASSERT_EQ(q->Initialize(), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  close(STDERR_FILENO);
  std::uint32_t value = 1;
  const int result = q->SetOptions(qo::OPT_MSGQUEUE_ID, &value, 4);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(result, qo::kOptionReadOnly);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
  EXPECT_EQ(q->Uninitialize(), 0);
  ReleaseObject(q);
}

}  // namespace
}  // namespace qo_test
