// Loading the component library at run time: the library's file name on
// this platform, where the demo itself lives (the library is built beside
// it), and the loaded library. library_posix.cpp and library_win32.cpp
// implement it; the build compiles one of them.
#ifndef QO_EXAMPLES_LIBRARY_H_
#define QO_EXAMPLES_LIBRARY_H_

#include <string>

namespace demo {

// One loaded shared library; unloaded by Close or destruction.
class Library {
 public:
  Library() = default;
  ~Library() { Close(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at path (dlopen / LoadLibraryA). On failure returns
  // false and Error() says why, in the system's words.
  bool Open(const std::string& path);
  // The address of the exported function name, or null (Error() says why).
  void* Symbol(const char* name);
  // Unloads the library; nothing of it may be used afterwards.
  void Close();
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The component library's file name on this platform.
const char* LibraryFileName();

// The directory holding the running executable, ending in a separator;
// empty when the system does not say.
std::string ExecutableDir();

}  // namespace demo

#endif  // QO_EXAMPLES_LIBRARY_H_
