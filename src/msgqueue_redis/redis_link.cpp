#include "msgqueue_redis/redis_link.h"

#include <hiredis/hiredis.h>

#include <cstdio>
#include <new>

#include "framework/exception.h"

namespace qo {
namespace redis {

void ReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

namespace {

// The most elements an array reply may announce. Every element takes at
// least 3 bytes on the wire ("+\r\n"), so a larger array cannot fit in
// kMaxReplyBytes; the reader allocates an array's element table as soon as
// it has read the header, and this keeps that table below 12 MB.
constexpr long long kMaxReplyElements = static_cast<long long>(kMaxReplyBytes / 3);
constexpr long long kMaxBulkLength = static_cast<long long>(kMaxReplyBytes);

// The reader's own object makers, which the bounded ones below hand what
// they let through. Set from the first reader; every reader has the same.
redisReplyObjectFunctions g_made{};

// Takes count values off the reply's budget; false, and the reader stops
// with an error, when that leaves it short.
bool Spend(const redisReadTask* task, std::size_t count) {
  auto* budget = static_cast<ReplyBudget*>(task->privdata);
  if (count > budget->valuesLeft) {
    budget->tooMany = true;
    return false;
  }
  budget->valuesLeft -= count;
  return true;
}

// An array's header is refused before its element table is allocated: one
// that announces more than kMaxReplyElements (more than 4 MiB can hold),
// or more elements than the reply's budget has values left. (The reader
// itself refuses counts below -1 and above INT_MAX.)
void* MakeBoundedArray(const redisReadTask* task, int elements) {
  if (elements > kMaxReplyElements) {
    static_cast<ReplyBudget*>(task->privdata)->tooLarge = true;
    return nullptr;
  }
  if (!Spend(task, 1 + static_cast<std::size_t>(elements < 0 ? 0 : elements))) {
    return nullptr;
  }
  return g_made.createArray(task, elements);
}

// An array's elements were paid for with its header; a value outside any
// array pays for itself.
bool SpendAlone(const redisReadTask* task) {
  return task->parent != nullptr || Spend(task, 1);
}

void* MakeBoundedString(const redisReadTask* task, char* str, std::size_t len) {
  return SpendAlone(task) ? g_made.createString(task, str, len) : nullptr;
}

void* MakeBoundedInteger(const redisReadTask* task, long long value) {
  return SpendAlone(task) ? g_made.createInteger(task, value) : nullptr;
}

void* MakeBoundedNil(const redisReadTask* task) {
  return SpendAlone(task) ? g_made.createNil(task) : nullptr;
}

// The reader's functions with the bounded makers.
redisReplyObjectFunctions* BoundedFunctions(const redisReplyObjectFunctions* given) {
  static redisReplyObjectFunctions bounded = [given] {
    g_made = *given;
    redisReplyObjectFunctions f = *given;
    f.createArray = &MakeBoundedArray;
    f.createString = &MakeBoundedString;
    f.createInteger = &MakeBoundedInteger;
    f.createNil = &MakeBoundedNil;
    return f;
  }();
  return &bounded;
}

// The length that the bulk string the reader waits for announces, or -1
// when it waits for anything else or has not yet read the whole length.
// (The reader makes a bulk string only once all of it has arrived, and
// keeps its place on the length line meanwhile.)
long long PendingBulkLength(const redisReader* reader) {
  if (reader->ridx < 0 || reader->rstack[reader->ridx].type != REDIS_REPLY_STRING) {
    return -1;
  }
  const char* p = reader->buf + reader->pos;
  const char* end = reader->buf + reader->len;
  long long length = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (length > kMaxBulkLength) return length;  // too long already
    length = length * 10 + (*p - '0');
  }
  return p < end && *p == '\r' ? length : -1;
}

}  // namespace

Deadline Deadline::After(std::uint64_t ms) {
  Deadline d;
  d.none = false;
  d.at = Clock::now() + std::chrono::milliseconds(ms);
  return d;
}

int Deadline::PollMs() const {
  if (none) return -1;
  const auto left = at - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a wait never ends before the deadline.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

void Link::MakeReader() {
  reader_ = redisReaderCreate();
  if (reader_ == nullptr) throw std::bad_alloc();
  reader_->fn = BoundedFunctions(reader_->fn);
  reader_->privdata = &budget_;
}

ReplyPtr Link::Command(const char* what, int argc, const char* const* argv,
                       const std::size_t* sizes, const Deadline& d,
                       std::uint64_t shownMs, bool* sentNothing,
                       std::size_t maxValues) {
  *sentNothing = true;
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(
      &formatted, argc, const_cast<const char**>(argv), sizes);
  if (length < 0 || formatted == nullptr) throw std::bad_alloc();
  struct Free {
    char* p;
    ~Free() { redisFreeCommand(p); }
  } owner{formatted};
  budget_ = ReplyBudget();
  budget_.valuesLeft = maxValues;
  std::size_t sent = 0;
  while (sent < static_cast<std::size_t>(length)) {
    sent += Send(formatted + sent, static_cast<std::size_t>(length) - sent, d,
                 what, shownMs);
    *sentNothing = false;
  }
  std::size_t received = 0;
  char buf[16384];
  for (;;) {
    void* reply = nullptr;
    const bool read = redisReaderGetReply(reader_, &reply) == REDIS_OK;
    if (!read && !budget_.tooLarge && !budget_.tooMany) {
      Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg(reader_->errstr[0] != '\0' ? reader_->errstr : "protocol error"));
    }
    // One command, one reply: bytes beyond it answer nothing that was
    // asked, and every later reply on this link would be off by them.
    const bool extra = reply != nullptr && reader_->pos < reader_->len;
    if (reply != nullptr && !extra) {
      lastUsed = Clock::now();
      return ReplyPtr(static_cast<redisReply*>(reply));
    }
    if (extra) freeReplyObject(reply);
    // Too large as received, or as announced by the header of an array
    // (refused by the reader) or of a bulk string; of too many values.
    if (extra || budget_.tooMany || received > kMaxReplyBytes || budget_.tooLarge ||
        PendingBulkLength(reader_) > kMaxBulkLength) {
      char cause[96];
      if (extra) {
        std::snprintf(cause, sizeof cause,
                      "the server sent more than one reply; the connection is dropped");
      } else if (budget_.tooMany) {
        std::snprintf(cause, sizeof cause,
                      "the reply exceeded %zu values; the connection is dropped",
                      maxValues);
      } else {
        std::snprintf(cause, sizeof cause,
                      "the reply exceeded %zu bytes; the connection is dropped",
                      kMaxReplyBytes);
      }
      Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what), ErrArg(cause));
    }
    const std::size_t n = Receive(buf, sizeof buf, d, what, shownMs);
    received += n;
    if (redisReaderFeed(reader_, buf, n) != REDIS_OK) throw std::bad_alloc();
  }
}

}  // namespace redis
}  // namespace qo
