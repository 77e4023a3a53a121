// A failure message's arguments and the filling of its template.
#include <cstdio>
#include <string>

#include "framework/exception.h"

namespace qo {

// Keeps only the pointer, so value must outlive the node.
ErrArg::ErrArg(const char* value) : buf{}, text(value), next(nullptr) {}

// text points into this node's own buf, so a memberwise copy would still refer to the original.
ErrArg::ErrArg(std::int32_t value) : buf{}, text(buf), next(nullptr) {
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
  buf[sizeof buf - 1] = '\0';
}

ErrArg::ErrArg(std::uint32_t value) : buf{}, text(buf), next(nullptr) {
  std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(value));
  buf[sizeof buf - 1] = '\0';
}

void FillTemplate(std::string& text, const ErrArg* args) {
  int position = 1;
  for (const ErrArg* arg = args; arg != nullptr; arg = arg->next, ++position) {
    char placeholder[24];
    std::snprintf(placeholder, sizeof placeholder, "{@%d}", position);
    // Each search restarts at the front, so a first argument containing "{@2}" gets that part
    // filled by the second argument, ahead of a later "{@2}" in the template.
    const std::size_t at = text.find(placeholder);
    if (at == std::string::npos) continue;
    text.replace(at, std::char_traits<char>::length(placeholder),
                 arg->text != nullptr ? arg->text : "");
  }
}

}  // namespace qo
