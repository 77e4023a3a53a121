// CQueueFrame: what every queue class shares, so that a class supplies only
// its storage, its transfer operations and where each option lives.
//
// - The operation frame (Guarded): the catch rule, the last error and the
//   text of the last failure. A CException gives its code and text; anything
//   else gives -1 and "fatal error", as does running out of memory while the
//   text is kept; a thread that ends (cancelled, or pthread_exit in a hook)
//   unwinds on through it. The text has a guard of its own (TextGuard), so
//   that a class may keep it with or without its locks held.
// - Create and release through slot 2 (CreateQueue, ReleaseQueue), and the
//   class's registration (RegisterQueueClass).
// - The name of a queue opened without one ("qoMQID.%04d" of its id).
// - The reserved operations.
// - The option rules of the table in qo/msg_queue.h (option_io.h) and the
//   reading and writing of each value.
// - The settings every queue keeps (its identity, the host's texts, the
//   timeouts, the depth limit, the count of successful Gets) and the lock
//   that guards them with the rest of the class's state: the frame answers
//   their options itself, and the class says where the four others live
//   (ClassPlaces). A new option of the table fails the build
//   (-Werror=switch) until the frame either keeps it or adds it to
//   ClassPlaces, and then until every class places it (the places have no
//   default).
#ifndef QO_FRAMEWORK_QUEUE_FRAME_H_
#define QO_FRAMEWORK_QUEUE_FRAME_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "framework/exception.h"
#include "framework/option_io.h"
#include "framework/registry.h"
#include "framework/sync.h"
#include "framework/thread_annotations.h"
#include "platform/platform.h"
#include "qo/msg_queue.h"
#include "qo/status.h"

namespace qo {

class CQueueFrame;

// Where one option's value lives in a queue object: a field of the object,
// a text of the class, a value read when the option is asked for, or one
// the class computes outside the lock that guards its options (Asked).
class OptionPlace {
 public:
  using AskFn = std::uint32_t (*)(CQueueFrame& queue);

  explicit OptionPlace(std::int32_t& field) : kind_(Kind::Int32), int32_(&field) {}
  explicit OptionPlace(std::uint32_t& field) : kind_(Kind::Uint32), uint32_(&field) {}
  explicit OptionPlace(std::atomic<std::int32_t>& field)
      : kind_(Kind::AtomicInt32), atomicInt32_(&field) {}
  explicit OptionPlace(std::atomic<std::uint32_t>& field)
      : kind_(Kind::AtomicUint32), atomicUint32_(&field) {}
  explicit OptionPlace(std::string& field) : kind_(Kind::Text), text_(&field) {}
  // A text fixed for the class.
  static OptionPlace Fixed(const char* text);
  // A value read at the moment of the call, under the options' lock.
  static OptionPlace Value(std::uint32_t value);
  // A value ask gives, called without the options' lock.
  static OptionPlace Asked(AskFn ask);

  bool IsAsked() const { return kind_ == Kind::Asked; }
  AskFn Ask() const { return ask_; }
  // Sets the value from SetOptions's value: 32 bits, or a NUL-terminated
  // text.
  void Store(const void* value) const;
  // Reads the value into GetOptions's buffer of size bytes.
  void Load(void* value, int size) const;

 private:
  enum class Kind { Int32, Uint32, AtomicInt32, AtomicUint32, Text, Fixed, Value, Asked };
  explicit OptionPlace(Kind kind) : kind_(kind), value_(0) {}

  Kind kind_;
  union {
    std::int32_t* int32_;
    std::uint32_t* uint32_;
    std::atomic<std::int32_t>* atomicInt32_;
    std::atomic<std::uint32_t>* atomicUint32_;
    std::string* text_;
    const char* fixed_;
    std::uint32_t value_;
    AskFn ask_;
  };
};

class CQueueFrame : public IMsgQueue {
 public:
  CQueueFrame(const CQueueFrame&) = delete;
  CQueueFrame& operator=(const CQueueFrame&) = delete;

  // IObject
  int GetErrorCode() final;
  // Reads the text without its guard: the host asks for it after a failed
  // call of its own, and the pointer it gets would outlive any guard taken
  // here.
  const char* GetErrorText() final QO_NO_THREAD_SAFETY_ANALYSIS;

  // IMsgQueue
  // Rules of the table first (option_io.h), then the value at its place,
  // under lock_ (and secondOptionLock).
  int SetOptions(int option, void* value, int size) final;
  int GetOptions(int option, void* value, int size) final;
  int ReservedOp1(int a, int b) final;
  int ReservedOp2(int a, int b, int c) final;

 protected:
  // className names the class in failure texts; secondOptionLock, when
  // given, is a lock of the class that SetOptions and GetOptions take after
  // lock_ (not yet created: the frame takes them only there).
  explicit CQueueFrame(const char* className,
                       CMutex* secondOptionLock = nullptr);
  ~CQueueFrame();

