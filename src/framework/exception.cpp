#include "framework/exception.h"

namespace qo {

CException::CException(const ErrArg* args, std::int32_t code, const char* templ)
    : code(code) {
  if (templ != nullptr && templ[0] != '\0') text = templ;
  FillTemplate(text, args);
  WriteDebugLine(code, text.c_str());
}

}  // namespace qo
