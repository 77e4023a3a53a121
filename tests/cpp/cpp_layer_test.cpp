// The C++ layer: the queue handle's release sequence, self-clearing
// records, typed options, status names and texts, and the version header
// held to what the build produced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qo/cpp.h"
#include "qo/version.h"

namespace {

void CountHook(void* /*hookData*/, void* hookCtx) { ++*static_cast<int*>(hookCtx); }

// A queue that only records which of its operations ran, so that the
// handle's order of calls can be seen.
class RecordingQueue final : public qo::IMsgQueue {
 public:
  // kind: what OPT_MSGQUEUE_KIND reads; null: the option is unsupported.
  RecordingQueue(std::vector<std::string>* calls, int initializeResult, const char* kind)
      : calls_(calls), initializeResult_(initializeResult), kind_(kind) {}

  const qo::ClassInfo* GetClassInfo() override { return nullptr; }
  QO_OBJECT_DELETING_DESTRUCTOR(RecordingQueue)
  int Initialize() override { return Note("Initialize", initializeResult_); }
  int Uninitialize() override { return Note("Uninitialize"); }
  int GetErrorCode() override { return 0; }
  const char* GetErrorText() override { return ""; }
  int SetOptions(int, void*, int) override { return Note("SetOptions"); }
  int GetOptions(int option, void* value, int size) override {
    if (option != qo::OPT_MSGQUEUE_KIND || kind_ == nullptr) {
      return Note("GetOptions", qo::kOptionUnsupported);
    }
    std::snprintf(static_cast<char*>(value), static_cast<std::size_t>(size), "%s", kind_);
    return Note("GetOptions");
  }
  int Open(int, const char*, int, const char*) override { return Note("Open"); }
  int Close() override { return Note("Close"); }
  int ReservedOp1(int, int) override { return 0; }
  int Get(qo::CMsg*) override { return Note("Get"); }
  int ReservedOp2(int, int, int) override { return 0; }
  int Put(qo::CMsg*) override { return Note("Put"); }
  bool IsOpen() override { return false; }
  bool IsEmpty() override { return true; }
  int Clear() override { return Note("Clear"); }
  unsigned GetCount() override { return 0; }

 private:
  int Note(const char* call, int result = qo::kOk) {
    calls_->push_back(call);
    return result;
  }
  std::vector<std::string>* calls_;
  int initializeResult_;
  const char* kind_;
};

// What the recording queues' create and release functions see.
std::vector<std::string> g_calls;
int g_initializeResult = qo::kOk;
bool g_createNothing = false;
const char* g_kind = "mem";
std::string g_className;

int CreateRecording(qo::IObject** out, const char* className) {
  g_className = className;
  *out = g_createNothing ? nullptr : new RecordingQueue(&g_calls, g_initializeResult, g_kind);
  return qo::kOk;
}
int ReleaseRecording(qo::IObject* object) {
  g_calls.push_back("release");
  object->Destroy();
  return qo::kOk;
}

class CppQueueHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_initializeResult = qo::kOk;
    g_createNothing = false;
    g_kind = "mem";
  }
  using Calls = std::vector<std::string>;
};

// Clear runs only for a queue whose records live in the object: records
// kept elsewhere (a server's list that other processes share) stay.
TEST_F(CppQueueHandle, ReleasesInOrderClearingOnlyRecordsOfItsOwn) {
  const struct {
    const char* kind;
    Calls calls;
  } cases[] = {
      {"mem", {"GetOptions", "Clear", "Close", "Uninitialize", "release"}},
      {"redis", {"GetOptions", "Close", "Uninitialize", "release"}},
      {"memory", {"GetOptions", "Close", "Uninitialize", "release"}},
      {nullptr, {"GetOptions", "Close", "Uninitialize", "release"}},  // kind unreadable
  };
  for (const auto& c : cases) {
    g_kind = c.kind;
    {
      int status = -99;
      qo::Queue queue =
          qo::Queue::Create(&CreateRecording, &ReleaseRecording, "CAnyQueue", &status);
      ASSERT_TRUE(queue);
      EXPECT_EQ(status, qo::kOk);
      EXPECT_EQ(g_className, "CAnyQueue");
      EXPECT_EQ(queue.ReleaseFunction(), &ReleaseRecording);
      EXPECT_EQ(qo::HoldsItsRecords(*queue.get()), c.calls.size() == 5);
      g_calls.clear();
    }
    EXPECT_EQ(g_calls, c.calls) << (c.kind != nullptr ? c.kind : "no kind");
  }
  // Without a class name: the in-process class.
  qo::Queue queue = qo::Queue::Create(&CreateRecording, &ReleaseRecording);
  EXPECT_EQ(g_className, "CMsgQueueStl");
}

