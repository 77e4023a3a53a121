// DebugCapture: records what the process sends to the debugger output
// (platform::DebugOutput) while it lives, so that tests can read the lines
// the library writes.
//
//   DebugCapture capture;
//   ...code that writes debugger lines...
//   std::vector<std::string> lines = capture.Lines();
//
// Lines() returns everything sent from construction up to the call, the
// oldest first; capturing goes on until destruction. One capture at a time
// per process; create and destroy it on one thread, while no other thread
// writes debugger output.
//
// POSIX: the capture is a listener of the debug channel (as the
// qo_debug_listen tool is), in a directory of its own that it names in
// QO_DEBUG_DIR for its process while it lives. It keeps the lines of its own
// process (by the kernel's account of the writer), one string per
// DebugOutput call, as sent. A line sent while the capture's buffer is full
// is dropped, as for any listener, so that a writer never waits for it.
//
// Windows: the capture is the debugger-output listener of the wine prefix or
// Windows session (the DBWIN_BUFFER protocol) and keeps only the texts of
// its own process, one string per OutputDebugStringA call, as sent. There
// can be only one listener per session: a second one steals texts and makes
// writers stall. Every test that uses DebugCapture therefore needs the CTest
// property RESOURCE_LOCK DBWIN. If the listener cannot be set up, the
// constructor says so on standard error and Lines() returns nothing.
#ifndef QO_TESTS_SUPPORT_DEBUG_CAPTURE_H_
#define QO_TESTS_SUPPORT_DEBUG_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>

namespace qo {

class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> Lines();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qo

#endif  // QO_TESTS_SUPPORT_DEBUG_CAPTURE_H_
