// The message queue interface and its option numbers.
//
// Lifecycle: CreateObject("CMsgQueueStl") -> Initialize -> Open -> options,
// Put, Get ... -> Close -> Uninitialize -> ReleaseObject. After Initialize any
// thread may call any operation except Initialize and Uninitialize, which
// must not overlap other calls.
//
// Every class of this interface (CMsgQueueStl in the library, CMsgQueueRedis
// in its plug-in) keeps what this header states: the status codes and texts
// of each operation, the option table and its rules, the name made for a
// queue opened without one, the reserved operations, and which operations
// leave the last error alone. What is the class's own: where the messages
// are stored (in the process, or on a server), what a Put may store (the
// Redis class takes inline records only), the value of KIND, and the
// failures of its storage (see each class's header).
#ifndef QO_MSG_QUEUE_H_
#define QO_MSG_QUEUE_H_

#include "qo/msg.h"
#include "qo/object.h"
#include "qo/status.h"

namespace qo {

// The options of SetOptions and GetOptions, one row each:
//   X(name, number, value, set, get)
// value: Integer travels as 32 bits at value; Text is set from a
//   NUL-terminated text and read into a buffer of size bytes.
// set, get: Yes; ReadOnly (SetOptions answers kOptionReadOnly naming the
//   option, "OPT_MSGQUEUE_" name); Unsupported (kOptionUnsupported naming
//   its number). Any number not in the table is unsupported both ways.
// KIND names the class's storage: "mem" for CMsgQueueStl, "redis" for
// CMsgQueueRedis. MAX_DEPTH 0 means no limit; TIMEOUT is in ms, 0xFFFFFFFF
// waits forever; COUNT is the messages stored now; INPUT_COUNT counts the
// successful Gets, OUTPUT_COUNT the successful Puts. PUT_TIMEOUT is how long
// (ms) a Put into a full queue waits for room before it answers kQueueFull:
// 0, the default, refuses at once, 0xFFFFFFFF waits without limit.
#define QO_MSGQUEUE_OPTION_TABLE(X)             \
  X(ID, 0, Integer, ReadOnly, Yes)              \
  X(NAME, 1, Text, ReadOnly, Yes)               \
  X(PARAM, 2, Integer, Yes, Yes)                \
  X(USERSTR, 3, Text, Yes, Yes)                 \
  X(CONNECTSTR, 4, Text, ReadOnly, Yes)         \
  X(KIND, 5, Text, ReadOnly, Yes)               \
  X(AUXSTR, 6, Text, Yes, Unsupported)          \
  X(MAX_DEPTH, 7, Integer, Yes, Yes)            \
  X(TIMEOUT, 8, Integer, Yes, Yes)              \
  X(COUNT, 9, Integer, Unsupported, Yes)        \
  X(INPUT_COUNT, 10, Integer, ReadOnly, Yes)    \
  X(OUTPUT_COUNT, 11, Integer, ReadOnly, Yes)   \
  X(PUT_TIMEOUT, 12, Integer, Yes, Yes)

#define QO_MSGQUEUE_OPTION_CONSTANT(name, number, value, set, get) \
  constexpr int OPT_MSGQUEUE_##name = number;
QO_MSGQUEUE_OPTION_TABLE(QO_MSGQUEUE_OPTION_CONSTANT)
#undef QO_MSGQUEUE_OPTION_CONSTANT

class IMsgQueue : public IObject {
 public:
  // Sets an option. Returns 0, kInvalidParam (value null), kOptionReadOnly or
  // kOptionUnsupported. size is not used.
  virtual int SetOptions(int option, void* value, int size) = 0;
  // Reads an option into value. Returns 0, kInvalidParam (value null, size
  // below 1, or below 4 for an integer option) or kOptionUnsupported.
  virtual int GetOptions(int option, void* value, int size) = 0;
  // Sets the queue's identity. A null or empty name becomes "qoMQID.%04d" of
  // id. Keeps stored messages, limits and counters.
  virtual int Open(int id, const char* name, int param, const char* connectStr) = 0;
  // Clears identity, limits, user text and stored messages (without running
  // their hooks), and the last error. Keeps the counters.
  virtual int Close() = 0;
  // ReservedOp1 and ReservedOp2 are slots kept for the layout of the
  // operation table: hosts call the operations after them by position. They
  // do nothing and return 0.
  virtual int ReservedOp1(int a, int b) = 0;
  // Moves the oldest message into *msg, first clearing what *msg held. Waits
  // up to the queue's timeout for each arrival. Returns 0, kNoMessage,
  // kCallFailed (the event wait failed) or kInvalidParam (msg null).
  virtual int Get(CMsg* msg) = 0;
  virtual int ReservedOp2(int a, int b, int c) = 0;
  // Appends a copy of *msg. An external message's block gains one holder (the
  // caller keeps its own reference). Returns 0, kQueueFull or kInvalidParam.
  // A full queue refuses at once, or, with a put timeout set, once no room
  // was made within it; a Close while the Put waits refuses it too
  // (kQueueFull, its text saying the queue was closed).
  virtual int Put(CMsg* msg) = 0;
  // True from a successful Open until Close or Initialize: whether the queue
  // has a name. Leaves the last error alone.
  virtual bool IsOpen() = 0;
  // True when no message is stored at the moment of the call; false also when
  // the answer cannot be had (the queue's lock cannot be taken, its server
  // cannot be reached), as it is then unknown. Leaves the last error alone.
  virtual bool IsEmpty() = 0;
  // Drops every stored message, releasing the queue's references oldest first.
  virtual int Clear() = 0;
  // The number of messages stored at the moment of the call (other threads
  // may change it at once). Sets the last error to 0.
  virtual unsigned GetCount() = 0;
};

}  // namespace qo

#endif  // QO_MSG_QUEUE_H_