  // Runs body with the catch rule and records the result as the last error:
  // the frame of every operation that reports a status. body returns void
  // (success is 0) or the status. The analysis of locks checks body where
  // it is written, against the locks body declares it needs: a class that
  // holds its lock around Guarded passes a body that requires it.
  template <typename Body>
  int Guarded(Body&& body) QO_NO_THREAD_SAFETY_ANALYSIS;
  // Runs body with the catch rule and records nothing: for the operations
  // that leave the last error alone. True when body returned normally.
  template <typename Body>
  bool Unrecorded(Body&& body) QO_NO_THREAD_SAFETY_ANALYSIS;
  // Stores a result as the last error, leaving its cache line alone when the
  // value is already there (most operations succeed in a row).
  void SetLastError(int result) {
    if (lastError_.load(std::memory_order_relaxed) != result) {
      lastError_.store(result, std::memory_order_relaxed);
    }
  }
  // Close: code 0 and no text.
  void ClearLastError();

  // Open's name, or "qoMQID.%04d" of id (written into made) when it has
  // none.
  using MadeName = char[33];
  static const char* NameOrDefault(int id, const char* name, MadeName& made);

  // Where the options each class keeps in its own way live.
  struct ClassPlaces {
    OptionPlace connectStr;   // OPT_MSGQUEUE_CONNECTSTR
    OptionPlace kind;         // OPT_MSGQUEUE_KIND
    OptionPlace count;        // OPT_MSGQUEUE_COUNT
    OptionPlace outputCount;  // OPT_MSGQUEUE_OUTPUT_COUNT
  };
  // Made for one SetOptions or GetOptions, with lock_ (and
  // secondOptionLock) held.
  virtual ClassPlaces Places() QO_REQUIRES(lock_) = 0;
  // After SetOptions stored option's value, with the same locks held.
  virtual void OptionStored(QueueOption /*option*/) QO_REQUIRES(lock_) {}

  // The error text's storage, for an object that is given up without being
  // destroyed (see CMsgQueueStl's fork release).
  std::string& ErrorTextStorage() QO_NO_THREAD_SAFETY_ANALYSIS {
    return lastErrorText_;
  }
  // Whether a thread is changing the error text now: in a child of fork,
  // the text may then be half changed.
  bool ErrorTextBusy() const {
    return textGuard_.busy.load(std::memory_order_acquire);
  }

  // The settings every queue keeps. Each class resets them as it opens and
  // closes; what it reads without lock_ is atomic.
  std::atomic<std::int32_t> id_{0};  // read by a refused Put without the lock
  std::int32_t param_ QO_GUARDED_BY(lock_) = 0;
  std::string name_ QO_GUARDED_BY(lock_);
  std::string userStr_ QO_GUARDED_BY(lock_);
  std::string auxStr_ QO_GUARDED_BY(lock_);
  std::atomic<std::uint32_t> timeout_{0};     // read by Get without the lock
  std::atomic<std::uint32_t> putTimeout_{0};  // read by Put without the lock
  std::atomic<std::uint32_t> maxDepth_{0};    // read by Put without the lock

 private:
  // Where option lives: the frame's settings, or the class's (Places).
  OptionPlace Place(QueueOption option) QO_REQUIRES(lock_);
  // Keeps a failure's text. When memory runs out it keeps "fatal error"
  // instead and answers false: the operation then fails with -1.
  bool KeepErrorText(const char* text);

  const char* const className_;
  CMutex* const secondOptionLock_;
  std::atomic<std::int32_t> lastError_{0};
  TextGuard textGuard_;
  std::string lastErrorText_ QO_GUARDED_BY(textGuard_);

 protected:
  // The class's lock (the class creates it in Initialize): it guards the
  // settings above and what the class marks QO_GUARDED_BY(lock_). With it,
  // the count of successful Gets, which changes under it (atomic, so that
  // reading it never tears). On a line of their own: every Get writes
  // there.
  alignas(64) CMutex lock_;
  std::atomic<std::int32_t> inputCount_{0};
};

template <typename Body>
int CQueueFrame::Guarded(Body&& body) {
  int result;
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      result = kOk;
    } else {
      result = body();
    }
  } catch (const CException& e) {
    result = KeepErrorText(e.What()) ? e.GetCode() : kFailed;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    KeepErrorText("fatal error");
    result = kFailed;
  }
  SetLastError(result);
  return result;
}

template <typename Body>
bool CQueueFrame::Unrecorded(Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    return false;
  }
}

// Makes a queue of class Queue for its registry record; null when memory
// runs out. Nothing escapes it.
template <typename Queue>
IObject* CreateQueue() {
  try {
    return new Queue;
  } catch (...) {
    platform::RethrowIfThreadEnds();
    return nullptr;
  }
}

// Destroys a queue through slot 2 (the one every host calls). Null is
// ignored.
void ReleaseQueue(IObject* object);

// Registers Queue's record (Queue::classInfo) as a class derived from
// IMsgQueue.
template <typename Queue>
void RegisterQueueClass() {
  RegisterClassInfo(&Queue::classInfo, &g_IMsgQueueInfo, &CreateQueue<Queue>,
                    &ReleaseQueue);
}

}  // namespace qo

#endif  // QO_FRAMEWORK_QUEUE_FRAME_H_