TEST_F(CppQueueHandle, MovesOwnershipAndReleasesOnce) {
  qo::Queue first = qo::Queue::Create(&CreateRecording, &ReleaseRecording);
  qo::Queue second = qo::Queue::Create(&CreateRecording, &ReleaseRecording);
  g_calls.clear();

  qo::Queue moved(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(g_calls.empty());

  second = std::move(moved);  // second's own queue goes now, the moved one stays
  EXPECT_EQ(g_calls, (Calls{"GetOptions", "Clear", "Close", "Uninitialize", "release"}));
  EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move)

  g_calls.clear();
  qo::IMsgQueue* detached = second.Detach();
  second.Reset();  // empty: nothing to release
  EXPECT_TRUE(g_calls.empty());
  ReleaseRecording(detached);
}

TEST_F(CppQueueHandle, FailedCreationLeavesNothingBehind) {
  int status = 0;
  g_createNothing = true;  // the class is not there
  EXPECT_FALSE(qo::Queue::Create(&CreateRecording, &ReleaseRecording, &status));
  EXPECT_EQ(status, qo::kFailed);

  g_createNothing = false;
  g_initializeResult = qo::kCreateResourceFailed;
  g_calls.clear();
  EXPECT_FALSE(qo::Queue::Create(&CreateRecording, &ReleaseRecording, &status));
  EXPECT_EQ(status, qo::kCreateResourceFailed);
  EXPECT_EQ(g_calls, (Calls{"Initialize", "release"}));

  EXPECT_FALSE(qo::Queue::Create(nullptr, &ReleaseRecording, &status));
  EXPECT_EQ(status, qo::kFailed);
  EXPECT_FALSE(qo::Queue::Create(&CreateRecording, &ReleaseRecording,
                                 static_cast<const char*>(nullptr), &status));
  EXPECT_EQ(status, qo::kFailed);
  EXPECT_FALSE(qo::Queue::Create(qo::Library(), "CMsgQueueStl", &status));
  EXPECT_EQ(status, qo::kFailed);
}

// The linked library's classes by name.
TEST(CppLayer, QueueOfAnyClassOfTheLinkedLibrary) {
  int status = -99;
  qo::Queue queue = qo::Queue::Create("CMsgQueueStl", &status);
  ASSERT_TRUE(queue) << status;
  EXPECT_STREQ(queue->GetClassInfo()->name, "CMsgQueueStl");
  EXPECT_TRUE(qo::HoldsItsRecords(*queue.get()));
  EXPECT_FALSE(qo::Queue::Create("CMsgQueueNone", &status));
  EXPECT_EQ(status, qo::kFailed);
}

