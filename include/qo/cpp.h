// An optional C++ layer over the raw interfaces, in this header alone
// (C++11 or later):
//
//   qo::Library   a plug-in loaded at run time by file name: loads it, looks
//                 its four exports up and unloads it when the last handle
//                 (and the last Queue made from it) is gone.
//   qo::Queue     owns a created and initialised queue of any class, from
//                 the linked library, a Library or resolved exports.
//                 Destruction runs Clear (only for a class that keeps its
//                 records in the object: see HoldsItsRecords), Close,
//                 Uninitialize and the release function it was made with.
//   qo::Message   a record that clears itself (releasing an external
//                 message's block) when it is destroyed or refilled.
//   SetOption / GetOption
//                 typed option access: 32-bit integers and texts.
//   StatusName / StatusText
//                 a status code's constant name and text, from the table in
//                 qo/status.h; constant texts, safe from any thread.
//
// The raw interfaces stay usable beside it: get() gives the IMsgQueue or
// CMsg underneath. Message uses the inline record operations of qo/msg.h,
// so a host needs no library for them.
// Errors are status codes as everywhere else; only the standard library's
// own allocations (GetOption of a text, Library::Load) may throw.
#ifndef QO_CPP_H_
#define QO_CPP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"
#include "qo/version.h"

#if defined(_WIN32)
// Declared as the Windows headers declare them, so that either may come
// first.
struct HINSTANCE__;
namespace qo {
namespace detail {
using ModuleProc = intptr_t(__stdcall*)();
}  // namespace detail
}  // namespace qo
extern "C" {
__declspec(dllimport) HINSTANCE__* __stdcall LoadLibraryA(const char* file);
__declspec(dllimport) qo::detail::ModuleProc __stdcall GetProcAddress(HINSTANCE__* module,
                                                                      const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(HINSTANCE__* module);
__declspec(dllimport) unsigned long __stdcall GetLastError();
}
#else
#include <dlfcn.h>
#endif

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
    typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                sizeof(T) == 4,
                            int>::type;

// std::exchange, which C++11 lacks.
template <class T>
T Exchange(T& target, T value) noexcept {
  T old = target;
  target = value;
  return old;
}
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

// ---- Plug-ins loaded at run time --------------------------------------------

namespace detail {
#if defined(_WIN32)
inline void* OpenModule(const char* file) noexcept { return ::LoadLibraryA(file); }
inline void CloseModule(void* module) noexcept {
  ::FreeLibrary(static_cast<HINSTANCE__*>(module));
}
template <class Fn>
Fn FindFunction(void* module, const char* name) noexcept {
  // Through void (*)(), the type GCC takes for "any function".
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(static_cast<HINSTANCE__*>(module), name)));
}
inline std::string LoadFailure() {
  // 126: the file, or a DLL it imports, was not found.
  return "error " + std::to_string(::GetLastError());
}
#else
inline void* OpenModule(const char* file) noexcept {
  return ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
}
inline void CloseModule(void* module) noexcept { ::dlclose(module); }
template <class Fn>
Fn FindFunction(void* module, const char* name) noexcept {
  void* address = ::dlsym(module, name);
  Fn fn = nullptr;
  std::memcpy(&fn, &address, sizeof fn);  // object to function pointer
  return fn;
}
inline std::string LoadFailure() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}
#endif
}  // namespace detail

// A plug-in (this library, the Redis one, any module with the four exports)
// loaded by file name: QO_MSGQUEUESTL_LIBRARY_FILE, QO_MSGQUEUEREDIS_LIBRARY_FILE
// or a path. Copies share the loaded module, and so does every Queue made
// from it: the module is unloaded when the last of them is gone. Loaded
// privately (RTLD_LOCAL on Linux), so several plug-ins live side by side in
// one process, each with its own classes.
class Library {
 public:
  Library() noexcept = default;  // empty: nothing loaded

  // Loads file and resolves its four exports. On failure the handle is
  // empty and *error (when given) says why: "cannot load <file>: <cause>"
  // or "<file> lacks the export <name>".
  static Library Load(const char* file, std::string* error = nullptr) {
    Library made;
    std::string why;
    void* module = file != nullptr ? detail::OpenModule(file) : nullptr;
    if (module == nullptr) {
      why = std::string("cannot load ") + (file != nullptr ? file : "(null)") + ": " +
            (file != nullptr ? detail::LoadFailure() : std::string("no file name"));
    } else {
      // Owned from here on, also should the allocation throw.
      made.module_ = std::shared_ptr<void>(module, &detail::CloseModule);
      made.create_ = detail::FindFunction<CreateObjectFn>(module, "CreateObject");
      made.query_ = detail::FindFunction<QueryObjectsFn>(module, "QueryObjects");
      made.release_ = detail::FindFunction<ReleaseObjectFn>(module, "ReleaseObject");
      made.setEnv_ = detail::FindFunction<SetEnvFn>(module, "SetEnv");
      const char* missing = made.create_ == nullptr    ? "CreateObject"
                            : made.query_ == nullptr   ? "QueryObjects"
                            : made.release_ == nullptr ? "ReleaseObject"
                            : made.setEnv_ == nullptr  ? "SetEnv"
                                                       : nullptr;
      if (missing != nullptr) {
        why = std::string(file) + " lacks the export " + missing;
        made = Library();
      }
    }
    if (error != nullptr) *error = why;
    return made;
  }
  static Library Load(const std::string& file, std::string* error = nullptr) {
    return Load(file.c_str(), error);
  }

