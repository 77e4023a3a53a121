// Running out of memory inside every operation that allocates: for each
// operation, allocation n = 1, 2, ... is made to fail (once, or from then
// on) until the operation completes without meeting a failure. At every n no
// exception leaves the library, the result is -1 "fatal error" or the
// operation's own outcome, the debugger line is written exactly when the
// failure's exception was made, the stored messages, counters, texts and
// reference counts are as before, every release hook runs exactly once, and
// nothing leaks.
//
// The checks read the queue's stored records, counters and texts through
// its test peer (msg_queue_stl_test_peer.h), without operations that would
// change its last error.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "msgqueue/msg_queue_stl.h"
#include "msgqueue/msg_queue_stl_test_peer.h"
#include "oom/oom_control.h"
#include "qo/msg_queue.h"
#include "support/debug_capture.h"
#include "support/failure_texts.h"
#include "support/fault_control.h"
#include "support/messages.h"
#include "support/suite_figure.h"

namespace qo_test {
namespace {

using oom::Mode;
using qo::CMsg;
using qo::CMsgQueueStl;
using Peer = qo::CMsgQueueStlTestPeer;

constexpr int kMaxPoints = 500;

// ---- Messages whose release hooks allocate ---------------------------------

constexpr int kMaxTags = 64;
int g_hookRuns[kMaxTags];
int* volatile g_hookSink;

// Counts its run first, then allocates: under a failing allocator it throws
// std::bad_alloc out of the library's release step.
void AllocatingHook(void* hookData, void*) {
  ++g_hookRuns[reinterpret_cast<std::intptr_t>(hookData)];
  g_hookSink = new int(1);
  delete g_hookSink;
}

// Inline records keep nonzero flags and extra bytes, which a copy must
// carry along.
constexpr std::uint8_t kFlags = 0x03;

// The sole holder of a new block; refs holds a value that only a change
// made by the library would alter.
CMsg External(int tag) {
  CMsg msg = Inline(tag, tag, kFlags);
  msg.type = qo::kMsgEmpty;
  msg.SetExternal(qo::NewMsgBlock(
      AllocatingHook, reinterpret_cast<void*>(std::intptr_t{tag}), nullptr));
  msg.Block()->refs = 77;
  return msg;
}

using Bytes = std::array<std::uint8_t, sizeof(CMsg)>;

Bytes BytesOf(const CMsg& msg) {
  Bytes bytes;
  std::memcpy(bytes.data(), &msg, sizeof msg);
  return bytes;
}

// A host whose OnSetEnv allocates. The library keeps the record's address,
// so it lives as long as the process.
int g_hostCalls = 0;
class AllocatingHost : public qo::IHost {
 public:
  std::int32_t OnSetEnv() override {
    ++g_hostCalls;
    g_hookSink = new int(2);
    delete g_hookSink;
    return 7;
  }
};
AllocatingHost g_host;
qo::HostEnv g_hostEnv{&g_host, 1};

// ---- What a failed operation must leave as it was ---------------------------

struct State {
  std::vector<Bytes> stored;
  std::vector<std::int32_t> refs;  // of the stored external messages
  std::int32_t id, param, input, output;
  std::uint32_t maxDepth, timeout;
  std::string name, connectStr, userStr, auxStr;

