// A host built as C++11 (the standard the targets declare) that uses every
// part of the public headers: the layer's templates are instantiated here,
// so the build itself is the check; the run moves records both ways.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qo/cpp.h"
#include "qo/export.h"
#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"
#include "qo/version.h"

static_assert(__cplusplus == 201103L, "built as C++11");

namespace {

void CountHook(void* /*hookData*/, void* hookCtx) { ++*static_cast<int*>(hookCtx); }

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++g_failures;
  }
}

// One queue, linked or loaded: options of both kinds, an inline and an
// external record, and the handle's release.
void Exercise(qo::Queue queue, const char* how) {
  Check(static_cast<bool>(queue), how);
  if (!queue) return;
  Check(queue.Open(11, "cxx11") == qo::kOk, "Open");
  Check(queue.SetOption(qo::OPT_MSGQUEUE_TIMEOUT, 0u) == qo::kOk, "SetOption unsigned");
  Check(queue.SetOption(qo::OPT_MSGQUEUE_PARAM, std::int32_t{5}) == qo::kOk, "SetOption int");
  Check(queue.SetOption(qo::OPT_MSGQUEUE_USERSTR, std::string("user")) == qo::kOk,
        "SetOption string");
  std::string kind;
  Check(queue.GetOption(qo::OPT_MSGQUEUE_KIND, &kind) == qo::kOk && kind == "mem", "kind");
  std::uint32_t param = 0;
  Check(queue.GetOption(qo::OPT_MSGQUEUE_PARAM, &param) == qo::kOk && param == 5, "param");

  int hooks = 0;
  {
    qo::Message inlineMsg;
    inlineMsg.SetInline("eleven", 7);
    qo::Message external;
    Check(external.SetExternal(&CountHook, nullptr, &hooks) == qo::kOk, "SetExternal");
    qo::Message copy(external);
    qo::Message moved(std::move(copy));
    Check(queue.Put(inlineMsg) == qo::kOk && queue.Put(moved) == qo::kOk, "Put");
    qo::Message got;
    Check(queue.Get(got) == qo::kOk && got.Type() == qo::kMsgInline, "Get inline");
    Check(queue.Get(got) == qo::kOk && got.Block() == external.Block(), "Get external");
    Check(queue.Get(got) == qo::kNoMessage, "Get empty");
    Check(std::string(qo::StatusName(qo::kNoMessage)) == "kNoMessage", "StatusName");
    queue.Put(got);  // stored when the handle goes: its Clear releases it
  }
  queue.Reset();
  Check(hooks == 1, "hook ran once");
}

}  // namespace

int main() {
  Exercise(qo::Queue::Create("CMsgQueueStl"), "linked");
  std::string error;
  qo::Library library = qo::Library::Load(QO_BUILT_LIBRARY_PATH, &error);
  Check(static_cast<bool>(library), error.c_str());
  std::vector<std::string> names = library.ClassNames();
  Check(names.size() == 1 && names[0] == "CMsgQueueStl", "ClassNames");
  Exercise(qo::Queue::Create(library, "CMsgQueueStl"), "loaded");
  if (g_failures == 0) std::printf("C++11 host: ok (%s)\n", QO_MSGQUEUESTL_VERSION_STRING);
  return g_failures == 0 ? 0 : 1;
}
