// Queue options as data, and reading and writing their values through the
// untyped pointers of SetOptions and GetOptions.
#ifndef QO_FRAMEWORK_OPTION_IO_H_
#define QO_FRAMEWORK_OPTION_IO_H_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/exception.h"
#include "qo/msg_queue.h"
#include "qo/status.h"

namespace qo {

// The option table of qo/msg_queue.h, indexed by option number.
enum class OptionValue { Integer, Text };
enum class OptionRule { Yes, ReadOnly, Unsupported };

struct OptionInfo {
  int number;
  const char* name;
  OptionValue value;
  OptionRule set;
  OptionRule get;
};

#define QO_OPTION_INFO(name, number, value, set, get)           \
  OptionInfo{number, "OPT_MSGQUEUE_" #name, OptionValue::value, \
             OptionRule::set, OptionRule::get},
constexpr OptionInfo kOptions[] = {QO_MSGQUEUE_OPTION_TABLE(QO_OPTION_INFO)};
#undef QO_OPTION_INFO

constexpr bool OptionsNumberedInOrder() {
  int number = 0;
  for (const OptionInfo& info : kOptions) {
    if (info.number != number++) return false;
  }
  return true;
}
static_assert(OptionsNumberedInOrder(),
              "the table numbers its options 0, 1, 2, ...");

// The options by name, numbered as the table numbers them: a switch over
// them with no default names every option (-Werror=switch).
#define QO_QUEUE_OPTION(name, number, value, set, get) name = number,
enum class QueueOption { QO_MSGQUEUE_OPTION_TABLE(QO_QUEUE_OPTION) };
#undef QO_QUEUE_OPTION

// The option's row of the table; null for a number the table does not know.
inline const OptionInfo* FindOption(int option) {
  constexpr int kCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
  return option >= 0 && option < kCount ? &kOptions[option] : nullptr;
}

[[noreturn]] inline void RaiseOptionUnsupported(const char* className,
                                                int option) {
  Raise(kOptionUnsupported, ErrArg(className),
        ErrArg(static_cast<std::int32_t>(option)));
}

// Raises kInvalidParam for param of className's operation, e.g.
// "CMsgQueueStl::SetOptions".
[[noreturn]] inline void RaiseOptionNullParam(const char* param,
                                              const char* className,
                                              const char* operation) {
  char function[64];
  std::snprintf(function, sizeof function, "%s::%s", className, operation);
  RaiseNullParam(param, function);
}

// The row of an option SetOptions may set (value not null); raises
// kInvalidParam, kOptionUnsupported or kOptionReadOnly for the others,
// naming className in the texts.
inline const OptionInfo& SettableOption(const char* className, int option,
                                        const void* value) {
  if (value == nullptr) {
    RaiseOptionNullParam("p_pvdValuePtr", className, "SetOptions");
  }
  const OptionInfo* info = FindOption(option);
  if (info == nullptr || info->set == OptionRule::Unsupported) {
    RaiseOptionUnsupported(className, option);
  }
  if (info->set == OptionRule::ReadOnly) {
    Raise(kOptionReadOnly, ErrArg(className), ErrArg(info->name));
  }
  return *info;
}

// The row of an option GetOptions may read into a buffer of size bytes;
// raises kInvalidParam for a missing buffer, or one below 1 byte (below 4
// for an integer), and kOptionUnsupported for an option not read. A buffer
// of 1 to 3 bytes for an integer is named by its size: "invalid parameter
// p_iValueSize of function CMsgQueueStl::GetOptions, expect >= 4 (the
// option's 32 bits) but == 2".
inline const OptionInfo& ReadableOption(const char* className, int option,
                                        const void* value, int size) {
  const OptionInfo* info = FindOption(option);
  const bool integer = info != nullptr && info->value == OptionValue::Integer;
  if (value == nullptr || size <= 0) {
    RaiseOptionNullParam("p_pvdValuePtr/p_iValueSize", className, "GetOptions");
  }
  if (integer && size < 4) {
    char function[64];
    std::snprintf(function, sizeof function, "%s::GetOptions", className);
    char given[24];
    std::snprintf(given, sizeof given, "== %d", size);
    Raise(kInvalidParam, ErrArg("p_iValueSize"), ErrArg(function),
          ErrArg(">= 4 (the option's 32 bits)"), ErrArg(given));
  }
  if (info == nullptr || info->get != OptionRule::Yes) {
    RaiseOptionUnsupported(className, option);
  }
  return *info;
}

// Copies text into a caller buffer of size bytes (size above 0): a bounded
// copy that pads with NULs and always ends in one.
inline void CopyOptionText(const std::string& text, void* value, int size) {
  char* out = static_cast<char*>(value);
  std::strncpy(out, text.c_str(), static_cast<std::size_t>(size) - 1);
  out[size - 1] = '\0';
}

inline void WriteOptionInt(void* value, std::uint32_t bits) {
  std::memcpy(value, &bits, sizeof bits);
}

inline std::uint32_t ReadOptionInt(const void* value) {
  std::uint32_t bits;
  std::memcpy(&bits, value, sizeof bits);
  return bits;
}

}  // namespace qo

#endif  // QO_FRAMEWORK_OPTION_IO_H_
