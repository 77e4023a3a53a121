// The failure texts of the queue's operations, in the form a host reads
// them. Written out rather than built from the status templates, so that a
// changed template or argument fails the suites that check the texts.
#ifndef QO_TESTS_SUPPORT_FAILURE_TEXTS_H_
#define QO_TESTS_SUPPORT_FAILURE_TEXTS_H_

#include <string>

namespace qo_test {

constexpr char kFatalText[] = "fatal error";
constexpr char kReadOnlyIdText[] =
    "CMsgQueueStl option OPT_MSGQUEUE_ID read only";
constexpr char kCreateFailedText[] =
    "create resource mutex/event failed, return -1";
constexpr char kCreateExistsText[] =
    "create resource mutex/event failed, return 102";
constexpr char kWaitFailedText[] =
    "CMsgQueueStl::Get call object CEvent function WaitEvent failed, return -1";

// A null pointer refused: "invalid parameter <param> of function
// <function>, expect != NULL but == NULL".
inline std::string NullParamText(const std::string& param,
                                 const std::string& function) {
  return "invalid parameter " + param + " of function " + function +
         ", expect != NULL but == NULL";
}

// GetOptions of an integer into a buffer of 1 to 3 bytes: the size named.
inline std::string SmallBufferText(const std::string& className, int size) {
  return "invalid parameter p_iValueSize of function " + className +
         "::GetOptions, expect >= 4 (the option's 32 bits) but == " +
         std::to_string(size);
}

// SetOptions on a read-only option, named as in "OPT_MSGQUEUE_ID".
inline std::string ReadOnlyText(const std::string& optionName,
                                const std::string& className = "CMsgQueueStl") {
  return className + " option " + optionName + " read only";
}

// An option number refused in one direction.
inline std::string UnsupportedText(long long option,
                                   const std::string& className = "CMsgQueueStl") {
  return className + " option " + std::to_string(option) + " unsupported";
}

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_FAILURE_TEXTS_H_