// A class the library does not have: the text names the library, its
// classes, and where the project's other class is.
TEST(CppLayer, CreateOfAMissingClassSaysWhatTheLibraryHas) {
  struct Case {
    const char* className;
    std::string text;
  };
  const std::string stl = QO_MSGQUEUESTL_LIBRARY_FILE;
  const Case cases[] = {
      {"CMsgQueueNone", "no class CMsgQueueNone in " + stl + "; it has CMsgQueueStl"},
      {"CMsgQueueRedis", "no class CMsgQueueRedis in " + stl +
                             "; it has CMsgQueueStl; CMsgQueueRedis is in " +
                             QO_MSGQUEUEREDIS_LIBRARY_FILE},
  };
  for (const Case& c : cases) {
    int status = -99;
    std::string error = "old";
    EXPECT_FALSE(qo::Queue::Create(c.className, &status, &error));
    EXPECT_EQ(status, qo::kFailed);
    EXPECT_EQ(error, c.text);
  }
  std::string error = "old";
  qo::Library library = qo::Library::Load(QO_BUILT_LIBRARY_PATH, &error);
  ASSERT_TRUE(library) << error;
  EXPECT_EQ(library.File(), QO_BUILT_LIBRARY_PATH);
  int status = -99;
  EXPECT_FALSE(qo::Queue::Create(library, "CMsgQueueRedis", &status, &error));
  EXPECT_EQ(error, std::string("no class CMsgQueueRedis in ") + QO_BUILT_LIBRARY_PATH +
                       "; it has CMsgQueueStl; CMsgQueueRedis is in " +
                       QO_MSGQUEUEREDIS_LIBRARY_FILE);
  EXPECT_TRUE(qo::Queue::Create(library, "CMsgQueueStl", &status, &error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(qo::Queue::Create(qo::Library(), "CMsgQueueStl", &status, &error));
  EXPECT_EQ(error, "no exports to create from: an empty Library");
}

// A plug-in loaded by file name: its classes, a queue made from it, and
// what a failed load says.
TEST(CppLayer, LibraryLoadsLooksUpAndReportsWhatFailed) {
  std::string error = "old";
  qo::Library library = qo::Library::Load(QO_BUILT_LIBRARY_PATH, &error);
  ASSERT_TRUE(library) << error;
  EXPECT_EQ(error, "");
  EXPECT_NE(library.CreateFunction(), nullptr);
  EXPECT_NE(library.QueryFunction(), nullptr);
  EXPECT_NE(library.ReleaseFunction(), nullptr);
  EXPECT_NE(library.SetEnvFunction(), nullptr);
  EXPECT_EQ(library.ClassNames(), (std::vector<std::string>{"CMsgQueueStl"}));

  int status = -99;
  qo::Queue queue = qo::Queue::Create(library, "CMsgQueueStl", &status);
  ASSERT_TRUE(queue) << status;
  EXPECT_EQ(queue.ReleaseFunction(), library.ReleaseFunction());
  qo::Library copy = library;  // copies share the module
  library.Reset();
  EXPECT_FALSE(library);
  EXPECT_EQ(library.ClassNames(), std::vector<std::string>{});
  ASSERT_EQ(queue.Open(3, "loaded"), qo::kOk);
  qo::Message msg;
  msg.SetInline("by name", 8);
  ASSERT_EQ(queue.Put(msg), qo::kOk);
  qo::Message got;
  ASSERT_EQ(queue.Get(got), qo::kOk);
  EXPECT_STREQ(reinterpret_cast<const char*>(got.Data()), "by name");
  EXPECT_FALSE(qo::Queue::Create(copy, "CMsgQueueNone", &status));
  EXPECT_EQ(status, qo::kFailed);

  const std::string missing = std::string(QO_BUILT_LIBRARY_PATH) + ".none";
  EXPECT_FALSE(qo::Library::Load(missing, &error));
  EXPECT_EQ(error.rfind("cannot load " + missing + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), ("cannot load " + missing + ": ").size()) << "a cause";
  EXPECT_EQ(error.find(missing, 12 + missing.size()), std::string::npos) << "the file named once: " << error;
  EXPECT_FALSE(qo::Library::Load(static_cast<const char*>(nullptr), &error));
  EXPECT_NE(error, "");
  // A module of the system, without the exports.
#if defined(_WIN32)
  const char* other = "kernel32.dll";
#else
  const char* other = "libm.so.6";
#endif
  EXPECT_FALSE(qo::Library::Load(other, &error));
  EXPECT_EQ(error, std::string(other) + " lacks the export CreateObject");
}

// The real queue: a handle let go with external messages still stored runs
// each hook once (Close alone would drop them without their hooks).
TEST(CppLayer, QueueHandleReleasesStoredBlocks) {
  int hooks = 0;
  {
    int status = -99;
    qo::Queue queue = qo::Queue::Create(&status);
    ASSERT_TRUE(queue) << status;
    ASSERT_EQ(queue.Open(7, "cpp"), qo::kOk);
    for (int i = 0; i < 3; ++i) {
      qo::Message msg;
      ASSERT_EQ(msg.SetExternal(&CountHook, nullptr, &hooks), qo::kOk);
      ASSERT_EQ(queue.Put(msg), qo::kOk);
    }
    EXPECT_EQ(hooks, 0);
  }
  EXPECT_EQ(hooks, 3);
}

TEST(CppLayer, MessageReleasesItsBlockWithTheLastHolder) {
  int hooks = 0;
  {
    qo::Message a;
    ASSERT_EQ(a.SetExternal(&CountHook, nullptr, &hooks), qo::kOk);
    qo::Message b(a);  // shares the block
    EXPECT_EQ(b.Block(), a.Block());
    qo::Message c(std::move(a));  // hands a's reference over
    EXPECT_EQ(a.Type(), qo::kMsgEmpty);  // NOLINT(bugprone-use-after-move)
    b.SetInline("x", 2);  // refilling clears first: one holder left
    EXPECT_EQ(hooks, 0);
    c = qo::Message();
    EXPECT_EQ(hooks, 1);
    b = c;  // copying an empty record empties the target
    EXPECT_EQ(b.Type(), qo::kMsgEmpty);
  }
  EXPECT_EQ(hooks, 1);

  qo::Message empty;
  EXPECT_EQ(empty.SetExternal(nullptr), qo::kInvalidParam);
  EXPECT_EQ(empty.Type(), qo::kMsgEmpty);
}

TEST(CppLayer, MessageRoundTripThroughQueue) {
  qo::Queue queue = qo::Queue::Create();
  ASSERT_TRUE(queue);
  int hooks = 0;
  qo::Message out;
  out.SetInline("hello", 6);
  ASSERT_EQ(queue.Put(out), qo::kOk);
  ASSERT_EQ(out.SetExternal(&CountHook, nullptr, &hooks), qo::kOk);
  ASSERT_EQ(queue.Put(out), qo::kOk);

  qo::Message in;
  ASSERT_EQ(queue.Get(in), qo::kOk);
  EXPECT_STREQ(reinterpret_cast<const char*>(in.Data()), "hello");
  ASSERT_EQ(queue.Get(in), qo::kOk);
  EXPECT_EQ(in.Block(), out.Block());
  out.Clear();
  in.Clear();
  EXPECT_EQ(hooks, 1);
}

TEST(CppLayer, TypedOptions) {
  qo::Queue queue = qo::Queue::Create();
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue.Open(7, "typed"), qo::kOk);

  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu), qo::kOk);
  std::uint32_t timeout = 0;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_TIMEOUT, &timeout), qo::kOk);
  EXPECT_EQ(timeout, 0xFFFFFFFFu);
  std::int32_t id = 0;
  EXPECT_EQ(qo::GetOption(*queue.get(), qo::OPT_MSGQUEUE_ID, &id), qo::kOk);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_ID, 9), qo::kOptionReadOnly);

  // Texts come back whole, beyond any first buffer size, and at the sizes
  // where a cut text would just fill it.
  for (std::size_t length : {0u, 255u, 256u, 511u, 5000u}) {
    const std::string text(length, 't');
    EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_USERSTR, text), qo::kOk);
    std::string back = "old";
    EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_USERSTR, &back), qo::kOk);
    EXPECT_EQ(back, text) << length;
  }
  std::string kind;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_KIND, &kind), qo::kOk);
  EXPECT_EQ(kind, "mem");

  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_USERSTR, static_cast<const char*>(nullptr)),
            qo::kInvalidParam);
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_USERSTR, static_cast<std::string*>(nullptr)),
            qo::kInvalidParam);
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_AUXSTR, &kind), qo::kOptionUnsupported);
}

