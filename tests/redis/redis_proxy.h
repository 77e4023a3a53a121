// A hostile network between CMsgQueueRedis and a real server, for the
// suites: a proxy on a loopback port of its own that forwards each
// connection to the server and can hold back what the clients send (a
// network that delays commands: the client times out, and the command
// reaches the server later, after the client has gone on), stop listening
// (nothing can connect: 530) and count the commands its clients sent. And a
// fake server that answers each command as the test says.
#ifndef QO_TESTS_REDIS_REDIS_PROXY_H_
#define QO_TESTS_REDIS_REDIS_PROXY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qo_redis_test {

// Counts the commands in a client's byte stream (arrays of bulk strings),
// however the bytes are split.
class CommandCounter {
 public:
  // Feeds bytes; returns how many commands they completed.
  int Feed(const char* data, std::size_t size) {
    int done = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (skip_ > 0) {
        --skip_;
        if (skip_ == 0 && --left_ == 0) ++done;
        continue;
      }
      if (c == '\n') {
        if (!line_.empty() && line_[0] == '*') {
          left_ = std::stol(line_.substr(1));
          if (left_ <= 0) ++done;
        } else if (!line_.empty() && line_[0] == '$') {
          skip_ = std::stol(line_.substr(1)) + 2;  // the bytes and CRLF
        }
        line_.clear();
      } else if (c != '\r') {
        line_ += c;
      }
    }
    return done;
  }

 private:
  std::string line_;
  long left_ = 0;
  long skip_ = 0;
};

inline int ListenOn(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline int PortOf(int socketFd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  getsockname(socketFd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

class Proxy {
 public:
  explicit Proxy(int serverPort) : serverPort_(serverPort) {
    listener_ = ListenOn(0);
    port_ = PortOf(listener_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Proxy() {
    stop_ = true;
    StopListening();
    acceptor_.join();
    std::vector<std::thread> pairs;
    {
      std::lock_guard<std::mutex> guard(lock_);
      pairs.swap(pairs_);
    }
    for (std::thread& t : pairs) t.join();
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string Url(const std::string& query = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + query;
  }

  // What the clients send stays here, on every connection (everyone) or
  // on those open now, until Release; then it goes on to the server, also
  // for connections the client has closed meanwhile.
  void Hold(bool everyone) {
    std::lock_guard<std::mutex> guard(lock_);
    holdAll_ = everyone;
    holdBefore_ = generation_;
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    holdAll_ = false;
    holdBefore_ = 0;
    changed_.notify_all();
  }
  // Commands the clients sent, counted as they arrive here.
  long Commands() const { return commands_.load(); }
  // Commands waiting here while held.
  long Waiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
  }
  // Waits until the commands held back have reached the server and been
  // answered (the answer goes to the client if it still listens).
  bool WaitAnswered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return waiting_ == 0 && unanswered_ == 0; });
  }
  // Waits until at least n commands are held here.
  bool WaitHeld(long n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return waiting_ >= n; });
  }
  // Closes the listening socket and every connection (connecting is then
  // refused), and listens again on the same port.
  void StopListening() {
    std::lock_guard<std::mutex> guard(lock_);
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
      close(listener_);
      listener_ = -1;
    }
    cut_ = true;
    changed_.notify_all();
  }
  // Waits until every connection the proxy made is closed.
  bool WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return open_ == 0; });
  }
  bool Listen() {
    std::lock_guard<std::mutex> guard(lock_);
    cut_ = false;
    listener_ = ListenOn(port_);
    changed_.notify_all();
    return listener_ >= 0;
  }

 private:
  void Accept() {
    while (!stop_) {
      int listener;
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(20),
                          [&] { return listener_ >= 0 || stop_; });
        listener = listener_;
      }
      if (listener < 0) continue;
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(server);
        close(client);
        continue;
      }
      std::lock_guard<std::mutex> guard(lock_);
      const long born = generation_++;
      ++open_;
      pairs_.emplace_back([this, client, server, born] { Forward(client, server, born); });
    }
  }

  void Forward(int client, int server, long born) {
    std::string pending;  // from the client, not yet sent on
    long pendingCommands = 0;
    long sent = 0;  // sent on and not yet answered
    CommandCounter counter;
    bool clientOpen = true;
    auto gone = std::chrono::steady_clock::time_point();
    char buf[65536];
    for (;;) {
      bool held;
      bool cut;
      {
        std::lock_guard<std::mutex> guard(lock_);
        held = holdAll_ || born < holdBefore_;
        cut = cut_ || stop_;
      }
      if (cut) break;
      if (!held && !pending.empty()) {
        const ssize_t n = send(server, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        pending.clear();
        std::lock_guard<std::mutex> guard(lock_);
        waiting_ -= pendingCommands;
        unanswered_ += pendingCommands;
        sent += pendingCommands;
        pendingCommands = 0;
        changed_.notify_all();
      }
      // The client gone: what it sent goes on, and once it is answered (or
      // after 2 s) the connection to the server closes too.
      if (!clientOpen && pending.empty() &&
          (sent == 0 || std::chrono::steady_clock::now() - gone > std::chrono::seconds(2))) {
        break;
      }
      pollfd p[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                     {server, POLLIN, 0}};
      if (poll(p, 2, 10) < 0) break;
      if (clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          clientOpen = false;
          gone = std::chrono::steady_clock::now();
        } else {
          const int done = counter.Feed(buf, static_cast<std::size_t>(n));
          commands_ += done;
          pending.append(buf, static_cast<std::size_t>(n));
          pendingCommands += done;
          std::lock_guard<std::mutex> guard(lock_);
          waiting_ += done;
          changed_.notify_all();
        }
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (clientOpen) send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        // One answer per read, near enough for the waits above (the suites
        // hold one command per connection).
        if (sent > 0) {
          --sent;
          std::lock_guard<std::mutex> guard(lock_);
          --unanswered_;
          changed_.notify_all();
        }
      }
    }
    close(client);
    close(server);
    std::lock_guard<std::mutex> guard(lock_);
    waiting_ -= pendingCommands;
    unanswered_ -= sent;
    --open_;
    changed_.notify_all();
  }

  const int serverPort_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> commands_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  int listener_ = -1;
  bool holdAll_ = false;
  long holdBefore_ = 0;
  long generation_ = 1;
  long open_ = 0;
  bool cut_ = false;
  long waiting_ = 0;
  long unanswered_ = 0;
  std::vector<std::thread> pairs_;
  std::thread acceptor_;
};

