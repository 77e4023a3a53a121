// CMsgQueueRedis: the IMsgQueue contract over a list on a Redis server, so
// that queues of the same name in several processes, on several machines,
// are one queue.
//
// The queue named N is the list at key "qoMsgQueue:{N}", with the bytes of N
// (Open's name, or "qoMQID.%04d" of its id when it has none) between the
// braces, which make N the key's hash tag on a cluster. A record is
// stored as its 256 raw bytes; only inline records travel, since an external
// one points into this process's memory.
//
// Many threads may share one object: every command goes through links
// (redis_connection.h), which gives it a connection of its own from the
// object's pool, so a Get waiting in the server holds up nobody else. The
// lock guards the identity, the options and the slots; no command is sent
// while it is held.
//
// Get keeps what it takes until the host has had it (the default). The
// queue is then a stream with one consumer group (queue_scripts.h has the
// keys and the scripts): each object is a consumer (the name in the connect
// text, consumer=id, or one made at random), and each Get runs in one of
// its slots (the lowest free one), a consumer of the group of its own. One
// script per Get acknowledges, by its id, the entry that slot handed out
// last, keeps the consumer's lease, gives back what consumers gone held,
// and hands out one entry: what a failed call left first, then what was
// given back, then what the list of mode=pop and of earlier versions holds
// (moved into the stream), then a new entry. A Get that waits blocks in the
// server on the stream (XREADGROUP), which serves each new entry to one
// waiting reader; it runs the script again when a lease may have run out,
// and at most every kMaxSliceMs. A value that is no record is moved, unread,
// to the dead-letter list by the script, before it is ever sent, and Get
// fails with kNotARecord; so is one that a blocking read delivered and this
// object did not hand out (the next Get in any slot moves it).
// Close wakes the waiting Gets and the Puts napping for room (refused, and
// gone before it returns).
//
// Put appends to the stream (one script that also checks the depth limit);
// GetCount, IsEmpty, Clear and Close are one script each.
//
// With mode=pop the queue is the list: Put appends (RPUSH, in a script with
// the depth check), Get pops (LPOP, BLPOP in slices) and keeps nothing, so a
// record whose answer is lost on the way is lost.
//
// Get clears the caller's record only once the record taken has arrived;
// should that record's release hook throw, the record taken is given back
// and Get fails as the hook did.
#ifndef QO_MSGQUEUE_REDIS_MSG_QUEUE_REDIS_H_
#define QO_MSGQUEUE_REDIS_MSG_QUEUE_REDIS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/queue_frame.h"
#include "framework/sync.h"
#include "framework/thread_annotations.h"
#include "msgqueue_redis/redis_address.h"
#include "msgqueue_redis/redis_connection.h"
#include "msgqueue_redis/script_loader.h"
#include "qo/msg_queue.h"

struct redisReply;

namespace qo {

class CMsgQueueRedis final : public CQueueFrame {
 public:
  CMsgQueueRedis();
  ~CMsgQueueRedis();
  QO_OBJECT_DELETING_DESTRUCTOR(CMsgQueueRedis)
  CMsgQueueRedis(const CMsgQueueRedis&) = delete;
  CMsgQueueRedis& operator=(const CMsgQueueRedis&) = delete;

  // The class's registry record.
  static ClassInfo classInfo;

  // IObject
  const ClassInfo* GetClassInfo() override;
  // Runs alone (no other call may overlap it) and creates the lock.
  int Initialize() override;
  int Uninitialize() override;

  // IMsgQueue
  int Open(int id, const char* name, int param, const char* connectStr) override;
  int Close() override;
  int Get(CMsg* msg) override;
  int Put(CMsg* msg) override;
  bool IsOpen() override;
  bool IsEmpty() override;
  int Clear() override;
  unsigned GetCount() override;

 private:
  using Arg = redis::Arg;

  // Where the options this class keeps live; the frame holds the lock. The
  // count is asked of the server, without it.
  ClassPlaces Places() override QO_REQUIRES(lock_);
  // Clears the identity, the options and the connections.
  void Reset() QO_REQUIRES(lock_);

  // Sends one command about the queue's key through links (see
  // redis::Connection::Run).
  redis::ReplyPtr Run(const char* what, const std::vector<Arg>& args,
                      std::uint32_t waitMs, bool errorOk = false, bool harmless = false);
  // Drops the connections and what they knew of the server.
  void DropLinks() QO_REQUIRES(lock_);
  // Raises the error reply a command got: kServerTryAgain for a passing
  // state, kServerError otherwise, the text masked as links.Run masks it.
  [[noreturn]] void RaiseRefused(const char* what, const redisReply* reply);
  // Why r is no record a Get may hand out, or empty when it is one: 256
  // bytes with the inline type byte. Reads nothing else of it.
  static std::string CheckRecord(const redisReply* r);
  // Raises kServerLost for a reply of the wrong type or range to what.
  [[noreturn]] void RaiseUnexpected(const char* what, const char* expected,
                                    const redisReply* reply);
  // Appends value, as it came, to the dead-letter list dead.
  void Bury(const std::string& dead, const redisReply* value);
  // Raises kNotARecord for a value that cause describes.
  [[noreturn]] void RaiseNotARecord(const std::string& cause);
  // LPUSH: a record this Get popped goes back to the front of the queue.
  void PutBackFront(const std::string& key, const redisReply* record);

