// Reading and writing the values of queue options through the untyped
// pointers of SetOptions and GetOptions.
#ifndef QO_FRAMEWORK_OPTION_IO_H_
#define QO_FRAMEWORK_OPTION_IO_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "qo/msg_queue.h"

namespace qo {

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

// Whether the option's value is a 32-bit integer (otherwise a text).
inline bool IsIntegerOption(int option) {
  return option == OPT_MSGQUEUE_ID || option == OPT_MSGQUEUE_PARAM ||
         option == OPT_MSGQUEUE_MAX_DEPTH || option == OPT_MSGQUEUE_TIMEOUT ||
         option == OPT_MSGQUEUE_COUNT || option == OPT_MSGQUEUE_INPUT_COUNT ||
         option == OPT_MSGQUEUE_OUTPUT_COUNT;
}

// The name of an option SetOptions refuses as read only; null for the others.
inline const char* ReadOnlyOptionName(int option) {
  switch (option) {
    case OPT_MSGQUEUE_ID: return "OPT_MSGQUEUE_ID";
    case OPT_MSGQUEUE_NAME: return "OPT_MSGQUEUE_NAME";
    case OPT_MSGQUEUE_CONNECTSTR: return "OPT_MSGQUEUE_CONNECTSTR";
    case OPT_MSGQUEUE_KIND: return "OPT_MSGQUEUE_KIND";
    case OPT_MSGQUEUE_INPUT_COUNT: return "OPT_MSGQUEUE_INPUT_COUNT";
    case OPT_MSGQUEUE_OUTPUT_COUNT: return "OPT_MSGQUEUE_OUTPUT_COUNT";
    default: return nullptr;
  }
}

}  // namespace qo

#endif  // QO_FRAMEWORK_OPTION_IO_H_
