// Runs the queue's server-side scripts (queue_scripts.h) by their digests.
#ifndef QO_MSGQUEUE_REDIS_SCRIPT_LOADER_H_
#define QO_MSGQUEUE_REDIS_SCRIPT_LOADER_H_

#include <vector>

#include "msgqueue_redis/redis_connection.h"

namespace qo {
namespace redis {

enum class Script { kTake, kClose, kTakeOver, kClear, kPut, kCount, kPop };

// Runs script with keysAndArgs (the first keys of them keys) through links:
// EVALSHA by the digest the plug-in computes itself, and EVAL only when the
// node does not know the script yet (restarted, flushed, another node of a
// cluster), which it then keeps. The count script, which reads and renews a
// lease, is harmless to repeat on another node; the others are not. Returns
// the answer, an error reply included.
ReplyPtr RunScript(Connection& links, Script which, const char* what,
                   const std::vector<Arg>& keysAndArgs, int keys);

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_SCRIPT_LOADER_H_
