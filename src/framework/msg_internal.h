// Message record steps the queue performs inline.
#ifndef QO_FRAMEWORK_MSG_INTERNAL_H_
#define QO_FRAMEWORK_MSG_INTERNAL_H_

#include "qo/msg.h"

namespace qo {

// Adds one holder to the block of the external record msg: refs rises by one
// when the block is already shared; otherwise refs becomes 2 and kMsgShared
// is set in msg.
void AddHolder(CMsg& msg);

}  // namespace qo

#endif  // QO_FRAMEWORK_MSG_INTERNAL_H_
