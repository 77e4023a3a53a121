// The fuzz target's interpreter and its reference model.
//
// The input is read as operations on one queue: the lifecycle calls, Put,
// Get (with the wait time 0 whenever it would wait), Clear, IsEmpty,
// GetCount, SetOptions and GetOptions with every option number (negative and
// out of range ones included), sizes 0 to 3 and large, null values, and
// records of every type held in a few caller slots, made and released with
// the CMsg operations. After each operation the queue's result and its
// fields (read through its test peer), the caller's
// records, and the reference counts and hook runs of every external block
// are compared with the model's.
#include "fuzz/fuzz_queue.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "msgqueue/msg_queue_stl.h"
#include "msgqueue/msg_queue_stl_test_peer.h"
#include "msgqueue/record_fifo_test_peer.h"
#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "support/failure_texts.h"

namespace qo_fuzz {
namespace {

using Peer = qo::CMsgQueueStlTestPeer;

using qo::CMsg;
using Rec = std::array<std::uint8_t, sizeof(CMsg)>;
using qo_test::kWaitFailedText;
using qo_test::NullParamText;
using qo_test::SmallBufferText;
using qo_test::ReadOnlyText;
using qo_test::UnsupportedText;

// A slot number equal to kSlots stands for a null record, so operations that accept null draw from
// kSlots + 1 values.
constexpr int kSlots = 4;
constexpr int kMaxOperations = 2048;
// Once this many blocks have been made, "make external" leaves its slot cleared and makes no more.
// Both block tallies reserve this size, so they never reallocate.
constexpr std::size_t kMaxBlocks = 256;
// The model keeps records as plain bytes, so it reaches the type and the flags through these
// offsets.
constexpr std::size_t kTypeAt = offsetof(CMsg, type);
constexpr std::size_t kFlagsAt = offsetof(CMsg, flags);
// The whole stored sequence is compared this often; its ends every time.
constexpr int kFullCompareEvery = 32;

// ---- Reading the input ------------------------------------------------------

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  bool Empty() const { return left_ == 0; }

  // Past the end every read gives 0. Run looks for the end only between operations, so a step cut
  // short still decodes, with zeros for what is missing.
  std::uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }

