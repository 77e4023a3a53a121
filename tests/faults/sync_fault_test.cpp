// CMutex and CEvent over a failing platform: the failures a real system
// gives only rarely (creation failing or finding an existing object, a wait
// or release refused, no system text), each made to happen once and from
// then on. Each case checks the wrapper's result, code, text and handle.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "faults/fault_fixture.h"
#include "faults/fault_texts.h"
#include "framework/sync.h"
#include "qo/status.h"
#include "support/fault_control.h"
#include "support/suite_figure.h"

namespace qo_test {
namespace {

using qo::CEvent;
using qo::CMutex;
using qo::faults::Call;
using qo::faults::Fault;
using qo::faults::IsLive;
using qo::faults::Mode;
using qo::platform::kErrorAlreadyExists;

// Arms faults in the mode of the run.
using ArmFn = std::function<void(std::vector<Fault>)>;

// One scripted failure of a mutex or event wrapper. The test body hands run an arm function that
// forces the mode of the current run onto each fault, then compares the handles still live
// afterwards with the number run returns. A site that leaves a handle open on purpose must
// therefore count it in its result, or the run is reported as a leak.
struct WrapperSite {
  const char* name;
  // Prepares, arms its faults through arm, acts and checks. Returns how
  // many handles it lost for good.
  std::function<int(const ArmFn& arm, Mode)> run;
};

// gtest finds this by argument-dependent lookup when it prints the parameter, so a failing run
// shows the site's name instead of the bytes of the struct.
void PrintTo(const WrapperSite& site, std::ostream* os) { *os << site.name; }

// The wrappers are locals of each lambda, or deleted within it, so their destructors have run
// before the test counts handles. A lambda that leaves its Mode unnamed expects the same results
// in both modes. Where a Fault is written with Mode::kOnce, that is just a filler to reach the
// fields after it: arm overwrites it.
const WrapperSite kWrapperSites[] = {
    {"MutexCreateFails",
     [](auto& arm, Mode mode) {
       CMutex m;
       arm({Fault{Call::kCreateMutex}});
       EXPECT_EQ(m.Create(), qo::kFailed);
       EXPECT_EQ(m.code, qo::kFailed);
       EXPECT_EQ(m.text, MutexText("CMutex::Create", "CreateMutex", ENOMEM));
       EXPECT_EQ(m.handle, nullptr);
       // With the fault spent after one failure, the second Create succeeds and the destructor
       // closes that handle. With a lasting fault it fails again and there is nothing to close.
       // Either way no handle is lost.
       EXPECT_EQ(m.Create(), mode == Mode::kOnce ? qo::kOk : qo::kFailed);
       return 0;
     }},
    {"MutexCreateFindsExisting",
     [](auto& arm, Mode) {
       CMutex m;
       // The last field makes the creation find an existing object instead of failing, so a handle
       // does come back along with the kAlreadyExists result.
       arm({Fault{Call::kCreateMutex, 1, Mode::kOnce, 0, true}});
       EXPECT_EQ(m.Create(), qo::kAlreadyExists);
       EXPECT_EQ(m.code, qo::kAlreadyExists);
       EXPECT_EQ(m.text, MutexText("CMutex::Create", "CreateMutex",
                                   kErrorAlreadyExists));
       EXPECT_TRUE(IsLive(m.handle));  // kept, and usable
       EXPECT_EQ(m.Lock(), qo::kOk);
       // The text left by Create is gone after a successful Lock, so text describes the latest
       // call and not the last failure.
       EXPECT_TRUE(m.text.empty());
       m.Unlock();
       EXPECT_EQ(m.code, qo::kOk);
       return 0;
     }},
    {"EventCreateFails",
     [](auto& arm, Mode) {
       CEvent e;
       arm({Fault{Call::kCreateEvent}});
       EXPECT_EQ(e.Create(), qo::kFailed);
       EXPECT_EQ(e.text, EventText("CEvent::Create", "CreateEvent", ENOMEM));
       EXPECT_EQ(e.handle, nullptr);
       return 0;
     }},
    {"EventCreateFindsExisting",
     [](auto& arm, Mode) {
       CEvent e;
       arm({Fault{Call::kCreateEvent, 1, Mode::kOnce, 0, true}});
       EXPECT_EQ(e.Create(), qo::kAlreadyExists);
       EXPECT_EQ(e.text, EventText("CEvent::Create", "CreateEvent",
                                   kErrorAlreadyExists));
       EXPECT_TRUE(IsLive(e.handle));
       EXPECT_EQ(e.SetEvent(), qo::kOk);
       // A wait of zero does not block, so kOk here proves that SetEvent reached the object behind
       // the kept handle.
       EXPECT_EQ(e.WaitEvent(0), qo::kOk);
       return 0;
     }},
    {"MutexLockFails",
     [](auto& arm, Mode mode) {
       CMutex m;
       EXPECT_EQ(m.Create(), qo::kOk);
       arm({Fault{Call::kLock}});
       EXPECT_EQ(m.Lock(), qo::kFailed);
       // Unlike a failed Create, a failed Lock leaves no text; the caller has just the result and
       // code to go by.
       EXPECT_TRUE(m.text.empty());
       EXPECT_EQ(qo::faults::HeldLocks(), 0);
       EXPECT_EQ(m.Lock(), mode == Mode::kOnce ? qo::kOk : qo::kFailed);
       // In the once mode this gives back the lock taken by the second Lock. In the lasting mode
       // no lock was obtained, and code still reads kFailed after the call.
       m.Unlock();
       EXPECT_EQ(m.code, mode == Mode::kOnce ? qo::kOk : qo::kFailed);
       return 0;
     }},
    {"MutexLockTimesOut",
     [](auto& arm, Mode) {
       CMutex m;
       EXPECT_EQ(m.Create(), qo::kOk);
       Fault timeout{Call::kLock};
       // Replaces the plain failure with a time-out answer, which Lock must report as
       // kWaitTimedOut and not as kFailed.
       timeout.answer = qo::platform::kWaitTimeout;
       arm({timeout});
       EXPECT_EQ(m.Lock(), qo::kWaitTimedOut);
       EXPECT_EQ(m.code, qo::kWaitTimedOut);
       EXPECT_TRUE(m.text.empty());
       EXPECT_EQ(qo::faults::HeldLocks(), 0);
       return 0;
     }},
    {"MutexUnlockRefused",
     [](auto& arm, Mode) {
       CMutex m;
       EXPECT_EQ(m.Create(), qo::kOk);
       EXPECT_EQ(m.Lock(), qo::kOk);
       arm({Fault{Call::kUnlock}});
       m.Unlock();
       // The test reads the outcome of Unlock from code.
       EXPECT_EQ(m.code, qo::kFailed);
       EXPECT_TRUE(m.text.empty());
       // A refused release leaves the lock held, so it has to be dropped by hand below; the test
       // body also expects no held locks once run has returned.
       EXPECT_EQ(qo::faults::HeldLocks(), 1);
       qo::faults::ReleaseHeldLocks();  // before m closes its mutex
       return 0;
     }},
    {"EventSetFails",
     [](auto& arm, Mode) {
       CEvent e;
       EXPECT_EQ(e.Create(), qo::kOk);
       arm({Fault{Call::kSetEvent}});
       EXPECT_EQ(e.SetEvent(), qo::kFailed);
       EXPECT_EQ(e.text, EventText("CEvent::SetEvent", "SetEvent", EIO));
       EXPECT_EQ(e.WaitEvent(0), qo::kWaitTimedOut);  // nothing was set
       EXPECT_TRUE(e.text.empty());
       return 0;
     }},
    {"EventWaitFails",
     [](auto& arm, Mode mode) {
       CEvent e;
       EXPECT_EQ(e.Create(), qo::kOk);
       // Set before the fault is armed, so that the event is there to be taken and a later
       // successful wait shows that the failed one left it in place.
       EXPECT_EQ(e.SetEvent(), qo::kOk);
       arm({Fault{Call::kWaitEvent}});
       EXPECT_EQ(e.WaitEvent(0), qo::kFailed);
       EXPECT_EQ(e.text,
                 EventText("CEvent::WaitEvent", "WaitForSingleObject", EIO));
       // The failed wait consumed nothing.
       EXPECT_EQ(e.WaitEvent(0), mode == Mode::kOnce ? qo::kOk : qo::kFailed);
       return 0;
     }},
    {"EventTextWithoutSystemMessage",
     [](auto& arm, Mode) {
       CEvent e;
       EXPECT_EQ(e.Create(), qo::kOk);
       // Two faults work together: the set fails with error 77, and the lookup of the system's
       // words for 77 fails too. The text then keeps the number and prints (null) where the words
       // would stand.
       arm({Fault{Call::kSetEvent, 1, Mode::kOnce, 77},
            Fault{Call::kSystemMessage}});
       EXPECT_EQ(e.SetEvent(), qo::kFailed);
       EXPECT_EQ(e.text, "[CEvent::SetEvent][SetEvent][77 - (null)]");
       return 0;
     }},
    {"MutexCloseFails",
     [](auto& arm, Mode mode) {
       // On the heap so that the destructor runs at a chosen point, between the checks on the
       // failed Close and the check on whether h is still live.
       auto* m = new CMutex;
       EXPECT_EQ(m->Create(), qo::kOk);
       const qo::platform::Handle h = m->handle;
       arm({Fault{Call::kCloseMutex}});
       m->Close();
       EXPECT_EQ(m->code, qo::kFailed);
       EXPECT_EQ(m->text, MutexText("CMutex::Close", "CloseHandle", EIO));
       // A failed Close keeps the handle, which is what allows the destructor to try again. In the
       // once mode that second try succeeds and nothing is lost; in the lasting mode it fails as
       // well and h counts as one lost handle.
       EXPECT_EQ(m->handle, h);
       delete m;  // tries once more
       EXPECT_EQ(IsLive(h), mode == Mode::kFromThenOn);
       return mode == Mode::kFromThenOn ? 1 : 0;
     }},
    {"MutexCreateWhoseCloseAndCreationFail",
     [](auto& arm, Mode) {
       CMutex m;
       EXPECT_EQ(m.Create(), qo::kOk);
       const qo::platform::Handle old = m.handle;
       // Create on an open mutex closes the old handle first, so both faults fire within the
       // single call below.
       arm({Fault{Call::kCloseMutex}, Fault{Call::kCreateMutex}});
       EXPECT_EQ(m.Create(), qo::kFailed);
       // The creation's text replaces the close's; the old handle is gone.
       EXPECT_EQ(m.text, MutexText("CMutex::Create", "CreateMutex", ENOMEM));
       EXPECT_EQ(m.handle, nullptr);
       EXPECT_TRUE(IsLive(old));
       // One handle is lost in both modes: m has forgotten the old one, so its destructor has
       // nothing left to retry.
       return 1;
     }},
    {"EventCreateWhoseCloseFailsFindsExisting",
     [](auto& arm, Mode) {
       CEvent e;
       EXPECT_EQ(e.Create(), qo::kOk);
       const qo::platform::Handle old = e.handle;
       arm({Fault{Call::kCloseEvent},
            Fault{Call::kCreateEvent, 1, Mode::kOnce, 0, true}});
       EXPECT_EQ(e.Create(), qo::kAlreadyExists);
       EXPECT_EQ(e.text, EventText("CEvent::Create", "CreateEvent",
                                   kErrorAlreadyExists));
       EXPECT_NE(e.handle, old);
       EXPECT_TRUE(IsLive(e.handle));
       EXPECT_TRUE(IsLive(old));
       // Without this the lasting close fault would also hit the destructor of e, leaving two live
       // handles where the site reports one.
       qo::faults::DisarmAll();  // so that e closes its own handle
       return 1;
     }},
};

using WrapperFaultTest = qo_test::FaultTest<std::tuple<WrapperSite, Mode>>;

// Order matters here: run acts and destroys its wrappers, the fired counts are checked, the faults
// are disarmed, and then locks and handles are counted. For a site that returns 1, one live handle
// gives 1 - 1 = 0 leaks.
TEST_P(WrapperFaultTest, RecordsTheFailure) {
  const WrapperSite& site = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  Tally& tally = SuiteTally();
  tally.subjects.insert(site.name);
  PointScope point(tally);

  std::vector<Fault> armed;
  auto arm = [&armed, mode](std::vector<Fault> faults) {
    for (Fault& fault : faults) {
      fault.mode = mode;
      qo::faults::Arm(fault);
    }
    // Remembers the faults for the check after run. A second call of arm within one site would
    // replace this list, so a site should arm all its faults at once.
    armed = std::move(faults);
  };
  const int lost = site.run(arm, mode);
  for (const Fault& fault : armed) {
    // Guards against a site that passes without its fault being reached. One site disarms inside
    // run, so the fired counts have to outlast DisarmAll.
    EXPECT_GE(qo::faults::Fired(fault.call), 1)
        << CallName(fault.call) << " never failed";
  }
  qo::faults::DisarmAll();
  EXPECT_EQ(qo::faults::HeldLocks(), 0);
  const int leaked = qo::faults::LiveHandles() - lost;
  EXPECT_EQ(leaked, 0) << "mutexes or events left open";
  if (leaked != 0) ++tally.leaks;
}

INSTANTIATE_TEST_SUITE_P(
    Sites, WrapperFaultTest,
    testing::Combine(testing::ValuesIn(kWrapperSites),
                     testing::Values(Mode::kOnce, Mode::kFromThenOn)),
    [](const testing::TestParamInfo<std::tuple<WrapperSite, Mode>>& info) {
      // Builds names such as MutexLockFails_Once. gtest needs them unique and made of letters,
      // digits and underscores, so site names must keep to that.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Mode::kOnce ? "_Once" : "_FromThenOn");
    });

}  // namespace
}  // namespace qo_test
