// The C++ layer: the queue handle's release sequence, self-clearing
// records, typed options, status names and texts, and the version header
// held to what the build produced.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qo/cpp.h"
#include "qo/version.h"

namespace {

// The context must point to an int that outlives every reference to the block, because the hook
// may run as late as the queue's release.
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
  // Both paths are noted as "GetOptions", so the trace shows that the kind was asked for, whether
  // or not it could be read.
  int GetOptions(int option, void* value, int size) override {
    if (option != qo::OPT_MSGQUEUE_KIND || kind_ == nullptr) {
      return Note("GetOptions", qo::kOptionUnsupported);
    }
    std::snprintf(static_cast<char*>(value), static_cast<std::size_t>(size), "%s", kind_);
    return Note("GetOptions");
  }
  int Open(int, const char*, int, const char*) override { return Note("Open"); }
  int Close() override { return Note("Close"); }
  // Not noted, like the other functions here that return a constant: a call to one of them does
  // not show in an expected trace.
  int ReservedOp1(int, int) override { return 0; }
  int Get(qo::CMsg*) override { return Note("Get"); }
  int ReservedOp2(int, int, int) override { return 0; }
  int Put(qo::CMsg*) override { return Note("Put"); }
  bool IsOpen() override { return false; }
  bool IsEmpty() override { return true; }
  int Clear() override { return Note("Clear"); }
  unsigned GetCount() override { return 0; }

 private:
  // Logs the call and passes the result through, so an override can do both in one return
  // statement.
  int Note(const char* call, int result = qo::kOk) {
    calls_->push_back(call);
    return result;
  }
  // Borrowed. The log has to outlive the queue, since the handle's last calls are made while the
  // queue is being let go.
  std::vector<std::string>* calls_;
  int initializeResult_;
  const char* kind_;
};

// What the recording queues' create and release functions see.
std::vector<std::string> g_calls;
// The create function is a plain function pointer without a context argument, so the tests steer
// it through these globals. SetUp puts them back before each case; g_className is not reset and is
// valid only after a create call.
int g_initializeResult = qo::kOk;
bool g_createNothing = false;
const char* g_kind = "mem";
std::string g_className;

// Answers kOk even when it makes nothing, so the handle has to check the pointer as well as the
// status.
int CreateRecording(qo::IObject** out, const char* className) {
  g_className = className;
  *out = g_createNothing ? nullptr : new RecordingQueue(&g_calls, g_initializeResult, g_kind);
  return qo::kOk;
}
int ReleaseRecording(qo::IObject* object) {
  // Noted before Destroy, into a log outside the object, so the entry survives it.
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
  // "memory" is there because it begins with "mem": only the exact text may lead to Clear. An
  // unreadable kind counts as records kept elsewhere, so they are left alone.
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
      // A value the test does not expect back, so the check for kOk proves that Create wrote the
      // status.
      int status = -99;
      qo::Queue queue =
          qo::Queue::Create(&CreateRecording, &ReleaseRecording, "CAnyQueue", &status);
      ASSERT_TRUE(queue);
      EXPECT_EQ(status, qo::kOk);
      EXPECT_EQ(g_className, "CAnyQueue");
      EXPECT_EQ(queue.ReleaseFunction(), &ReleaseRecording);
      // A trace of five calls is the one with Clear; without it there are four. This check asks
      // the queue for its kind and so adds a "GetOptions" of its own to the log.
      EXPECT_EQ(qo::HoldsItsRecords(*queue.get()), c.calls.size() == 5);
      // Drops what creation and the checks logged. The handle goes at the closing brace, so only
      // its release sequence is left to compare.
      g_calls.clear();
    }
    EXPECT_EQ(g_calls, c.calls) << (c.kind != nullptr ? c.kind : "no kind");
  }
  // Without a class name: the in-process class.
  qo::Queue queue = qo::Queue::Create(&CreateRecording, &ReleaseRecording);
  // The name is recorded on creation, so it can be read while the queue is still alive.
  EXPECT_EQ(g_className, "CMsgQueueStl");
}