TEST(CppLayer, StatusNamesAndTextsCoverTheTable) {
  struct Row {
    int code;
    const char* name;
    const char* tmpl;
  };
  const Row table[] = {
#define QO_TEST_ROW(name, code, tmpl) {code, #name, tmpl},
      QO_STATUS_TABLE(QO_TEST_ROW)
#undef QO_TEST_ROW
  };
  std::set<std::string> texts;
  for (const Row& row : table) {
    EXPECT_STREQ(qo::StatusName(row.code), row.name);
    const char* text = qo::StatusText(row.code);
    ASSERT_NE(text, nullptr) << row.name;
    if (row.tmpl != nullptr) {
      EXPECT_STREQ(text, row.tmpl);
    } else {
      EXPECT_STRNE(text, "unknown status code") << row.name;
    }
    EXPECT_TRUE(texts.insert(text).second) << row.name << " shares its text";
  }
  EXPECT_STREQ(qo::StatusName(qo::kQueueFull), "kQueueFull");
  EXPECT_STREQ(qo::StatusName(12345), "unknown");
  EXPECT_STREQ(qo::StatusText(12345), "unknown status code");
}

TEST(CppLayer, VersionHeaderMatchesTheBuild) {
  EXPECT_STREQ(QO_MSGQUEUESTL_VERSION_STRING, QO_BUILT_VERSION);
  EXPECT_STREQ(QO_MSGQUEUESTL_LIBRARY_FILE, QO_BUILT_LOAD_NAME);
  EXPECT_EQ(QO_MSGQUEUESTL_VERSION, QO_MSGQUEUESTL_VERSION_MAJOR * 10000 +
                                        QO_MSGQUEUESTL_VERSION_MINOR * 100 +
                                        QO_MSGQUEUESTL_VERSION_PATCH);

  // The in-process class's record keeps the version text its hosts
  // compare, whatever the library's version.
  qo::Queue queue = qo::Queue::Create();
  ASSERT_TRUE(queue);
  EXPECT_STREQ(queue->GetClassInfo()->version, "001.000.002");
}

}  // namespace

