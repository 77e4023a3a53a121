/*
 * Moves option values between the host and a queue's fields, and keeps the queue's last error.
 * Place turns an option number into an OptionPlace, a tagged pointer or value, and its Store or
 * Load does the transfer. SetOptions and GetOptions run inside Guarded, check the option before
 * locking, then take lock_ and the optional second lock in that order. The error text has a
 * separate guard, so Guarded can record a failure after unwinding has released those locks.
 */
#include "framework/queue_frame.h"

#include <cstdio>

namespace qo {

// ---- Where an option lives ------------------------------------------------

OptionPlace OptionPlace::Fixed(const char* text) {
  OptionPlace place(Kind::Fixed);
  // Only the pointer is kept, so the text must outlive the place.
  place.fixed_ = text;
  return place;
}

OptionPlace OptionPlace::Value(std::uint32_t value) {
  OptionPlace place(Kind::Value);
  place.value_ = value;
  return place;
}

OptionPlace OptionPlace::Asked(AskFn ask) {
  OptionPlace place(Kind::Asked);
  place.ask_ = ask;
  return place;
}

// The table lets SetOptions reach only the options a class keeps in a field
// it may change: the other kinds take no value.
void OptionPlace::Store(const void* value) const {
  switch (kind_) {
    case Kind::Int32:
      *int32_ = static_cast<std::int32_t>(ReadOptionInt(value));
      return;
    case Kind::Uint32:
      *uint32_ = ReadOptionInt(value);
      return;
    case Kind::AtomicUint32:
      // Relaxed order keeps the value whole but orders no other memory around it.
      atomicUint32_->store(ReadOptionInt(value), std::memory_order_relaxed);
      return;
    // The assignment copies up to the NUL, so value must not be null here. If memory runs out, the
    // old text stays and the exception reaches Guarded.
    case Kind::Text:
      *text_ = static_cast<const char*>(value);
      return;
    case Kind::AtomicInt32:
    case Kind::Fixed:
    case Kind::Value:
    case Kind::Asked:
      return;
  }
}

void OptionPlace::Load(void* value, int size) const {
  switch (kind_) {
    case Kind::Int32:
      // The cast keeps the bit pattern: -1 is written as 0xFFFFFFFF, which a host reading a signed
      // 32-bit value sees as -1.
      WriteOptionInt(value, static_cast<std::uint32_t>(*int32_));
      return;
    case Kind::Uint32:
      WriteOptionInt(value, *uint32_);
      return;
    case Kind::AtomicInt32:
      WriteOptionInt(value, static_cast<std::uint32_t>(
                                atomicInt32_->load(std::memory_order_relaxed)));
      return;
    case Kind::AtomicUint32:
      WriteOptionInt(value, atomicUint32_->load(std::memory_order_relaxed));
      return;
    case Kind::Text:
      CopyOptionText(*text_, value, size);
      return;
    case Kind::Fixed:
      CopyOptionText(fixed_, value, size);
      return;
    case Kind::Value:
      WriteOptionInt(value, value_);
      return;
    // Nothing is written here; GetOptions tests IsAsked first and calls the function itself.
    case Kind::Asked:
      return;
  }
}

// ---- The frame ------------------------------------------------------------

CQueueFrame::CQueueFrame(const char* className, CMutex* secondOptionLock)
    : className_(className), secondOptionLock_(secondOptionLock) {}

namespace {
// Holds a lock for one scope when there is one.
class OptionalLockScope {
 public:
  explicit OptionalLockScope(CMutex* lock) QO_NO_THREAD_SAFETY_ANALYSIS
      : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~OptionalLockScope() QO_NO_THREAD_SAFETY_ANALYSIS {
    if (lock_ != nullptr) lock_->Unlock();
  }
  // A copy would unlock the same lock a second time.
  OptionalLockScope(const OptionalLockScope&) = delete;
  OptionalLockScope& operator=(const OptionalLockScope&) = delete;

