// The demo's console: whether standard output is a terminal, and where the
// library's debugger lines go while the threads run, with their count when
// the demo can take it. console_posix.cpp and console_win32.cpp implement
// it; the build compiles one of them.
#ifndef QO_EXAMPLES_CONSOLE_H_
#define QO_EXAMPLES_CONSOLE_H_

#include <functional>
#include <memory>
#include <string>

namespace demo {

// Whether standard output is a terminal, which can redraw a line in place.
bool StdoutIsTerminal();

// The library's debugger lines (one per failure) of one stretch of the run.
//
// Linux: they go to the user's debug channel, debug.sock in $QO_DEBUG_DIR,
// else in $XDG_RUNTIME_DIR, else in /tmp/qo-debug-<uid>, and only while
// someone listens there. When a listener (qo_debug_listen) is there, the
// lines are its: the demo leaves them to it and counts nothing. When nobody
// listens, the demo listens there itself while it is active, as
// qo_debug_listen would, and counts the lines of its own process.
//
// Windows: they go to OutputDebugString, which a debugger or a debug-output
// viewer shows; the demo counts nothing.
class DebugLines {
 public:
  enum class Fate {
    kCounted,    // the demo listened and counted them
    kElsewhere,  // they went to where, uncounted
    kDropped,    // nobody listened, and the demo could not (why)
  };

  DebugLines();
  ~DebugLines();
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

  // Begins the stretch. provoke makes the library write one debugger line:
  // when the demo listens, Start calls it until the library has found the
  // listener (a second at most), so that no line of the stretch is lost to
  // the library's looking for one; those lines are not counted.
  void Start(const std::function<void()>& provoke);
  // Ends the stretch; the counts are final then.
  void Stop();

  Fate fate = Fate::kDropped;
  std::string where;  // the channel's socket, or the listener or output
  std::string why;    // kDropped: why the demo could not listen
  bool found = false;  // kCounted: the library had found the listener first
  long lines = 0;          // kCounted: lines of this process
  std::string first;       // the first of them, without its line end
  long otherProcesses = 0;  // lines of other processes that arrived

 private:
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace demo

#endif  // QO_EXAMPLES_CONSOLE_H_