TEST_F(CppQueueHandle, MovesOwnershipAndReleasesOnce) {
  qo::Queue first = qo::Queue::Create(&CreateRecording, &ReleaseRecording);
  qo::Queue second = qo::Queue::Create(&CreateRecording, &ReleaseRecording);
  // Drops the two "Initialize" entries, so the empty checks below see only what moving does.
  g_calls.clear();

  qo::Queue moved(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(g_calls.empty());

  second = std::move(moved);  // second's own queue goes now, the moved one stays
  EXPECT_EQ(g_calls, (Calls{"GetOptions", "Clear", "Close", "Uninitialize", "release"}));
  EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move)

  g_calls.clear();
  // Detach hands the queue to the caller without calling anything on it. The handle is empty
  // afterwards, which is why the Reset below finds nothing to do.
  qo::IMsgQueue* detached = second.Detach();
  second.Reset();  // empty: nothing to release
  EXPECT_TRUE(g_calls.empty());
  // The test owns the detached queue now and has to release it itself, or it would leak.
  ReleaseRecording(detached);
}

TEST_F(CppQueueHandle, FailedCreationLeavesNothingBehind) {
  int status = 0;
  g_createNothing = true;  // the class is not there
  // The create function reports kOk here, yet the null object has to come out as an empty handle
  // with kFailed.
  EXPECT_FALSE(qo::Queue::Create(&CreateRecording, &ReleaseRecording, &status));
  EXPECT_EQ(status, qo::kFailed);

  g_createNothing = false;
  g_initializeResult = qo::kCreateResourceFailed;
  g_calls.clear();
  EXPECT_FALSE(qo::Queue::Create(&CreateRecording, &ReleaseRecording, &status));
  EXPECT_EQ(status, qo::kCreateResourceFailed);
  // The object exists, so it must be released, but it was never initialised: no Clear, Close or
  // Uninitialize may run on it. The status is the one that Initialize gave.
  EXPECT_EQ(g_calls, (Calls{"Initialize", "release"}));

  // A missing create function, a missing class name and an empty library all end the same way: an
  // empty handle and kFailed, with no crash on the null.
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
  // An unknown class name gives an empty handle and a status rather than a queue of the default
  // class.
  EXPECT_FALSE(qo::Queue::Create("CMsgQueueNone", &status));
  EXPECT_EQ(status, qo::kFailed);
}

// A plug-in loaded by file name: its classes, a queue made from it, and
// what a failed load says.
TEST(CppLayer, LibraryLoadsLooksUpAndReportsWhatFailed) {
  // Starts with text in it to show that a successful load empties it.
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
  // The handle must release the queue through the module that made it, not through the linked
  // library's function.
  EXPECT_EQ(queue.ReleaseFunction(), library.ReleaseFunction());
  qo::Library copy = library;  // copies share the module
  library.Reset();
  EXPECT_FALSE(library);
  EXPECT_EQ(library.ClassNames(), std::vector<std::string>{});
  // The queue runs code of the loaded module, so from here on it has to work although library has
  // already let go of its share.
  ASSERT_EQ(queue.Open(3, "loaded"), qo::kOk);
  qo::Message msg;
  // Seven characters and the NUL, so the payload can be compared as a C string after the Get.
  msg.SetInline("by name", 8);
  ASSERT_EQ(queue.Put(msg), qo::kOk);
  qo::Message got;
  ASSERT_EQ(queue.Get(got), qo::kOk);
  EXPECT_STREQ(reinterpret_cast<const char*>(got.Data()), "by name");
  EXPECT_FALSE(qo::Queue::Create(copy, "CMsgQueueNone", &status));
  EXPECT_EQ(status, qo::kFailed);

  const std::string missing = std::string(QO_BUILT_LIBRARY_PATH) + ".none";
  EXPECT_FALSE(qo::Library::Load(missing, &error));
  // rfind with position 0 matches only at the start, so this tests the prefix. What follows it
  // comes from the system and is only required to be non-empty.
  EXPECT_EQ(error.rfind("cannot load " + missing + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), ("cannot load " + missing + ": ").size()) << "a cause";
  EXPECT_FALSE(qo::Library::Load(static_cast<const char*>(nullptr), &error));
  EXPECT_NE(error, "");
  // A module of the system, without the exports.
#if defined(_WIN32)
  const char* other = "kernel32.dll";
#else
  const char* other = "libm.so.6";
#endif
  // This module does load, so the failure comes from looking up the exports, and the text names
  // CreateObject as the missing one.
  EXPECT_FALSE(qo::Library::Load(other, &error));
  EXPECT_EQ(error, std::string(other) + " lacks the export CreateObject");
}

