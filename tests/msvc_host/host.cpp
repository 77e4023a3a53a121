// A host as MSVC builds one: compiled for the MSVC C++ ABI with no C or C++
// runtime at all, it loads qoMsgQueueStl.dll at run time and calls every
// operation of IObject and IMsgQueue through the tables the public headers
// declare. Each check prints nothing when it holds; the last line is the
// figure, and the exit code is the number of failed checks. Given
// "--redis <connect string>", it moves records through a Redis server with
// qoMsgQueueRedis.dll instead.
#include "qo/msg.h"
#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"

// ---- The few pieces of kernel32 and of a C runtime the host uses ----------

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) HINSTANCE__* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) int __stdcall QueryPerformanceCounter(int64_t* count);
__declspec(dllimport) int __stdcall QueryPerformanceFrequency(int64_t* freq);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes,
                                              unsigned long size,
                                              unsigned long* written,
                                              void* overlapped);

// What the compiler may call for copies and zeroing. Volatile, so that the
// loops are not turned back into calls of themselves.
void* __cdecl memcpy(void* to, const void* from, size_t size) {
  auto* d = static_cast<volatile unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < size; ++i) d[i] = s[i];
  return to;
}
void* __cdecl memset(void* to, int value, size_t size) {
  auto* d = static_cast<volatile unsigned char*>(to);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<unsigned char>(value);
  return to;
}
// The compiler puts this in the table slot of a pure virtual function. Reaching it ends the
// process with code 99; the return after it just satisfies the signature.
int __cdecl _purecall() {
  ExitProcess(99);
  return 0;
}
}

namespace {

// ---- Output -----------------------------------------------------------------

void Write(const char* text) {
  // WriteFile takes a byte count, and with no runtime there is no strlen to supply it. The text
  // must end in a zero byte and must not be null.
  size_t size = 0;
  while (text[size] != '\0') ++size;
  unsigned long written = 0;
  // The result is ignored, so output that cannot be written does not change the counts or the exit
  // code.
  WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text,
            static_cast<unsigned long>(size), &written, nullptr);
}

void WriteNumber(int64_t value) {
  // Room for the longest value: 19 digits, a minus sign and the final zero make 21. Digits come
  // out lowest first, so the text is built backwards from the end.
  char digits[24];
  int at = sizeof digits - 1;
  digits[at] = '\0';
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude 2^63 has no
  // positive int64_t.
  uint64_t rest = negative ? 0 - static_cast<uint64_t>(value)
                           : static_cast<uint64_t>(value);
  do {
    // Division by ten without the runtime's 64-bit division helper.
    uint64_t quotient = (rest >> 1) + (rest >> 2);
    // The shifts bring the sum close to 0.8 of rest, and the final shift by 3 makes that a tenth.
    // They drop fractions, so the result may be one too small. For rest = 100: 50 + 25 = 75, plus
    // 75 >> 4 gives 79, and 79 >> 3 is 9.
    quotient += quotient >> 4;
    quotient += quotient >> 8;
    quotient += quotient >> 16;
    quotient += quotient >> 32;
    quotient >>= 3;
    uint64_t remainder = rest - quotient * 10;
    // Corrects an estimate that is one short: with rest = 100 and quotient 9 the remainder is 10,
    // which becomes quotient 10 and digit 0.
    if (remainder > 9) {
      ++quotient;
      remainder -= 10;
    }
    digits[--at] = static_cast<char>('0' + remainder);
    rest = quotient;
  } while (rest != 0);
  if (negative) digits[--at] = '-';
  Write(digits + at);
}

// a / b by shifting and subtracting (no runtime helper).
uint64_t Divide(uint64_t a, uint64_t b) {
  // Long division in binary, from the top bit down: each step brings in one bit of a and subtracts
  // b where it fits. For 7 / 2 the remainder reaches 3 twice, setting bits 1 and 0, which gives 3.
  // b must not be zero: every comparison would then hold and the quotient would be all ones.
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  for (int bit = 63; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((a >> bit) & 1);
    if (remainder >= b) {
      remainder -= b;
      quotient |= uint64_t{1} << bit;
    }
  }
  return quotient;
}

bool SameText(const char* a, const char* b) {
  // A null text equals only another null, and is not read.
  if (a == nullptr || b == nullptr) return a == b;
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  // The loop stops at the first difference or at the common end. Comparing once more tells "ab"
  // from "abc": a zero byte against 'c'.
  return *a == *b;
}

