// The message queue interface and its option numbers.
//
// Lifecycle: CreateObject("CMsgQueueStl") -> Initialize -> Open -> options,
// Put, Get ... -> Close -> Uninitialize -> ReleaseObject. After Initialize any
// thread may call any operation except Initialize and Uninitialize, which
// must not overlap other calls.
#ifndef QO_MSG_QUEUE_H_
#define QO_MSG_QUEUE_H_

#include "qo/msg.h"
#include "qo/object.h"
#include "qo/status.h"

namespace qo {

// Option numbers of SetOptions and GetOptions. Integers travel as 32 bits at
// value; texts are set from a NUL-terminated text and read into a buffer of
// size bytes.
//                                       value    Set        Get
constexpr int OPT_MSGQUEUE_ID = 0;            // integer  read only  yes
constexpr int OPT_MSGQUEUE_NAME = 1;          // text     read only  yes
constexpr int OPT_MSGQUEUE_PARAM = 2;         // integer  yes        yes
constexpr int OPT_MSGQUEUE_USERSTR = 3;       // text     yes        yes
constexpr int OPT_MSGQUEUE_CONNECTSTR = 4;    // text     read only  yes
constexpr int OPT_MSGQUEUE_KIND = 5;          // text     read only  yes ("mem")
constexpr int OPT_MSGQUEUE_AUXSTR = 6;        // text     yes        unsupported
constexpr int OPT_MSGQUEUE_MAX_DEPTH = 7;     // integer  yes        yes (0: no limit)
constexpr int OPT_MSGQUEUE_TIMEOUT = 8;       // integer  yes        yes (ms, 0xFFFFFFFF: forever)
constexpr int OPT_MSGQUEUE_COUNT = 9;         // integer  unsupported yes
constexpr int OPT_MSGQUEUE_INPUT_COUNT = 10;  // integer  read only  yes (successful Gets)
constexpr int OPT_MSGQUEUE_OUTPUT_COUNT = 11; // integer  read only  yes (successful Puts)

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
  virtual int ReservedOp1(int a, int b) = 0;
  // Moves the oldest message into *msg, first clearing what *msg held. Waits
  // up to the queue's timeout for each arrival. Returns 0, kNoMessage,
  // kCallFailed (the event wait failed) or kInvalidParam (msg null).
  virtual int Get(CMsg* msg) = 0;
  virtual int ReservedOp2(int a, int b, int c) = 0;
  // Appends a copy of *msg. An external message's block gains one holder (the
  // caller keeps its own reference). Returns 0, kQueueFull or kInvalidParam.
  virtual int Put(CMsg* msg) = 0;
  virtual bool IsOpen() = 0;
  virtual bool IsEmpty() = 0;
  // Drops every stored message, releasing the queue's references oldest first.
  virtual int Clear() = 0;
  virtual unsigned GetCount() = 0;
};

}  // namespace qo

#endif  // QO_MSG_QUEUE_H_