  bool operator==(const State& o) const {
    return stored == o.stored && refs == o.refs && id == o.id &&
           param == o.param && input == o.input && output == o.output &&
           maxDepth == o.maxDepth && timeout == o.timeout && name == o.name &&
           connectStr == o.connectStr && userStr == o.userStr &&
           auxStr == o.auxStr;
  }
};

void PrintTo(const State& s, std::ostream* os) {
  *os << "{stored " << s.stored.size() << ", id " << s.id << ", param "
      << s.param << ", in " << s.input << ", out " << s.output << ", name \""
      << s.name << "\", connect \"" << s.connectStr << "\", user \""
      << s.userStr << "\", aux \"" << s.auxStr << "\"}";
}

State Capture(const CMsgQueueStl& q) {
  State s;
  for (const CMsg& msg : Peer::StoredRecords(q)) {
    s.stored.push_back(BytesOf(msg));
    if (msg.type == qo::kMsgExternal) s.refs.push_back(msg.Block()->refs);
  }
  s.id = Peer::Id(q);
  s.param = Peer::Param(q);
  s.input = Peer::InputCount(q).load();
  s.output = Peer::OutputCount(q);
  s.maxDepth = Peer::MaxDepth(q);
  s.timeout = Peer::Timeout(q).load();
  s.name = Peer::Name(q);
  s.connectStr = Peer::ConnectStr(q);
  s.userStr = Peer::UserStr(q);
  s.auxStr = Peer::AuxStr(q);
  return s;
}

// ---- The operations ---------------------------------------------------------

// One run of an operation at one failure point.
struct Run {
  CMsgQueueStl* q = nullptr;
  CMsg record{};          // the caller's record the operation passes
  std::vector<int> tags;  // hooks of the blocks arrange made
  State before;
};

struct Outcome {
  int code;
  std::string text;
};

struct Op {
  std::string subject;  // the operation, for the closing figure
  std::string name;
  // Unarmed preparation. r.q is a made queue unless ownQueue.
  std::function<void(Run&)> arrange;
  std::function<int(Run&)> act;
  Outcome untouched;                 // when no allocation failed
  std::vector<Outcome> ownOutcomes;  // allowed besides -1 "fatal error"
  // Checks after a failed allocation, beyond result and text. Default: the
  // state is as before and the caller's record unchanged.
  std::function<void(Run&, const Bytes& record)> checkFailed;
  std::function<void(Run&)> checkUntouched;
  bool ownQueue = false;  // act makes the queue
};

void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

CMsgQueueStl* MakeQueue() {
  qo::IObject* object = nullptr;
  EXPECT_EQ(CreateObject(&object, "CMsgQueueStl"), 0);
  return static_cast<CMsgQueueStl*>(object);
}

void Initialize(Run& r) { ASSERT_EQ(r.q->Initialize(), 0); }

void PutStored(Run& r, CMsg msg, int tag = -1) {
  ASSERT_EQ(r.q->Put(&msg), 0);
  if (tag >= 0) {
    r.tags.push_back(tag);
    msg.Clear();  // the queue holds the last reference
  }
}

std::string Text(std::size_t length, char fill) {
  std::string text(length, fill);
  text.front() = '<';
  return text;
}

const std::string kOldName = Text(40, 'n');
const std::string kNewName = Text(200, 'N');
const std::string kOldConnect = Text(40, 'c');
const std::string kNewConnect = Text(300, 'C');
const std::string kOldUser = Text(40, 'u');
const std::string kNewUser = Text(500, 'U');

// A failure of Initialize's lock or event creation, through the fault layer.
Op InitializeFailing(const std::string& name, qo::faults::Fault fault,
                     const char* text) {
  Op op;
  op.subject = "Initialize";
  op.name = name;
  op.arrange = [fault](Run&) { qo::faults::Arm(fault); };
  op.act = [](Run& r) { return r.q->Initialize(); };
  op.untouched = {qo::kCreateResourceFailed, text};
  op.ownOutcomes = {{qo::kCreateResourceFailed, text}};
  op.checkFailed = [fault](Run& r, const Bytes&) {
    const qo::CMutex& lock = Peer::Lock(*r.q);
    const qo::CEvent& event = Peer::Event(*r.q);
    // The wrapper records its code even when its text could not be kept.
    if (fault.call == qo::faults::Call::kCreateMutex) {
      EXPECT_EQ(lock.code, qo::kFailed);
      EXPECT_TRUE(lock.text.empty() ||
                  lock.text.rfind("[CMutex::Create]", 0) == 0)
          << lock.text;
    } else {
      EXPECT_EQ(event.code, qo::kAlreadyExists);
      EXPECT_TRUE(event.text.empty() ||
                  event.text.rfind("[CEvent::Create]", 0) == 0)
          << event.text;
    }
  };
  return op;
}

// A failure raised as an exception from a queue in a prepared state.
Op Raising(const std::string& name, std::function<void(Run&)> arrange,
           std::function<int(Run&)> act, int code, const std::string& text) {
  Op op;
  op.subject = "raising a failure";
  op.name = name;
  op.arrange = std::move(arrange);
  op.act = std::move(act);
  op.untouched = {code, text};
  op.ownOutcomes = {{code, text}};
  return op;
}

std::vector<Op> Ops() {
  std::vector<Op> ops;

  {
    Op op;
    op.subject = "CreateObject";
    op.name = "CreateObject";
    op.ownQueue = true;
    op.arrange = [](Run&) {};
    op.act = [](Run& r) {
      qo::IObject* object = nullptr;
      const int result = CreateObject(&object, "CMsgQueueStl");
      r.q = static_cast<CMsgQueueStl*>(object);
      return result;
    };
    op.untouched = {0, ""};
    op.ownOutcomes = {{0, ""}};  // and no object
    op.checkFailed = [](Run& r, const Bytes&) { EXPECT_EQ(r.q, nullptr); };
    op.checkUntouched = [](Run& r) { EXPECT_NE(r.q, nullptr); };
    ops.push_back(op);
  }
  {
    Op op;
    op.subject = "Initialize";
    op.name = "Initialize";
    op.arrange = [](Run&) {};
    op.act = [](Run& r) { return r.q->Initialize(); };
    op.untouched = {0, ""};
    ops.push_back(op);
  }
  ops.push_back(InitializeFailing(
      "InitializeLockCreationFails",
      qo::faults::Fault{qo::faults::Call::kCreateMutex}, kCreateFailedText));
  ops.push_back(
      InitializeFailing("InitializeEventFoundExisting",
                        qo::faults::Fault{qo::faults::Call::kCreateEvent, 1,
                                          qo::faults::Mode::kOnce, 0, true},
                        kCreateExistsText));
  {
    Op op;
    op.subject = "Open";
    op.name = "OpenWithLongTexts";
    op.arrange = [](Run& r) {
      Initialize(r);
      ASSERT_EQ(r.q->Open(1, kOldName.c_str(), 11, kOldConnect.c_str()), 0);
      PutStored(r, Inline(1, 1, kFlags));
    };
    op.act = [](Run& r) {
      return r.q->Open(2, kNewName.c_str(), 22, kNewConnect.c_str());
    };
    op.untouched = {0, ""};
    op.checkFailed = [](Run& r, const Bytes&) {
      // id and param come first; the name may be stored, the connect text
      // is not.
      EXPECT_EQ(Peer::Id(*r.q), 2);
      EXPECT_EQ(Peer::Param(*r.q), 22);
      EXPECT_TRUE(Peer::Name(*r.q) == kOldName || Peer::Name(*r.q) == kNewName);
      EXPECT_EQ(Peer::ConnectStr(*r.q), kOldConnect);
      State now = Capture(*r.q);
      now.id = r.before.id;
      now.param = r.before.param;
      now.name = r.before.name;
      EXPECT_EQ(now, r.before);
    };
    op.checkUntouched = [](Run& r) {
      EXPECT_EQ(Peer::Name(*r.q), kNewName);
      EXPECT_EQ(Peer::ConnectStr(*r.q), kNewConnect);
    };
    ops.push_back(op);
  }
  for (int option : {qo::OPT_MSGQUEUE_USERSTR, qo::OPT_MSGQUEUE_AUXSTR}) {
    Op op;
    op.subject = "SetOptions with a text";
    op.name = option == qo::OPT_MSGQUEUE_USERSTR ? "SetUserStr" : "SetAuxStr";
    op.arrange = [option](Run& r) {
      Initialize(r);
      std::string old = kOldUser;
      ASSERT_EQ(r.q->SetOptions(option, &old[0], 0), 0);
    };
    op.act = [option](Run& r) {
      return r.q->SetOptions(option, const_cast<char*>(kNewUser.c_str()), 0);
    };
    op.untouched = {0, ""};
    op.checkUntouched = [option](Run& r) {
      EXPECT_EQ(option == qo::OPT_MSGQUEUE_USERSTR ? Peer::UserStr(*r.q) : Peer::AuxStr(*r.q),
                kNewUser);
    };
    ops.push_back(op);
  }
  // Put at every fill up to past the first growth of the queue's map, so
  // that storing meets a new block of storage and a new map.
  for (bool external : {false, true}) {
    for (int fill = 0; fill <= 24; ++fill) {
      Op op;
      op.subject = "Put";
      op.name =
          std::string(external ? "PutExternalAtFill" : "PutInlineAtFill") +
          std::to_string(fill);
      op.arrange = [fill, external](Run& r) {
        Initialize(r);
        for (int i = 0; i < fill; ++i) PutStored(r, Inline(i, i, kFlags));
        r.record = external ? External(40) : Inline(40, 40, kFlags);
        if (external) r.tags.push_back(40);
      };
      op.act = [](Run& r) { return r.q->Put(&r.record); };
      op.untouched = {0, ""};
      op.checkUntouched = [fill, external](Run& r) {
        EXPECT_EQ(Peer::Stored(*r.q).Size(), static_cast<std::size_t>(fill + 1));
        if (external) {
          EXPECT_EQ(r.record.Block()->refs, 2);
          EXPECT_EQ(r.record.flags & qo::kMsgShared, qo::kMsgShared);
        }
      };
      ops.push_back(op);
    }
  }
  {
    Op op;
    op.subject = "Get";
    op.name = "GetReleasingTheCallersMessage";
    op.arrange = [](Run& r) {
      Initialize(r);
      PutStored(r, Inline(2, 2, kFlags));
      r.record = External(3);
      r.tags.push_back(3);
    };
    op.act = [](Run& r) { return r.q->Get(&r.record); };
    op.untouched = {0, ""};
    op.checkFailed = [](Run& r, const Bytes&) {
      // The hook ran and threw: the caller's message is released, none is
      // taken.
      EXPECT_EQ(g_hookRuns[3], 1);
      EXPECT_EQ(r.record.type, qo::kMsgEmpty);
      EXPECT_EQ(Capture(*r.q), r.before);
    };
    op.checkUntouched = [](Run& r) {
      EXPECT_EQ(BytesOf(r.record), BytesOf(Inline(2, 2, kFlags)));
      EXPECT_EQ(Peer::InputCount(*r.q).load(), 1);
    };
    ops.push_back(op);
  }
  {
    // The caller's hook fails after Get took the message out; putting the
    // message back needs new storage, as it was the last of its block.
    Op op;
    op.subject = "Get";
    op.name = "GetPuttingTheMessageBack";
    op.arrange = [](Run& r) {
      Initialize(r);
      PutStored(r, Inline(2, 2, kFlags));
      PutStored(r, External(6), 6);
      CMsg first{};
      ASSERT_EQ(r.q->Get(&first), 0);  // the other one ends its block
      r.record = External(3);
      r.tags.push_back(3);
    };
    op.act = [](Run& r) { return r.q->Get(&r.record); };
    op.untouched = {0, ""};
    op.checkFailed = [](Run& r, const Bytes&) {
      EXPECT_EQ(g_hookRuns[3], 1);
      EXPECT_EQ(r.record.type, qo::kMsgEmpty);
      if (Peer::Stored(*r.q).Empty()) {
        // No memory to put it back either: its reference was given up.
        EXPECT_EQ(g_hookRuns[6], 1);
      } else {
        EXPECT_EQ(Capture(*r.q), r.before);
        EXPECT_EQ(g_hookRuns[6], 0);
      }
    };
    op.checkUntouched = [](Run& r) {
      EXPECT_EQ(r.record.type, qo::kMsgExternal);
      EXPECT_EQ(g_hookRuns[3], 1);
      EXPECT_TRUE(Peer::Stored(*r.q).Empty());
    };
    ops.push_back(op);
  }
  {
    Op op;
    op.subject = "Get";
    op.name = "GetWithoutEvent";
    op.arrange = [](Run& r) { r.record = Inline(4, 4, kFlags); };
    op.act = [](Run& r) { return r.q->Get(&r.record); };
    op.untouched = {qo::kCallFailed, kWaitFailedText};
    op.ownOutcomes = {{qo::kCallFailed, kWaitFailedText}};
    ops.push_back(op);
  }
  {
    Op op;
    op.subject = "Clear";
    op.name = "ClearReleasingThree";
    op.arrange = [](Run& r) {
      Initialize(r);
      PutStored(r, External(10), 10);
      PutStored(r, Inline(5, 5, kFlags));
      PutStored(r, External(11), 11);
      PutStored(r, External(12), 12);
    };
    op.act = [](Run& r) { return r.q->Clear(); };
    op.untouched = {0, ""};
    op.checkFailed = [](Run& r, const Bytes&) {
      // Removed up to and including the message whose hook threw; the
      // others stay stored, untouched.
      const std::size_t left = Peer::Stored(*r.q).Size();
      ASSERT_LT(left, r.before.stored.size());
      State now = Capture(*r.q);
      State expected = r.before;
      expected.stored.erase(expected.stored.begin(),
                            expected.stored.end() - static_cast<long>(left));
      expected.refs.erase(
          expected.refs.begin(),
          expected.refs.end() - static_cast<long>(now.refs.size()));
      EXPECT_EQ(now, expected);
      const int ran = g_hookRuns[10] + g_hookRuns[11] + g_hookRuns[12];
      EXPECT_EQ(static_cast<std::size_t>(ran), 3 - now.refs.size());
    };
    op.checkUntouched = [](Run& r) {
      EXPECT_TRUE(Peer::Stored(*r.q).Empty());
      EXPECT_EQ(g_hookRuns[10] + g_hookRuns[11] + g_hookRuns[12], 3);
    };
    ops.push_back(op);
  }

  {
    // The host's own code runs out of memory inside the library's call.
    Op op;
    op.subject = "SetEnv";
    op.name = "SetEnvWhoseHostAllocates";
    op.ownQueue = true;
    op.arrange = [](Run&) { g_hostCalls = 0; };
    op.act = [](Run&) { return SetEnv(&g_hostEnv); };
    op.untouched = {0, ""};
    op.ownOutcomes = {{qo::kFailed, ""}};
    op.checkFailed = [](Run&, const Bytes&) { EXPECT_EQ(g_hostCalls, 1); };
    op.checkUntouched = [](Run&) { EXPECT_EQ(g_hostCalls, 1); };
    ops.push_back(op);
  }

  auto initialized = [](Run& r) {
    Initialize(r);
    ASSERT_EQ(r.q->Open(3, nullptr, 0, nullptr), 0);
    PutStored(r, External(20), 20);
  };
  std::uint32_t one = 1;
  ops.push_back(Raising(
      "SetOptionsReadOnly", initialized,
      [one](Run& r) mutable {
        return r.q->SetOptions(qo::OPT_MSGQUEUE_ID, &one, 4);
      },
      qo::kOptionReadOnly, kReadOnlyIdText));
  ops.push_back(Raising(
      "SetOptionsUnsupported", initialized,
      [one](Run& r) mutable { return r.q->SetOptions(-7, &one, 4); },
      qo::kOptionUnsupported, UnsupportedText(-7)));
  ops.push_back(Raising(
      "SetOptionsNullValue", initialized,
      [](Run& r) {
        return r.q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, nullptr, 4);
      },
      qo::kInvalidParam,
      NullParamText("p_pvdValuePtr", "CMsgQueueStl::SetOptions")));
  ops.push_back(Raising(
      "GetOptionsUnsupported", initialized,
      [](Run& r) {
        char buf[16];
        return r.q->GetOptions(qo::OPT_MSGQUEUE_AUXSTR, buf, sizeof buf);
      },
      qo::kOptionUnsupported, UnsupportedText(6)));
  ops.push_back(Raising(
      "GetOptionsNoRoom", initialized,
      [](Run& r) {
        char buf[16];
        return r.q->GetOptions(qo::OPT_MSGQUEUE_NAME, buf, 0);
      },
      qo::kInvalidParam,
      NullParamText("p_pvdValuePtr/p_iValueSize", "CMsgQueueStl::GetOptions")));
  ops.push_back(Raising(
      "PutIntoFullQueue",
      [initialized, one](Run& r) mutable {
        initialized(r);
        ASSERT_EQ(r.q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &one, 4), 0);
        r.record = External(21);
        r.tags.push_back(21);
      },
      [](Run& r) { return r.q->Put(&r.record); }, qo::kQueueFull,
      "queue 3 fulled, max depth 1"));
  return ops;
}