  // Lowest byte first, whatever the machine: 01 02 00 00 gives 513. The cast comes before the
  // shift so that a high byte moved by 24 bits cannot overflow an int.
  std::uint32_t Raw32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return v;
  }

  // Mostly a count a few operations can reach, else a small signed
  // number, an edge value or any 32 bits.
  std::int32_t Int() {
    static const std::int32_t kEdges[] = {
        0,       1,           2,   3,   4,    -1,    -2,         INT_MIN,
        INT_MAX, INT_MIN + 1, 255, 256, 1000, 65535, 0x7FFFFFFE, 5};
    const std::uint8_t b = Byte();
    // Bytes below 96 give 0 to 5, and 96 to 127 give -16 to 15 (100 gives -12). Bytes 128 to 191
    // pick an edge value: 135 % 16 is 7, which is INT_MIN. From 192 on, four more bytes are read.
    if (b < 96) return b % 6;
    if (b < 128) return b - 112;
    if (b < 192) return kEdges[b % 16];
    return static_cast<std::int32_t>(Raw32());
  }

  // Bytes of a text, without its end: short ones from the input, long ones
  // made up.
  std::string Text() {
    const std::uint8_t b = Byte();
    std::string text;
    if (b < 224) {
      const int n = b % 40;
      for (int i = 0; i < n; ++i) text.push_back(static_cast<char>(Byte()));
    } else {
      // Lengths run from 16 (b = 224) to 3023 (b = 255, 16 + 31 * 97), at the cost of two input
      // bytes.
      const std::size_t n = 16 + static_cast<std::size_t>(b - 224) * 97;
      const char c = static_cast<char>('A' + Byte() % 26);
      text.assign(n, c);
    }
    return text.c_str();  // up to its first NUL, as the library reads it
  }

  // Bytes below 224 give 0 to 11, the rest an entry of kOdd: 225 % 8 is 1, so 14. The number 12
  // never comes out, so no step sets or reads it; only Finish reads it back.
  int Option() {
    static const int kOdd[] = {-1, 14, 13, 100, -12, INT_MIN, INT_MAX, 255};
    const std::uint8_t b = Byte();
    return b < 224 ? b % 12 : kOdd[b % 8];
  }

  // Sizes 1 to 3 are too small for an integer option but enough for a cut text; 0 and the negative
  // ones must be refused for every option.
  int Size() {
    static const int kSizes[] = {0,   1,   2,    3,  4,       5,  8,  16,
                                 255, 256, 4096, -1, INT_MIN, 40, 12, 6};
    return kSizes[Byte() % 16];
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// A value for SetOptions: a text with its NUL, at least 8 bytes long so that
// an integer option can read 4 bytes from it.
std::vector<char> ValueBytes(const std::string& text) {
  std::vector<char> bytes(text.begin(), text.end());
  // The extra byte is the NUL. "ab" needs 3 bytes and is padded to 8, while ten characters take
  // 11.
  bytes.resize(std::max<std::size_t>(bytes.size() + 1, 8), '\0');
  return bytes;
}

// The four zero bytes after the number end it as a text too, since a text option may be handed
// these bytes and reads up to a NUL.
std::vector<char> IntBytes(std::int32_t value) {
  std::vector<char> bytes(8, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Both numbers are passed even when the format uses one, as printf ignores surplus arguments.
// Results longer than 127 characters are cut.
std::string Format(const char* format, long long a, long long b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// The option table's rules, as the model applies them.
const char* ReadOnlyName(int option) {
#define QO_READ_ONLY_NAME(name, number, value, set, get)          \
  if (option == number && std::string(#set) == "ReadOnly") { \
    return "OPT_MSGQUEUE_" #name;                               \
  }
  QO_MSGQUEUE_OPTION_TABLE(QO_READ_ONLY_NAME)
#undef QO_READ_ONLY_NAME
  return nullptr;
}

// The first row with this number decides. A number outside the table counts as no integer, so
// GetOptions skips the size check for it and reports it as unsupported.
bool IsInteger(int option) {
#define QO_IS_INTEGER(name, number, value, set, get) \
  if (option == number) return std::string(#value) == "Integer";
  QO_MSGQUEUE_OPTION_TABLE(QO_IS_INTEGER)
#undef QO_IS_INTEGER
  return false;
}

// ---- The model -------------------------------------------------------------

std::uint8_t& TypeOf(Rec& r) { return r[kTypeAt]; }
// Record bytes are compared whole, so the model must change exactly the bytes the library changes
// and leave the others, stale ones included, as they were.
std::uint8_t TypeOf(const Rec& r) { return r[kTypeAt]; }
bool Shared(const Rec& r) { return (r[kFlagsAt] & qo::kMsgShared) != 0; }

// An external record keeps its block's address in its first bytes. A byte array need not be
// aligned for a pointer, hence the memcpy here and in SetAddress.
qo::MsgBlock* AddressOf(const Rec& r) {
  qo::MsgBlock* block;
  std::memcpy(&block, r.data(), sizeof block);
  return block;
}

void SetAddress(Rec& r, qo::MsgBlock* block) {
  std::memcpy(r.data(), &block, sizeof block);
}

Rec BytesOf(const CMsg& msg) {
  Rec r;
  std::memcpy(r.data(), &msg, sizeof msg);
  return r;
}

// What the model knows of one block. The entry stays after the block is freed, because its index
// is the hook's id and its hook count is still compared.
struct Block {
  qo::MsgBlock* address;
  std::int32_t refs;  // the value the library must have left in the block
  // The allocator may hand a freed address out again, so Find has to tell the old entry from the
  // live one.
  bool freed;
  bool hooked;
  int runs;
};

// The expected state of the queue. The initial values are those of a newly created object, and
// replacing the queue assigns a fresh Model to return to them.
struct Model {
  std::int32_t lastError = 0;
  std::string lastErrorText;
  std::int32_t id = 0;
  std::int32_t param = 0;
  std::string name;
  std::string connectStr;
  std::deque<Rec> queue;
  bool hasLock = false;
  bool hasEvent = false;
  std::uint32_t timeout = 0;
  std::uint32_t maxDepth = 0;
  std::string userStr;
  std::string kind = "mem";
  std::string auxStr = "kmap";
  std::int32_t inputCount = 0;
  std::int32_t outputCount = 0;

  // Returns the code so that an operation can record its failure and return it in one statement.
  int Fail(int code, const std::string& text) {
    lastError = code;
    lastErrorText = text;
    return code;
  }
  // Only the code is reset. The text of an earlier failure stays readable after a success, until
  // Close clears it or another failure replaces it.
  int Succeed() {
    lastError = 0;
    return 0;
  }
  // The part that Initialize and Close share. It leaves param, auxStr, kind, the two counters and
  // the lock and event alone; the callers treat those differently. Blocks of dropped records keep
  // their raised counts.
  void Reset() {
    id = 0;
    name.clear();
    connectStr.clear();
    queue.clear();  // without releasing anything
    timeout = 0;
    maxDepth = 0;
    userStr.clear();
  }
};

// ---- The interpreter --------------------------------------------------------

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void Run(Reader& in);
  const Outcome& outcome() const { return outcome_; }

 private:
  static void Hook(void* hookData, void* hookCtx);

  // The cast is valid because the object is created under that class name. q_ must not be null
  // here, so Check tests broken_ first.
  qo::CMsgQueueStl& Real() { return *static_cast<qo::CMsgQueueStl*>(q_); }

  // The CMsg steps on model records.
  Block* Find(qo::MsgBlock* address);
  void FreeBlock(Rec& r);
  int Clear(Rec& r);
  void AddHolder(Rec& r);
  int CopyTo(Rec& from, Rec* to);
  bool Release(Rec& r, int n);

  // Queue operations on the model; each returns the expected result.
  int Initialize();
  int Uninitialize();
  int Open(std::int32_t id, const char* name, std::int32_t param,
           const char* connectStr);
  int Close();
  int Put(Rec* r);
  int Get(Rec* r);
  int ClearQueue();
  int SetOptions(int option, const char* value);
  int GetOptions(int option, std::uint8_t* value, int size);

  void Step(Reader& in);
  void GetWithoutWaiting(int slot);
  void Finish();

  bool Expect(bool same, const char* what, const std::string& got,
              const std::string& want);
  bool ExpectInt(long long got, long long want, const char* what);
  bool ExpectText(const std::string& got, const std::string& want,
                  const char* what);
  bool ExpectBytes(const Rec& got, const Rec& want, const char* what);
  bool Check(bool full);

  // Owned. It is null only when creation failed or while the object is being replaced, and broken_
  // is set if it stays null.
  qo::IMsgQueue* q_ = nullptr;
  CMsg slots_[kSlots];
  Model m_;
  // Entry i mirrors slots_[i] byte for byte.
  Rec modelSlots_[kSlots];
  // Entries are never removed: the index of a block is the id that its hook receives.
  std::vector<Block> blocks_;
  std::vector<int> hookRuns_;  // by block, as the hooks counted them
  // A hook cannot report a failure itself, so it leaves this mark for Check.
  bool badHook_ = false;
  const char* op_ = "start";
  bool broken_ = false;  // the model lost track: stop and free nothing
  Outcome outcome_;
};

Harness::Harness() {
  blocks_.reserve(kMaxBlocks);
  hookRuns_.reserve(kMaxBlocks);
  qo::IObject* object = nullptr;
  if (CreateObject(&object, "CMsgQueueStl") != 0 || object == nullptr) {
    std::printf("CreateObject gave no queue\n");
    outcome_.mismatch = true;
    broken_ = true;
  }
  // Runs after a failed creation too. If that left no object, q_ stays null and the destructor has
  // nothing to release.
  q_ = static_cast<qo::IMsgQueue*>(object);
  for (int i = 0; i < kSlots; ++i) {
    slots_[i] = CMsg{};
    modelSlots_[i] = BytesOf(slots_[i]);
  }
}

Harness::~Harness() {
  // The queue goes first, while every block it may still refer to is allocated; the loop below
  // frees what remains.
  if (q_ != nullptr) ReleaseObject(q_);
  // After a disagreement the model may be wrong about what is still held.
  if (broken_ || outcome_.mismatch) return;
  // Blocks nobody releases any more: dropped from the queue without
  // release, or whose count a record typed over still holds.
  for (Block& b : blocks_) {
    // std::free goes past the hook, so dropping a leftover block adds no hook run.
    if (!b.freed) std::free(b.address);
  }
}

void Harness::Hook(void* hookData, void* hookCtx) {
  auto* h = static_cast<Harness*>(hookCtx);
  // The id travels in the pointer value itself. Block 0 therefore has null hook data, which is a
  // valid id and not a missing argument.
  const auto id = reinterpret_cast<std::intptr_t>(hookData);
  if (id < 0 || static_cast<std::size_t>(id) >= h->hookRuns_.size()) {
    h->badHook_ = true;
    return;
  }
  ++h->hookRuns_[static_cast<std::size_t>(id)];
}

Block* Harness::Find(qo::MsgBlock* address) {
  // At most one live block can have an address. The search starts with the newest, the likeliest
  // to be in use, and skips freed entries with the same address. Finding none means that the model
  // no longer matches the records, so the run stops.
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    if (!it->freed && it->address == address) return &*it;
  }
  broken_ = true;
  return nullptr;
}

void Harness::FreeBlock(Rec& r) {
  // The address has to be read before the next statement wipes it from the record.
  qo::MsgBlock* address = AddressOf(r);
  SetAddress(r, nullptr);
  TypeOf(r) = qo::kMsgEmpty;
  if (address == nullptr) return;
  if (Block* b = Find(address)) {
    if (b->hooked) ++b->runs;
    b->freed = true;
  }
}

// An unshared block is freed without a look at its count. A shared one with count 2 drops to 1 and
// only the record's type changes; address and flags stay. The next holder finds 1 and frees it. A
// type that is neither inline nor external gives -1 and changes nothing.
int Harness::Clear(Rec& r) {
  if (TypeOf(r) == qo::kMsgExternal) {
    if (Shared(r)) {
      Block* b = Find(AddressOf(r));
      if (b == nullptr) return 0;
      const std::int32_t before = b->refs;
      b->refs -= 1;
      if (before != 1) {
        TypeOf(r) = qo::kMsgEmpty;
        return 0;
      }
    }
    FreeBlock(r);
    return 0;
  }
  if (TypeOf(r) != qo::kMsgInline) return -1;
  TypeOf(r) = qo::kMsgEmpty;
  return 0;
}

void Harness::AddHolder(Rec& r) {
  Block* b = Find(AddressOf(r));
  if (b == nullptr) return;
  if (Shared(r)) {
    b->refs += 1;
  } else {
    // The count means nothing while a block has one holder, so the first sharing sets it to 2
    // instead of adding: a block made with refs -7 goes to 2, and the next holder makes it 3.
    b->refs = 2;
    r[kFlagsAt] = static_cast<std::uint8_t>(r[kFlagsAt] | qo::kMsgShared);
  }
}

int Harness::CopyTo(Rec& from, Rec* to) {
  // This comes before the type check, so copying a record onto itself succeeds even for an invalid
  // type.
  if (to == &from) return 0;
  const std::uint8_t type = TypeOf(from);
  if (to == nullptr || (type != qo::kMsgInline && type != qo::kMsgExternal)) {
    return -1;
  }
  // The target gives up what it held, and a -1 from that is ignored. If both records share a block
  // with count 2, it drops to 1 here and returns to 2 in AddHolder, so the block survives.
  Clear(*to);
  if (type == qo::kMsgInline) {
    *to = from;
    return 0;
  }
  // Must precede the copy of the flags, since it may set the shared bit that the copy needs as
  // well. The target's other bytes keep their old values.
  AddHolder(from);
  SetAddress(*to, AddressOf(from));
  TypeOf(*to) = type;
  (*to)[kFlagsAt] = from[kFlagsAt];
  return 0;
}

// True means that others still hold the block, and then the record still reads external. With
// count 3 and n = 1 the count becomes 2 and the answer is true; with count 1 the block is freed.
// For an unshared block n plays no part.
bool Harness::Release(Rec& r, int n) {
  if (TypeOf(r) == qo::kMsgExternal) {
    if (Shared(r)) {
      Block* b = Find(AddressOf(r));
      if (b == nullptr) return false;
      const std::int32_t before = b->refs;
      b->refs -= n;
      if (before != n) return true;
    }
    FreeBlock(r);
    return false;
  }
  if (TypeOf(r) == qo::kMsgInline) TypeOf(r) = qo::kMsgEmpty;
  return false;
}

// Stored records are dropped, not released. param, auxStr and the last failure's text survive, and
// the counters start again.
int Harness::Initialize() {
  m_.Reset();
  m_.inputCount = 0;
  m_.outputCount = 0;
  m_.hasLock = true;
  m_.hasEvent = true;
  return m_.Succeed();
}

// Unlike Initialize, this clears param and the failure text but keeps the counters, the lock and
// the event.
int Harness::Close() {
  m_.Reset();
  m_.param = 0;
  m_.lastError = 0;
  m_.lastErrorText.clear();
  return 0;
}

int Harness::Uninitialize() {
  // After this an empty queue has no event to wait on, so Get fails instead of reporting that
  // there is no message.
  Close();
  m_.hasLock = false;
  m_.hasEvent = false;
  return 0;
}

int Harness::Open(std::int32_t id, const char* name, std::int32_t param,
                  const char* connectStr) {
  m_.id = id;
  m_.param = param;
  // A null or empty name is replaced by one made from the id: 7 gives "qoMQID.0007". The name is
  // thus never empty after Open, which is why Check takes a non-empty name as the sign of an open
  // queue. Stored messages are kept.
  m_.name = name != nullptr && name[0] != '\0' ? std::string(name)
                                               : Format("qoMQID.%04lld", id);
  m_.connectStr = connectStr != nullptr ? connectStr : "";
  return m_.Succeed();
}

int Harness::Put(Rec* r) {
  if (r == nullptr) {
    return m_.Fail(qo::kInvalidParam,
                   NullParamText("p_pMsg", "CMsgQueueStl::Put"));
  }
  // A depth of 0 means no limit. The id is shown unsigned in the text, so -1 reads as 4294967295.
  if (m_.maxDepth != 0 && m_.queue.size() >= m_.maxDepth) {
    return m_.Fail(qo::kQueueFull,
                   Format("queue %llu fulled, max depth %llu",
                          static_cast<std::uint32_t>(m_.id), m_.maxDepth));
  }
  // Before the copy is stored, so that the caller's record and the stored one both carry the
  // shared bit. Records of any other type are stored as they are.
  if (TypeOf(*r) == qo::kMsgExternal) AddHolder(*r);
  m_.queue.push_back(*r);
  ++m_.outputCount;
  return m_.Succeed();
}

int Harness::Get(Rec* r) {
  if (r == nullptr) {
    return m_.Fail(qo::kInvalidParam,
                   NullParamText("p_pMsg", "CMsgQueueStl::Get"));
  }
  if (!m_.queue.empty()) {
    // The caller's record is given up only when there is a message to take; an empty queue leaves
    // it alone. If it shares the front's block, the stored reference keeps that block alive.
    Clear(*r);
    const Rec front = m_.queue.front();
    m_.queue.pop_front();
    if (TypeOf(front) == qo::kMsgInline) {
      *r = front;
    } else if (TypeOf(front) == qo::kMsgExternal) {
      // The queue's reference moves to the caller.
      SetAddress(*r, AddressOf(front));
      TypeOf(*r) = TypeOf(front);
      (*r)[kFlagsAt] = front[kFlagsAt];
    }
    // A record of another type is taken out and counted too, but the caller's record stays as
    // Clear left it.
    ++m_.inputCount;
    return m_.Succeed();
  }
  if (!m_.hasEvent) return m_.Fail(qo::kCallFailed, kWaitFailedText);
  m_.lastError = qo::kNoMessage;  // the text stays
  return qo::kNoMessage;
}

int Harness::ClearQueue() {
  while (!m_.queue.empty()) {
    Rec stored = m_.queue.front();
    m_.queue.pop_front();
    // Only external records hold something to release. The popped copy carries the reference, so
    // clearing it gives that back.
    if (TypeOf(stored) == qo::kMsgExternal) Clear(stored);
  }
  return m_.Succeed();
}

int Harness::SetOptions(int option, const char* value) {
  if (value == nullptr) {
    return m_.Fail(qo::kInvalidParam,
                   NullParamText("p_pvdValuePtr", "CMsgQueueStl::SetOptions"));
  }
  std::uint32_t bits;
  // Four bytes are read for text options as well, which is why ValueBytes and IntBytes return at
  // least 8. The size handed to the real queue is not an input here: it must not change the
  // result.
  std::memcpy(&bits, value, sizeof bits);
  switch (option) {
    case qo::OPT_MSGQUEUE_PARAM:
      m_.param = static_cast<std::int32_t>(bits);
      break;
    case qo::OPT_MSGQUEUE_MAX_DEPTH:
      m_.maxDepth = bits;
      break;
    case qo::OPT_MSGQUEUE_TIMEOUT:
      m_.timeout = bits;
      break;
    case qo::OPT_MSGQUEUE_USERSTR:
      m_.userStr = value;
      break;
    case qo::OPT_MSGQUEUE_AUXSTR:
      m_.auxStr = value;
      break;
    default:
      if (const char* name = ReadOnlyName(option)) {
        return m_.Fail(qo::kOptionReadOnly, ReadOnlyText(name));
      }
      return m_.Fail(qo::kOptionUnsupported,
                     UnsupportedText(option));
  }
  return m_.Succeed();
}

int Harness::GetOptions(int option, std::uint8_t* value, int size) {
  const bool integer = IsInteger(option);
  // Checked before the option number, so an unknown option with a null value or a size of 0 is an
  // invalid parameter, not an unsupported option.
  if (value == nullptr || size <= 0) {
    return m_.Fail(qo::kInvalidParam,
                   NullParamText("p_pvdValuePtr/p_iValueSize",
                                 "CMsgQueueStl::GetOptions"));
  }
  if (integer && size < 4) {
    return m_.Fail(qo::kInvalidParam, SmallBufferText("CMsgQueueStl", size));
  }
  auto put = [value](std::uint32_t bits) { std::memcpy(value, &bits, 4); };
  auto copy = [value, size](const std::string& text) {
    char* out = reinterpret_cast<char*>(value);
    // strncpy fills the rest with zeros, so all size bytes are written and later compared. With
    // size 4, "qoMQID.0007" becomes "qoM" and a NUL; with size 1 only the NUL is written.
    std::strncpy(out, text.c_str(), static_cast<std::size_t>(size) - 1);
    out[size - 1] = '\0';
  };
  switch (option) {
    case qo::OPT_MSGQUEUE_ID:
      put(static_cast<std::uint32_t>(m_.id));
      break;
    case qo::OPT_MSGQUEUE_PARAM:
      put(static_cast<std::uint32_t>(m_.param));
      break;
    case qo::OPT_MSGQUEUE_MAX_DEPTH:
      put(m_.maxDepth);
      break;
    case qo::OPT_MSGQUEUE_TIMEOUT:
      put(m_.timeout);
      break;
    case qo::OPT_MSGQUEUE_COUNT:
      put(static_cast<std::uint32_t>(m_.queue.size()));
      break;
    case qo::OPT_MSGQUEUE_INPUT_COUNT:
      put(static_cast<std::uint32_t>(m_.inputCount));
      break;
    case qo::OPT_MSGQUEUE_OUTPUT_COUNT:
      put(static_cast<std::uint32_t>(m_.outputCount));
      break;
    case qo::OPT_MSGQUEUE_PUT_TIMEOUT:
      // Never set here: a Put into a full queue of one thread would only
      // wait out its time.
      put(0u);
      break;
    case qo::OPT_MSGQUEUE_NAME:
      copy(m_.name);
      break;
    case qo::OPT_MSGQUEUE_USERSTR:
      copy(m_.userStr);
      break;
    case qo::OPT_MSGQUEUE_CONNECTSTR:
      copy(m_.connectStr);
      break;
    case qo::OPT_MSGQUEUE_KIND:
      copy(m_.kind);
      break;
    default:
      return m_.Fail(qo::kOptionUnsupported,
                     UnsupportedText(option));
  }
  return m_.Succeed();
}

// ---- Comparing --------------------------------------------------------------

bool Harness::Expect(bool same, const char* what, const std::string& got,
                     const std::string& want) {
  if (same) return true;
  std::printf("mismatch after operation %d (%s): %s is %s, the model has %s\n",
              outcome_.operations, op_, what, got.c_str(), want.c_str());
  // The fuzzer's entry point aborts on a mismatch, and abort need not flush the buffered message.
  std::fflush(stdout);
  outcome_.mismatch = true;
  return false;
}

// long long holds every 32-bit value, signed or unsigned, so the two kinds compare by value.
bool Harness::ExpectInt(long long got, long long want, const char* what) {
  return Expect(got == want, what, std::to_string(got), std::to_string(want));
}

bool Harness::ExpectText(const std::string& got, const std::string& want,
                         const char* what) {
  return Expect(got == want, what, "\"" + got + "\"", "\"" + want + "\"");
}

std::string Hex(const Rec& r) {
  std::string s;
  char buf[4];
  for (std::uint8_t b : r) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

bool Harness::ExpectBytes(const Rec& got, const Rec& want, const char* what) {
  // The hex texts are built only when the bytes differ, which keeps the frequent equal case cheap.
  return got == want || Expect(false, what, Hex(got), Hex(want));
}

bool Harness::Check(bool full) {
  if (broken_) {
    std::printf("the model lost a block after operation %d (%s)\n",
                outcome_.operations, op_);
    std::fflush(stdout);
    outcome_.mismatch = true;
    return false;
  }
  qo::CMsgQueueStl& r = Real();
  // The chain stops at the first difference, so one fault prints one line. The stored count comes
  // from the peer, because GetCount resets the error code and would disturb the state under
  // comparison.
  bool ok = ExpectInt(q_->GetErrorCode(), m_.lastError, "GetErrorCode") &&
            ExpectText(q_->GetErrorText(), m_.lastErrorText, "GetErrorText") &&
            ExpectInt(q_->IsOpen(), !m_.name.empty(), "IsOpen") &&
            ExpectInt(Peer::Id(r), m_.id, "id") &&
            ExpectInt(Peer::Param(r), m_.param, "param") &&
            ExpectText(Peer::Name(r), m_.name, "name") &&
            ExpectText(Peer::ConnectStr(r), m_.connectStr, "connectStr") &&
            ExpectInt(Peer::Timeout(r).load(), m_.timeout, "timeout") &&
            ExpectInt(Peer::MaxDepth(r), m_.maxDepth, "maxDepth") &&
            ExpectText(Peer::UserStr(r), m_.userStr, "userStr") &&
            ExpectText(Peer::AuxStr(r), m_.auxStr, "auxStr") &&
            ExpectInt(Peer::InputCount(r).load(), m_.inputCount, "inputCount") &&
            ExpectInt(Peer::OutputCount(r), m_.outputCount, "outputCount") &&
            ExpectInt(Peer::Lock(r).handle != nullptr, m_.hasLock, "lock exists") &&
            ExpectInt(Peer::Event(r).handle != nullptr, m_.hasEvent, "event exists") &&
            ExpectInt(static_cast<long long>(Peer::Stored(r).Size()),
                      static_cast<long long>(m_.queue.size()), "stored count");
  if (!ok) return false;
  // The ends are compared every time at a fixed cost. The whole sequence costs time in proportion
  // to its length, so it waits for a full check.
  if (!m_.queue.empty()) {
    ok = ExpectBytes(BytesOf(qo::RecordFifoTestPeer::Oldest(Peer::Stored(r))), m_.queue.front(),
                     "oldest stored") &&
         ExpectBytes(BytesOf(qo::RecordFifoTestPeer::Newest(Peer::Stored(r))), m_.queue.back(),
                     "newest stored");
    if (ok && full) {
      const std::vector<CMsg> stored = Peer::StoredRecords(r);
      for (std::size_t i = 0; ok && i < m_.queue.size(); ++i) {
        ok = ExpectBytes(BytesOf(stored[i]), m_.queue[i], "a stored record");
      }
    }
    if (!ok) return false;
  }
  // All slots are compared, not just the one in use, so a write into another record shows up at
  // once.
  for (int i = 0; i < kSlots; ++i) {
    if (!ExpectBytes(BytesOf(slots_[i]), modelSlots_[i], "a caller's record")) {
      return false;
    }
  }
  if (!Expect(!badHook_, "a hook's arguments", "foreign", "its own"))
    return false;
  // Hook runs are compared for freed blocks too, which catches a second run. The count is read
  // only from live blocks, since a freed block's memory is gone.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    if (!ExpectInt(hookRuns_[i], b.runs, "hook runs")) return false;
    if (!b.freed && !ExpectInt(b.address->refs, b.refs, "refs")) return false;
  }
  return true;
}

// ---- Operations -------------------------------------------------------------

void Harness::GetWithoutWaiting(int slot) {
  // Only an empty queue with an event would wait.
  if (m_.queue.empty() && m_.hasEvent && m_.timeout != 0) {
    op_ = "SetOptions(timeout 0)";
    std::vector<char> zero = IntBytes(0);
    ExpectInt(q_->SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, zero.data(), 4),
              SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, zero.data()), "result");
    if (!Check(false)) return;
  }
  op_ = "Get";
  CMsg* real = slot < kSlots ? &slots_[slot] : nullptr;
  Rec* model = slot < kSlots ? &modelSlots_[slot] : nullptr;
  ExpectInt(q_->Get(real), Get(model), "result");
}

void Harness::Step(Reader& in) {
  // The first byte of a step picks the slot and the second the operation. Changing the order or
  // number of reads changes what saved inputs do.
  const int slot = in.Byte() % (kSlots + 1);  // kSlots: a null record
  const int s = slot % kSlots;
  switch (in.Byte() % 20) {
    case 0:
      op_ = "Initialize";
      ExpectInt(q_->Initialize(), Initialize(), "result");
      break;
    case 1:
      op_ = "Uninitialize";
      ExpectInt(q_->Uninitialize(), Uninitialize(), "result");
      break;
    case 2: {
      op_ = "Open";
      const std::int32_t id = in.Int();
      const std::int32_t param = in.Int();
      const std::uint8_t how = in.Byte();
      // how % 3 gives a null, empty or read name, and how / 3 % 2 a null or read connect string.
      // With how = 5 both are read; with how = 1 the name is empty and the connect string null.
      const std::string name = how % 3 == 2 ? in.Text() : "";
      const std::string connect = how / 3 % 2 == 1 ? in.Text() : "";
      const char* n = how % 3 == 0 ? nullptr : name.c_str();
      const char* c = how / 3 % 2 == 0 ? nullptr : connect.c_str();
      ExpectInt(q_->Open(id, n, param, c), Open(id, n, param, c), "result");
      break;
    }
    case 3:
      op_ = "Close";
      ExpectInt(q_->Close(), Close(), "result");
      break;
    case 4: {
      op_ = "Put";
      CMsg* real = slot < kSlots ? &slots_[slot] : nullptr;
      Rec* model = slot < kSlots ? &modelSlots_[slot] : nullptr;
      ExpectInt(q_->Put(real), Put(model), "result");
      break;
    }
    case 5:
      GetWithoutWaiting(slot);
      break;
    case 6:
      op_ = "Clear";
      ExpectInt(q_->Clear(), ClearQueue(), "result");
      break;
    case 7:
      op_ = "IsEmpty";
      // Without a lock the expected answer is false even for an empty queue.
      ExpectInt(q_->IsEmpty(), m_.hasLock && m_.queue.empty(), "result");
      break;
    case 8:
      op_ = "GetCount";
      // GetCount counts as a successful call, so it wipes an earlier error code; the text stays.
      m_.lastError = 0;
      ExpectInt(q_->GetCount(), static_cast<long long>(m_.queue.size()),
                "result");
      break;
    case 9: {
      op_ = "SetOptions";
      const int option = in.Option();
      const std::uint8_t how = in.Byte();
      std::vector<char> value =
          how % 2 == 0 ? IntBytes(in.Int()) : ValueBytes(in.Text());
      const char* v = how % 7 == 3 ? nullptr : value.data();
      ExpectInt(q_->SetOptions(option, const_cast<char*>(v), in.Size()),
                SetOptions(option, v), "result");
      break;
    }
    case 10: {
      op_ = "GetOptions";
      const int option = in.Option();
      const int size = in.Size();
      const bool null = in.Byte() % 7 == 3;
      // Room for size bytes and a margin that must stay untouched.
      const std::size_t room = static_cast<std::size_t>(std::max(size, 0)) + 16;
      std::vector<std::uint8_t> real(room, 0xA5);
      std::vector<std::uint8_t> model(room, 0xA5);
      ExpectInt(q_->GetOptions(option, null ? nullptr : real.data(), size),
                GetOptions(option, null ? nullptr : model.data(), size),
                "result");
      Expect(real == model, "the option's buffer", "different", "its bytes");
      break;
    }
    case 11:
      op_ = "ReservedOp";
      // The order in which the arguments are read is unspecified, but the expected result is 0 for
      // any numbers.
      ExpectInt(in.Byte() % 2 == 0
                    ? q_->ReservedOp1(in.Int(), in.Int())
                    : q_->ReservedOp2(in.Int(), in.Int(), in.Int()),
                0, "result");
      break;
    case 12: {  // an inline message
      op_ = "make inline";
      // Each "make" step clears the slot first. Overwriting an external record would lose its
      // reference, and the block's count would never reach its end.
      ExpectInt(slots_[s].Clear(), Clear(modelSlots_[s]), "Clear");
      CMsg& msg = slots_[s];
      std::memset(msg.data, in.Byte(), sizeof msg.data);
      const int n = in.Byte() % 12;
      for (int i = 0; i < n; ++i)
        msg.data[in.Byte() % qo::kMsgDataSize] = in.Byte();
      msg.extra = in.Byte();
      msg.flags = in.Byte();
      msg.type = qo::kMsgInline;
      // Built on the real record and copied over, so both sides start from the same bytes. The
      // random flags may include the shared bit, which has no effect on an inline record.
      modelSlots_[s] = BytesOf(msg);
      break;
    }
    case 13: {  // an external message, sole holder of a new block
      op_ = "make external";
      ExpectInt(slots_[s].Clear(), Clear(modelSlots_[s]), "Clear");
      const bool hooked = in.Byte() % 4 != 0;
      const std::int32_t refs = in.Int();  // ignored while unshared
      const std::uint8_t flags = in.Byte();
      if (blocks_.size() == kMaxBlocks) break;
      const auto id = static_cast<std::intptr_t>(blocks_.size());
      qo::MsgBlock* block = qo::NewMsgBlock(hooked ? &Harness::Hook : nullptr,
                                            reinterpret_cast<void*>(id), this);
      if (block == nullptr) break;
      // An arbitrary count, so that code which trusts it before the block is shared gives itself
      // away.
      block->refs = refs;
      // The index must equal the id given to the hook, so both tallies grow together, before any
      // call that could run the hook.
      blocks_.push_back(Block{block, refs, false, hooked, 0});
      hookRuns_.push_back(0);
      slots_[s].flags = flags;
      slots_[s].SetExternal(block);
      modelSlots_[s] = BytesOf(slots_[s]);
      break;
    }
    case 14: {  // a record of no valid type
      op_ = "make invalid";
      ExpectInt(slots_[s].Clear(), Clear(modelSlots_[s]), "Clear");
      std::uint8_t type = in.Byte();
      // Flipping one bit moves the two valid types to other values; every other byte is used as
      // read.
      if (type == qo::kMsgInline || type == qo::kMsgExternal) type ^= 0x10;
      slots_[s].type = type;
      TypeOf(modelSlots_[s]) = type;
      break;
    }
    case 15:
      op_ = "CMsg::Clear";
      ExpectInt(slots_[s].Clear(), Clear(modelSlots_[s]), "result");
      break;
    case 16: {
      op_ = "CMsg::CopyTo";
      // The target may be the source itself or null.
      const int to = in.Byte() % (kSlots + 1);
      ExpectInt(
          slots_[s].CopyTo(to < kSlots ? &slots_[to] : nullptr),
          CopyTo(modelSlots_[s], to < kSlots ? &modelSlots_[to] : nullptr),
          "result");
      break;
    }
    case 17: {
      op_ = "CMsg::Release";
      // An external record holds one reference: more would free a block
      // that other records still hold.
      const int n = slots_[s].type == qo::kMsgExternal ? 1 : in.Int();
      ExpectInt(slots_[s].Release(n), Release(modelSlots_[s], n), "result");
      // A record that gave up its reference but still reads external is
      // dropped by its holder, as the queue drops its temporary copy.
      if (slots_[s].type == qo::kMsgExternal) {
        slots_[s].type = qo::kMsgEmpty;
        TypeOf(modelSlots_[s]) = qo::kMsgEmpty;
      }
      break;
    }
    case 18: {
      op_ = "ReleaseObject and CreateObject";
      ReleaseObject(q_);
      // Cleared at once, so that a failed creation does not make the destructor release the old
      // object again.
      q_ = nullptr;
      // Slots and blocks belong to the caller and carry over; a block that was also stored keeps
      // its raised count.
      m_ = Model{};  // the stored records are dropped, not released
      qo::IObject* object = nullptr;
      ExpectInt(CreateObject(&object, "CMsgQueueStl"), 0, "result");
      q_ = static_cast<qo::IMsgQueue*>(object);
      if (q_ == nullptr) broken_ = true;
      break;
    }
    default:
      op_ = "GetErrorCode";  // the queries of Check only
      break;
  }
}

// Reads everything back through the operations, takes every message out,
// clears the queue and the caller's records.
void Harness::Finish() {
  // The range passes both ends of the option numbers 0 to 12. The size of 290 leaves 10 bytes
  // behind it that must stay untouched.
  for (int option = -1; option <= 13; ++option) {
    op_ = "final GetOptions";
    std::vector<std::uint8_t> real(300, 0xA5);
    std::vector<std::uint8_t> model(300, 0xA5);
    if (!ExpectInt(q_->GetOptions(option, real.data(), 290),
                   GetOptions(option, model.data(), 290), "result") ||
        !Expect(real == model, "the option's buffer", "different",
                "its bytes") ||
        !Check(false)) {
      return;
    }
  }
  op_ = "final IsEmpty";
  if (!ExpectInt(q_->IsEmpty(), m_.hasLock && m_.queue.empty(), "result"))
    return;
  // Ends because each Get on a non-empty queue removes one message. Slot 0 takes them in turn, and
  // each Get first clears the one before.
  while (!m_.queue.empty()) {
    GetWithoutWaiting(0);
    if (outcome_.mismatch || !Check(false)) return;
  }
  op_ = "final Clear";
  ExpectInt(q_->Clear(), ClearQueue(), "result");
  for (int i = 0; i < kSlots && !outcome_.mismatch; ++i) {
    op_ = "final CMsg::Clear";
    ExpectInt(slots_[i].Clear(), Clear(modelSlots_[i]), "result");
  }
  // By now the queue and the slots hold nothing, so this last comparison covers the final hook
  // runs and the counts left in dropped blocks.
  if (!outcome_.mismatch) Check(true);
}

void Harness::Run(Reader& in) {
  if (broken_) return;
  while (!in.Empty() && outcome_.operations < kMaxOperations) {
    Step(in);
    ++outcome_.operations;
    // The flag is tested first, so a wrong result is not followed by a second message from Check.
    // Stopping here also skips Finish, whose calls would work on a state that no longer agrees.
    if (outcome_.mismatch ||
        !Check(outcome_.operations % kFullCompareEvery == 0)) {
      return;
    }
  }
  Finish();
}

}  // namespace

Outcome RunInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Harness harness;
  harness.Run(in);
  // The outcome is copied out before the harness is destroyed, which then releases the queue and
  // frees leftover blocks.
  return harness.outcome();
}

}  // namespace qo_fuzz