  explicit operator bool() const noexcept { return module_ != nullptr; }
  CreateObjectFn CreateFunction() const noexcept { return create_; }
  QueryObjectsFn QueryFunction() const noexcept { return query_; }
  ReleaseObjectFn ReleaseFunction() const noexcept { return release_; }
  SetEnvFn SetEnvFunction() const noexcept { return setEnv_; }

  // The names of the classes the plug-in lists (QueryObjects); empty for an
  // empty handle.
  std::vector<std::string> ClassNames() const {
    std::vector<std::string> names;
    if (query_ == nullptr) return names;
    // QueryObjects fills at most the room it is given: grow until some is left.
    std::vector<ClassInfo*> list(16);
    unsigned short count = 0;
    for (;;) {
      const unsigned short room = static_cast<unsigned short>(list.size());
      if (query_(&count, list.data(), room) != kOk) return names;
      if (count < room || room == 0xFFFFu) break;
      list.resize(2 * list.size() < 0xFFFFu ? 2 * list.size() : 0xFFFFu);
    }
    for (unsigned short i = 0; i < count; ++i) {
      if (list[i] != nullptr && list[i]->name != nullptr) names.push_back(list[i]->name);
    }
    return names;
  }

  // Lets go of this handle (the module stays while other holders remain).
  void Reset() noexcept { *this = Library(); }

 private:
  friend class Queue;
  std::shared_ptr<void> module_;
  CreateObjectFn create_ = nullptr;
  QueryObjectsFn query_ = nullptr;
  ReleaseObjectFn release_ = nullptr;
  SetEnvFn setEnv_ = nullptr;
};

// ---- Queues -----------------------------------------------------------------

// Whether queue keeps its records in its own memory, so that they end with
// the object: its OPT_MSGQUEUE_KIND reads "mem" (CMsgQueueStl). A class
// whose records live outside the object, shared with other objects and
// processes (CMsgQueueRedis, KIND "redis": a list on a server), answers
// false, and so does a queue whose kind cannot be read.
inline bool HoldsItsRecords(IMsgQueue& queue) noexcept {
  char kind[8] = {};
  return queue.GetOptions(OPT_MSGQUEUE_KIND, kind, static_cast<int>(sizeof kind)) == kOk &&
         std::strcmp(kind, "mem") == 0;
}

// Owns one initialised queue of any class. Destruction (or Reset) runs Clear
// when the queue holds its records (HoldsItsRecords: stored external
// messages then release their blocks; records kept elsewhere, such as a
// Redis list, are never cleared), then Close, Uninitialize and the release
// function it was made with. Movable, not copyable.
class Queue {
 public:
  Queue() noexcept = default;
  // Adopts queue, which must be initialised; release destroys it.
  Queue(IMsgQueue* queue, ReleaseObjectFn release) noexcept : queue_(queue), release_(release) {}
  ~Queue() { Reset(); }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  Queue(Queue&& other) noexcept
      : queue_(detail::Exchange<IMsgQueue*>(other.queue_, nullptr)),
        release_(other.release_),
        module_(std::move(other.module_)) {}
  Queue& operator=(Queue&& other) noexcept {
    if (this != &other) {
      Reset();
      queue_ = detail::Exchange<IMsgQueue*>(other.queue_, nullptr);
      release_ = other.release_;
      module_ = std::move(other.module_);
    }
    return *this;
  }

  // Creates an object of className through createObject and initialises it.
  // On failure the handle is empty and *status (when given) says why: the
  // code of createObject or Initialize, or kFailed when no such class was
  // made.
  static Queue Create(CreateObjectFn createObject, ReleaseObjectFn releaseObject,
                      const char* className, int* status = nullptr) {
    int rc = kFailed;
    Queue made;
    IObject* object = nullptr;
    if (createObject != nullptr && releaseObject != nullptr && className != nullptr) {
      rc = createObject(&object, className);
      if (rc == kOk && object == nullptr) rc = kFailed;
    }
    if (rc == kOk) {
      IMsgQueue* queue = static_cast<IMsgQueue*>(object);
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
  // A "CMsgQueueStl" through resolved exports.
  static Queue Create(CreateObjectFn createObject, ReleaseObjectFn releaseObject,
                      int* status = nullptr) {
    return Create(createObject, releaseObject, "CMsgQueueStl", status);
  }
  // An object of className from a loaded plug-in, which stays loaded while
  // the queue lives. kFailed for an empty Library.
  static Queue Create(const Library& library, const char* className, int* status = nullptr) {
    Queue made = Create(library.create_, library.release_, className, status);
    if (made) made.module_ = library.module_;
    return made;
  }
  // An object of className through the exports of the linked library.
  static Queue Create(const char* className, int* status = nullptr) {
    return Create(&::CreateObject, &::ReleaseObject, className, status);
  }
  // A "CMsgQueueStl" of the linked library.
  static Queue Create(int* status = nullptr) { return Create("CMsgQueueStl", status); }

  // Runs the release sequence now; the handle is empty afterwards.
  void Reset() noexcept {
    if (queue_ == nullptr) return;
    IMsgQueue* queue = detail::Exchange<IMsgQueue*>(queue_, nullptr);
    if (HoldsItsRecords(*queue)) queue->Clear();
    queue->Close();
    queue->Uninitialize();
    release_(queue);
    module_.reset();  // the plug-in may unload only once its object is gone
  }
  // Gives the queue up without releasing it (a plug-in it came from stays
  // loaded only as long as some Library handle holds it).
  IMsgQueue* Detach() noexcept {
    module_.reset();
    return detail::Exchange<IMsgQueue*>(queue_, nullptr);
  }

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
  std::shared_ptr<void> module_;  // the plug-in it came from, when loaded by Library
};

}  // namespace qo

#endif  // QO_CPP_H_
