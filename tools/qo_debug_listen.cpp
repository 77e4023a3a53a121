// qo_debug_listen: shows the debugger lines that the library writes in any
// process of the calling user, each prefixed with the process id the kernel
// reports for its writer:
//
//   qo_debug_listen            until interrupted
//
// It listens at the user's debug channel: debug.sock in $QO_DEBUG_DIR, else
// in $XDG_RUNTIME_DIR, else in /tmp/qo-debug-<uid> (created with mode 0700).
// The directory must belong to the user and be closed to everyone else.
// Writers of other users are turned away. While nobody listens, the library
// sends nothing; one listener at a time.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

int Fail(const std::string& what) {
  std::fprintf(stderr, "qo_debug_listen: %s: %s\n", what.c_str(),
               std::strerror(errno));
  return 1;
}

std::string ChannelDir() {
  const char* dir = std::getenv("QO_DEBUG_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp/qo-debug-" + std::to_string(geteuid());
}

// The directory belongs to this user and nobody else may enter it.
bool PrivateDir(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

struct Writer {
  int fd;
  pid_t pid;
};

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: qo_debug_listen\n");
    return 2;
  }
  const std::string dir = ChannelDir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("creating " + dir);
  }
  if (!PrivateDir(dir)) return Fail(dir + " is not a private directory");
  const std::string path = dir + "/debug.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return Fail(path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail("socket");
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address),
           sizeof address) != 0) {
    if (errno != EADDRINUSE) return Fail("binding " + path);
    // A socket left by a listener that ended; one that answers is alive.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool alive =
        probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      errno = EADDRINUSE;
      return Fail("another listener at " + path);
    }
    if (unlink(path.c_str()) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
      return Fail("binding " + path);
    }
  }
  if (listen(listener, 64) != 0) return Fail("listen");

  struct sigaction stop{};
  stop.sa_handler = Stop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "qo_debug_listen: listening at %s\n", path.c_str());

  std::vector<Writer> writers;
  char line[4096];
  while (g_stop == 0) {
    std::vector<pollfd> ready{{listener, POLLIN, 0}};
    for (const Writer& w : writers) ready.push_back({w.fd, POLLIN, 0});
    if (poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::vector<Writer> open;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const Writer& w = writers[i];
      bool ended = false;
      if (ready[i + 1].revents != 0) {
        const ssize_t n = recv(w.fd, line, sizeof line - 1, MSG_DONTWAIT);
        if (n > 0) {
          std::string text(line, static_cast<std::size_t>(n));
          if (text.back() != '\n') text += '\n';
          std::printf("%d\t%s", static_cast<int>(w.pid), text.c_str());
          std::fflush(stdout);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ended = true;
        }
      }
      if (ended) {
        close(w.fd);
      } else {
        open.push_back(w);
      }
    }
    writers.swap(open);
    if (ready[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ucred peer{};
      socklen_t size = sizeof peer;
      if (fd >= 0) {
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
            peer.uid == geteuid()) {
          writers.push_back({fd, peer.pid});
        } else {
          close(fd);
        }
      }
    }
  }
  for (const Writer& w : writers) close(w.fd);
  close(listener);
  unlink(path.c_str());
  return 0;
}