// Both counters are changed by Check alone. g_failed also decides whether Run goes on after
// resolving the exports, and it becomes the exit code.
int g_passed = 0;
int g_failed = 0;

// Returns the condition itself, so that a caller can print details after a failure or stop before
// using a null pointer.
bool Check(bool holds, const char* what) {
  if (holds) {
    ++g_passed;
  } else {
    ++g_failed;
    Write("FAILED: ");
    Write(what);
    Write("\n");
  }
  return holds;
}

// Also compares plain numbers such as counts and option values. The two values are printed after
// the FAILED line, and just when they differ.
void CheckCode(int code, int expected, const char* what) {
  if (Check(code == expected, what)) return;
  Write("  got ");
  WriteNumber(code);
  Write(", expected ");
  WriteNumber(expected);
  Write("\n");
}

// text may be null and is then printed as (null); expected goes to Write as it is, so it must not
// be null in a comparison that can fail.
void CheckText(const char* text, const char* expected, const char* what) {
  if (Check(SameText(text, expected), what)) return;
  Write("  got \"");
  Write(text != nullptr ? text : "(null)");
  Write("\", expected \"");
  Write(expected);
  Write("\"\n");
}

// A raw tick count. Only the difference of two calls is meaningful, and Microseconds converts it.
int64_t Now() {
  int64_t count = 0;
  QueryPerformanceCounter(&count);
  return count;
}

int64_t Microseconds(int64_t ticks) {
  int64_t freq = 0;
  QueryPerformanceFrequency(&freq);
  // Multiplying before dividing keeps the fraction of a second: at 10000000 ticks per second,
  // 200000 ticks give 20000 microseconds, where dividing first would give 0. ticks must not be
  // negative, and ticks times a million must fit in 64 bits.
  return static_cast<int64_t>(Divide(static_cast<uint64_t>(ticks) * 1000000u,
                                     static_cast<uint64_t>(freq)));
}

// ---- The heap the library frees blocks into --------------------------------

struct HeapInfo {
  // The fields follow the order and types of the C runtime's _HEAPINFO, because _heapwalk reads
  // and writes this memory directly.
  int* entry;
  size_t size;
  int used;
};
using HeapWalkFn = int(__cdecl*)(HeapInfo*);

// Bytes in use on msvcrt.dll's heap: a freed block shows as a drop here.
size_t CrtHeapInUse() {
  // Looked up at run time because the host links no C runtime. It must be msvcrt.dll's own
  // function: another runtime's _heapwalk would walk that runtime's heap.
  auto* walk = reinterpret_cast<HeapWalkFn>(
      ::GetProcAddress(::GetModuleHandleA("msvcrt.dll"), "_heapwalk"));
  // With 0 from every call the checks for equal sizes would hold, but those that expect the heap
  // to have grown would fail, so a missing function does not go unnoticed.
  if (walk == nullptr) return 0;
  // A null entry starts the walk at the first block; each call then moves info on to the next. Any
  // result other than -2 ends the loop, whether the end of the heap or an error.
  HeapInfo info = {nullptr, 0, 0};
  size_t total = 0;
  while (walk(&info) == -2) {  // _HEAPOK
    if (info.used == 1) total += info.size;  // _USEDENTRY
  }
  return total;
}

// ---- The host's own objects --------------------------------------------------

class Host final : public qo::IHost {
 public:
  int32_t OnSetEnv() override {
    ++calls;
    // Recording this shows that the call came through the right table slot with the right object
    // pointer, which CheckSetEnv compares with the host's address.
    self = this;
    // CheckSetEnv still expects kOk from SetEnv, so the host's return value must not turn into the
    // library's result.
    return 0x1234;
  }
  int calls = 0;
  Host* self = nullptr;
};

// Where Hook leaves its traces. The block holds a plain pointer to it, so a log must outlive every
// message whose block names it.
struct HookLog {
  int runs = 0;
  void* ctx = nullptr;
};

void Hook(void* hookData, void* hookCtx) {
  auto* log = static_cast<HookLog*>(hookData);
  ++log->runs;
  log->ctx = hookCtx;
}

