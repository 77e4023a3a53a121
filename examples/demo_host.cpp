// qo_demo_host: a host program that loads the message queue library at run
// time by file name, lists its classes, creates a queue, and moves tagged
// inline and external messages between producer and consumer threads for a
// few seconds. It then checks that every message arrived exactly once and
// that every external block's release hook ran exactly once, and exits 0
// only if both hold.
//
// With --mode produce and --mode consume the two halves run in two
// processes on one queue that both reach by name, e.g. a CMsgQueueRedis of
// libqoMsgQueueRedis.so.1 at --connect redis://127.0.0.1:6379: the producers
// end with one closing record each that tells the consumers how many they
// sent, and the consumers check that each arrived exactly once and in the
// order of its producer.
//
// The host links nothing of the library: it compiles against the public
// headers alone, in which the record operations it performs on its own side
// (Clear on the records it holds) are inline. demo_args.cpp reads the
// command line, demo_run.cpp runs the threads, demo_report.cpp writes what
// they did; this file loads the library and drives the queue around them.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "console.h"
#include "demo_args.h"
#include "demo_report.h"
#include "demo_run.h"
#include "library.h"
#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"

namespace {

using demo::Clock;
using demo::Code;
using demo::Mode;
using demo::Options;
using demo::SecondsSince;
using demo::Verdict;

constexpr int kQueueId = 1;

// The host environment handed to SetEnv; the library calls OnSetEnv once
// per accepted SetEnv.
class DemoHost final : public qo::IHost {
 public:
  std::int32_t OnSetEnv() override {
    ++calls;
    return 1;
  }
  int calls = 0;
};

struct Exports {
  qo::CreateObjectFn createObject = nullptr;
  qo::QueryObjectsFn queryObjects = nullptr;
  qo::ReleaseObjectFn releaseObject = nullptr;
  qo::SetEnvFn setEnv = nullptr;
};

template <typename Fn>
bool Resolve(demo::Library& library, const char* name, Fn* fn) {
  void* address = library.Symbol(name);
  if (address == nullptr) {
    std::printf("  export %s not found: %s\n", name, library.Error().c_str());
    return false;
  }
  *fn = reinterpret_cast<Fn>(address);
  return true;
}

// Loads the library and resolves its four exports by name.
bool LoadExports(demo::Library& library, const std::string& path, Exports* exports) {
  if (!library.Open(path)) {
    std::printf("library   cannot load %s: %s\n", path.c_str(), library.Error().c_str());
    return false;
  }
  std::printf("library   %s (loaded at run time)\n", path.c_str());
  if (!Resolve(library, "CreateObject", &exports->createObject) ||
      !Resolve(library, "QueryObjects", &exports->queryObjects) ||
      !Resolve(library, "ReleaseObject", &exports->releaseObject) ||
      !Resolve(library, "SetEnv", &exports->setEnv)) {
    return false;
  }
  std::printf("exports   CreateObject, QueryObjects, ReleaseObject, SetEnv\n");
  return true;
}

// Hands the library the host's environment record, then lists the classes
// it can create.
void Introduce(const Exports& exports, Verdict& verdict) {
  // The library keeps the record's address; it lives until after unloading.
  static DemoHost host;
  static qo::HostEnv env{&host, 1};
  int rc = exports.setEnv(&env);
  std::printf("SetEnv    %s (OnSetEnv called %d time%s)\n", Code(rc).c_str(), host.calls,
              host.calls == 1 ? "" : "s");
  verdict.Check(rc == 0, "SetEnv refused the host's record");

  qo::ClassInfo* classes[32] = {};
  unsigned short count = 0;
  rc = exports.queryObjects(&count, classes, 32);
  std::printf("classes   QueryObjects %s: %u creatable\n", Code(rc).c_str(), count);
  for (unsigned short i = 0; i < count; ++i) {
    const qo::ClassInfo* c = classes[i];
    std::printf("          %-14s version %s  id 0x%08" PRIX32, c->name, c->version, c->id);
    if (c->parent != nullptr) {
      std::printf("  (implements %s %s)", c->parent->name, c->parent->version);
    }
    std::printf("\n");
  }
}

// Creates an object of the class asked for; null (and nothing left to
// release) when that fails or makes another class.
qo::IMsgQueue* CreateQueue(const Exports& exports, const char* className) {
  qo::IObject* object = nullptr;
  const int rc = exports.createObject(&object, className);
  if (rc != 0 || object == nullptr) {
    std::printf("queue     CreateObject(\"%s\") returned %s and %s\n", className,
                Code(rc).c_str(), object == nullptr ? "no object" : "an object");
    if (object != nullptr) exports.releaseObject(object);
    return nullptr;
  }
  if (std::strcmp(object->GetClassInfo()->name, className) != 0) {
    std::printf("queue     CreateObject made a %s\n", object->GetClassInfo()->name);
    exports.releaseObject(object);
    return nullptr;
  }
  return static_cast<qo::IMsgQueue*>(object);
}

std::string GetTextOption(qo::IMsgQueue* queue, int option, int* rc) {
  char text[64] = {};
  *rc = queue->GetOptions(option, text, sizeof text);
  return text;
}

// Initialises and opens the queue and sets its depth limit and wait time.
// *externals: whether it carries external messages, which only an
// in-process queue (kind "mem") does.
bool PrepareQueue(qo::IMsgQueue* queue, const Options& options, bool* externals,
                  Verdict& verdict) {
  const int initialized = queue->Initialize();
  const int opened = queue->Open(kQueueId, options.name.c_str(), 0, options.connect.c_str());
  if (opened != 0) {
    std::printf("queue     Open returned %s: %s\n", Code(opened).c_str(), queue->GetErrorText());
  }
  std::uint32_t depth = options.depth;
  std::uint32_t waitMs = demo::kWaitMs;
  const int depthSet = queue->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, sizeof depth);
  const int waitSet = queue->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &waitMs, sizeof waitMs);
  int nameRc = 0;
  int kindRc = 0;
  const std::string name = GetTextOption(queue, qo::OPT_MSGQUEUE_NAME, &nameRc);
  const std::string kind = GetTextOption(queue, qo::OPT_MSGQUEUE_KIND, &kindRc);
  std::printf("queue     CreateObject(\"%s\") 0, Initialize %d, Open %d: name \"%s\", kind \"%s\"\n",
              options.className.c_str(), initialized, opened, name.c_str(), kind.c_str());
  std::printf("options   SetOptions MAX_DEPTH %u: %d, TIMEOUT %u ms: %d\n", depth, depthSet,
              waitMs, waitSet);
  *externals = kind == "mem";
  return verdict.Check(initialized == 0 && opened == 0 && depthSet == 0 && waitSet == 0 &&
                           nameRc == 0 && kindRc == 0,
                       "the queue could not be prepared");
}

