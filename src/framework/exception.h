// CException: a failure raised inside an operation, carrying a status code
// and a message filled from a template. Every operation catches it again
// before returning; it never leaves the library.
#ifndef QO_FRAMEWORK_EXCEPTION_H_
#define QO_FRAMEWORK_EXCEPTION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "qo/status.h"

namespace qo {

// One argument of a failure message, built on the raising thread's stack.
// The first node of a list fills "{@1}", the second "{@2}", and so on.
struct ErrArg {
  char buf[33];       // the argument's own text when it is a number
  const char* text;   // buf or a constant text; null fills in nothing
  ErrArg* next;

  explicit ErrArg(const char* value);
  explicit ErrArg(std::int32_t value);   // "%d"
  explicit ErrArg(std::uint32_t value);  // "%u"
  ErrArg(const ErrArg&) = delete;
  ErrArg& operator=(const ErrArg&) = delete;
};

class CException {
 public:
  // Fills template from the list at args (which may be null) and writes
  // the debugger line. A null or empty template gives an empty text. Throws
  // std::bad_alloc (and writes no line) when memory runs out.
  CException(const ErrArg* args, std::int32_t code, const char* templ);
  CException(const CException&) = default;
  CException& operator=(const CException&) = default;
  virtual ~CException() = default;

  virtual std::int32_t GetCode() const { return code_; }
  // Valid as long as the exception lives.
  virtual const char* What() const { return text_.c_str(); }

 private:
  std::int32_t code_;
  std::string text_;
};

// Replaces the first occurrence of each argument's placeholder in text, in
// list order, on the text as changed so far.
void FillTemplate(std::string& text, const ErrArg* args);

// Formats and sends the one debugger line of a raised failure:
// "[YYYYMMDD-hhmmss][millis][pid-tid][code] [text]\n", cut at 511
// characters (a cut line loses its line feed).
void WriteDebugLine(std::int32_t code, const char* text);

// The message template of a status code; null for codes without one.
const char* StatusTemplate(int code);

// Raises code with its template and the given arguments, in placeholder
// order.
template <typename... Args>
[[noreturn]] void Raise(int code, Args&&... args) {
  ErrArg* nodes[] = {&args..., nullptr};
  for (std::size_t i = 0; i + 2 < sizeof nodes / sizeof nodes[0]; ++i) {
    nodes[i]->next = nodes[i + 1];
  }
  throw CException(nodes[0], code, StatusTemplate(code));
}

// Raises kInvalidParam for function's parameter param, which is null (or,
// for a buffer, too small).
[[noreturn]] inline void RaiseNullParam(const char* param,
                                        const char* function) {
  Raise(kInvalidParam, ErrArg(param), ErrArg(function), ErrArg("!= NULL"),
        ErrArg("== NULL"));
}

}  // namespace qo

#endif  // QO_FRAMEWORK_EXCEPTION_H_