// The library's entry points. Run fills them and goes no further if one is null, so the checks
// call them without testing.
struct Exports {
  qo::CreateObjectFn create;
  qo::QueryObjectsFn query;
  qo::ReleaseObjectFn release;
  qo::SetEnvFn setEnv;
};

// Uses the export's name as the text of the check, so a failure names the missing function. The
// null is still returned, and Run stops on it.
template <typename Fn>
Fn Resolve(HINSTANCE__* dll, const char* name) {
  auto fn = reinterpret_cast<Fn>(::GetProcAddress(dll, name));
  Check(fn != nullptr, name);
  return fn;
}

void CheckSetEnv(const Exports& lib) {
  Host host;
  qo::HostEnv env = {&host, 1};
  CheckCode(lib.setEnv(&env), qo::kOk, "SetEnv accepts the host");
  Check(host.calls == 1 && host.self == &host,
        "SetEnv calls the host's ninth operation once, on the host");
  qo::HostEnv wrong = {&host, 2};
  CheckCode(lib.setEnv(&wrong), qo::kFailed, "SetEnv refuses version 2");
  CheckCode(lib.setEnv(nullptr), qo::kFailed, "SetEnv refuses null");
  // Still 1 after two refusals: the version and the null must be rejected before the host is
  // called.
  Check(host.calls == 1, "a refused SetEnv calls nothing");
}

// Returns the library's own record, not a copy: CheckQueue later compares its address with
// GetClassInfo, and Run calls the functions it publishes.
const qo::ClassInfo* FindQueueClass(const Exports& lib) {
  unsigned short count = 0;
  qo::ClassInfo* list[8] = {};
  CheckCode(lib.query(&count, list, 8), qo::kOk, "QueryObjects");
  for (unsigned short i = 0; i < count; ++i) {
    if (SameText(list[i]->name, "CMsgQueueStl")) return list[i];
  }
  Check(false, "QueryObjects lists CMsgQueueStl");
  return nullptr;
}

// One option, set first and then read. text selects whether value or number is used. In the row
// for option 6 the set succeeds and the read is refused with 519; in the row for option 0 the set
// is refused with 518 and the read still gives 7, the id from Open.
struct OptionCase {
  int option;
  bool text;
  int setCode;
  const char* setError;  // GetErrorText after a refused set
  int getCode;
  // Non-null means that the read is refused: its text is checked then, and the value read back is
  // not.
  const char* getError;
  int32_t number;        // set, and read back when setCode is kOk
  const char* value;     // text set, or text read back
};

// Every option in both directions, on a queue opened as (7, "q7", 3, "conn").
const OptionCase kOptions[] = {
    {0, false, 518, "CMsgQueueStl option OPT_MSGQUEUE_ID read only", 0, nullptr, 7, nullptr},
    {1, true, 518, "CMsgQueueStl option OPT_MSGQUEUE_NAME read only", 0, nullptr, 0, "q7"},
    {2, false, 0, nullptr, 0, nullptr, 5, nullptr},
    {3, true, 0, nullptr, 0, nullptr, 0, "user text"},
    {4, true, 518, "CMsgQueueStl option OPT_MSGQUEUE_CONNECTSTR read only", 0, nullptr, 0, "conn"},
    {5, true, 518, "CMsgQueueStl option OPT_MSGQUEUE_KIND read only", 0, nullptr, 0, "mem"},
    {6, true, 0, nullptr, 519, "CMsgQueueStl option 6 unsupported", 0, "aux"},
    {7, false, 0, nullptr, 0, nullptr, 2, nullptr},
    {8, false, 0, nullptr, 0, nullptr, 20, nullptr},
    {9, false, 519, "CMsgQueueStl option 9 unsupported", 0, nullptr, 0, nullptr},
    {10, false, 518, "CMsgQueueStl option OPT_MSGQUEUE_INPUT_COUNT read only", 0, nullptr, 0, nullptr},
    {11, false, 518, "CMsgQueueStl option OPT_MSGQUEUE_OUTPUT_COUNT read only", 0, nullptr, 0, nullptr},
};