// Makes the library write one debugger line, with a refusal that changes
// nothing (the queue's id is read only), for DebugLines::Start.
std::function<void()> ProvokeLine(qo::IMsgQueue* queue) {
  return [queue] {
    std::int32_t id = kQueueId;
    queue->SetOptions(qo::OPT_MSGQUEUE_ID, &id, sizeof id);
  };
}

// Runs the threads and reports what they did.
void MoveMessages(qo::IMsgQueue* queue, const Options& options, bool externals,
                  Verdict& verdict) {
  demo::ReportRunStart(options, externals);
  // Every refused Put writes a debugger line: see where they go, and count
  // them when nobody else listens.
  demo::DebugLines debugLines;
  debugLines.Start(ProvokeLine(queue));
  demo::ReportDebugLinesStart(debugLines);
  std::fflush(stdout);

  demo::Run run(queue, options, externals);
  demo::Progress progress(demo::StdoutIsTerminal());
  run.Go(progress);
  progress.Finish();
  debugLines.Stop();

  // Whatever a failed run left stored goes back now, running its hooks. (A
  // producing process leaves its records to the consumers.)
  const unsigned left = options.mode == Mode::kProduce ? 0 : queue->GetCount();
  if (left != 0) {
    const int rc = queue->Clear();
    std::printf("  %u message%s left in the queue; Clear returned %s\n", left,
                left == 1 ? "" : "s", Code(rc).c_str());
  }
  const demo::RunOutcome outcome = run.Outcome();
  demo::ReportRun(outcome, options, debugLines, verdict);
  demo::ReportCounters(queue, options, outcome, verdict);
}

