// Producer and consumer threads on one queue through the C++ layer
// (qo/cpp.h), ending with a clean shutdown:
//
//   1. the producers put their messages and end; the consumers take them;
//   2. Close: a reader waiting in Get returns 100 (no message) and, finding
//      the queue no longer open, ends; so does one that calls Get after the
//      Close (Close resets the wait time to 0);
//   3. join the readers;
//   4. the queue handle's release: Clear (for a class that keeps its
//      records in the object), Close, Uninitialize, ReleaseObject.
//
// The class comes from the linked library, or from a plug-in loaded at run
// time by file name (qo::Library), e.g. the Redis one:
//
//   qo_cpp_workers [--class NAME] [--library FILE] [--connect TEXT]
//                  [--name NAME] [--producers N] [--consumers N]
//                  [--messages N] [--depth D] [--wait-ms MS|forever]
//
//   qo_cpp_workers                                  CMsgQueueStl, linked
//   qo_cpp_workers --library libqoMsgQueueRedis.so.1 --class CMsgQueueRedis
//                  --connect redis://127.0.0.1:6379
//
// --messages is per producer; --wait-ms is how long each Get waits (default
// forever: Close is what ends the readers; the Redis class's Close ends a
// Get blocked at the server within one of its wait slices). Exits 0 when every message arrived exactly once and every
// reader ended after the Close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qo/cpp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string className = "CMsgQueueStl";
  std::string library;  // empty: the linked library
  std::string connect;
  std::string name;
  int producers = 4;
  int consumers = 4;
  int messages = 10000;
  std::uint32_t depth = 1000;
  std::uint32_t waitMs = 0xFFFFFFFFu;  // forever
};

bool ParseNumber(const char* text, long long low, long long high, long long* out) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// Returns 0, 1 for a usage error (said on stderr), or -1 for --help.
int Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return -1;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value (--help)\n", arg.c_str());
      return 1;
    }
    const char* value = argv[++i];
    long long n = 0;
    bool ok = true;
    if (arg == "--class") {
      s->className = value;
    } else if (arg == "--library") {
      s->library = value;
    } else if (arg == "--connect") {
      s->connect = value;
    } else if (arg == "--name") {
      s->name = value;
    } else if (arg == "--producers") {
      ok = ParseNumber(value, 1, 64, &n);
      s->producers = static_cast<int>(n);
    } else if (arg == "--consumers") {
      ok = ParseNumber(value, 1, 64, &n);
      s->consumers = static_cast<int>(n);
    } else if (arg == "--messages") {
      ok = ParseNumber(value, 1, 10000000, &n);
      s->messages = static_cast<int>(n);
    } else if (arg == "--depth") {
      ok = ParseNumber(value, 0, 0xFFFFFFFFLL, &n);
      s->depth = static_cast<std::uint32_t>(n);
    } else if (arg == "--wait-ms") {
      if (std::strcmp(value, "forever") == 0) {
        n = 0xFFFFFFFFLL;
      } else {
        ok = ParseNumber(value, 1, 0xFFFFFFFELL, &n);
      }
      s->waitMs = static_cast<std::uint32_t>(n);
    } else {
      std::fprintf(stderr, "unknown option %s (--help)\n", arg.c_str());
      return 1;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad value '%s'\n", arg.c_str(), value);
      return 1;
    }
  }
  return 0;
}

// A message carries its producer and its number.
void Encode(qo::Message& msg, std::uint32_t producer, std::uint32_t seq) {
  unsigned char bytes[8];
  std::memcpy(bytes, &producer, 4);
  std::memcpy(bytes + 4, &seq, 4);
  msg.SetInline(bytes, sizeof bytes);
}

void Decode(const qo::Message& msg, std::uint32_t* producer, std::uint32_t* seq) {
  std::memcpy(producer, msg.Data(), 4);
  std::memcpy(seq, msg.Data() + 4, 4);
}

// What the threads report; guarded by mutex where noted.
struct Shared {
  std::atomic<long long> received{0};
  std::atomic<long long> refused{0};  // Puts the depth limit turned away
  std::atomic<int> readersEnded{0};
  std::mutex mutex;
  std::vector<std::string> faults;               // guarded by mutex
  std::vector<std::vector<std::uint8_t>> times;  // [producer][seq], guarded by mutex

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    if (faults.size() < 10) faults.push_back(what);
  }
};

std::string Failure(qo::IMsgQueue& queue, int code) {
  return std::to_string(code) + " " + qo::StatusName(code) + ": " + queue.GetErrorText();
}

void Produce(qo::Queue& queue, Shared& shared, std::uint32_t producer, int messages) {
  qo::Message msg;
  for (int seq = 0; seq < messages; ++seq) {
    Encode(msg, producer, static_cast<std::uint32_t>(seq));
    for (;;) {
      const int rc = queue.Put(msg);
      if (rc == qo::kOk) break;
      if (rc != qo::kQueueFull) {
        shared.Fault("Put: " + Failure(*queue.get(), rc));
        return;
      }
      ++shared.refused;  // full: let the consumers catch up
      std::this_thread::yield();
    }
  }
}

