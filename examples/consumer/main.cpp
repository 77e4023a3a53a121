// A small host linked against the installed library: one queue, one inline
// and one external message, a timed-out wait, and the error codes and texts
// along the way. Exits 0 when everything behaved as documented.
#include <cstdio>
#include <cstring>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"

namespace {

int g_failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++g_failures;
  }
}

// The release hook of the external message's block: runs once, on the
// thread that lets go of the block last. Inside the queue (Get, Clear) it
// runs holding the queue's lock, so it must be short and must not wait.
void ReleaseText(void* hookData, void* hookCtx) {
  delete[] static_cast<char*>(hookData);
  ++*static_cast<int*>(hookCtx);
}

}  // namespace

int main() {
  qo::IObject* object = nullptr;
  if (CreateObject(&object, "CMsgQueueStl") != qo::kOk || object == nullptr) {
    std::printf("FAILED: no CMsgQueueStl\n");
    return 1;
  }
  std::printf("created %s %s\n", object->GetClassInfo()->name, object->GetClassInfo()->version);
  auto* queue = static_cast<qo::IMsgQueue*>(object);

  Expect(queue->Initialize() == qo::kOk, "Initialize");
  Expect(queue->Open(7, "orders", 0, nullptr) == qo::kOk, "Open");
  unsigned waitMs = 50;
  Expect(queue->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &waitMs, sizeof waitMs) == qo::kOk,
         "SetOptions TIMEOUT");

  // An inline message: the bytes travel in the record.
  qo::CMsg msg{};
  msg.SetInline("hello", 6);
  Expect(queue->Put(&msg) == qo::kOk, "Put inline");

  // An external message: the record points at a block whose hook frees the
  // data once every holder has let go.
  int released = 0;
  char* text = new char[16];
  std::strcpy(text, "external");
  qo::CMsg ext{};
  ext.SetExternal(qo::NewMsgBlock(&ReleaseText, text, &released));
  Expect(queue->Put(&ext) == qo::kOk, "Put external");
  ext.Clear();  // the queue holds its own reference now
  Expect(released == 0, "hook waits for the queue's reference");

  qo::CMsg got{};
  Expect(queue->Get(&got) == qo::kOk && got.type == qo::kMsgInline &&
             std::strcmp(reinterpret_cast<char*>(got.data), "hello") == 0,
         "Get inline");
  Expect(queue->Get(&got) == qo::kOk && got.type == qo::kMsgExternal &&
             std::strcmp(static_cast<char*>(got.Block()->hookData), "external") == 0,
         "Get external");
  got.Clear();  // the last holder: the hook runs here
  Expect(released == 1, "hook ran once");

  // An empty queue answers 100 after the wait time; that is no failure.
  Expect(queue->Get(&got) == qo::kNoMessage, "Get on an empty queue");

  // A failure keeps its code and text in the object.
  int id = 9;
  const int rc = queue->SetOptions(qo::OPT_MSGQUEUE_ID, &id, sizeof id);
  std::printf("SetOptions(OPT_MSGQUEUE_ID) = %d: %s\n", rc, queue->GetErrorText());
  Expect(rc == qo::kOptionReadOnly && queue->GetErrorCode() == qo::kOptionReadOnly,
         "read-only option refused");

  unsigned puts = 0;
  Expect(queue->GetOptions(qo::OPT_MSGQUEUE_OUTPUT_COUNT, &puts, sizeof puts) == qo::kOk &&
             puts == 2,
         "OUTPUT_COUNT");

  queue->Close();
  queue->Uninitialize();
  ReleaseObject(object);
  std::printf("%s\n", g_failures == 0 ? "consumer OK" : "consumer FAILED");
  return g_failures == 0 ? 0 : 1;
}