// The two answers a host meets besides success: a full queue and a wait that
// ends without a message.
void ShowRefusals(qo::IMsgQueue* queue, Verdict& verdict) {
  std::uint32_t depth = 2;
  int rc = queue->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, sizeof depth);
  qo::CMsg msg{};
  const char text[] = "hello";
  msg.SetInline(text, sizeof text);
  const int first = queue->Put(&msg);
  const int second = queue->Put(&msg);
  demo::DebugLines debugLines;
  debugLines.Start(ProvokeLine(queue));
  const int third = queue->Put(&msg);
  debugLines.Stop();
  std::printf("\nfull queue       MAX_DEPTH %u: Put %d, Put %d, Put %s\n", depth, first, second,
              Code(third).c_str());
  std::printf("                 GetErrorCode %d, GetErrorText \"%s\"\n", queue->GetErrorCode(),
              queue->GetErrorText());
  demo::ReportDebugLine(debugLines);
  verdict.Check(rc == 0 && first == 0 && second == 0 && third == qo::kQueueFull,
                "a queue at its depth limit did not answer 521");
  const int cleared = queue->Clear();

  std::uint32_t waitMs = 100;
  rc = queue->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &waitMs, sizeof waitMs);
  const auto start = Clock::now();
  const int got = queue->Get(&msg);
  const double waited = SecondsSince(start) * 1000;
  std::printf("timed-out wait   Clear %d, TIMEOUT %u ms: Get %s after %.1f ms\n", cleared,
              waitMs, Code(got).c_str(), waited);
  std::printf("                 GetErrorCode %d, GetErrorText \"%s\"\n"
              "                 (a timeout is no failure: the last failure's text stays)\n",
              queue->GetErrorCode(), queue->GetErrorText());
  verdict.Check(rc == 0 && cleared == 0 && got == qo::kNoMessage,
                "a wait on an empty queue did not answer 100");
  msg.Clear();
}

// Clear, Close, Uninitialize and ReleaseObject, then the library unloaded.
void ReleaseQueue(qo::IMsgQueue* queue, const Options& options, const Exports& exports,
                  demo::Library& library, Verdict& verdict) {
  // A producing process leaves its records to the consumers.
  const int cleared = options.mode == Mode::kProduce ? 0 : queue->Clear();
  const int closed = queue->Close();
  const int uninitialized = queue->Uninitialize();
  const int released = exports.releaseObject(queue);
  library.Close();
  std::printf("\nreleased  Clear %d, Close %d, Uninitialize %d, ReleaseObject %d, "
              "library unloaded\n",
              cleared, closed, uninitialized, released);
  verdict.Check(cleared == 0 && closed == 0 && uninitialized == 0 && released == 0,
                "releasing the queue failed");
}

int RunHost(const Options& options) {
  Verdict verdict;
  const std::string path = !options.library.empty()
                               ? options.library
                               : demo::ExecutableDir() + demo::LibraryFileName();
  std::printf("%s: %s, depth limit %u%s, wait %u ms\n", demo::kProgram,
              demo::ThreadsLine(options).c_str(), options.depth,
              options.depth == 0 ? " (none)" : "", demo::kWaitMs);

  demo::Library library;
  Exports exports;
  if (!LoadExports(library, path, &exports)) return demo::kExitFailed;
  Introduce(exports, verdict);
  qo::IMsgQueue* queue = CreateQueue(exports, options.className.c_str());
  if (queue == nullptr) return demo::kExitFailed;

  bool externals = true;
  if (PrepareQueue(queue, options, &externals, verdict)) {
    MoveMessages(queue, options, externals, verdict);
    if (options.mode == Mode::kBoth) ShowRefusals(queue, verdict);
  }
  ReleaseQueue(queue, options, exports, library, verdict);

  // Flushed now: a leak checker may end the process before stdio would.
  if (verdict.Ok()) {
    std::printf("result    OK\n");
    std::fflush(stdout);
    return demo::kExitOk;
  }
  for (const std::string& failure : verdict.Failures()) {
    std::printf("result    FAILED: %s\n", failure.c_str());
  }
  std::fflush(stdout);
  return demo::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = demo::ParseOptions(argc, argv);
  return RunHost(options);
}
