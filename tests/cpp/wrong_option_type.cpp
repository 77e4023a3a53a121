// Option values of a type the C++ layer does not send: each case must stop
// the build with the layer's one plain message (see CMakeLists.txt).
#include "qo/cpp.h"

int WrongOptionType(qo::IMsgQueue& queue) {
#if QO_CASE == 1
  return qo::SetOption(queue, qo::OPT_MSGQUEUE_TIMEOUT, 1.5);
#elif QO_CASE == 2
  return qo::SetOption(queue, qo::OPT_MSGQUEUE_MAX_DEPTH, true);
#elif QO_CASE == 3
  float value = 0;
  return qo::GetOption(queue, qo::OPT_MSGQUEUE_TIMEOUT, &value);
#elif QO_CASE == 4
  short value = 0;
  return qo::GetOption(queue, qo::OPT_MSGQUEUE_MAX_DEPTH, &value);
#endif
}
