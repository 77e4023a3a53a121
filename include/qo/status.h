// Status codes returned by every exported function and object operation.
//
// 0 is success. Each object also keeps the code of its last operation
// (IObject::GetErrorCode) and the text of its last failure
// (IObject::GetErrorText). The texts are filled from the templates below;
// "{@N}" stands for the N-th argument of the raising site.
#ifndef QO_STATUS_H_
#define QO_STATUS_H_

#include <stdint.h>

// X(constant, code, template); a null template marks a code that is
// returned directly and never raised with a text.
#define QO_STATUS_TABLE(X)                                                   \
  X(kOk, 0, nullptr)                                                         \
  X(kFailed, -1, "fatal error")                                              \
  X(kInvalidParam, -3,                                                       \
    "invalid parameter {@1} of function {@2}, expect {@3} but {@4}")         \
  X(kNoMessage, 100, nullptr)                                                \
  X(kWaitTimedOut, 101, nullptr)                                             \
  X(kAlreadyExists, 102, nullptr)                                            \
  X(kCallFailed, 500, "{@1} call object {@2} function {@3} failed, return {@4}") \
  X(kCreateResourceFailed, 504, "create resource {@1} failed, return {@2}")  \
  X(kOptionReadOnly, 518, "{@1} option {@2} read only")                      \
  X(kOptionUnsupported, 519, "{@1} option {@2} unsupported")                 \
  X(kQueueFull, 521, "queue {@1} fulled, max depth {@2}")                    \
  X(kServerUnreachable, 530, "server {@1} unreachable: {@2}")                \
  X(kServerLost, 531, "server {@1} connection lost during {@2}: {@3}")      \
  X(kServerTimeout, 532, "server {@1} gave no answer to {@2} within {@3} ms") \
  X(kServerError, 533, "server {@1} refused {@2}: {@3}")                    \
  X(kServerTryAgain, 534, "server {@1} cannot serve {@2} now, try again: {@3}") \
  X(kNotARecord, 540,                                                        \
    "server {@1} held {@2} in queue {@3}, not an inline record: moved to "   \
    "the dead-letter list")

namespace qo {

#define QO_STATUS_CONSTANT(name, code, tmpl) constexpr int name = code;
QO_STATUS_TABLE(QO_STATUS_CONSTANT)
#undef QO_STATUS_CONSTANT

// kOk          success
// kFailed      an unexpected failure (out of memory, a throwing hook:
//              text "fatal error"); SetEnv refused its record; a lock or
//              event's own code after a failed system call
// kInvalidParam a null pointer or too small buffer was passed
// kNoMessage   Get found no message within the queue's wait time
// kWaitTimedOut, kAlreadyExists
//              only in a lock's or event's own code
// kCallFailed  a call on a contained object failed (Get's event wait)
// kCreateResourceFailed
//              Initialize could not create the queue's lock or event
// kOptionReadOnly, kOptionUnsupported
//              SetOptions/GetOptions refused the option number
// kQueueFull   Put found the queue at its depth limit
// kServerUnreachable, kServerLost, kServerTimeout, kServerError
//              a queue kept on a server: no connection could be made (no
//              server, refused, name not resolved, connect timed out, AUTH
//              or SELECT refused), the connection broke during a command, the
//              server did not answer in time, or it answered with an error
//              (or with a value that is no record). The text names the
//              server's host:port, the command and the cause, never a
//              password.
// kServerTryAgain
//              a queue kept on a server: the server is passing through a
//              state that ends by itself (loading its data, a cluster
//              failing over or resharding, a replica, a busy script) and
//              did not carry out the command; the text names the server's
//              word for it. Calling again later can succeed.
// kNotARecord  a queue kept on a server held a value that is no inline
//              record (another length, another type byte): Get moved it,
//              unread, to the queue's dead-letter list and handed nothing
//              out; the next Get goes on behind it.

}  // namespace qo

#endif  // QO_STATUS_H_