namespace {

// A started queue of the linked library, open as "members".
qo::Queue OpenQueue() {
  int status = -99;
  qo::Queue queue = qo::Queue::Create(&status);
  EXPECT_TRUE(queue) << status;
  if (queue) {
    EXPECT_EQ(queue.Open(4, "members"), qo::kOk);
  }
  return queue;
}

qo::Message Inline(const char* text) {
  qo::Message msg;
  msg.SetInline(text, std::strlen(text) + 1);
  return msg;
}

}  // namespace

// The queue's own operations on the handle, and Put of a const message or
// a temporary: the queue takes a reference of its own, the caller keeps
// its message.
TEST(CppLayer, QueueMembersAndConstPut) {
  qo::Queue queue = OpenQueue();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue.IsOpen());
  EXPECT_TRUE(queue.IsEmpty());
  int hooks = 0;
  {
    qo::Message external;
    ASSERT_EQ(external.SetExternal(&CountHook, nullptr, &hooks), qo::kOk);
    const qo::Message& held = external;
    EXPECT_EQ(queue.Put(held), qo::kOk);
    EXPECT_EQ(held.Type(), qo::kMsgExternal);  // still the caller's
    EXPECT_EQ(queue.Put(Inline("temporary")), qo::kOk);
    EXPECT_EQ(queue.GetCount(), 2u);
    EXPECT_FALSE(queue.IsEmpty());
  }
  EXPECT_EQ(hooks, 0) << "the queue still holds the block";
  EXPECT_EQ(queue.Clear(), qo::kOk);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(queue.GetCount(), 0u);
  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_ID, 5), qo::kOptionReadOnly);
  EXPECT_EQ(queue.ErrorCode(), qo::kOptionReadOnly);
  EXPECT_STREQ(queue.ErrorText(), "CMsgQueueStl option OPT_MSGQUEUE_ID read only");
  EXPECT_EQ(queue.Close(), qo::kOk);
  EXPECT_FALSE(queue.IsOpen());
}

// Get says what ended it; the result still reads as the status code.
TEST(CppLayer, GetTellsAMessageATimeoutAndAClose) {
  qo::Queue queue = OpenQueue();
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue.SetTimeout(std::chrono::milliseconds(0)), qo::kOk);
  qo::Message msg;
  const qo::GetResult none = queue.Get(msg);
  EXPECT_TRUE(none.TimedOut());
  EXPECT_EQ(none.Outcome(), qo::GetOutcome::kTimeout);
  EXPECT_EQ(none, qo::kNoMessage);
  const int asBefore = queue.Get(msg);
  EXPECT_EQ(asBefore, qo::kNoMessage);

  ASSERT_EQ(queue.Put(Inline("one")), qo::kOk);
  const qo::GetResult one = queue.Get(msg);
  EXPECT_TRUE(one.HasMessage());
  EXPECT_EQ(one.Status(), qo::kOk);
  EXPECT_STREQ(reinterpret_cast<const char*>(msg.Data()), "one");

  // A reader waiting without limit, woken by Close (or finding it closed
  // when it comes after the Close).
  ASSERT_EQ(queue.SetTimeout(qo::kWaitForever), qo::kOk);
  std::atomic<bool> done{false};
  qo::GetOutcome outcome = qo::GetOutcome::kMessage;
  std::thread reader([&] {
    qo::Message got;
    outcome = queue.Get(got).Outcome();
    done = true;
  });
  while (!done) {
    queue.Close();
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(outcome, qo::GetOutcome::kClosed);
  EXPECT_TRUE(queue.Get(msg).Closed());
}

