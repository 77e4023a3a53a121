// The failure texts the lock and event wrappers write, built from an error
// number as the real platform layer reports it.
#ifndef QO_TESTS_FAULTS_FAULT_TEXTS_H_
#define QO_TESTS_FAULTS_FAULT_TEXTS_H_

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/fault_control.h"

namespace qo_test {

// "[operation][function][error]"
inline std::string MutexText(const std::string& operation,
                             const std::string& function, std::uint32_t error) {
  return "[" + operation + "][" + function + "][" + std::to_string(error) + "]";
}

// "[operation][function][error - system text]", the system text with its
// line break.
inline std::string EventText(const std::string& operation,
                             const std::string& function, std::uint32_t error) {
  return "[" + operation + "][" + function + "][" + std::to_string(error) +
         " - " + qo::faults::SystemText(error) + "]";
}

}  // namespace qo_test

#endif  // QO_TESTS_FAULTS_FAULT_TEXTS_H_