// A server that answers each command with what answer(words) gives (the
// protocol's bytes); PING with PONG and CLUSTER with "no cluster" unless
// answer gives something (non-empty) for them.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(const std::vector<std::string>& words)>;

  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ListenOn(0);
    port_ = PortOf(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    for (std::thread& t : clients_) t.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Url(const std::string& query = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + query;
  }
  std::string Name() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      clients_.emplace_back([this, fd] { Talk(fd); });
    }
  }
  void Talk(int fd) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) == 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      std::vector<std::string> words;
      while (Parse(&in, &words)) {
        std::string reply = answer_(words);
        if (reply.empty() && words[0] == "PING") reply = "+PONG\r\n";
        if (reply.empty() && words[0] == "CLUSTER") {
          reply = "-ERR This instance has cluster support disabled\r\n";
        }
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        words.clear();
      }
    }
    close(fd);
  }
  // One whole command off the front of in.
  static bool Parse(std::string* in, std::vector<std::string>* words) {
    std::size_t at = 0;
    auto line = [&](std::string* out) {
      const std::size_t end = in->find("\r\n", at);
      if (end == std::string::npos) return false;
      *out = in->substr(at, end - at);
      at = end + 2;
      return true;
    };
    std::string head;
    if (!line(&head) || head.empty() || head[0] != '*') return false;
    const long count = std::stol(head.substr(1));
    for (long i = 0; i < count; ++i) {
      std::string size;
      if (!line(&size)) return false;
      const auto length = static_cast<std::size_t>(std::stol(size.substr(1)));
      if (in->size() < at + length + 2) return false;
      words->push_back(in->substr(at, length));
      at += length + 2;
    }
    in->erase(0, at);
    return true;
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;
};

}  // namespace qo_redis_test

#endif  // QO_TESTS_REDIS_REDIS_PROXY_H_