// Option values of any integer width, std::chrono durations for the waits
// (rounded up to whole ms; kWaitForever and beyond wait without limit) and
// their reading back.
TEST(CppLayer, OptionsTakeWideIntegersAndDurations) {
  qo::Queue queue = OpenQueue();
  ASSERT_TRUE(queue);
  using std::chrono::milliseconds;
  struct Wait {
    std::chrono::nanoseconds set;
    std::uint32_t ms;
  };
  const Wait waits[] = {
      {milliseconds(0), 0},
      {std::chrono::nanoseconds(1), 1},
      {std::chrono::microseconds(1500), 2},
      {std::chrono::seconds(3), 3000},
      {milliseconds(-5), 0},
      {milliseconds(0xFFFFFFFEu), 0xFFFFFFFEu},
      {qo::kWaitForever, 0xFFFFFFFFu},
      {std::chrono::hours(2000), 0xFFFFFFFFu},
      {std::chrono::nanoseconds::max(), 0xFFFFFFFFu},
  };
  for (const Wait& w : waits) {
    EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_TIMEOUT, w.set), qo::kOk);
    std::uint32_t ms = 7;
    EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_TIMEOUT, &ms), qo::kOk);
    EXPECT_EQ(ms, w.ms) << w.set.count() << " ns";
  }
  EXPECT_EQ(queue.SetTimeout(std::chrono::hours(1)), qo::kOk);
  std::chrono::milliseconds back{};
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_TIMEOUT, &back), qo::kOk);
  EXPECT_EQ(back, std::chrono::hours(1));
  EXPECT_EQ(queue.SetTimeout(qo::kWaitForever), qo::kOk);
  std::chrono::seconds seconds{};
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_TIMEOUT, &seconds), qo::kOk);
  EXPECT_EQ(seconds, std::chrono::seconds(4294967));

  // Integers: 32 bits travel; what they cannot hold is refused before the
  // queue is asked.
  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_MAX_DEPTH, 5L), qo::kOk);
  long depth = 0;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth), qo::kOk);
  EXPECT_EQ(depth, 5);
  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_PARAM, std::int64_t{-1}), qo::kOk);
  std::int64_t param = 0;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_PARAM, &param), qo::kOk);
  EXPECT_EQ(param, -1) << "a signed reader sees the 32 bits signed";
  std::uint64_t bits = 0;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_PARAM, &bits), qo::kOk);
  EXPECT_EQ(bits, 0xFFFFFFFFu) << "an unsigned one unsigned";
  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_MAX_DEPTH, std::uint64_t{1} << 32),
            qo::kInvalidParam);
  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_MAX_DEPTH, std::int64_t{-0x80000001LL}),
            qo::kInvalidParam);
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth), qo::kOk);
  EXPECT_EQ(depth, 5) << "a refused value leaves the option alone";

  // The put timeout where the option table has it.
  const int putTimeout = queue.SetPutTimeout(std::chrono::milliseconds(250));
  if (qo::kPutTimeoutOption < 0) {
    EXPECT_EQ(putTimeout, qo::kOptionUnsupported);
  } else {
    EXPECT_EQ(putTimeout, qo::kOk);
    std::chrono::milliseconds put{};
    EXPECT_EQ(queue.GetOption(qo::kPutTimeoutOption, &put), qo::kOk);
    EXPECT_EQ(put, std::chrono::milliseconds(250));
  }
}

