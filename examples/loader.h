// What the demo host needs of its platform: loading the component library
// by file name at run time, finding where the demo itself lives, knowing
// whether standard output is a terminal, and setting the library's debugger
// lines aside while the threads run. loader_posix.cpp and loader_win32.cpp
// implement it; the build compiles one of them.
#ifndef QO_EXAMPLES_LOADER_H_
#define QO_EXAMPLES_LOADER_H_

#include <string>
#include <thread>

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

// Whether standard output is a terminal, which can redraw a line in place.
bool StdoutIsTerminal();

// Where the library writes its one line per failure.
const char* DebugOutputName();

// Sets the library's debugger lines aside while it is active and counts
// them (POSIX: standard error goes into a pipe read by a thread of its own;
// other lines, and a sanitizer's reports, still reach the real standard
// error). On Windows the lines go to OutputDebugString, which only a
// debugger reads; Start then answers false.
class DebugLineTrap {
 public:
  DebugLineTrap() = default;
  ~DebugLineTrap() { Stop(); }
  DebugLineTrap(const DebugLineTrap&) = delete;
  DebugLineTrap& operator=(const DebugLineTrap&) = delete;

  bool Start();
  // Restores the output. Afterwards lines counts the lines that looked like
  // the library's ("[" first) and first holds the first of them.
  void Stop();

  long lines = 0;
  std::string first;
  long otherLines = 0;  // written through

 private:
  void Read(int in);
  void Sort(const std::string& line);

  int saved_ = -1;
  std::thread reader_;
};

}  // namespace demo

#endif  // QO_EXAMPLES_LOADER_H_