 private:
  CMutex* const lock_;
};
}  // namespace

CQueueFrame::~CQueueFrame() = default;

bool CQueueFrame::KeepErrorText(const char* text) {
  TextScope scope(textGuard_);
  // Guarded calls this from its catch handlers, so an allocation failure must be absorbed here and
  // not escape.
  try {
    lastErrorText_ = text;
    return true;
  } catch (...) {
    // Out of memory while keeping the text is a failure of its own. Short
    // enough to live inside the string itself, this text cannot fail.
    lastErrorText_ = "fatal error";
    return false;
  }
}

void CQueueFrame::ClearLastError() {
  SetLastError(kOk);
  TextScope scope(textGuard_);
  lastErrorText_.clear();
}

int CQueueFrame::GetErrorCode() {
  return lastError_.load(std::memory_order_relaxed);
}

// The pointer leads into the string's own storage, so a later change of the text may alter or free
// what it shows.
const char* CQueueFrame::GetErrorText() { return lastErrorText_.c_str(); }

// Answers success without passing through Guarded, so the last error stays as it was.
int CQueueFrame::ReservedOp1(int, int) { return kOk; }

int CQueueFrame::ReservedOp2(int, int, int) { return kOk; }

const char* CQueueFrame::NameOrDefault(int id, const char* name,
                                       MadeName& made) {
  if (name != nullptr && name[0] != '\0') return name;
  // Id 7 gives "qoMQID.0007" and 12345 gives "qoMQID.12345". The longest int needs 19 bytes with
  // its NUL, within the 33 of made, which must outlive the returned pointer.
  std::snprintf(made, sizeof made, "qoMQID.%04d", id);
  return made;
}

int CQueueFrame::SetOptions(int option, void* value, int /*size*/) {
  return Guarded([&] {
    SettableOption(className_, option, value);
    LockScope scope(lock_);
    OptionalLockScope second(secondOptionLock_);
    // Stored before the hook runs, so OptionStored sees the new value; if Store throws, the hook
    // is skipped.
    Place(static_cast<QueueOption>(option)).Store(value);
    OptionStored(static_cast<QueueOption>(option));
  });
}

int CQueueFrame::GetOptions(int option, void* value, int size) {
  return Guarded([&] {
    ReadableOption(className_, option, value, size);
    OptionPlace::AskFn ask;
    {
      LockScope scope(lock_);
      OptionalLockScope second(secondOptionLock_);
      const OptionPlace place = Place(static_cast<QueueOption>(option));
      if (!place.IsAsked()) {
        place.Load(value, size);
        // Leaves only the lambda; Guarded then records success.
        return;
      }
      // Only the function pointer is carried out of the block, whose end releases both locks
      // before ask runs.
      ask = place.Ask();
    }
    WriteOptionInt(value, ask(*this));
  });
}

OptionPlace CQueueFrame::Place(QueueOption option) {
  switch (option) {
    case QueueOption::ID:
      return OptionPlace(id_);
    case QueueOption::NAME:
      return OptionPlace(name_);
    case QueueOption::PARAM:
      return OptionPlace(param_);
    case QueueOption::USERSTR:
      return OptionPlace(userStr_);
    case QueueOption::AUXSTR:
      return OptionPlace(auxStr_);
    case QueueOption::MAX_DEPTH:
      return OptionPlace(maxDepth_);
    case QueueOption::TIMEOUT:
      return OptionPlace(timeout_);
    case QueueOption::INPUT_COUNT:
      return OptionPlace(inputCount_);
    case QueueOption::PUT_TIMEOUT:
      return OptionPlace(putTimeout_);
    case QueueOption::CONNECTSTR:
      // Places builds all four class places even though one is used.
      return Places().connectStr;
    case QueueOption::KIND:
      return Places().kind;
    case QueueOption::COUNT:
      return Places().count;
    case QueueOption::OUTPUT_COUNT:
      return Places().outputCount;
  }
  // Reached for a number that matches no case; it must not return, as there is no place to give
  // back.
  RaiseOptionUnsupported(className_, static_cast<int>(option));
}

void ReleaseQueue(IObject* object) {
  if (object != nullptr) object->Destroy();
}

}  // namespace qo
