// The demo's console: whether standard output is a terminal, and setting
// the library's debugger lines aside while the threads run.
// console_posix.cpp and console_win32.cpp implement it; the build compiles
// one of them.
#ifndef QO_EXAMPLES_CONSOLE_H_
#define QO_EXAMPLES_CONSOLE_H_

#include <string>
#include <thread>

namespace demo {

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

#endif  // QO_EXAMPLES_CONSOLE_H_
