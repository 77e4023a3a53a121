// SHA-1, as the server names a script by (EVALSHA): the plug-in computes
// its scripts' digests itself, on every platform alike, with no TLS
// library behind it (the Windows build has none).
#ifndef QO_MSGQUEUE_REDIS_REDIS_SHA1_H_
#define QO_MSGQUEUE_REDIS_REDIS_SHA1_H_

#include <cstddef>
#include <string>

namespace qo {
namespace redis {

// The SHA-1 digest of size bytes at data, as 40 lowercase hex digits.
std::string Sha1Hex(const void* data, std::size_t size);

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_REDIS_SHA1_H_
