// The platform layer on Windows beside the mutex and event of common/ (over
// the waits of address_wait.cpp): each call
// here is the Win32 function of the same purpose, with its answer and last
// error passed through unchanged.
#include "platform/platform.h"

#include <windows.h>
// dbghelp.h needs the types of windows.h.
#include <dbghelp.h>
#include <process.h>

#include "platform/common/word_wait.h"

// External blocks are freed into msvcrt.dll's heap (qo/msg.h), where hosts
// allocate them; built for another C runtime the library would free them
// into the wrong heap.
#if defined(_UCRT)
#error "the library must be built against msvcrt.dll"
#endif

namespace qo {
namespace platform {

static_assert(sizeof(LONG) == sizeof(std::int32_t),
              "the Interlocked functions work on 32-bit numbers");
static_assert(kInfinite == INFINITE && kWaitObject0 == WAIT_OBJECT_0 &&
                  kWaitAbandoned == WAIT_ABANDONED &&
                  kWaitTimeout == WAIT_TIMEOUT && kWaitFailed == WAIT_FAILED,
              "wait answers are the Win32 ones");
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS,
              "error numbers are the Win32 ones");

char* detail::OwnSystemMessage(std::uint32_t error) {
  char* message = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, error, 0, reinterpret_cast<LPSTR>(&message), 0, nullptr);
  if (length == 0 && message != nullptr) {
    ::LocalFree(message);
    message = nullptr;
  }
  return message;
}

void detail::OwnFreeSystemMessage(char* message) { ::LocalFree(message); }

void DebugOutput(const char* text) { ::OutputDebugStringA(text); }

void RethrowIfThreadEnds() {}

LocalTime CurrentLocalTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

int ProcessId() { return ::_getpid(); }

std::uint32_t ThreadId() { return ::GetCurrentThreadId(); }

std::int32_t AtomicIncrement(volatile std::int32_t* target) {
  return ::InterlockedIncrement(reinterpret_cast<LONG volatile*>(target));
}

std::int32_t AtomicDecrement(volatile std::int32_t* target) {
  return ::InterlockedDecrement(reinterpret_cast<LONG volatile*>(target));
}

void SymbolsInitialize() {
  ::SymSetOptions(::SymGetOptions() | SYMOPT_DEFERRED_LOADS |
                  SYMOPT_LOAD_LINES);
  ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE);
}

void SymbolsCleanup() { ::SymCleanup(::GetCurrentProcess()); }

}  // namespace platform
}  // namespace qo
