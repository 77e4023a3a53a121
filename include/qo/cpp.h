// An optional C++ layer over the raw interfaces, in this header alone
// (C++11 or later):
//
//   qo::Library   a plug-in loaded at run time by file name: loads it, looks
//                 its four exports up and unloads it when the last handle
//                 (and the last Queue made from it) is gone.
//   qo::Queue     owns a created and initialised queue of any class, from
//                 the linked library, a Library or resolved exports, with
//                 the queue's operations as its own members (Open, Put,
//                 Get, Close, Clear, IsOpen, IsEmpty, GetCount, SetTimeout,
//                 SetPutTimeout, SetOption, GetOption, ErrorText).
//                 Destruction runs Clear (only for a class that keeps its
//                 records in the object: see HoldsItsRecords), Close,
//                 Uninitialize and the release function it was made with.
//   qo::Message   a record that clears itself (releasing an external
//                 message's block) when it is destroyed or refilled.
//   SetOption / GetOption
//                 typed option access: integers (32 bits travel), texts,
//                 and std::chrono durations for the options in ms; any
//                 other type stops the build with one plain message.
//   GetResult     what Queue::Get did: a message, a timeout or a closed
//                 queue (it converts to the status code, as Get's int did).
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

#include <chrono>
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

// TIMEOUT (and PUT_TIMEOUT) as a duration: this value waits without limit.
constexpr std::chrono::milliseconds kWaitForever{0xFFFFFFFFu};