// Takes messages until a Get finds the queue closed.
void Consume(qo::Queue& queue, Shared& shared, const Settings& s) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
  qo::Message msg;
  for (;;) {
    const qo::GetResult got = queue.Get(msg);
    if (got.HasMessage()) {
      std::uint32_t producer = 0, seq = 0;
      Decode(msg, &producer, &seq);
      taken.emplace_back(producer, seq);
      ++shared.received;
      continue;
    }
    // The shutdown: Close woke this reader (or failed its Get).
    if (got.Closed() || !queue.IsOpen()) break;
    if (!got.TimedOut()) {
      shared.Fault("Get: " + Failure(*queue.get(), got));
      break;
    }
  }
  ++shared.readersEnded;
  std::lock_guard<std::mutex> hold(shared.mutex);
  for (const auto& p : taken) {
    if (p.first < static_cast<std::uint32_t>(s.producers) &&
        p.second < static_cast<std::uint32_t>(s.messages)) {
      std::uint8_t& n = shared.times[p.first][p.second];
      if (n < 255) ++n;
    } else if (shared.faults.size() < 10) {
      shared.faults.push_back("a message of no producer of this run");
    }
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  const int parsed = Parse(argc, argv, &s);
  if (parsed == -1) {
    std::printf("usage: qo_cpp_workers [--class NAME] [--library FILE] [--connect TEXT]\n"
                "         [--name NAME] [--producers N] [--consumers N] [--messages N]\n"
                "         [--depth D] [--wait-ms MS|forever]\n");
    return 0;
  }
  if (parsed != 0) return 2;
  if (s.name.empty()) {
    // A fresh queue name per run, for a queue that outlives the process.
    s.name = "cpp_workers." +
             std::to_string(Clock::now().time_since_epoch().count() % 1000000000);
  }

  // The class: from a plug-in loaded here, or from the linked library.
  qo::Library library;
  qo::Queue queue;
  int status = qo::kOk;
  std::string why;
  if (!s.library.empty()) {
    std::string error;
    library = qo::Library::Load(s.library, &error);
    if (!library) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
    queue = qo::Queue::Create(library, s.className.c_str(), &status, &why);
  } else {
    queue = qo::Queue::Create(s.className.c_str(), &status, &why);
  }
  if (!queue) {
    std::printf("no %s: %s (%d %s)\n", s.className.c_str(), why.c_str(), status,
                qo::StatusName(status));
    return 1;
  }
  int rc = queue.Open(1, s.name.c_str(), 0, s.connect.empty() ? nullptr : s.connect.c_str());
  if (rc == qo::kOk) rc = queue.SetOption(qo::OPT_MSGQUEUE_MAX_DEPTH, s.depth);
  if (rc == qo::kOk) rc = queue.SetTimeout(std::chrono::milliseconds(s.waitMs));
  if (rc != qo::kOk) {
    std::printf("cannot open queue %s: %s\n", s.name.c_str(), Failure(*queue.get(), rc).c_str());
    return 1;
  }
  std::string kind;
  queue.GetOption(qo::OPT_MSGQUEUE_KIND, &kind);
  std::printf("%s (kind \"%s\", %s), queue \"%s\": %d producers x %d messages, %d consumers\n",
              s.className.c_str(), kind.c_str(),
              s.library.empty() ? "linked" : ("loaded from " + s.library).c_str(), s.name.c_str(),
              s.producers, s.messages, s.consumers);

  Shared shared;
  shared.times.assign(static_cast<std::size_t>(s.producers),
                      std::vector<std::uint8_t>(static_cast<std::size_t>(s.messages), 0));
  const long long expected = static_cast<long long>(s.producers) * s.messages;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> consumers;
  for (int c = 0; c < s.consumers; ++c) {
    consumers.emplace_back([&] { Consume(queue, shared, s); });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < s.producers; ++p) {
    producers.emplace_back(
        [&, p] { Produce(queue, shared, static_cast<std::uint32_t>(p), s.messages); });
  }
  for (std::thread& t : producers) t.join();
  // Everything put has been taken (or a minute passed, or a thread failed).
  const Clock::time_point giveUp = Clock::now() + std::chrono::minutes(1);
  while (shared.received < expected && Clock::now() < giveUp &&
         shared.readersEnded == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Clock::time_point moved = Clock::now();
  std::uint32_t gets = 0, puts = 0;
  queue.GetOption(qo::OPT_MSGQUEUE_INPUT_COUNT, &gets);
  queue.GetOption(qo::OPT_MSGQUEUE_OUTPUT_COUNT, &puts);

  // The shutdown: Close wakes the waiting readers, which end; then the
  // handle releases the queue.
  queue.Close();
  for (std::thread& t : consumers) t.join();
  const Clock::time_point joined = Clock::now();
  const bool cleared = qo::HoldsItsRecords(*queue.get());
  queue.Reset();

  long long lost = 0, doubled = 0;
  for (const auto& row : shared.times) {
    for (std::uint8_t n : row) {
      if (n == 0) ++lost;
      if (n > 1) doubled += n - 1;
    }
  }
  std::printf("moved     %lld messages in %.3f s (%u Puts, %u Gets), %lld Puts refused at "
              "depth %u\n",
              shared.received.load(), Seconds(moved - start), puts, gets,
              shared.refused.load(), s.depth);
  std::printf("checked   %lld lost, %lld doubled\n", lost, doubled);
  std::printf("shutdown  Close, %d of %d readers ended %.1f ms later; the handle released "
              "the queue (%s)\n",
              shared.readersEnded.load(), s.consumers, 1000 * Seconds(joined - moved),
              cleared ? "Clear, Close, Uninitialize, release"
                      : "its records stay where they are kept: Close, Uninitialize, release");
  for (const std::string& f : shared.faults) std::printf("fault     %s\n", f.c_str());
  const bool ok = lost == 0 && doubled == 0 && shared.faults.empty() &&
                  shared.readersEnded == s.consumers;
  std::printf("result    %s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}
