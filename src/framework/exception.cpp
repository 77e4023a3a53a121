/*
 * Builds a failure's message and, once its placeholders are filled, sends it to the debugger.
 */
#include "framework/exception.h"

namespace qo {

CException::CException(const ErrArg* args, std::int32_t code, const char* templ)
    : code_(code) {
  if (templ != nullptr && templ[0] != '\0') text_ = templ;
  FillTemplate(text_, args);
  WriteDebugLine(code, text_.c_str());
}

}  // namespace qo