// Must run on a queue opened with the arguments the table expects. It also leaves settings behind:
// the rows for options 7 and 8 set the depth 2 and the timeout 20 that CheckQueue relies on
// afterwards.
void CheckOptions(qo::IMsgQueue* q) {
  for (const OptionCase& c : kOptions) {
    int32_t number = c.number;
    char text[32] = "refused";
    void* in = c.text ? static_cast<void*>(const_cast<char*>(c.value != nullptr ? c.value : text))
                      : static_cast<void*>(&number);
    // Size 4 is passed for texts as well. "user text" is longer and must come back whole, so the
    // size may not cut a text short.
    const int set = q->SetOptions(c.option, in, 4);
    CheckCode(set, c.setCode, "SetOptions code");
    // The code and the text belong to the queue's last operation, so both are read before
    // GetOptions replaces them.
    CheckCode(q->GetErrorCode(), c.setCode, "GetErrorCode after SetOptions");
    if (c.setError != nullptr) {
      CheckText(q->GetErrorText(), c.setError, "text of a refused SetOptions");
    }
    // No row expects -1, so a GetOptions that reports success without writing a number is caught.
    int32_t got = -1;
    char gotText[32] = {};
    const int get = c.text ? q->GetOptions(c.option, gotText, sizeof gotText)
                           : q->GetOptions(c.option, &got, sizeof got);
    CheckCode(get, c.getCode, "GetOptions code");
    if (c.getError != nullptr) {
      CheckText(q->GetErrorText(), c.getError, "text of a refused GetOptions");
    } else if (c.text) {
      CheckText(gotText, c.value, "text option read back");
    } else {
      CheckCode(got, c.number, "integer option read back");
    }
  }
}

// The external messages: the queue's Clear releases one block (the library
// frees it), the host's Clear the other (the host frees it into the same
// heap). Each hook runs exactly once; the heap's bytes in use come back.
void CheckExternal(qo::IMsgQueue* q, bool measure) {
  int ctx = 0;
  // Separate logs show which of the two blocks was released, and by which Clear.
  HookLog byQueue;
  HookLog byHost;
  const size_t before = CrtHeapInUse();
  qo::CMsg first{};
  first.SetExternal(qo::NewMsgBlock(&Hook, &byQueue, &ctx));
  qo::CMsg second{};
  second.SetExternal(qo::NewMsgBlock(&Hook, &byHost, &ctx));
  Check(first.Block() != nullptr && second.Block() != nullptr, "NewMsgBlock");
  // Taken while both blocks are alive and before Put can allocate storage, so the growth is that
  // of the blocks.
  const size_t allocated = CrtHeapInUse();
  CheckCode(q->Put(&first), qo::kOk, "Put external");
  // Put shares the block rather than moving it. After this Clear the queue is the last holder, so
  // the hook must wait for the queue's own Clear.
  CheckCode(first.Clear(), 0, "host Clear of a shared record");
  CheckCode(q->Clear(), qo::kOk, "queue Clear");
  Check(byQueue.runs == 1 && byQueue.ctx == &ctx,
        "the queue's Clear runs the hook once, with its context");
  CheckCode(q->Put(&second), qo::kOk, "Put external");
  qo::CMsg taken{};
  CheckCode(q->Get(&taken), qo::kOk, "Get external");
  // Clear succeeds although the block lives on: taken still refers to it, so just this record's
  // reference is given up.
  CheckCode(second.Clear(), 0, "host Clear of the sender's record");
  Check(byHost.runs == 0, "the hook waits for the last holder");
  CheckCode(taken.Clear(), 0, "host Clear of the last holder");
  Check(byHost.runs == 1, "the host's Clear runs the hook once");
  // The Clear before it emptied the record, so a second one has nothing to release and must not
  // run the hook again.
  CheckCode(taken.Clear(), -1, "Clear of an empty record");
  if (measure) {
    Check(allocated >= before + 2 * sizeof(qo::MsgBlock),
          "blocks come from msvcrt.dll's heap");
    Check(CrtHeapInUse() == before,
          "the library and the host free blocks into msvcrt.dll's heap");
  }
}

