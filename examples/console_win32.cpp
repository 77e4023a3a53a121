#include <io.h>
#include <stdio.h>

#include "console.h"

namespace demo {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

const char* DebugOutputName() { return "OutputDebugString"; }

bool DebugLineTrap::Start() { return false; }

void DebugLineTrap::Stop() {}

void DebugLineTrap::Read(int) {}

void DebugLineTrap::Sort(const std::string&) {}

}  // namespace demo
