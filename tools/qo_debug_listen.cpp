// qo_debug_listen: shows the debugger lines that the library writes in the
// processes of the calling user, each prefixed with the process id the
// kernel reports for its writer (kUsage below is its manual).
//
// It listens at the user's debug channel: debug.sock in $QO_DEBUG_DIR, else
// in $XDG_RUNTIME_DIR, else in /tmp/qo-debug-<uid> (created with mode 0700);
// with a channel name (--channel, or QO_DEBUG_CHANNEL), debug-<name>.sock
// there, the channel of the hosts that set the same QO_DEBUG_CHANNEL. The
// directory must belong to the user and be closed to everyone else.
// Writers of other users are turned away. While nobody listens, the library
// sends nothing; one listener at a time per channel.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// main prints this to stdout for -h or --help and returns 0. Errors don't print it; UsageError
// only points to it.
constexpr char kUsage[] =
    "usage: qo_debug_listen [--dir DIR] [--channel NAME] [--pid PID]...\n"
    "                       [--code CODE]... [--queue NAME]...\n"
    "\n"
    "Shows the library's debugger lines from the processes of this user,\n"
    "each led by its writer's process id and a tab, until interrupted.\n"
    "\n"
    "  --dir DIR       the channel's directory (default: $QO_DEBUG_DIR, else\n"
    "                  $XDG_RUNTIME_DIR, else /tmp/qo-debug-<uid>)\n"
    "  --channel NAME  a host's own channel, the one it names with\n"
    "                  QO_DEBUG_CHANNEL=NAME in its environment (default:\n"
    "                  $QO_DEBUG_CHANNEL, else the user's channel); 1 to 64\n"
    "                  of A-Z a-z 0-9 . _ -\n"
    "  --pid PID       only lines of that process\n"
    "  --code CODE     only lines of that status code (521 for a full queue)\n"
    "  --queue NAME    only lines whose text names that queue (its name or\n"
    "                  id as the text gives it, as a whole word)\n"
    "  -h, --help      this text\n"
    "\n"
    "A filter given more than once takes any of its values; different\n"
    "filters must all hold.\n";

// volatile sig_atomic_t because a signal handler writes it while main's loop reads it. It goes
// from 0 to 1 once and is never reset.
volatile sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

// Prints the text of the current errno, so a caller whose check sets none must assign errno first,
// as PrivateDir and the path length check do. The 1 becomes the exit status; UsageError gives 2.
int Fail(const std::string& what) {
  std::fprintf(stderr, "qo_debug_listen: %s: %s\n", what.c_str(),
               std::strerror(errno));
  return 1;
}

// A channel name: 1 to 64 of A-Z a-z 0-9 . _ - (the library's rule).
bool ValidChannelName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// An empty variable counts as unset, so QO_DEBUG_DIR="" falls through to XDG_RUNTIME_DIR. The
// result is never empty.
std::string ChannelDir() {
  const char* dir = std::getenv("QO_DEBUG_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp/qo-debug-" + std::to_string(geteuid());
}

// The directory belongs to this user and nobody else may enter it.
bool PrivateDir(const std::string& dir) {
  struct stat st{};
  // lstat rather than stat: a symbolic link is judged itself and fails S_ISDIR, even when it leads
  // to a private directory.
  if (lstat(dir.c_str(), &st) != 0) return false;
  // 077 covers all group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

// One accepted connection. Copies share the descriptor and none closes it; main does, when the
// writer ends or the loop stops.
struct Writer {
  int fd;
  pid_t pid;
};

// Whether text holds word with no letter, digit, '.', '_' or '-' on either
// side.
bool HasWord(const std::string& text, const std::string& word) {
  const auto inWord = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  };
  // A match inside a longer word doesn't end the search, which resumes one character later. For
  // the word "jobs", "jobs.high jobs" fails at 0 because '.' follows, then matches at 10.
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !inWord(text[at - 1])) &&
        (end == text.size() || !inWord(text[end]))) {
      return true;
    }
  }
  return false;
}

// What to show. A line is "[date][ms][pid-tid][code] [text]": the code is
// the fourth bracket, the text the fifth.
struct Filter {
  // An empty list sets no condition. Values within one list are alternatives, and the three lists
  // must all agree.
  std::vector<pid_t> pids;
  std::vector<long> codes;
  std::vector<std::string> queues;

  bool Shows(pid_t pid, const std::string& line) const {
    if (!pids.empty() &&
        std::find(pids.begin(), pids.end(), pid) == pids.end()) {
      return false;
    }
    // Steps past three ']' to stand on the code's bracket: in "[d][ms][7-7][521] [jobs full]", at
    // ends on the '[' before 521. With fewer than three, at becomes npos.
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
      at = line.find(']', at);
      if (at != std::string::npos) ++at;
    }
    if (!codes.empty()) {
      if (at == std::string::npos || at >= line.size() || line[at] != '[') {
        return false;
      }
      char* end = nullptr;
      const long code = std::strtol(line.c_str() + at + 1, &end, 10);
      // At least one character must be parsed and ']' must follow directly, so "[521x]" or "[]"
      // matches no code.
      if (end == line.c_str() + at + 1 || *end != ']' ||
          std::find(codes.begin(), codes.end(), code) == codes.end()) {
        return false;
      }
    }
    if (!queues.empty()) {
      // Searching on from at finds the bracket that closes the code, so the queue name is looked
      // for only after it, not in the date or ids. A line without these brackets is searched
      // whole.
      const std::size_t text = at == std::string::npos
                                   ? std::string::npos
                                   : line.find(']', at);
      const std::string rest =
          text == std::string::npos ? line : line.substr(text + 1);
      bool named = false;
      for (const std::string& q : queues) named = named || HasWord(rest, q);
      if (!named) return false;
    }
    return true;
  }
};

