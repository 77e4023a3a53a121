// A correct host built with -fsanitize=thread and linked to the ordinary
// library, which is not instrumented: the race detector sees the host's
// memory only, and learns of the queue's lock, event and shared blocks from
// the library's announcements. Any report it makes here is a false one.
//
// What it does, as hosts do: producers fill plain (not atomic) payloads and
// put them as external messages, or inline ones; consumers wait in Get, read
// the payloads and let go of them; a block shared by two records on two
// queues is let go of last by whichever side comes last, in the host or in
// the library (a Get that clears a record it still holds), with no other
// ordering between the two; producers refused by a full queue at once keep
// the failure's text in it; then Close wakes the readers, which end, and
// the queues are cleared and released.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"

namespace {

constexpr int kProducers = 3;
constexpr int kConsumers = 3;
constexpr int kPerProducer = 2000;
constexpr int kShared = 300;

struct Payload {
  int producer;
  int sequence;
  char text[48];
};

// Frees the payload on whichever thread lets go last, and counts: hooks run
// on several threads at once.
std::atomic<int> g_freed{0};

void FreePayload(void* hookData, void* /*hookCtx*/) {
  delete static_cast<Payload*>(hookData);
  g_freed.fetch_add(1, std::memory_order_relaxed);
}

qo::IMsgQueue* MakeQueue(int id) {
  qo::IObject* object = nullptr;
  if (CreateObject(&object, "CMsgQueueStl") != qo::kOk || object == nullptr) {
    return nullptr;
  }
  auto* q = static_cast<qo::IMsgQueue*>(object);
  if (q->Initialize() != qo::kOk || q->Open(id, "race-host", 0, "") != qo::kOk) {
    return nullptr;
  }
  unsigned forever = 0xFFFFFFFFu;
  q->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &forever, 4);
  return q;
}

// Reads what arrives until the queue is closed; sums what it read.
long Consume(qo::IMsgQueue* q, const bool* closing) {
  long sum = 0;
  qo::CMsg msg{};
  for (;;) {
    const int rc = q->Get(&msg);  // clears the previous record first
    if (rc == qo::kNoMessage && *closing) break;
    if (rc != qo::kOk) continue;
    if (msg.type == qo::kMsgExternal) {
      const auto* payload = static_cast<const Payload*>(msg.Block()->hookData);
      sum += payload->sequence + payload->text[0];
    } else {
      int value = 0;
      std::memcpy(&value, msg.data, sizeof value);
      sum += value;
    }
  }
  msg.Clear();
  return sum;
}

}  // namespace

int main() {
  qo::IMsgQueue* work = MakeQueue(1);
  qo::IMsgQueue* left = MakeQueue(2);
  qo::IMsgQueue* right = MakeQueue(3);
  if (work == nullptr || left == nullptr || right == nullptr) {
    std::printf("race host: no queue\n");
    return 1;
  }

  // The closing flag is written before Close and read after a Get that
  // returned 100, which took the queue's lock after the Close: the lock
  // orders the two. (Close sets the wait time to 0, so a Get that comes
  // after it does not wait.)
  bool closing = false;
  long sums[kConsumers + 1] = {};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] { sums[c] = Consume(work, &closing); });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      qo::CMsg msg{};
      for (int i = 0; i < kPerProducer; ++i) {
        if (i % 3 == 0) {
          msg.SetInline(&i, sizeof i);
        } else {
          auto* payload = new Payload{p, i, {}};
          std::snprintf(payload->text, sizeof payload->text, "p%d m%d", p, i);
          msg.SetExternal(qo::NewMsgBlock(&FreePayload, payload, nullptr));
        }
        while (work->Put(&msg) != qo::kOk) std::this_thread::yield();
        msg.Clear();
      }
    });
  }
  for (std::thread& t : producers) t.join();

  // One block in two records on two queues: one side reads and lets go in
  // the host, the other lets go inside the library's Get, and nothing but
  // the block's count orders the two.
  std::thread sharer([&] {
    for (int i = 0; i < kShared; ++i) {
      auto* payload = new Payload{kProducers, i, {}};
      std::snprintf(payload->text, sizeof payload->text, "shared %d", i);
      qo::CMsg msg{};
      msg.SetExternal(qo::NewMsgBlock(&FreePayload, payload, nullptr));
      left->Put(&msg);
      right->Put(&msg);
      msg.Clear();
    }
  });
  std::thread reader([&] {
    qo::CMsg msg{};
    long sum = 0;
    for (int i = 0; i < kShared; ++i) {
      left->Get(&msg);
      const auto* payload = static_cast<const Payload*>(msg.Block()->hookData);
      sum += payload->sequence + payload->text[0];
      msg.Clear();
    }
    sums[kConsumers] = sum;
  });
  std::thread holder([&] {
    qo::CMsg msg{};
    for (int i = 0; i < kShared; ++i) right->Get(&msg);
    msg.Clear();
  });
  sharer.join();
  reader.join();
  holder.join();

  // A queue at its depth limit refuses the Puts of several producers at
  // once (521), each keeping the failure's text in the queue; one consumer
  // makes room now and then.
  qo::IMsgQueue* full = MakeQueue(4);
  if (full == nullptr) {
    std::printf("race host: no queue\n");
    return 1;
  }
  unsigned depth = 2;
  unsigned noWait = 0;
  full->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4);
  full->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &noWait, 4);
  std::atomic<int> refused{0};
  std::vector<std::thread> fillers;
  for (int p = 0; p < kProducers; ++p) {
    fillers.emplace_back([&, p] {
      qo::CMsg msg{};
      for (int i = 0; i < kPerProducer / 4; ++i) {
        msg.SetInline(&p, sizeof p);
        if (full->Put(&msg) == qo::kQueueFull) refused.fetch_add(1);
      }
    });
  }
  std::thread drainer([&] {
    qo::CMsg msg{};
    for (int i = 0; i < kPerProducer / 4; ++i) full->Get(&msg);
  });
  for (std::thread& t : fillers) t.join();
  drainer.join();

  // The shutdown: Close wakes every reader, which ends; then Clear,
  // Uninitialize, release.
  while (work->GetCount() != 0) std::this_thread::yield();
  closing = true;
  work->Close();
  for (std::thread& t : consumers) t.join();
  for (qo::IMsgQueue* q : {work, left, right, full}) {
    q->Clear();
    q->Uninitialize();
    ReleaseObject(q);
  }
  const int freedTotal = g_freed.load();
  const int external = kProducers * (kPerProducer - (kPerProducer + 2) / 3);
  long sum = 0;
  for (long s : sums) sum += s;
  std::printf("race host: %d messages, %d shared blocks, %d hooks run of %d, "
              "%d Puts refused by a full queue (checksum %ld)\n",
              kProducers * kPerProducer, kShared, freedTotal,
              external + kShared, refused.load(), sum);
  return freedTotal == external + kShared && refused.load() > 0 ? 0 : 1;
}