namespace detail {
// std::exchange, which C++11 lacks.
template <class T>
T Exchange(T& target, T value) noexcept {
  T old = target;
  target = value;
  return old;
}

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
struct AlwaysFalse : std::false_type {};

// What an option value of type T travels as.
enum class OptionKind { kInteger, kDuration, kText, kOther };
template <class T>
using OptionKindOf = std::integral_constant<
    OptionKind,
    ((std::is_integral<T>::value && !std::is_same<T, bool>::value) || std::is_enum<T>::value)
        ? OptionKind::kInteger
    : IsDuration<T>::value ? OptionKind::kDuration
    : (std::is_convertible<const T&, const char*>::value || std::is_same<T, std::string>::value)
        ? OptionKind::kText
        : OptionKind::kOther>;
template <OptionKind K>
using OptionKindTag = std::integral_constant<OptionKind, K>;

// A duration as the milliseconds of a wait option: rounded up (a wait of
// 1 us waits, it does not poll), 0 for none or less, kWaitForever for that
// much or more.
template <class Rep, class Period>
std::uint32_t WaitMilliseconds(std::chrono::duration<Rep, Period> wait) noexcept {
  const double ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(wait).count();
  if (!(ms > 0)) return 0;
  constexpr double kForever = static_cast<double>(0xFFFFFFFFu);
  if (ms >= kForever) return 0xFFFFFFFFu;
  std::uint32_t whole = static_cast<std::uint32_t>(ms);
  if (static_cast<double>(whole) < ms) ++whole;
  return whole;
}

// The number of the option the table names name, or -1 when it has none:
// an option the header of this build may not have yet.
constexpr bool SameName(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || SameName(a + 1, b + 1));
}
#define QO_CPP_PUT_TIMEOUT_ROW(name, number, value, set, get) \
  +(::qo::detail::SameName(#name, "PUT_TIMEOUT") ? (number) + 1 : 0)
constexpr int PutTimeoutOption() { return -1 QO_MSGQUEUE_OPTION_TABLE(QO_CPP_PUT_TIMEOUT_ROW); }
#undef QO_CPP_PUT_TIMEOUT_ROW

// The options whose field is unsigned: MAX_DEPTH (compared unsigned) and the
// waits in ms, TIMEOUT and PUT_TIMEOUT (0xFFFFFFFF waits without limit).
constexpr bool UnsignedOption(int option) noexcept {
  return option == OPT_MSGQUEUE_MAX_DEPTH || option == OPT_MSGQUEUE_TIMEOUT ||
         (PutTimeoutOption() >= 0 && option == PutTimeoutOption());
}

template <class T>
std::int64_t AsInt64(T value, std::true_type /*enum*/) noexcept {
  return static_cast<std::int64_t>(static_cast<typename std::underlying_type<T>::type>(value));
}
template <class T>
std::int64_t AsInt64(T value, std::false_type /*integer*/) noexcept {
  return static_cast<std::int64_t>(value);
}

inline int SetOptionBits(IMsgQueue& queue, int option, std::uint32_t bits) {
  return queue.SetOptions(option, &bits, static_cast<int>(sizeof bits));
}

// An integer of any width: 32 bits travel, signed or unsigned; a value no
// 32 bits hold is refused (kInvalidParam) without calling the queue, and so
// is a negative value for an option whose field is unsigned (a wait of -1
// would be one without limit, a depth of -1 none).
template <class T>
int SetOptionAs(IMsgQueue& queue, int option, const T& value, OptionKindTag<OptionKind::kInteger>) {
  if (std::is_unsigned<T>::value && sizeof(T) >= 8 &&
      static_cast<std::uint64_t>(value) > 0xFFFFFFFFu) {
    return kInvalidParam;
  }
  const std::int64_t wide = AsInt64(value, std::is_enum<T>());
  if (!std::is_unsigned<T>::value && (wide < -0x80000000LL || wide > 0xFFFFFFFFLL)) {
    return kInvalidParam;
  }
  if (!std::is_unsigned<T>::value && wide < 0 && UnsignedOption(option)) return kInvalidParam;
  return SetOptionBits(queue, option, static_cast<std::uint32_t>(wide));
}
template <class T>
int SetOptionAs(IMsgQueue& queue, int option, const T& value, OptionKindTag<OptionKind::kDuration>) {
  return SetOptionBits(queue, option, WaitMilliseconds(value));
}
// A text, copied by the queue. Null is refused (kInvalidParam).
inline int SetOptionText(IMsgQueue& queue, int option, const char* text) {
  // SetOptions only reads a text.
  return queue.SetOptions(option, const_cast<char*>(text), 0);
}
inline const char* TextOf(const std::string& text) noexcept { return text.c_str(); }
inline const char* TextOf(const char* text) noexcept { return text; }
template <class T>
int SetOptionAs(IMsgQueue& queue, int option, const T& value, OptionKindTag<OptionKind::kText>) {
  return SetOptionText(queue, option, TextOf(value));
}
template <class T>
int SetOptionAs(IMsgQueue&, int, const T&, OptionKindTag<OptionKind::kOther>) {
  static_assert(AlwaysFalse<T>::value,
                "qo::SetOption takes an integer (32 bits are sent), a std::chrono duration "
                "(sent in milliseconds) or a text (const char* or std::string); "
                "not bool, floating point or other types");
  return kInvalidParam;
}

inline int GetOptionBits(IMsgQueue& queue, int option, std::uint32_t* bits) {
  return queue.GetOptions(option, bits, static_cast<int>(sizeof *bits));
}
// Into an integer of 32 bits or more: a signed one receives the 32 bits as
// a signed value, an unsigned one as an unsigned value; a signed one wider
// than 32 bits receives an unsigned field's value unsigned (a TIMEOUT of
// 0xFFFFFFFF reads 4294967295 into an int64_t, -1 into an int32_t).
template <class T>
int GetOptionAs(IMsgQueue& queue, int option, T* value, OptionKindTag<OptionKind::kInteger>) {
  static_assert(std::is_enum<T>::value || sizeof(T) >= 4,
                "qo::GetOption reads a 32-bit option into an integer of 32 bits or more "
                "(and a text option into a std::string*)");
  if (value == nullptr) return queue.GetOptions(option, nullptr, 0);  // the queue's own refusal
  std::uint32_t bits = 0;
  const int status = GetOptionBits(queue, option, &bits);
  if (status == kOk) {
    using Wide = typename std::conditional<std::is_enum<T>::value, std::int64_t, T>::type;
    const bool asSigned =
        std::is_signed<Wide>::value && (sizeof(Wide) <= 4 || !UnsignedOption(option));
    *value = static_cast<T>(asSigned ? static_cast<Wide>(static_cast<std::int32_t>(bits))
                                     : static_cast<Wide>(bits));
  }
  return status;
}
// Into a duration: the option's milliseconds (kWaitForever for
// 0xFFFFFFFF), converted to the duration's type.
template <class T>
int GetOptionAs(IMsgQueue& queue, int option, T* value, OptionKindTag<OptionKind::kDuration>) {
  if (value == nullptr) return queue.GetOptions(option, nullptr, 0);
  std::uint32_t bits = 0;
  const int status = GetOptionBits(queue, option, &bits);
  if (status == kOk) {
    *value = std::chrono::duration_cast<T>(std::chrono::duration<std::int64_t, std::milli>(bits));
  }
  return status;
}
// A text option, whole: the buffer grows until the text fits.
inline int GetOptionAs(IMsgQueue& queue, int option, std::string* text,
                       OptionKindTag<OptionKind::kText>) {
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
template <class T>
int GetOptionAs(IMsgQueue&, int, T*, OptionKindTag<OptionKind::kText>) {
  static_assert(AlwaysFalse<T>::value,
                "qo::GetOption reads a text option into a std::string*");
  return kInvalidParam;
}
template <class T>
int GetOptionAs(IMsgQueue&, int, T*, OptionKindTag<OptionKind::kOther>) {
  static_assert(AlwaysFalse<T>::value,
                "qo::GetOption reads into an integer of 32 bits or more, a std::chrono "
                "duration or a std::string; not bool, floating point or other types");
  return kInvalidParam;
}

}  // namespace detail

// OPT_MSGQUEUE_PUT_TIMEOUT where the option table has it, else -1 (queues
// then answer kOptionUnsupported for it).
constexpr int kPutTimeoutOption = detail::PutTimeoutOption();

// Sets an option: an integer of any width (32 bits travel: a value they do
// not hold, or a negative one for MAX_DEPTH, TIMEOUT or PUT_TIMEOUT, is
// refused with kInvalidParam, the queue not called; 0xFFFFFFFFu or
// kWaitForever is the wait without limit), a
// std::chrono duration (in ms, rounded up; kWaitForever or more waits
// without limit), or a text (const char* or std::string, copied by the
// queue; null is refused with kInvalidParam). Another type does not build.
template <class T>
int SetOption(IMsgQueue& queue, int option, const T& value) {
  return detail::SetOptionAs(queue, option, value, detail::OptionKindOf<T>());
}

// Reads an option into an integer of 32 bits or more, a std::chrono
// duration or a std::string (a text option, whole). Another type does not
// build.
template <class T>
int GetOption(IMsgQueue& queue, int option, T* value) {
  return detail::GetOptionAs(queue, option, value, detail::OptionKindOf<T>());
}

// ---- Messages ---------------------------------------------------------------

// A CMsg that clears itself. Copies share an external message's block (one
// more holder each); moves hand the content over. SetExternal makes the
// record count its holders at once (kMsgShared, refs 1), so that every copy
// or Put of it only adds one atomically: one Message, const or not, may be
// copied and Put from several threads at once. (A record filled through
// get() without kMsgShared is the caller's: as for CMsg::CopyTo, it must not
// be copied from two threads at once until it is shared.) Its release hook
// must not throw.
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

  // An external message, this record its single holder, already counted
  // (kMsgShared set, refs 1: see above). Returns 0, or kInvalidParam for a
  // null block (the record is then empty).
  int SetExternal(MsgBlock* block) {
    msg_.Clear();
    if (block == nullptr) return kInvalidParam;
    msg_.SetExternal(block);
    block->refs = 1;  // no other thread can know the block yet
    msg_.flags = static_cast<std::uint8_t>(msg_.flags | kMsgShared);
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
inline std::string LoadFailure(const char*) {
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
// dlerror's text leads with the file name ("libx.so: cannot open ..."),
// which the caller's text names already: that lead is left out.
inline std::string LoadFailure(const char* file) {
  const char* why = ::dlerror();
  if (why == nullptr) return "unknown error";
  const std::size_t n = std::strlen(file);
  if (std::strncmp(why, file, n) == 0 && std::strncmp(why + n, ": ", 2) == 0) why += n + 2;
  return why;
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
            (file != nullptr ? detail::LoadFailure(file) : std::string("no file name"));
    } else {
      // Owned from here on, also should the allocation throw.
      made.module_ = std::shared_ptr<void>(module, &detail::CloseModule);
      made.file_ = file;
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
  // The file name it was loaded by; empty for an empty handle.
  const std::string& File() const noexcept { return file_; }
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
  std::string file_;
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

// What ended a Queue::Get.
enum class GetOutcome {
  kMessage,  // a message was moved into the record (status 0)
  kTimeout,  // none came within the queue's timeout (kNoMessage)
  kClosed,   // the queue was closed, or not open (kNoMessage)
  kFailed,   // another status: the queue's last error says why
};

// The result of Queue::Get: its outcome, and the status code it converts
// to, so that code written for an int result keeps working.
class GetResult {
 public:
  GetResult(int status, GetOutcome outcome) noexcept : status_(status), outcome_(outcome) {}
  operator int() const noexcept { return status_; }
  int Status() const noexcept { return status_; }
  GetOutcome Outcome() const noexcept { return outcome_; }
  bool HasMessage() const noexcept { return outcome_ == GetOutcome::kMessage; }
  bool TimedOut() const noexcept { return outcome_ == GetOutcome::kTimeout; }
  bool Closed() const noexcept { return outcome_ == GetOutcome::kClosed; }

 private:
  int status_;
  GetOutcome outcome_;
};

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
    return Make(createObject, releaseObject, nullptr, className, status, nullptr);
  }
  // A "CMsgQueueStl" through resolved exports.
  static Queue Create(CreateObjectFn createObject, ReleaseObjectFn releaseObject,
                      int* status = nullptr) {
    return Create(createObject, releaseObject, "CMsgQueueStl", status);
  }
  // An object of className from a loaded plug-in, which stays loaded while
  // the queue lives. kFailed for an empty Library. On failure *error (when
  // given) says what failed: for a class the plug-in does not have, that
  // it has no such class, the classes it has, and, for a class of this
  // project's other library, that library's file name; for a failed
  // Initialize, the queue's own failure text.
  static Queue Create(const Library& library, const char* className, int* status = nullptr,
                      std::string* error = nullptr) {
    const std::string where = library ? library.file_ : std::string("an empty Library");
    Queue made = Make(library.create_, library.release_, library.query_, className, status,
                      error, where.c_str());
    if (made) made.module_ = library.module_;
    return made;
  }
  // An object of className through the exports of the linked library;
  // *error as for a Library.
  static Queue Create(const char* className, int* status = nullptr,
                      std::string* error = nullptr) {
    return Make(&::CreateObject, &::ReleaseObject, &::QueryObjects, className, status, error,
                QO_MSGQUEUESTL_LIBRARY_FILE);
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
  // Appends a copy of msg: the queue takes a reference of its own to an
  // external message's block (an atomic addition for a Message made by
  // SetExternal, so one const Message may be Put from several threads at
  // once), the caller keeps msg's. A temporary is fine. Returns 0,
  // kQueueFull or another code of IMsgQueue::Put.
  int Put(const Message& msg) { return queue_->Put(const_cast<CMsg*>(msg.get())); }
  // Moves the oldest message into msg (clearing what msg held), waiting up
  // to the queue's timeout (SetTimeout). The result says which of a
  // message, a timeout or a closed queue ended the Get, and converts to
  // the status code.
  GetResult Get(Message& msg) {
    const int status = queue_->Get(msg.get());
    if (status == kOk) return GetResult(status, GetOutcome::kMessage);
    if (status != kNoMessage) return GetResult(status, GetOutcome::kFailed);
    // A Close wakes the waiting Gets with kNoMessage; the queue then has no
    // name. Read after the Get returns, so a race reads either way: a Close
    // and a new Open both during the wait read as a timeout, a timeout with
    // a Close right after it as closed (the queue is closed by then).
    return GetResult(status, queue_->IsOpen() ? GetOutcome::kTimeout : GetOutcome::kClosed);
  }
  int Close() { return queue_->Close(); }
  int Clear() { return queue_->Clear(); }
  bool IsOpen() const { return queue_->IsOpen(); }
  bool IsEmpty() const { return queue_->IsEmpty(); }
  unsigned GetCount() const { return queue_->GetCount(); }
  // The code and text of the queue's last failure (see IObject).
  int ErrorCode() const { return queue_->GetErrorCode(); }
  const char* ErrorText() const { return queue_->GetErrorText(); }

  // How long each Get waits for a message (OPT_MSGQUEUE_TIMEOUT): in ms,
  // rounded up; kWaitForever (or more) waits without limit, zero or less
  // does not wait.
  template <class Rep, class Period>
  int SetTimeout(std::chrono::duration<Rep, Period> wait) {
    return qo::SetOption(*queue_, OPT_MSGQUEUE_TIMEOUT, wait);
  }
  // How long a Put waits for room in a full queue (OPT_MSGQUEUE_PUT_TIMEOUT),
  // as SetTimeout counts it; kOptionUnsupported where the option table
  // has no such option.
  template <class Rep, class Period>
  int SetPutTimeout(std::chrono::duration<Rep, Period> wait) {
    if (kPutTimeoutOption < 0) return kOptionUnsupported;
    return qo::SetOption(*queue_, kPutTimeoutOption, wait);
  }

  template <class T>
  int SetOption(int option, const T& value) {
    return qo::SetOption(*queue_, option, value);
  }
  template <class T>
  int GetOption(int option, T* value) {
    return qo::GetOption(*queue_, option, value);
  }

 private:
  // What a failed Create says about the class: the classes the module has
  // (QueryObjects) and, for a class of the project's other library, where
  // it is.
  static std::string NoClassText(QueryObjectsFn query, const char* className,
                                 const char* where) {
    std::string text = std::string("no class ") + className + " in " + where;
    if (query != nullptr) {
      Library listed;
      listed.query_ = query;
      const std::vector<std::string> names = listed.ClassNames();
      text += names.empty() ? std::string(", which lists no classes") : "; it has ";
      for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
    }
    struct Home {
      const char* className;
      const char* file;
    };
    static const Home kHomes[] = {{"CMsgQueueStl", QO_MSGQUEUESTL_LIBRARY_FILE},
                                  {"CMsgQueueRedis", QO_MSGQUEUEREDIS_LIBRARY_FILE}};
    for (const Home& home : kHomes) {
      if (std::strcmp(home.className, className) == 0 && std::strcmp(home.file, where) != 0) {
        text += std::string("; ") + className + " is in " + home.file;
      }
    }
    return text;
  }

  static Queue Make(CreateObjectFn createObject, ReleaseObjectFn releaseObject,
                    QueryObjectsFn query, const char* className, int* status,
                    std::string* error, const char* where = "the given exports") {
    int rc = kFailed;
    Queue made;
    std::string why;
    IObject* object = nullptr;
    if (createObject == nullptr || releaseObject == nullptr) {
      why = std::string("no exports to create from: ") + where;
    } else if (className == nullptr) {
      why = "no class name";
    } else {
      rc = createObject(&object, className);
      if (rc == kOk && object == nullptr) {
        rc = kFailed;
        if (error != nullptr) why = NoClassText(query, className, where);
      } else if (rc != kOk) {
        why = std::string("CreateObject of ") + className + " failed: " + StatusName(rc);
      }
    }
    if (rc == kOk) {
      IMsgQueue* queue = static_cast<IMsgQueue*>(object);
      rc = queue->Initialize();
      if (rc == kOk) {
        made = Queue(queue, releaseObject);
      } else {
        if (error != nullptr) {
          const char* text = queue->GetErrorText();
          why = std::string(className) + " Initialize: " + StatusName(rc) + ": " +
                (text != nullptr && *text != '\0' ? text : StatusText(rc));
        }
        releaseObject(object);
      }
    }
    if (status != nullptr) *status = rc;
    if (error != nullptr) *error = why;
    return made;
  }

  IMsgQueue* queue_ = nullptr;
  ReleaseObjectFn release_ = nullptr;
  std::shared_ptr<void> module_;  // the plug-in it came from, when loaded by Library
};

}  // namespace qo

#endif  // QO_CPP_H_