// Takes one queue through its whole life: Initialize, Open, use, Close, Uninitialize. The steps
// build on each other, since the id, texts, depth and counts expected further down come from
// earlier calls.
void CheckQueue(qo::IMsgQueue* q, const qo::ClassInfo* info) {
  Check(q->GetClassInfo() == info, "GetClassInfo gives the listed record");
  CheckCode(q->Initialize(), qo::kOk, "Initialize");
  Check(!q->IsOpen(), "IsOpen before Open");
  CheckCode(q->Open(7, "q7", 3, "conn"), qo::kOk, "Open");
  Check(q->IsOpen(), "IsOpen after Open");
  CheckCode(q->GetErrorCode(), qo::kOk, "GetErrorCode after a success");
  CheckCode(q->ReservedOp1(1, 2), qo::kOk, "ReservedOp1");
  CheckCode(q->ReservedOp2(1, 2, 3), qo::kOk, "ReservedOp2");
  CheckOptions(q);

  // Depth 2, timeout 20 ms from the options above.
  qo::CMsg msg{};
  // Size 4 includes the final zero byte, so the record's data can be compared as text after Get.
  msg.SetInline("abc", 4);
  msg.extra = 0x5A;
  Check(q->IsEmpty(), "IsEmpty on an empty queue");
  CheckCode(q->Put(&msg), qo::kOk, "Put inline");
  CheckCode(q->Put(&msg), qo::kOk, "Put inline");
  // Two messages are stored and the depth is 2, so the third is refused. It must leave the count
  // at 2.
  CheckCode(q->Put(&msg), qo::kQueueFull, "Put on a full queue");
  CheckCode(q->GetErrorCode(), qo::kQueueFull, "GetErrorCode of a full queue");
  CheckText(q->GetErrorText(), "queue 7 fulled, max depth 2",
            "text of a full queue");
  Check(!q->IsEmpty(), "IsEmpty on a filled queue");
  CheckCode(static_cast<int>(q->GetCount()), 2, "GetCount");
  qo::CMsg got{};
  CheckCode(q->Get(&got), qo::kOk, "Get inline");
  Check(got.type == qo::kMsgInline && got.extra == 0x5A &&
            SameText(reinterpret_cast<const char*>(got.data), "abc"),
        "Get hands out the record");
  CheckCode(q->Clear(), qo::kOk, "Clear of inline messages");
  CheckCode(static_cast<int>(q->GetCount()), 0, "GetCount after Clear");
  int32_t counter = 0;
  CheckCode(q->GetOptions(11, &counter, 4), qo::kOk, "output count");
  // Two Puts succeeded and the third was refused. Neither Get nor Clear may lower this counter,
  // unlike GetCount, which is back at 0.
  CheckCode(counter, 2, "successful Puts counted");

  const int64_t start = Now();
  CheckCode(q->Get(&got), qo::kNoMessage, "Get on an empty queue");
  const int64_t waited = Microseconds(Now() - start);
  // The timeout is 20 ms. The lower limit of 15 ms allows for a wait that ends slightly early
  // because of timer granularity; the upper one leaves room for a busy machine.
  Check(waited >= 15000 && waited < 5000000, "Get waits for the timeout");

  CheckExternal(q, false);  // the queue's storage and texts settle first
  CheckExternal(q, true);

  CheckCode(q->Close(), qo::kOk, "Close");
  Check(!q->IsOpen(), "IsOpen after Close");
  CheckCode(q->Uninitialize(), qo::kOk, "Uninitialize");
}

// A queue made and destroyed by one of the ways the library offers leaves
// msvcrt.dll's heap as it found it; while it lives the heap holds more.
template <typename Make, typename Destroy>
void CheckLifetime(const char* what, Make make, Destroy destroy) {
  // Measured before make, so that everything the object allocates has to be given back by destroy.
  // The later comparison is exact: an allocation by anything else in between would upset it.
  const size_t before = CrtHeapInUse();
  qo::IObject* object = make();
  // The same text serves this check and the last one, so a failure under it means either that no
  // object was made or that the heap did not return to its earlier size.
  if (!Check(object != nullptr, what)) return;
  Check(CrtHeapInUse() > before, "a live object holds heap memory");
  CheckCode(object->Initialize(), qo::kOk, "Initialize");
  CheckCode(object->Uninitialize(), qo::kOk, "Uninitialize");
  destroy(object);
  Check(CrtHeapInUse() == before, what);
}

using Slot2 = void*(__thiscall*)(void* self, unsigned flags);

