#include <io.h>
#include <stdio.h>

#include "console.h"

namespace demo {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

// Nothing to listen for: the lines go to OutputDebugString.
struct DebugLines::Listener {};

DebugLines::DebugLines() = default;

DebugLines::~DebugLines() = default;

void DebugLines::Start(const std::function<void()>&) {
  fate = Fate::kElsewhere;
  where = "OutputDebugString, which a debugger or debug-output viewer shows";
}

void DebugLines::Stop() {}

}  // namespace demo
