// Message record steps the queue performs inline.
#ifndef QO_FRAMEWORK_MSG_INTERNAL_H_
#define QO_FRAMEWORK_MSG_INTERNAL_H_

#include "qo/msg.h"

namespace qo {

// Adds one holder to the block of the external record msg (qo/msg.h): the
// step a stored copy takes.
using detail::AddHolder;

}  // namespace qo

#endif  // QO_FRAMEWORK_MSG_INTERNAL_H_