void Run() {
  HINSTANCE__* dll = LoadLibraryA("qoMsgQueueStl.dll");
  if (!Check(dll != nullptr, "LoadLibraryA(qoMsgQueueStl.dll)")) return;
  Exports lib = {Resolve<qo::CreateObjectFn>(dll, "CreateObject"),
                 Resolve<qo::QueryObjectsFn>(dll, "QueryObjects"),
                 Resolve<qo::ReleaseObjectFn>(dll, "ReleaseObject"),
                 Resolve<qo::SetEnvFn>(dll, "SetEnv")};
  // Nothing but loading and resolving has been checked so far, so a nonzero count here means a
  // missing export. Resolving all four first reports every missing name in one run.
  if (g_failed != 0) return;
  CheckSetEnv(lib);
  const qo::ClassInfo* info = FindQueueClass(lib);
  if (info == nullptr) return;
  Check(info->create != nullptr && info->release != nullptr,
        "the listed record publishes create and release");

  qo::IObject* object = nullptr;
  CheckCode(lib.create(&object, "CMsgQueueStl"), qo::kOk, "CreateObject");
  if (!Check(object != nullptr, "CreateObject makes a queue")) return;
  // Valid because the object was created under the queue's class name; the cast itself checks
  // nothing.
  auto* q = static_cast<qo::IMsgQueue*>(object);
  CheckQueue(q, info);
  // The virtual call runs the destructor inside the DLL, which also frees the object. The host has
  // no operator delete of its own.
  delete q;  // slot 2, flags 1

  // Drops the result code: a failed creation leaves made null, and CheckLifetime reports that.
  const auto create = [&] {
    qo::IObject* made = nullptr;
    lib.create(&made, "CMsgQueueStl");
    return made;
  };
  CheckLifetime("delete through the interface frees the object", create,
                [](qo::IObject* o) { delete o; });
  CheckLifetime("ReleaseObject frees the object", create, [&](qo::IObject* o) {
    CheckCode(lib.release(o), qo::kOk, "ReleaseObject");
  });
  CheckLifetime("the published functions make and free the object",
                [&] { return info->create(); },
                [&](qo::IObject* o) { info->release(o); });
  CheckLifetime("slot 2 frees the object and returns its address", create,
                [](qo::IObject* o) {
                  // The object starts with the pointer to its table, and index 1 is the second
                  // slot. Flag 1 asks the MSVC deleting destructor to free the memory as well as
                  // destroy the object, so the returned address may be compared but not followed.
                  auto slot = (*reinterpret_cast<Slot2**>(o))[1];
                  Check(slot(o, 1) == o, "slot 2 returns the address");
                });
  CheckCode(lib.release(nullptr), qo::kOk, "ReleaseObject(null)");

  // The figure: put-and-get pairs of inline records through the tables.
  qo::IObject* timed = create();
  auto* tq = static_cast<qo::IMsgQueue*>(timed);
  tq->Initialize();
  // No option is set on this queue, so it runs with its initial depth and timeout. Each Put is
  // followed by a Get, so it holds one message at most.
  tq->Open(1, nullptr, 0, nullptr);
  qo::CMsg msg{};
  msg.SetInline("figure", 7);
  qo::CMsg out{};
  constexpr int kPairs = 20000;
  const int64_t start = Now();
  int moved = 0;
  for (int i = 0; i < kPairs; ++i) {
    // Get is tried only after a successful Put, so a failed Put does not make it wait on an empty
    // queue.
    if (tq->Put(&msg) == qo::kOk && tq->Get(&out) == qo::kOk) ++moved;
  }
  // The clock is read before the check, so printing a failure does not count as measured time.
  const int64_t us = Microseconds(Now() - start);
  CheckCode(moved, kPairs, "every timed pair moves a message");
  tq->Close();
  tq->Uninitialize();
  lib.release(timed);

  // And a block's round trip through msvcrt.dll's heap, resolved each time.
  const int64_t blockStart = Now();
  int freed = 0;
  for (int i = 0; i < kPairs; ++i) {
    qo::CMsg ext{};
    ext.SetExternal(qo::NewMsgBlock(nullptr, nullptr, nullptr));
    // An allocation that failed leaves no block and is not counted, so freed falls short of kPairs
    // and the check below fails.
    if (ext.Block() != nullptr && ext.Clear() == 0) ++freed;
  }
  const int64_t blockUs = Microseconds(Now() - blockStart);
  CheckCode(freed, kPairs, "every timed block comes and goes");

  Write("msvc host: ");
  WriteNumber(g_passed);
  Write(" checks passed, ");
  WriteNumber(g_failed);
  Write(" failed; ");
  // Scaling to nanoseconds first keeps the precision: 10000 microseconds for 20000 pairs give
  // 10000000 / 20000 = 500, while dividing first would give 0.
  WriteNumber(static_cast<int64_t>(Divide(static_cast<uint64_t>(us) * 1000u, kPairs)));
  Write(" ns per put-and-get pair, ");
  WriteNumber(static_cast<int64_t>(Divide(static_cast<uint64_t>(blockUs) * 1000u, kPairs)));
  Write(" ns per NewMsgBlock and Clear\n");
}

