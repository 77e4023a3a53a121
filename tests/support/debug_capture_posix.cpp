// DebugCapture on POSIX: a listener of the debug channel, as the
// qo_debug_listen tool is one, in a directory of its own that the capture
// names in QO_DEBUG_DIR for its process. A reader thread takes the packets
// in, so that a writer finds room; Lines() takes in what is left.
#include "support/debug_capture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace qo {

struct DebugCapture::State {
  std::string dir;
  std::string path;
  bool hadDir = false;
  std::string oldDir;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // written once to stop the reader
  std::thread reader;
  std::mutex mutex;
  std::vector<int> connections;  // guarded by mutex, in accept order
  std::vector<std::string> lines;  // guarded by mutex

  // Accepts the waiting connections of this process and moves what they
  // hold into lines. REQUIRES: mutex held.
  void Drain() {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
          peer.pid != ::getpid()) {
        ::close(fd);
        continue;
      }
      connections.push_back(fd);
    }
    char buf[4096];
    std::vector<int> open;
    for (const int fd : connections) {
      bool ended = false;
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          lines.emplace_back(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
      }
      if (ended) {
        ::close(fd);
      } else {
        open.push_back(fd);
      }
    }
    connections.swap(open);
  }

  void Read() {
    for (;;) {
      std::vector<pollfd> ready;
      {
        std::lock_guard<std::mutex> hold(mutex);
        ready.push_back({wake[0], POLLIN, 0});
        ready.push_back({listenFd, POLLIN, 0});
        for (const int fd : connections) ready.push_back({fd, POLLIN, 0});
      }
      if (::poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) return;
      if (ready[0].revents != 0) return;
      std::lock_guard<std::mutex> hold(mutex);
      Drain();
    }
  }
};

DebugCapture::DebugCapture() {
  auto state = std::make_unique<State>();
  char dir[] = "/tmp/qo-capture-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::fprintf(stderr, "DebugCapture: mkdtemp: %s\n", std::strerror(errno));
    return;
  }
  state->dir = dir;
  state->path = state->dir + "/debug.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                state->path.c_str());
  state->listenFd =
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listenFd < 0 ||
      ::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0 ||
      ::listen(state->listenFd, 16) != 0 || ::pipe(state->wake) != 0) {
    std::fprintf(stderr, "DebugCapture: listening at %s: %s\n",
                 state->path.c_str(), std::strerror(errno));
    if (state->listenFd >= 0) ::close(state->listenFd);
    ::unlink(state->path.c_str());
    ::rmdir(dir);
    return;
  }
  if (const char* old = std::getenv("QO_DEBUG_DIR")) {
    state->hadDir = true;
    state->oldDir = old;
  }
  ::setenv("QO_DEBUG_DIR", dir, 1);
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->Read(); });
  state_ = std::move(state);
}

DebugCapture::~DebugCapture() {
  if (!state_) return;
  const char stop = 1;
  while (::write(state_->wake[1], &stop, 1) < 0 && errno == EINTR) {
  }
  state_->reader.join();
  for (const int fd : state_->connections) ::close(fd);
  ::close(state_->listenFd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  ::unlink(state_->path.c_str());
  ::rmdir(state_->dir.c_str());
  if (state_->hadDir) {
    ::setenv("QO_DEBUG_DIR", state_->oldDir.c_str(), 1);
  } else {
    ::unsetenv("QO_DEBUG_DIR");
  }
}

std::vector<std::string> DebugCapture::Lines() {
  if (!state_) return {};
  std::lock_guard<std::mutex> hold(state_->mutex);
  // A finished DebugOutput has queued its packet at a connection that is
  // accepted or waiting: draining here makes the answer complete.
  state_->Drain();
  return state_->lines;
}

}  // namespace qo
