// The one debugger line of a raised failure.
#include <cstdio>

#include "framework/exception.h"
#include "platform/platform.h"

namespace qo {

void WriteDebugLine(std::int32_t code, const char* text) {
  const platform::LocalTime t = platform::CurrentLocalTime();
  char line[512];
  // Width 12 with the space flag pads on the left, so 7 ms prints as eleven spaces and a 7; text
  // comes last, so an overlong message loses only its own tail and the closing bracket.
  std::snprintf(line, sizeof line,
                "[%04d%02d%02d-%02d%02d%02d][% 12d][% 6d-% 6d][% 5d] [%s]\n",
                t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.milliseconds, platform::ProcessId(),
                static_cast<int>(platform::ThreadId()), static_cast<int>(code),
                text);
  line[sizeof line - 1] = '\0';
  platform::DebugOutput(line);
}

}  // namespace qo
