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
// Put runs one server-side script that checks the depth limit and appends
// (RPUSH) in one atomic step; GetCount and IsEmpty read LLEN; Clear deletes
// the key. On a cluster the commands follow MOVED and ASK redirections.
//
// Many threads may share one object: every command goes through links
// (redis_connection.h), which gives it a connection of its own from the
// object's pool, so a Get waiting in the server holds up nobody else. The
// lock guards the identity, the options and the slots; no command is sent
// while it is held.
//
// Get keeps what it takes until the host has had it (the default). Each
// object is a consumer: the name in the connect text (consumer=id), or one
// made at random for the object. A Get runs in one of the object's slots
// (one per Get at a time; a slot's number is the lowest free one) and takes
// a record with one script that moves it from the queue into the slot's
// list "qoMsgQueue:{N}:taken:C:S"; it stays there, at the head, until the
// next Get in that slot, or Clear, or Close, acknowledges it (LPOP). So a
// record is in the queue, or in some consumer's slot list, until a host has
// had it: lost answers, broken connections and hosts that die lose nothing
// (a record can then arrive twice). The same script
// - refuses to run when a later call in that slot already ran (each call
//   carries a number that only grows, kept in "qoMsgQueue:{N}:consumers"),
//   so a command that a dead connection delivers late changes nothing;
// - hands out first what a failed call left in the slot's list;
// - keeps the consumer's lease "qoMsgQueue:{N}:alive:C" (a key that expires
//   lease ms after the consumer's last call);
// - at most every lease/4 ms (the key "qoMsgQueue:{N}:sweep"), gives back to
//   the front of the queue what consumers whose lease ran out held, counting
//   each such record's deliveries in "qoMsgQueue:{N}:deliveries"; a record
//   given back for the kMaxDeliveries-th time goes to the dead-letter list
//   "qoMsgQueue:{N}:dead" instead.
// The script's flags let it run at the server's memory limit, so that a
// full queue still drains. A Get that waits blocks in the server in slices
// (BLMOVE of the queue's head onto itself, which wakes on a record and
// leaves it where it is; at most kMaxSliceMs each) and runs the script
// between them, which keeps the lease; the last part of a timed wait
// is waited here, since the server ends its blocking waits only on its own
// clock tick. Close wakes the waiting Gets (they give back what they got and
// return 100), acknowledges what the slots hold and gives the rest back.
//
// With mode=pop Get pops (LPOP, BLPOP in slices) and keeps nothing: a record
// whose answer is lost on the way is lost.
//
// Only inline records leave the server for the host: any other value is
// moved, unread, to the dead-letter list and Get fails with kNotARecord.
// Get clears the caller's record only once the record taken has arrived;
// should that record's release hook throw, the record taken goes back to the
// front of the queue and Get fails as the hook did.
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

  // Where each option's value lives; the frame holds the lock. The count
  // is asked of the server, without it.
  OptionPlace Place(QueueOption option) override QO_REQUIRES(lock_);
  // Clears the identity, the options and the connections.
  void Reset() QO_REQUIRES(lock_);

  // Sends one command about the queue's key through links (see
  // redis::Connection::Run).
  redis::ReplyPtr Run(const char* what, const std::vector<Arg>& args,
                      std::uint32_t waitMs, bool errorOk = false);
  // Drops the connections and what they knew of the server.
  void DropLinks() QO_REQUIRES(lock_);
  // The key, the address and the current node, read under the lock.
  struct Target {
    std::string key;
    redis::Address address;
    std::string host;
    int port;
  };
  Target CurrentTarget();
  // Raises the error reply a command got: kServerTryAgain for a passing
  // state, kServerError otherwise, the text masked as links.Run masks it.
  [[noreturn]] void RaiseRefused(const char* what, const redisReply* reply);
  // Why r is no record a Get may hand out, or empty when it is one: 256
  // bytes with the inline type byte. Reads nothing else of it.
  static std::string CheckRecord(const redisReply* r);
  // Appends value, as it came, to the dead-letter list beside key.
  void Bury(const std::string& key, const redisReply* value);
  // Raises kNotARecord for a value that cause describes.
  [[noreturn]] void RaiseNotARecord(const std::string& cause);
  // LPUSH: a record this Get popped goes back to the front of the queue.
  void PutBackFront(const std::string& key, const redisReply* record);

  // The keys of one Get, in the order the take script names them.
  struct GetKeys {
    std::string queue, consumers, alive, taken, dead, deliveries, sweep, field;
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
    // The head of the slot's list is a record handed out and not yet
    // acknowledged. Cleared while a call that may acknowledge it is under
    // way, so that a call whose outcome is unknown is never repeated.
    bool holding = false;
  };
  // Get keeping what it takes, and Get popping.
  int GetKept(CMsg* msg, SlotHold* hold);
  int GetPopped(CMsg* msg);
  // The take script for this Get's slot.
  redis::ReplyPtr Take(const GetKeys& keys, bool acknowledge);
  // Hands the record at the head of the slot's list to msg, or gives it
  // back (Close came, the caller's release hook threw) or buries it.
  int HandOver(CMsg* msg, const GetKeys& keys, const redisReply* value,
               SlotHold* hold);
  // The part of a wait the server is asked to block for (0: wait here),
  // given the time left (kForever: no limit).
  std::uint32_t SliceMs(std::uint64_t leftMs) const;
  // Learns how late the server ended a blocking wait of askedMs.
  void NoteLateness(std::uint32_t askedMs,
                    std::chrono::steady_clock::time_point sent);
  // Waits here up to ms, woken early by Close.
  void Pause(std::uint32_t ms);
  bool Closing();
  // Runs script number which (kScripts) with keys and args, by its digest
  // once the server has it.
  redis::ReplyPtr RunScript(int which, const char* what,
                            const std::vector<Arg>& keysAndArgs, int keys);
  // What a named consumer's earlier object left in its slots goes back to
  // the queue.
  void TakeOver();
  // Close: acknowledges what the slots hold and gives the rest back.
  void GiveBackSlots();
  // Keeps the lease of a consumer that holds records while the host calls
  // other operations than Get.
  void KeepLease();
  // This object's consumer keys, under the lock.
  GetKeys KeysOf(int slot);
  // Put's script; a lost answer may have stored the record.
  int PutScript(const std::string& key, const std::string& sha,
                const std::string& depth, const CMsg* msg,
                std::uint32_t queueId, std::uint32_t limit);
  // The node's host:port, under the lock.
  std::string NodeName();
  // The length of the queue's list, asked of the server.
  unsigned Length();

  CMutex lock_;
  std::int32_t id_ QO_GUARDED_BY(lock_) = 0;
  std::int32_t param_ QO_GUARDED_BY(lock_) = 0;
  std::string name_ QO_GUARDED_BY(lock_);
  // The connect text, password masked.
  std::string connectShown_ QO_GUARDED_BY(lock_);
  redis::Address address_ QO_GUARDED_BY(lock_);
  std::atomic<std::uint32_t> timeout_{0};  // read by Get without the lock
  std::uint32_t maxDepth_ QO_GUARDED_BY(lock_) = 0;
  std::string userStr_ QO_GUARDED_BY(lock_);
  std::string auxStr_ QO_GUARDED_BY(lock_);
  std::atomic<std::int32_t> inputCount_{0};
  std::atomic<std::int32_t> outputCount_{0};

  // The pool of connections, the node and the redirections; its own lock.
  redis::Connection links_;
  std::string scriptSha_ QO_GUARDED_BY(lock_);

  struct Slot {
    bool busy = false;
    bool holding = false;  // as SlotHold::holding, while no Get holds it
  };
  static constexpr int kScripts = 4;
  std::string consumer_ QO_GUARDED_BY(lock_);
  std::vector<Slot> slots_ QO_GUARDED_BY(lock_);
  int getsInFlight_ QO_GUARDED_BY(lock_) = 0;
  bool closing_ QO_GUARDED_BY(lock_) = false;
  // A named consumer's leftovers are still to be given back.
  bool takeOverPending_ QO_GUARDED_BY(lock_) = false;
  // The number of the latest take script; starts at the wall clock's
  // microseconds at Open, so that it grows across objects of one consumer.
  std::uint64_t lastCall_ QO_GUARDED_BY(lock_) = 0;
  std::chrono::steady_clock::time_point leaseKept_ QO_GUARDED_BY(lock_);
  std::string digests_[kScripts] QO_GUARDED_BY(lock_);
  // How late the server ends its blocking waits, as seen so far.
  std::atomic<std::uint32_t> windowMs_{120};
  // Set by Close to wake the Gets that wait here; nap is never set.
  CEvent wake_;
  CEvent nap_;
};

}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_MSG_QUEUE_REDIS_H_
