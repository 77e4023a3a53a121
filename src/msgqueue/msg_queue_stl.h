// CMsgQueueStl: an in-process first-in, first-out queue of CMsg records that
// any number of host threads fill and drain at once.
//
// Two recursive locks: the put lock serialises the Puts, the lock serialises
// the Gets and guards everything else (the fields marked QO_GUARDED_BY); a
// Put and a Get run at once, each on its own side of the stored records
// (record_fifo.h). An operation that needs the whole queue (Clear, Close,
// Open, the options, a Get that may run a hook) takes the lock first, then
// the put lock. An auto-reset event, set once per stored message, wakes
// readers waiting in Get, which waits without either lock.
#ifndef QO_MSGQUEUE_MSG_QUEUE_STL_H_
#define QO_MSGQUEUE_MSG_QUEUE_STL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/sync.h"
#include "framework/thread_annotations.h"
#include "msgqueue/record_fifo.h"
#include "qo/msg_queue.h"

namespace qo {

class CMsgQueueStl final : public IMsgQueue {
 public:
  CMsgQueueStl();
  ~CMsgQueueStl();
  QO_OBJECT_DELETING_DESTRUCTOR(CMsgQueueStl)
  CMsgQueueStl(const CMsgQueueStl&) = delete;
  CMsgQueueStl& operator=(const CMsgQueueStl&) = delete;

  // The class's registry record and its create and release functions.
  // Create returns null when memory runs out; nothing escapes it.
  static ClassInfo classInfo;
  static IObject* Create();
  static void Release(IObject* object);

  // IObject
  const ClassInfo* GetClassInfo() override;
  // Runs alone (no other call may overlap it) and creates the lock, so it
  // touches the state without it.
  int Initialize() override QO_NO_THREAD_SAFETY_ANALYSIS;
  int Uninitialize() override;
  int GetErrorCode() override;
  // Reads the text without the lock: the host asks for it after a failed call
  // of its own, and the pointer it gets would outlive any lock taken here.
  const char* GetErrorText() override QO_NO_THREAD_SAFETY_ANALYSIS;

  // IMsgQueue
  int SetOptions(int option, void* value, int size) override;
  int GetOptions(int option, void* value, int size) override;
  int Open(int id, const char* name, int param, const char* connectStr) override;
  int Close() override;
  int ReservedOp1(int a, int b) override;
  int Get(CMsg* msg) override;
  int ReservedOp2(int a, int b, int c) override;
  int Put(CMsg* msg) override;
  bool IsOpen() override;
  bool IsEmpty() override;
  int Clear() override;
  unsigned GetCount() override;

 private:
  // Runs body under both locks with the catch rule, records LastError and
  // returns the result: the frame every operation on the whole queue shares.
  template <typename Body>
  int Framed(Body&& body);
  // The catch rule: a CException gives its code and text, anything else -1
  // and "fatal error".
  template <typename Body>
  int Guarded(Body&& body) QO_REQUIRES(lock, putLock);
  // Keeps a failure's text. When memory runs out it keeps "fatal error"
  // instead and answers false: the operation then fails with -1.
  bool KeepErrorText(const char* text) QO_REQUIRES(lock);
  // Put's wake-up of a reader, after the put lock is released.
  void SetAfterStore();
  // One pass of Get under the lock; true when a message was taken.
  bool TakeFront(CMsg* msg);
  // Returns a message TakeFront took out to the front of the queue, after a
  // hook failed.
  void PutBack(const CMsg& front) QO_REQUIRES(lock, putLock);
  void Reset() QO_REQUIRES(lock, putLock);
  // The stored records as each side may use them (record_fifo.h).
  RecordFifo& PutSide() QO_REQUIRES(putLock) { return queue; }
  RecordFifo& GetSide() QO_REQUIRES(lock) { return queue; }
  RecordFifo& BothSides() QO_REQUIRES(lock, putLock) { return queue; }
  // Where each option's value lives. The option table in qo/msg_queue.h
  // says which options exist and which may be set or read; a number these
  // do not know is unsupported.
  void SetIntegerOption(int option, std::uint32_t bits)
      QO_REQUIRES(lock, putLock);
  std::uint32_t IntegerOption(int option) QO_REQUIRES(lock, putLock);
  std::string& TextOption(int option) QO_REQUIRES(lock);
  // Stores a result into LastError, leaving its cache line alone when the
  // value is already there (most operations succeed in a row).
  void SetLastError(int result);

  std::atomic<std::int32_t> LastError{0};
  std::string LastErrorText QO_GUARDED_BY(lock);
  // Read by a refused Put, under the put lock alone.
  std::int32_t id QO_GUARDED_BY(putLock) = 0;
  std::int32_t param QO_GUARDED_BY(lock) = 0;
  std::string name QO_GUARDED_BY(lock);
  // Whether name is set, written with it under the lock: IsOpen reads it
  // without the lock.
  std::atomic<bool> opened{false};
  std::string connectStr QO_GUARDED_BY(lock);
  std::atomic<std::uint32_t> timeout{0};  // read by Get without the lock
  std::string userStr QO_GUARDED_BY(lock);
  std::string kind QO_GUARDED_BY(lock);
  std::string auxStr QO_GUARDED_BY(lock);
  // The get side: its lock and the counter of successful Gets, which
  // changes under it. The counters are atomic so that reading them never
  // tears.
  alignas(64) CMutex lock;
  std::atomic<std::int32_t> inputCount{0};
  // The put side: its lock, the counter of successful Puts, and what a Put
  // reads besides.
  alignas(64) CMutex putLock;
  std::atomic<std::int32_t> outputCount{0};
  std::uint32_t maxDepth QO_GUARDED_BY(putLock) = 0;
  CEvent event;
  // The stored messages, oldest first: each side on a line of its own. No
  // guard of one lock: each side is used under its own lock (PutSide,
  // GetSide, BothSides).
  alignas(64) RecordFifo queue;
  // Readers between finding the queue empty and waking again; a reader that
  // takes a message and leaves others behind re-sets the event for them.
  // Lowered outside the lock by every waking reader, so kept off the line of
  // the state the lock guards.
  alignas(64) std::atomic<std::int32_t> waiters{0};
};

}  // namespace qo

#endif  // QO_MSGQUEUE_MSG_QUEUE_STL_H_
