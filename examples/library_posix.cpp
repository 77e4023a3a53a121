/*
 * Keeps at most one dlopen handle: Open drops the old one before loading, Symbol searches it, and
 * Close resets it to null so that a repeated Close does nothing. A failed call leaves its reason
 * in error_; a successful Open clears that text, a successful Symbol leaves it alone.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "library.h"
#include "qo/version.h"

namespace demo {

bool Library::Open(const std::string& path) {
  Close();
  // RTLD_LOCAL: the host sees only what it asks for by name.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "dlopen failed";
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
  // Discards any older error, so the dlerror after dlsym can only describe this lookup.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : std::string(name) + ": null symbol";
  }
  return address;
}

void Library::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

const char* LibraryFileName() { return QO_MSGQUEUESTL_LIBRARY_FILE; }

std::string ExecutableDir() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string is built from n.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string dir(path, static_cast<std::size_t>(n));
  const std::size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

}  // namespace demo