// The connect string after "--redis " on the command line, or null.
const char* RedisConnect() {
  const char* line = GetCommandLineA();
  const char flag[] = "--redis ";
  for (const char* p = line; *p != '\0'; ++p) {
    size_t i = 0;
    while (flag[i] != '\0' && p[i] == flag[i]) ++i;
    if (flag[i] == '\0') {
      p += i;
      while (*p == ' ') ++p;
      return p;
    }
  }
  return nullptr;
}

// Records through CMsgQueueRedis: a writer and a reader on one queue, each
// record's tag back in order, and the objects destroyed through slot 2.
void RunRedis(const char* connect) {
  HINSTANCE__* dll = LoadLibraryA("qoMsgQueueRedis.dll");
  if (!Check(dll != nullptr, "LoadLibraryA(qoMsgQueueRedis.dll)")) return;
  Exports lib = {Resolve<qo::CreateObjectFn>(dll, "CreateObject"),
                 Resolve<qo::QueryObjectsFn>(dll, "QueryObjects"),
                 Resolve<qo::ReleaseObjectFn>(dll, "ReleaseObject"),
                 Resolve<qo::SetEnvFn>(dll, "SetEnv")};
  if (g_failed != 0) return;
  qo::IObject* objects[2] = {nullptr, nullptr};
  for (qo::IObject*& o : objects) {
    CheckCode(lib.create(&o, "CMsgQueueRedis"), qo::kOk, "CreateObject(CMsgQueueRedis)");
    if (!Check(o != nullptr, "CreateObject makes a Redis queue")) return;
    CheckCode(o->Initialize(), qo::kOk, "Initialize");
  }
  auto* writer = static_cast<qo::IMsgQueue*>(objects[0]);
  auto* reader = static_cast<qo::IMsgQueue*>(objects[1]);
  CheckCode(writer->Open(1, "msvc-host", 0, connect), qo::kOk, "Open the writer");
  CheckCode(reader->Open(2, "msvc-host", 0, connect), qo::kOk, "Open the reader");
  CheckCode(writer->Clear(), qo::kOk, "Clear");
  constexpr int kRecords = 2000;
  const int64_t start = Now();
  int moved = 0;
  for (int i = 1; i <= kRecords; ++i) {
    qo::CMsg msg{};
    char tag[4] = {static_cast<char>(i & 0xFF), static_cast<char>(i >> 8), 0, 0};
    msg.SetInline(tag, 4);
    if (writer->Put(&msg) != qo::kOk) break;
  }
  for (int i = 1; i <= kRecords; ++i) {
    qo::CMsg out{};
    if (reader->Get(&out) != qo::kOk) break;
    if (out.type == qo::kMsgInline && (out.data[0] | out.data[1] << 8) == i) ++moved;
    out.Clear();
  }
  const int64_t us = Microseconds(Now() - start);
  CheckCode(moved, kRecords, "every record comes back, in order");
  Check(reader->IsEmpty(), "the queue is empty afterwards");
  writer->Close();
  reader->Close();
  for (qo::IObject* o : objects) {
    o->Uninitialize();
    delete o;  // slot 2, flags 1
  }
  Write("msvc host redis: ");
  WriteNumber(g_passed);
  Write(" checks passed, ");
  WriteNumber(g_failed);
  Write(" failed; ");
  WriteNumber(moved);
  Write(" records moved, ");
  WriteNumber(static_cast<int64_t>(Divide(static_cast<uint64_t>(us), kRecords)));
  Write(" us per record put and got\n");
}

}  // namespace

extern "C" void __cdecl HostMain() {
  const char* connect = RedisConnect();
  if (connect != nullptr) {
    RunRedis(connect);
  } else {
    Run();
  }
  ExitProcess(static_cast<unsigned>(g_failed));
}