int UsageError(const std::string& what) {
  std::fprintf(stderr, "qo_debug_listen: %s (see qo_debug_listen --help)\n",
               what.c_str());
  return 2;
}

// A whole number in [low, high], or false.
bool ParseNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  // strtol reports overflow only through errno and doesn't clear it on success, so an old value
  // would reject a good number.
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < low || n > high) {
    return false;
  }
  *value = n;
  return true;
}

}  // namespace

// Settings come from the environment first, then from arguments, which override them. After that
// the order matters: the directory is made and checked before the socket is bound in it, and the
// signal handlers are in place before the loop starts. Returns 0 after a stop, 1 for a system
// failure, 2 for wrong usage.
int main(int argc, char** argv) {
  Filter filter;
  std::string dir = ChannelDir();
  const char* named = std::getenv("QO_DEBUG_CHANNEL");
  std::string channel = named != nullptr ? named : "";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool takesValue = arg == "--dir" || arg == "--channel" ||
                            arg == "--pid" || arg == "--code" ||
                            arg == "--queue";
    if (!takesValue) return UsageError("unknown argument " + arg);
    if (i + 1 >= argc) return UsageError(arg + " needs a value");
    const char* value = argv[++i];
    long n = 0;
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--channel") {
      channel = value;
    } else if (arg == "--pid") {
      if (!ParseNumber(value, 1, 0x7FFFFFFF, &n)) {
        return UsageError(std::string("--pid takes a process id, not ") + value);
      }
      filter.pids.push_back(static_cast<pid_t>(n));
    } else if (arg == "--code") {
      if (!ParseNumber(value, -0x7FFFFFFF - 1L, 0x7FFFFFFF, &n)) {
        return UsageError(std::string("--code takes a status code, not ") + value);
      }
      filter.codes.push_back(n);
    } else {
      if (value[0] == '\0') return UsageError("--queue needs a name");
      filter.queues.push_back(value);
    }
  }
  // Checked after the arguments so that a name from QO_DEBUG_CHANNEL is covered too. An empty
  // name, also from --channel "", means the user's channel. The allowed characters exclude '/', so
  // the name can't lead out of dir.
  if (!channel.empty() && !ValidChannelName(channel)) {
    return UsageError("a channel name is 1 to 64 of A-Z a-z 0-9 . _ -, not \"" +
                      channel + "\"");
  }
  if (dir.empty()) return UsageError("--dir needs a directory");
  // An existing directory is fine here because PrivateDir judges it next. Only the last path
  // component is created.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("creating " + dir);
  }
  if (!PrivateDir(dir)) return Fail(dir + " is not a private directory");
  const std::string path =
      dir + (channel.empty() ? "/debug.sock" : "/debug-" + channel + ".sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >=: with a sun_path of 108 bytes the longest path
  // is 107.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return Fail(path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // SOCK_SEQPACKET keeps message boundaries, so each recv below yields one message and no line has
  // to be pieced together.
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail("socket");
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address),
           sizeof address) != 0) {
    // bind gives EADDRINUSE whenever the path exists, even if no process holds the socket any
    // more, so a connect has to tell the two cases apart.
    if (errno != EADDRINUSE) return Fail("binding " + path);
    // A socket left by a listener that ended; one that answers is alive.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool alive =
        probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      // The successful connect and the close leave no fitting errno for Fail to print.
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

  // The handler only sets g_stop; the signal also makes a waiting poll return EINTR, and the loop
  // then tests the flag.
  struct sigaction stop{};
  stop.sa_handler = Stop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // By default, writing to a closed stdout pipe would kill the process before the socket file is
  // removed.
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "qo_debug_listen: listening at %s\n", path.c_str());

  std::vector<Writer> writers;
  char line[4096];
  while (g_stop == 0) {
    // Rebuilt each round: ready[0] is the listener and ready[i + 1] belongs to writers[i]. writers
    // must therefore stay unchanged until the loop over it is done, and new ones are added only
    // after the swap.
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
      // Any event counts, not just POLLIN: poll also reports hang-ups and errors unasked, and recv
      // then tells whether data is left or the writer is gone.
      if (ready[i + 1].revents != 0) {
        const ssize_t n = recv(w.fd, line, sizeof line - 1, MSG_DONTWAIT);
        if (n > 0) {
          std::string text(line, static_cast<std::size_t>(n));
          if (text.back() != '\n') text += '\n';
          if (filter.Shows(w.pid, text)) {
            std::printf("%d\t%s", static_cast<int>(w.pid), text.c_str());
            // Into a pipe or file stdout is fully buffered, and lines would otherwise show up
            // late.
            std::fflush(stdout);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // 0 means the writer closed its end. EAGAIN and EINTR are passing conditions, so the
          // connection is kept for the next round.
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
        // The kernel records these credentials when the peer connects, so the pid shown and
        // filtered on doesn't come from the message text.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
            peer.uid == geteuid()) {
          writers.push_back({fd, peer.pid});
        } else {
          close(fd);
        }
      }
    }
  }
  // Reached after a stop signal or a poll failure other than EINTR. Removing the path lets the
  // next listener bind without probing.
  for (const Writer& w : writers) close(w.fd);
  close(listener);
  unlink(path.c_str());
  return 0;
}