// The real queue: a handle let go with external messages still stored runs
// each hook once (Close alone would drop them without their hooks).
TEST(CppLayer, QueueHandleReleasesStoredBlocks) {
  // Declared outside the block because the hooks run when the handle goes at its end.
  int hooks = 0;
  {
    int status = -99;
    qo::Queue queue = qo::Queue::Create(&status);
    ASSERT_TRUE(queue) << status;
    ASSERT_EQ(queue.Open(7, "cpp"), qo::kOk);
    for (int i = 0; i < 3; ++i) {
      qo::Message msg;
      // The local message drops its reference at the end of each pass, leaving the stored record
      // as the block's last holder. That is why the count is still 0 after the loop and reaches 3
      // only with the handle.
      ASSERT_EQ(msg.SetExternal(&CountHook, nullptr, &hooks), qo::kOk);
      ASSERT_EQ(queue.Put(msg), qo::kOk);
    }
    EXPECT_EQ(hooks, 0);
  }
  EXPECT_EQ(hooks, 3);
}

// The references in order: a holds one, copying to b makes two, moving to c keeps two and empties
// a, refilling b leaves one, and assigning an empty message to c drops the last and runs the hook.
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
  // Still 1 after all three messages are destroyed: the emptied ones must not release the block
  // again.
  EXPECT_EQ(hooks, 1);

  qo::Message empty;
  // A null hook is refused and the record stays empty, so there is nothing to clear afterwards.
  EXPECT_EQ(empty.SetExternal(nullptr), qo::kInvalidParam);
  EXPECT_EQ(empty.Type(), qo::kMsgEmpty);
}

TEST(CppLayer, MessageRoundTripThroughQueue) {
  qo::Queue queue = qo::Queue::Create();
  ASSERT_TRUE(queue);
  int hooks = 0;
  qo::Message out;
  out.SetInline("hello", 6);
  // This queue is never opened: the in-process class takes Put and Get once it is initialised.
  ASSERT_EQ(queue.Put(out), qo::kOk);
  // Refilling the message after the Put must not touch the stored record, which still has to come
  // out as "hello".
  ASSERT_EQ(out.SetExternal(&CountHook, nullptr, &hooks), qo::kOk);
  ASSERT_EQ(queue.Put(out), qo::kOk);

  qo::Message in;
  ASSERT_EQ(queue.Get(in), qo::kOk);
  EXPECT_STREQ(reinterpret_cast<const char*>(in.Data()), "hello");
  ASSERT_EQ(queue.Get(in), qo::kOk);
  // The same block, not a copy: the queue passes the reference on, so in and out each hold one.
  // The hook runs only after both are cleared.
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
  // The free function works on any queue interface pointer, here with a signed target.
  EXPECT_EQ(qo::GetOption(*queue.get(), qo::OPT_MSGQUEUE_ID, &id), qo::kOk);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_ID, 9), qo::kOptionReadOnly);

  // Texts come back whole, beyond any first buffer size, and at the sizes
  // where a cut text would just fill it.
  for (std::size_t length : {0u, 255u, 256u, 511u, 5000u}) {
    // In a 256-byte buffer a whole text of 255 characters and a longer one cut to 255 look alike,
    // so the length read back does not tell them apart. 511 is the same edge for 512 bytes.
    const std::string text(length, 't');
    EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_USERSTR, text), qo::kOk);
    // Old text in the target shows that a length of 0 really empties it.
    std::string back = "old";
    EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_USERSTR, &back), qo::kOk);
    EXPECT_EQ(back, text) << length;
  }
  std::string kind;
  EXPECT_EQ(queue.GetOption(qo::OPT_MSGQUEUE_KIND, &kind), qo::kOk);
  EXPECT_EQ(kind, "mem");

  EXPECT_EQ(queue.SetOption(qo::OPT_MSGQUEUE_USERSTR, static_cast<const char*>(nullptr)),
            qo::kInvalidParam);
  // The cast selects the text form; a bare nullptr would not say which type of value is meant.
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
  // The macro turns each entry of the status table into a row, with #name giving the name as text,
  // so a code added to the table is tested without a change here.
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
    // A null template means the table has no text for this code. StatusText must then supply one
    // of its own, not the fallback for unknown codes.
    if (row.tmpl != nullptr) {
      EXPECT_STREQ(text, row.tmpl);
    } else {
      EXPECT_STRNE(text, "unknown status code") << row.name;
    }
    // insert reports false for a text already in the set, so two codes cannot share one.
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