const std::vector<Op>& AllOps() {
  static const std::vector<Op> ops = Ops();
  return ops;
}

// ---- The sweep --------------------------------------------------------------

// The debugger line of a failure ends in its code and text.
std::string LineEnd(int code, const std::string& text) {
  char buf[600];
  std::snprintf(buf, sizeof buf, "[% 5d] [%s]\n", code, text.c_str());
  return buf;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() &&
         s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Gives up everything the run made, without failing allocations: the
// queue's stored messages through Clear, the caller's record, the queue.
void Finish(Run& r) {
  qo::faults::Reset();
  if (r.q != nullptr) {
    EXPECT_EQ(r.q->Clear(), 0);
    ReleaseQueue(r.q);
    r.q = nullptr;
  }
  r.record.Clear();
  for (int tag : r.tags) {
    EXPECT_EQ(g_hookRuns[tag], 1)
        << "hook " << tag << " ran " << g_hookRuns[tag] << " times";
  }
  qo::faults::CloseLiveHandles();
}

// Returns whether an allocation failed.
bool RunOnce(const Op& op, int n, Mode mode) {
  std::fill(std::begin(g_hookRuns), std::end(g_hookRuns), 0);
  Run r;
  if (!op.ownQueue) r.q = MakeQueue();
  op.arrange(r);
  if (r.q != nullptr) r.before = Capture(*r.q);
  const Bytes record = BytesOf(r.record);

  int result = 0;
  bool escaped = false;
  std::vector<std::string> lines;
  {
    qo::DebugCapture capture;
    oom::Arm(n, mode);
    try {
      result = op.act(r);
    } catch (...) {
      escaped = true;
    }
    oom::Disarm();
    lines = capture.Lines();
  }
  const bool failed = oom::Failed() > 0;
  EXPECT_FALSE(escaped) << "an exception left the library";

  const std::string text = r.q != nullptr ? r.q->GetErrorText() : "";
  if (!failed) {
    EXPECT_EQ(result, op.untouched.code);
    if (r.q != nullptr && op.untouched.code != 0) {
      EXPECT_EQ(text, op.untouched.text);
    }
    if (op.checkUntouched) op.checkUntouched(r);
  } else {
    bool allowed = result == qo::kFailed && text == kFatalText;
    for (const Outcome& o : op.ownOutcomes) {
      allowed =
          allowed || (result == o.code && (r.q == nullptr || text == o.text));
    }
    EXPECT_TRUE(allowed) << "result " << result << ", text \"" << text << "\"";
    if (op.checkFailed) {
      op.checkFailed(r, record);
    } else {
      EXPECT_EQ(Capture(*r.q), r.before);
      EXPECT_EQ(BytesOf(r.record), record);
    }
  }
  if (r.q != nullptr) {
    EXPECT_EQ(r.q->GetErrorCode(), result);
  }

  // One line exactly when the failure's exception was made: a -1 has one
  // only when the exception was made but its text could not be kept.
  if (result != 0 && result != qo::kFailed) {
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() == 1) {
      EXPECT_TRUE(EndsWith(lines[0], LineEnd(result, text))) << lines[0];
    }
  } else if (result == qo::kFailed && lines.size() == 1) {
    bool ownLine = false;
    for (const Outcome& o : op.ownOutcomes) {
      ownLine = ownLine || EndsWith(lines[0], LineEnd(o.code, o.text));
    }
    EXPECT_TRUE(ownLine) << lines[0];
  } else {
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  Finish(r);
  return failed;
}

// The platform grows its table of handles when a creation finds it full;
// main makes handles with every allocation failing until one fails.
struct TableGrowth {
  int made;  // handles made before the failure, without memory
  bool failed;
  std::uint32_t error;
};
TableGrowth g_tableGrowth;

TEST(OomPlatformTest, CreationThatGrowsTheTableFailsWithoutMemory) {
  EXPECT_TRUE(g_tableGrowth.failed) << "no creation needed memory";
  EXPECT_GT(g_tableGrowth.made, 0);
  EXPECT_EQ(g_tableGrowth.error, static_cast<std::uint32_t>(ENOMEM));
}

class OomTest : public testing::TestWithParam<std::tuple<Op, Mode>> {};

TEST_P(OomTest, FailsCleanlyAtEveryAllocation) {
  const Op& op = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  Tally& tally = SuiteTally();
  tally.subjects.insert(op.subject);
  for (int n = 1;; ++n) {
    ASSERT_LE(n, kMaxPoints) << "the operation never completed";
    SCOPED_TRACE("allocation " + std::to_string(n));
    const long live = oom::Live();
    const int failedBefore = FailedAssertions();
    const bool failed = RunOnce(op, n, mode);
    // A failed assertion keeps its message: count leaks only without one.
    const bool wrong = FailedAssertions() != failedBefore;
    const long leaked = wrong ? 0 : oom::Live() - live;
    EXPECT_EQ(leaked, 0) << "blocks from operator new left behind";
    if (!failed) break;
    ++tally.points;
    if (wrong) ++tally.wrong;
    if (leaked != 0) ++tally.leaks;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ops, OomTest,
    testing::Combine(testing::ValuesIn(AllOps()),
                     testing::Values(Mode::kOnce, Mode::kFromThenOn)),
    [](const testing::TestParamInfo<std::tuple<Op, Mode>>& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == Mode::kOnce ? "_Once" : "_FromThenOn");
    });

}  // namespace
}  // namespace qo_test

int main(int argc, char** argv) {
  // The platform keeps the storage its table of handles grows into: grow
  // it first (trying that without memory), before anything is counted.
  static qo::platform::Handle handles[4096];
  qo_test::TableGrowth& growth = qo_test::g_tableGrowth;
  qo_test::oom::Arm(1, qo_test::oom::Mode::kFromThenOn);
  while (growth.made < 4096) {
    handles[growth.made] = qo::platform::CreateMutexHandle();
    if (handles[growth.made] == nullptr) break;
    ++growth.made;
  }
  growth.error = qo::platform::LastError();
  qo_test::oom::Disarm();
  growth.failed = growth.made < 4096;
  qo::platform::CloseHandle(qo::platform::CreateMutexHandle());
  for (int i = 0; i < growth.made; ++i) qo::platform::CloseHandle(handles[i]);
  return qo_test::RunSuite(argc, argv, [] {
    const qo_test::Tally& t = qo_test::SuiteTally();
    return "out of memory: " + std::to_string(t.subjects.size()) +
           " operations, " + std::to_string(t.points) +
           " failure points (once and from then on), " +
           std::to_string(t.wrong) + " wrong results, " +
           std::to_string(t.leaks) + " leaks";
  });
}
