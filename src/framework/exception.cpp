#include "framework/exception.h"

#include <cstdio>

#include "platform/platform.h"
#include "qo/status.h"

namespace qo {

ErrArg::ErrArg(const char* value) : buf{}, text(value), next(nullptr) {}

ErrArg::ErrArg(std::int32_t value) : buf{}, text(buf), next(nullptr) {
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
  buf[sizeof buf - 1] = '\0';
}

ErrArg::ErrArg(std::uint32_t value) : buf{}, text(buf), next(nullptr) {
  std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(value));
  buf[sizeof buf - 1] = '\0';
}

void ErrArg::Append(ErrArg* node) {
  ErrArg* last = this;
  while (last->next != nullptr) last = last->next;
  last->next = node;
}

void FillTemplate(std::string& text, const ErrArg* args) {
  int position = 1;
  for (const ErrArg* arg = args; arg != nullptr; arg = arg->next, ++position) {
    char placeholder[24];
    std::snprintf(placeholder, sizeof placeholder, "{@%d}", position);
    const std::size_t at = text.find(placeholder);
    if (at == std::string::npos) continue;
    text.replace(at, std::char_traits<char>::length(placeholder),
                 arg->text != nullptr ? arg->text : "");
  }
}

void WriteDebugLine(std::int32_t code, const char* text) {
  const platform::LocalTime t = platform::CurrentLocalTime();
  char line[512];
  std::snprintf(line, sizeof line,
                "[%04d%02d%02d-%02d%02d%02d][% 12d][% 6d-% 6d][% 5d] [%s]\n",
                t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.milliseconds, platform::ProcessId(),
                static_cast<int>(platform::ThreadId()), static_cast<int>(code),
                text);
  line[sizeof line - 1] = '\0';
  platform::DebugOutput(line);
}

CException::CException(const ErrArg* args, std::int32_t code, const char* templ)
    : code(code) {
  if (templ != nullptr && templ[0] != '\0') text = templ;
  FillTemplate(text, args);
  WriteDebugLine(code, text.c_str());
}

const char* StatusTemplate(int code) {
  switch (code) {
#define QO_STATUS_CASE(name, value, templ) \
  case value:                              \
    return templ;
    QO_STATUS_TABLE(QO_STATUS_CASE)
#undef QO_STATUS_CASE
  }
  return nullptr;
}

}  // namespace qo
