// An optional C++ layer over the raw interfaces, in this header alone:
//
//   qo::Queue     owns a created and initialised queue; destruction runs
//                 Clear, Close, Uninitialize and then the release function
//                 the handle was made with.
//   qo::Message   a record that clears itself (releasing an external
//                 message's block) when it is destroyed or refilled.
//   SetOption / GetOption
//                 typed option access: 32-bit integers and texts.
//   StatusName / StatusText
//                 a status code's constant name and text, from the table in
//                 qo/status.h; constant texts, safe from any thread.
//
// It works for hosts that link the library (Queue::Create()) and for hosts
// that load it at run time (Queue::Create(createFn, releaseFn) with the
// resolved exports). The raw interfaces stay usable beside it: get() gives
// the IMsgQueue or CMsg underneath.
//
// Message calls CMsg::Clear and CopyTo, so a host using it also links the
// record operations (qoMsgQueueStl::msg) wherever those are not inline.
// Errors are status codes as everywhere else; only std::string's own
// allocation (GetOption of a text) may throw.
#ifndef QO_CPP_H_
#define QO_CPP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"
#include "qo/version.h"

namespace qo {

// ---- Status codes -----------------------------------------------------------

// The constant's name of a status code ("kQueueFull"); "unknown" for a code
// the table does not have.
inline const char* StatusName(int code) noexcept {
  switch (code) {
#define QO_STATUS_NAME_CASE(name, value, tmpl) \
  case value:                                  \
    return #name;
    QO_STATUS_TABLE(QO_STATUS_NAME_CASE)
#undef QO_STATUS_NAME_CASE
    default:
      return "unknown";
  }
}

namespace detail {
inline const char* TextOr(const char* tmpl, const char* fallback) noexcept {
  return tmpl != nullptr ? tmpl : fallback;
}
}  // namespace detail

// What a status code means: the template of its failure text as the table
// gives it ("queue {@1} fulled, max depth {@2}", placeholders as they stand),
// or, for a code that is returned without a text, a short description.
// Unlike GetErrorText it depends on no object and no thread.
inline const char* StatusText(int code) noexcept {
  const char* fallback = "unknown status code";
  switch (code) {
    case kOk:
      fallback = "success";
      break;
    case kNoMessage:
      fallback = "no message within the wait time";
      break;
    case kWaitTimedOut:
      fallback = "the wait timed out";
      break;
    case kAlreadyExists:
      fallback = "the object already exists";
      break;
    default:
      break;
  }
  switch (code) {
#define QO_STATUS_TEXT_CASE(name, value, tmpl) \
  case value:                                  \
    return detail::TextOr(tmpl, fallback);
    QO_STATUS_TABLE(QO_STATUS_TEXT_CASE)
#undef QO_STATUS_TEXT_CASE
    default:
      return fallback;
  }
}

// ---- Options ----------------------------------------------------------------

namespace detail {
template <class T>
using IfInt32 =
    std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                         sizeof(T) == 4,
                     int>;
}  // namespace detail

// An integer option (32 bits, signed or unsigned).
template <class T, detail::IfInt32<T> = 0>
int SetOption(IMsgQueue& queue, int option, T value) {
  return queue.SetOptions(option, &value, static_cast<int>(sizeof value));
}

// A text option, copied by the queue. Null is refused (kInvalidParam).
inline int SetOption(IMsgQueue& queue, int option, const char* text) {
  // SetOptions only reads a text.
  return queue.SetOptions(option, const_cast<char*>(text), 0);
}

inline int SetOption(IMsgQueue& queue, int option, const std::string& text) {
  return SetOption(queue, option, text.c_str());
}

template <class T, detail::IfInt32<T> = 0>
int GetOption(IMsgQueue& queue, int option, T* value) {
  return queue.GetOptions(option, value, value != nullptr ? static_cast<int>(sizeof *value) : 0);
}

// A text option, whole: the buffer grows until the text fits.
inline int GetOption(IMsgQueue& queue, int option, std::string* text) {
  if (text == nullptr) return queue.GetOptions(option, nullptr, 0);  // the queue's own refusal
  constexpr std::size_t kLargest = std::size_t{1} << 30;
  std::string buffer(256, '\0');
  for (;;) {
    const int status = queue.GetOptions(option, &buffer[0], static_cast<int>(buffer.size()));
    if (status != kOk) return status;
    const std::size_t length = std::strlen(buffer.c_str());
    // A text cut to the buffer fills it but for the NUL: try a larger one.
    if (length + 1 < buffer.size() || buffer.size() >= kLargest) {
      buffer.resize(length);
      *text = std::move(buffer);
      return kOk;
    }
    buffer.assign(buffer.size() * 2, '\0');
  }
}

// ---- Messages ---------------------------------------------------------------

// A CMsg that clears itself. Copies share an external message's block (one
// more holder each); moves hand the content over. Copying one Message from
// two threads at once is safe only once it is shared (after a Put or a copy),
// as for CMsg::CopyTo. Its release hook must not throw.
class Message {
 public:
  Message() noexcept : msg_() {}
  ~Message() { msg_.Clear(); }

