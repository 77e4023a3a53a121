/*
 * Loads one DLL at a time, looks up its exports and finds the executable's directory through the
 * ANSI Win32 calls. Failures in Open and Symbol read GetLastError at once, before another call can
 * overwrite it, and SystemText turns the number into the text kept in error_.
 */
#include <windows.h>

#include "library.h"
#include "qo/version.h"

namespace demo {
namespace {

// The system's text for an error number, without its line break.
std::string SystemText(DWORD error) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address in text, hence the cast;
  // LocalFree must release it once copied. IGNORE_INSERTS leaves placeholders such as %1 alone, as
  // no arguments are passed.
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
    result.pop_back();
  }
  // The number stays even when the system has no text for it: 126 then gives just "error 126".
  return "error " + std::to_string(error) + (result.empty() ? "" : ": " + result);
}

}  // namespace

bool Library::Open(const std::string& path) {
  Close();
  handle_ = LoadLibraryA(path.c_str());
  if (handle_ == nullptr) {
    error_ = SystemText(GetLastError());
    return false;
  }
  error_.clear();
  return true;
}

void* Library::Symbol(const char* name) {
  if (handle_ == nullptr) {
    error_ = "no library loaded";
    return nullptr;
  }
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) {
    error_ = SystemText(GetLastError());
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

void Library::Close() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

const char* LibraryFileName() { return QO_MSGQUEUESTL_LIBRARY_FILE; }

std::string ExecutableDir() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path too long for the buffer is cut short and returns MAX_PATH, so that value counts as
  // failure too.
  if (n == 0 || n >= MAX_PATH) return std::string();
  std::string dir(path, n);
  const std::size_t slash = dir.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

}  // namespace demo
