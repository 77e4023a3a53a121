// CMsgQueueRedis on a given server, without the benchmark library, so that
// the Linux plug-in and both Windows DLLs (under wine) run the same work on
// the same server in one run (scripts/bench.sh --wine). The plug-in is
// loaded by file name from beside the program, as a host loads it; the
// record is the 256-byte one of records.h.
//
//   qo_redis_portable_bench --connect=TEXT [--brief]
//
// Scenarios, as bench/redis_bench.cpp has them:
//   pair   one thread puts one message and gets it back: microseconds per
//          pair (two round trips to the server)
//   1p1c   one producer and one consumer move a batch: messages per second
// and, as the floor under both, a bare socket of the system's own:
//   ping   a PING and its answer: microseconds per round trip
// Each is repeated and its median printed, one line each:
//   redis pair: <us> us per pair
//   redis 1p1c: <n> messages per second
//   redis ping: <us> us per round trip on a bare socket
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin_queue.h"
#include "qo/msg.h"
#include "records.h"

namespace qo {
namespace bench {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "redis_portable_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string g_connect;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per put-and-get pair over pairs pairs.
double Pair(Plugin& plugin, int pairs) {
  Queue queue(plugin, Queue::NewName(), g_connect);
  CMsg out{};
  const auto start = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    CMsg in = MakeRecord();
    Stamp(in, static_cast<std::uint64_t>(i));
    queue.Put(in);
    queue.Get(out);
    if (SeqOf(out) != static_cast<std::uint64_t>(i)) Fail("pair: wrong message");
  }
  const std::chrono::duration<double, std::micro> took = Clock::now() - start;
  return took.count() / pairs;
}

// Messages per second from one producer to one consumer.
double Flow(Plugin& plugin, int batch) {
  Queue queue(plugin, Queue::NewName(), g_connect);
  std::uint64_t sum = 0;
  const auto start = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < batch; ++i) {
      CMsg msg = MakeRecord();
      Stamp(msg, static_cast<std::uint64_t>(i));
      queue.Put(msg);
    }
  });
  std::thread consumer([&] {
    CMsg msg{};
    for (int i = 0; i < batch; ++i) {
      queue.Get(msg);
      sum += SeqOf(msg);
    }
  });
  producer.join();
  consumer.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  if (sum != SeqSum(static_cast<std::uint64_t>(batch))) Fail("1p1c: messages lost or doubled");
  return batch / took.count();
}

// Microseconds per PING and its answer on a bare blocking TCP socket of the
// system's own (no plug-in): what one round trip to the server costs the
// program, the floor under every command of the plug-in's.
double Ping(int rounds) {
  const std::size_t colon = g_connect.rfind(':');
  const int port = std::atoi(g_connect.c_str() + colon + 1);
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("WSAStartup");
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const bool opened = s != INVALID_SOCKET;
#else
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const bool opened = s >= 0;
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!opened || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Fail("ping: cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (send(s, kPing, sizeof kPing - 1, 0) != static_cast<int>(sizeof kPing - 1)) {
      Fail("ping: send");
    }
    char answer[16];
    for (int got = 0; got < 7;) {  // "+PONG\r\n"
      const int n = static_cast<int>(recv(s, answer, sizeof answer, 0));
      if (n <= 0) Fail("ping: recv");
      got += n;
    }
  }
  const std::chrono::duration<double, std::micro> took = Clock::now() - start;
#if defined(_WIN32)
  closesocket(s);
  WSACleanup();
#else
  close(s);
#endif
  return took.count() / rounds;
}

}  // namespace
}  // namespace bench
}  // namespace qo

int main(int argc, char** argv) {
  using namespace qo::bench;
  bool brief = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
    } else if (std::strncmp(argv[i], "--connect=", 10) == 0) {
      g_connect = argv[i] + 10;
    } else {
      Fail(std::string("unknown argument ") + argv[i]);
    }
  }
  if (g_connect.empty()) Fail("--connect=redis://HOST:PORT is required");
  std::string dir = argv[0];
  const std::size_t slash = dir.find_last_of("/\\");
  dir = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
  Plugin plugin = LoadPlugin(dir + QO_REDIS_FILE, "CMsgQueueRedis");
  const int repetitions = brief ? 3 : 7;
  const int pairs = brief ? 500 : 5000;
  const int batch = brief ? 2000 : 20000;
  Pair(plugin, pairs / 10);  // connections made, caches warm
  std::vector<double> pairUs;
  std::vector<double> flowRate;
  std::vector<double> pingUs;
  for (int r = 0; r < repetitions; ++r) {
    pairUs.push_back(Pair(plugin, pairs));
    flowRate.push_back(Flow(plugin, batch));
    pingUs.push_back(Ping(pairs));
  }
  std::printf("redis pair: %.1f us per pair\n", Median(pairUs));
  std::printf("redis 1p1c: %.0f messages per second\n", Median(flowRate));
  std::printf("redis ping: %.1f us per round trip on a bare socket\n", Median(pingUs));
  return 0;
}