// Integers into the options whose field is unsigned: a negative value is
// refused, whatever its width, before the queue is asked (a TIMEOUT of -1
// would wait without limit, a MAX_DEPTH of -1 never fill); the same value
// into a signed field goes through. An unsigned field reads back unsigned
// into a signed integer wider than 32 bits.
TEST(CppLayer, NegativeIntegersAreRefusedForUnsignedOptions) {
  qo::Queue queue = OpenQueue();
  ASSERT_TRUE(queue);
  struct Case {
    const char* what;
    int option;
    std::int64_t value;
    int status;
    std::uint32_t stored;  // the option's bits afterwards (9 before)
  };
  std::vector<Case> cases = {
      {"TIMEOUT -1", qo::OPT_MSGQUEUE_TIMEOUT, -1, qo::kInvalidParam, 9},
      {"TIMEOUT -2^31", qo::OPT_MSGQUEUE_TIMEOUT, -0x80000000LL, qo::kInvalidParam, 9},
      {"TIMEOUT 0", qo::OPT_MSGQUEUE_TIMEOUT, 0, qo::kOk, 0},
      {"TIMEOUT 0xFFFFFFFF", qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFLL, qo::kOk, 0xFFFFFFFFu},
      {"MAX_DEPTH -1", qo::OPT_MSGQUEUE_MAX_DEPTH, -1, qo::kInvalidParam, 9},
      {"MAX_DEPTH 3", qo::OPT_MSGQUEUE_MAX_DEPTH, 3, qo::kOk, 3},
      {"PARAM -1", qo::OPT_MSGQUEUE_PARAM, -1, qo::kOk, 0xFFFFFFFFu},
  };
  if (qo::kPutTimeoutOption >= 0) {
    cases.push_back({"PUT_TIMEOUT -1", qo::kPutTimeoutOption, -1, qo::kInvalidParam, 9});
    cases.push_back({"PUT_TIMEOUT 5", qo::kPutTimeoutOption, 5, qo::kOk, 5});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reset = [&] {
      ASSERT_EQ(queue.SetOption(c.option, 9u), qo::kOk);
    };
    const auto stored = [&] {
      std::uint32_t bits = 0;
      EXPECT_EQ(queue.GetOption(c.option, &bits), qo::kOk);
      return bits;
    };
    reset();
    EXPECT_EQ(queue.SetOption(c.option, c.value), c.status) << "as int64_t";
    EXPECT_EQ(stored(), c.stored) << "as int64_t";
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      reset();
      EXPECT_EQ(queue.SetOption(c.option, static_cast<int>(c.value)), c.status) << "as int";
      EXPECT_EQ(stored(), c.stored) << "as int";
    }
  }

  ASSERT_EQ(queue.SetTimeout(qo::kWaitForever), qo::kOk);
  std::int64_t wide = 0;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_TIMEOUT, &wide), qo::kOk);
  EXPECT_EQ(wide, 0xFFFFFFFFLL) << "an unsigned field into a wide signed reader";
  std::int32_t narrow = 0;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_TIMEOUT, &narrow), qo::kOk);
  EXPECT_EQ(narrow, -1) << "32 bits into 32 bits";
}

// One const Message Put from several threads at once, each into a queue of
// its own (so that no queue's lock orders the Puts): the block counts every
// holder, and its hook runs once, for the last of them. A Message made by
// SetExternal counts its holders from the start.
TEST(CppLayer, OneConstMessagePutFromThreadsAtOnce) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 100;
  std::vector<qo::Queue> queues;
  for (int i = 0; i < kThreads; ++i) {
    queues.push_back(OpenQueue());
    ASSERT_TRUE(queues.back());
  }
  int hooks = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      qo::Message made;
      ASSERT_EQ(made.SetExternal(&CountHook, nullptr, &hooks), qo::kOk);
      const qo::Message& msg = made;
      ASSERT_NE(msg.get()->flags & qo::kMsgShared, 0) << "counted from the start";
      ASSERT_EQ(msg.Block()->refs, 1);
      std::atomic<int> ready{0};
      std::vector<std::thread> putters;
      for (int i = 0; i < kThreads; ++i) {
        putters.emplace_back([&, i] {
          ++ready;
          while (ready.load() < kThreads) std::this_thread::yield();
          EXPECT_EQ(queues[static_cast<std::size_t>(i)].Put(msg), qo::kOk);
        });
      }
      for (std::thread& t : putters) t.join();
      ASSERT_EQ(msg.Block()->refs, kThreads + 1) << "round " << round;
    }
    ASSERT_EQ(hooks, round) << "the queues still hold the block";
    for (qo::Queue& q : queues) ASSERT_EQ(q.Clear(), qo::kOk);
    ASSERT_EQ(hooks, round + 1) << "the last holder ran the hook once";
  }
}
