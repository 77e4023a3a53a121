// The demo's console on Linux: the library's debugger lines go to the
// user's debug channel, a SOCK_SEQPACKET socket at which one listener takes
// one packet per line from each writing process.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "console.h"

namespace demo {
namespace {

// Where the library looks for the listener.
std::string ChannelDir() {
  const char* dir = std::getenv("QO_DEBUG_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp/qo-debug-" + std::to_string(geteuid());
}

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Whether a listener answers at the channel: then the lines go to it (fate
// kElsewhere), unless it is of another user (kDropped). Otherwise
// *connectError says why not.
bool Listened(DebugLines& d, const sockaddr_un& address, int* connectError) {
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    *connectError = errno;
    return false;
  }
  const bool answered =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  *connectError = errno;
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool sameUser = answered &&
                        getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                        peer.uid == geteuid();
  close(probe);
  if (!answered) return false;
  if (sameUser) {
    d.fate = DebugLines::Fate::kElsewhere;
    d.where = "the listener at " + d.where;
    d.why.clear();
  } else {
    d.fate = DebugLines::Fate::kDropped;
    d.why = "a listener of another user holds it";
  }
  return true;
}

}  // namespace

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// The demo's own listener at the channel, while nobody else listens. A
// reader thread takes the packets in as they come, so that the library
// finds room for its lines (it drops a line the listener cannot take at
// once); Drain takes in what is left.
struct DebugLines::Listener {
  std::string dir;
  std::string path;
  bool madeDir = false;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // written once to stop the reader
  std::thread reader;
  std::mutex mutex;
  struct Writer {
    int fd;
    bool ours;  // a connection of this process
  };
  std::vector<Writer> connections;  // under mutex
  // Where recvmmsg puts the packets. Under mutex.
  static constexpr unsigned kBatch = 64;
  struct Batch {
    char lines[kBatch][4096];
    iovec parts[kBatch];
    mmsghdr headers[kBatch];
    Batch() {
      for (unsigned i = 0; i < kBatch; ++i) {
        parts[i] = {lines[i], sizeof lines[i]};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
    }
  } batch;
  DebugLines* owner = nullptr;   // its counts under mutex while listening

  ~Listener() {
    if (reader.joinable()) {
      const char stop = 1;
      while (write(wake[1], &stop, 1) < 0 && errno == EINTR) {
      }
      reader.join();
    }
    for (const Writer& w : connections) close(w.fd);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
    if (listenFd >= 0) {
      close(listenFd);
      unlink(path.c_str());
    }
    if (madeDir) rmdir(dir.c_str());
  }

  // Accepts the waiting writers and counts what they sent. A line that the
  // library's DebugOutput has finished sending is waiting here by then.
  // REQUIRES: mutex held.
  void Drain() {
    for (;;) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      ucred peer{};
      socklen_t size = sizeof peer;
      const bool ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                        peer.pid == getpid();
      connections.push_back({fd, ours});
    }
    std::vector<Writer> open;
    for (const Writer& w : connections) {
      if (TakeIn(w)) {
        open.push_back(w);
      } else {
        close(w.fd);
      }
    }
    connections.swap(open);
  }

  // Counts what a writer's connection holds, many packets per call; false
  // when the writer has gone.
  bool TakeIn(const Writer& w) {
    for (;;) {
      const int n = recvmmsg(w.fd, batch.headers, kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;
      for (int i = 0; i < n; ++i) {
        if (batch.headers[i].msg_len == 0) return false;  // the end
        Count(w.ours, std::string(batch.lines[i], batch.headers[i].msg_len));
      }
    }
  }

  void Count(bool ours, const std::string& line) {
    if (!ours) {
      ++owner->otherProcesses;
    } else if (owner->lines++ == 0) {
      owner->first = line.substr(0, line.find('\n'));
    }
  }

  void Read() {
    for (;;) {
      std::vector<pollfd> ready{{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> hold(mutex);
        for (const Writer& w : connections) ready.push_back({w.fd, POLLIN, 0});
      }
      if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) return;
      if (ready[0].revents != 0) return;
      std::lock_guard<std::mutex> hold(mutex);
      Drain();
    }
  }

  // Binds the channel's socket where nobody listens (stale: a socket that
  // a listener left behind). Empty, or why not.
  std::string Listen(bool stale) {
    if (mkdir(dir.c_str(), 0700) == 0) {
      madeDir = true;
    } else if (errno != EEXIST) {
      return ErrnoText("creating " + dir);
    }
    // The library sends only to a listener of its own user; so does the
    // channel's directory let in no other.
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) return ErrnoText(dir);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      return dir + " is not a private directory of this user";
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (stale && unlink(path.c_str()) != 0 && errno != ENOENT) {
      return ErrnoText("removing the stale " + path);
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoText("socket");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const std::string text = ErrnoText("binding " + path);
      close(fd);
      return text;
    }
    listenFd = fd;  // bound: removed again at the end
    if (listen(fd, 64) != 0) return ErrnoText("listen");
    if (pipe(wake) != 0) return ErrnoText("pipe");
    reader = std::thread([this] { Read(); });
    return "";
  }
};

DebugLines::DebugLines() = default;

DebugLines::~DebugLines() { Stop(); }

void DebugLines::Start(const std::function<void()>& provoke) {
  Stop();
  lines = 0;
  otherProcesses = 0;
  first.clear();
  found = false;
  auto listener = std::make_unique<Listener>();
  listener->dir = ChannelDir();
  // A host's own channel, named in its environment, is debug-<name>.sock;
  // the library takes a name of 1 to 64 of A-Z a-z 0-9 . _ - only, and
  // drops the lines of a host with another.
  const char* channel = std::getenv("QO_DEBUG_CHANNEL");
  const bool named = channel != nullptr && channel[0] != '\0';
  listener->path = listener->dir + (named ? "/debug-" + std::string(channel) + ".sock"
                                          : std::string("/debug.sock"));
  where = listener->path;

  fate = Fate::kDropped;
  if (named) {
    std::size_t n = 0;
    for (; channel[n] != '\0'; ++n) {
      const char c = channel[n];
      if (n == 64 || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) {
        why = "QO_DEBUG_CHANNEL is no channel name (1 to 64 of A-Z a-z 0-9 . _ -), "
              "so the library sends its lines nowhere";
        return;
      }
    }
  }
  sockaddr_un address{};
  if (where.size() >= sizeof address.sun_path) {
    why = "the path is too long for a socket";  // for the library as well
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
  // Is someone listening? The library asks the same way.
  int connectError = 0;
  if (Listened(*this, address, &connectError)) return;
  if (connectError != ENOENT && connectError != ECONNREFUSED) {
    errno = connectError;
    why = ErrnoText("connecting to " + where);
    return;
  }
  listener->owner = this;
  why = listener->Listen(connectError == ECONNREFUSED);
  if (!why.empty()) {
    // Another listener may have come first.
    Listened(*this, address, &connectError);
    return;
  }
  fate = Fate::kCounted;

  // The library looks for a new listener when it has a line to send, at
  // most every quarter of a second: provoke lines until one arrives.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    provoke();
    {
      std::lock_guard<std::mutex> hold(listener->mutex);
      listener->Drain();
      found = lines > 0;
      lines = 0;
      otherProcesses = 0;
      first.clear();
    }
    if (found || std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  listener_ = std::move(listener);
}

void DebugLines::Stop() {
  if (!listener_) return;
  {
    std::lock_guard<std::mutex> hold(listener_->mutex);
    listener_->Drain();
    listener_->owner = nullptr;
  }
  listener_.reset();
}

}  // namespace demo