  Message(const Message& other) : msg_() { other.msg_.CopyTo(&msg_); }
  Message& operator=(const Message& other) {
    if (this != &other) {
      if (other.msg_.CopyTo(&msg_) != 0) msg_.Clear();
    }
    return *this;
  }
  Message(Message&& other) noexcept : msg_(other.msg_) { other.Forget(); }
  Message& operator=(Message&& other) noexcept {
    if (this != &other) {
      msg_.Clear();
      msg_ = other.msg_;
      other.Forget();
    }
    return *this;
  }

  // Drops the content (an external message gives up its block).
  void Clear() noexcept { msg_.Clear(); }

  // Inline content: the first size bytes of bytes, at most kMsgDataSize.
  void SetInline(const void* bytes, std::size_t size) {
    msg_.Clear();
    msg_.SetInline(bytes, size);
  }

  // An external message, this record its single holder. Returns 0, or
  // kInvalidParam for a null block (the record is then empty).
  int SetExternal(MsgBlock* block) {
    msg_.Clear();
    if (block == nullptr) return kInvalidParam;
    msg_.SetExternal(block);
    return 0;
  }
  // The same with a new block; kFailed when memory runs out (the hook does
  // not run then: hookData is still the caller's).
  int SetExternal(MsgHook hook, void* hookData, void* hookCtx) {
    MsgBlock* block = NewMsgBlock(hook, hookData, hookCtx);
    if (block == nullptr) {
      msg_.Clear();
      return kFailed;
    }
    return SetExternal(block);
  }

  std::uint8_t Type() const noexcept { return msg_.type; }  // kMsgEmpty, kMsgInline, kMsgExternal
  const std::uint8_t* Data() const noexcept { return msg_.data; }
  MsgBlock* Block() const noexcept { return msg_.type == kMsgExternal ? msg_.Block() : nullptr; }

  CMsg* get() noexcept { return &msg_; }
  const CMsg* get() const noexcept { return &msg_; }

 private:
  void Forget() noexcept { msg_ = CMsg(); }

  mutable CMsg msg_;  // CopyTo marks the source shared
};

// ---- Queues -----------------------------------------------------------------

// Owns one initialised queue. Destruction (or Reset) runs Clear, so that
// stored external messages release their blocks, then Close, Uninitialize
// and the release function it was made with. Movable, not copyable.
class Queue {
 public:
  Queue() noexcept = default;
  // Adopts queue, which must be initialised; release destroys it.
  Queue(IMsgQueue* queue, ReleaseObjectFn release) noexcept : queue_(queue), release_(release) {}
  ~Queue() { Reset(); }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  Queue(Queue&& other) noexcept : queue_(other.queue_), release_(other.release_) {
    other.queue_ = nullptr;
  }
  Queue& operator=(Queue&& other) noexcept {
    if (this != &other) {
      Reset();
      queue_ = std::exchange(other.queue_, nullptr);
      release_ = other.release_;
    }
    return *this;
  }

  // Creates a "CMsgQueueStl" through createObject and initialises it. On
  // failure the handle is empty and *status (when given) says why: the code of
  // createObject or Initialize, or kFailed when no such class was made.
  static Queue Create(CreateObjectFn createObject, ReleaseObjectFn releaseObject,
                      int* status = nullptr) {
    int rc = kFailed;
    Queue made;
    IObject* object = nullptr;
    if (createObject != nullptr && releaseObject != nullptr) {
      rc = createObject(&object, "CMsgQueueStl");
      if (rc == kOk && object == nullptr) rc = kFailed;
    }
    if (rc == kOk) {
      auto* queue = static_cast<IMsgQueue*>(object);
      rc = queue->Initialize();
      if (rc == kOk) {
        made = Queue(queue, releaseObject);
      } else {
        releaseObject(object);
      }
    }
    if (status != nullptr) *status = rc;
    return made;
  }
  // The same through the exports of a linked library.
  static Queue Create(int* status = nullptr) {
    return Create(&::CreateObject, &::ReleaseObject, status);
  }

  // Runs the release sequence now; the handle is empty afterwards.
  void Reset() noexcept {
    if (queue_ == nullptr) return;
    IMsgQueue* queue = std::exchange(queue_, nullptr);
    queue->Clear();
    queue->Close();
    queue->Uninitialize();
    release_(queue);
  }
  // Gives the queue up without releasing it.
  IMsgQueue* Detach() noexcept { return std::exchange(queue_, nullptr); }

  explicit operator bool() const noexcept { return queue_ != nullptr; }
  IMsgQueue* get() const noexcept { return queue_; }
  IMsgQueue* operator->() const noexcept { return queue_; }
  ReleaseObjectFn ReleaseFunction() const noexcept { return release_; }

  int Open(int id, const char* name = nullptr, int param = 0, const char* connectStr = nullptr) {
    return queue_->Open(id, name, param, connectStr);
  }
  int Put(Message& msg) { return queue_->Put(msg.get()); }
  int Get(Message& msg) { return queue_->Get(msg.get()); }

  template <class T>
  int SetOption(int option, const T& value) {
    return qo::SetOption(*queue_, option, value);
  }
  template <class T>
  int GetOption(int option, T* value) {
    return qo::GetOption(*queue_, option, value);
  }

 private:
  IMsgQueue* queue_ = nullptr;
  ReleaseObjectFn release_ = nullptr;
};

}  // namespace qo

#endif  // QO_CPP_H_