  // The keys of the queue and of this object's consumer (queue_scripts.h
  // says what each holds), the consumer's name, and a Get's slot.
  struct Keys {
    std::string list, stream, alive, calls, dead, sweep, consumer, slot;
  };
  // A Get's hold on one slot, given back when the Get ends, however it ends
  // (a thread cancelled in a wait unwinds through it). index is -1 when the
  // object is closing.
  class SlotHold {
   public:
    explicit SlotHold(CMsgQueueRedis* queue);
    ~SlotHold();
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    CMsgQueueRedis* queue;
    int index = -1;
    // The id of the entry this slot handed out last and has not yet seen
    // acknowledged (empty: none). Acknowledging by id is idempotent, so it
    // is sent again until a script that carried it has answered.
    std::string held;
    // A command of this slot failed: entries may sit in its pending list
    // that nobody handed out, and a late command may add one. The Gets of
    // other slots look there while this one is idle.
    bool unsure = false;
  };
  // Get keeping what it takes, and Get popping.
  int GetKept(CMsg* msg, SlotHold* hold);
  int GetPopped(CMsg* msg, SlotHold* hold);
  // Hands a record popped to msg, or puts it back at the front of the list
  // (Close came, the caller's release hook threw).
  int HandPopped(CMsg* msg, const Keys& keys, const redisReply* value);
  // A blocking read of one new entry of stream for name, into name's
  // pending list, for up to slice ms (leftMs of the Get's wait left), the
  // answer kept in *reply. Returns the entry, checked, or null when the Get
  // is to look again: the slice passed, the server is at its memory limit
  // (after a pause), or the group was missing (the script makes it; a
  // second refusal in a row, counted in *refused, is raised).
  const redisReply* ReadBlocking(const std::string& stream, const std::string& name,
                                 std::uint32_t slice, std::uint64_t leftMs, int* refused,
                                 redis::ReplyPtr* reply);
  // The one entry of a blocking read's answer, checked.
  const redisReply* EntryOf(const redisReply* reply);
  // Raises kServerLost unless r is an answer of the take scripts.
  void CheckTaken(const char* what, const redisReply* r);
  // The take script for this Get's slot: kind 1 (id, record), 2 (no
  // record, buried: bytes, type, fields) or 0 (nothing: ms to the next
  // sweep or -1), checked.
  redis::ReplyPtr Take(const Keys& keys, SlotHold* hold);
  // Hands the entry id with record value to msg, or gives it back (Close
  // came, the caller's release hook threw).
  int HandOver(CMsg* msg, const Keys& keys, const std::string& id,
               const redisReply* value, SlotHold* hold);
  // The entry id goes back, to be handed out before new ones.
  void GiveBackEntry(const Keys& keys, const std::string& id);
  // Raises kNotARecord for the take script's answer of kind 2.
  [[noreturn]] void RaiseBuried(const redisReply* reply);
  // The part of a wait the server is asked to block for (0: wait here),
  // given the time left (kForever: no limit).
  std::uint32_t SliceMs(std::uint64_t leftMs) const;
  // Learns how late the server ended a blocking wait of askedMs.
  void NoteLateness(std::uint32_t askedMs,
                    std::chrono::steady_clock::time_point sent);
  // Waits here up to ms, woken early by Close.
  void Pause(std::uint32_t ms);
  bool Closing();
  // redis::RunScript; an error reply is raised as RaiseRefused raises it.
  redis::ReplyPtr RunScript(redis::Script which, const char* what,
                            const std::vector<Arg>& keysAndArgs, int keys);
  // What a named consumer's earlier object left in its slots goes back to
  // the queue.
  void TakeOver();
  // Close: acknowledges what the slots hold and gives the rest back.
  void GiveBackSlots();
  // The lease in ms for a script to renew while the object holds records
  // ("0" otherwise, or with mode=pop).
  std::string LeaseToKeep();
  // The keys, under the lock; slot -1 names none.
  Keys KeysOf(int slot);
  // A Put that naps for room in the queue that key names: raises kQueueFull
  // (its text saying the queue was closed) once a Close has begun or the
  // object no longer names that queue.
  void RaiseIfClosedSince(const std::string& key, std::uint32_t queueId)
      QO_REQUIRES(lock_);
  // The node's host:port, under the lock.
  std::string NodeName();
  // What waits in the queue, asked of the server.
  unsigned Length();

  // The lock, the identity, the texts, the timeouts, the depth limit and
  // the count of successful Gets are the frame's.
  // The connect text, password masked.
  std::string connectShown_ QO_GUARDED_BY(lock_);
  redis::Address address_ QO_GUARDED_BY(lock_);
  std::atomic<std::int32_t> outputCount_{0};

  // The pool of connections, the node and the redirections; its own lock.
  redis::Connection links_;

  struct Slot {
    bool busy = false;
    std::string held;     // as SlotHold::held, while no Get holds it
    bool unsure = false;  // as SlotHold::unsure
  };
  std::string consumer_ QO_GUARDED_BY(lock_);
  std::vector<Slot> slots_ QO_GUARDED_BY(lock_);
  int getsInFlight_ QO_GUARDED_BY(lock_) = 0;
  int putsNapping_ QO_GUARDED_BY(lock_) = 0;  // Puts in their back-off
  bool closing_ QO_GUARDED_BY(lock_) = false;
  // A named consumer's leftovers are still to be given back.
  bool takeOverPending_ QO_GUARDED_BY(lock_) = false;
  // The number of the latest take script; starts at the wall clock's
  // microseconds at Open, so that it grows across objects of one consumer.
  std::uint64_t lastCall_ QO_GUARDED_BY(lock_) = 0;
  // How late the server ends its blocking waits, as seen so far.
  std::atomic<std::uint32_t> windowMs_{120};
  // Set by Close to wake the Gets that wait here and the napping Puts, one
  // each; left_ is set by each of them that leaves while Close waits.
  CEvent wake_;
  CEvent left_;
};

}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_MSG_QUEUE_REDIS_H_
