// The debugger line as a host sees it: nothing on standard error, whatever
// that is connected to, and every line at the listener of the debug channel,
// with the writer's process id.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qo/status.h"
#include "support/debug_capture.h"
#include "support/queue_fixture.h"

namespace qo_test {
namespace {

constexpr char kFullLine[] = "[  521] [queue 3 fulled, max depth 1]\n";

// A queue of depth 1 holding one message: every further Put is refused
// with a debugger line.
class FullQueueTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    ASSERT_EQ(q->Open(3, "full", 0, ""), 0);
    SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
    ASSERT_EQ(q->Put(&msg_), 0);
  }

  // Refuses n Puts on another thread; false when they did not all finish
  // in time (the blocked thread is then left behind).
  bool RefuseMany(int n) {
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    qo::IMsgQueue* queue = q;
    qo::CMsg* msg = &msg_;
    std::thread([queue, msg, n, result] {
      bool refused = true;
      for (int i = 0; i < n; ++i) refused = refused && queue->Put(msg) == qo::kQueueFull;
      result->set_value(refused);
    }).detach();
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a refused Put blocked";
      queue_.release();  // still in use by the blocked thread
      return false;
    }
    return done.get();
  }

  qo::CMsg msg_ = Inline(1);
};

// Standard error replaced by a pipe for one scope.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    EXPECT_GE(dup2(ends_[1], 2), 0);
  }
  ~StderrPipe() {
    dup2(saved_, 2);
    close(saved_);
    if (ends_[0] >= 0) close(ends_[0]);
    close(ends_[1]);
  }
  // Fills the pipe, so that a blocking write would wait for good.
  void Fill() {
    const int flags = fcntl(ends_[1], F_GETFL);
    fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(ends_[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(ends_[1], F_SETFL, flags);  // fd 2 shares the blocking mode
  }
  void CloseReader() {
    close(ends_[0]);
    ends_[0] = -1;
  }
  std::size_t Unread() {
    int n = 0;
    fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    std::size_t total = 0;
    while ((n = static_cast<int>(read(ends_[0], buf, sizeof buf))) > 0) {
      total += static_cast<std::size_t>(n);
    }
    return total;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(FullQueueTest, AStuckStandardErrorNeverBlocksAPut) {
  StderrPipe pipe;
  pipe.Fill();
  EXPECT_TRUE(RefuseMany(2000));
}

TEST_F(FullQueueTest, AStandardErrorWithoutReaderRaisesNoSignal) {
  StderrPipe pipe;
  pipe.CloseReader();
  EXPECT_TRUE(RefuseMany(10));  // SIGPIPE would have ended the process
}

TEST_F(FullQueueTest, WritesNothingToStandardErrorAndEveryLineToTheListener) {
  qo::DebugCapture capture;
  std::size_t unread = 0;
  {
    StderrPipe pipe;
    EXPECT_TRUE(RefuseMany(3));
    unread = pipe.Unread();
  }
  EXPECT_EQ(unread, 0u);
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(line.size() - (sizeof kFullLine - 1)), kFullLine)
        << line;
  }
}

#ifdef QO_DEBUG_LISTEN
// The shipped listener shows a line of another process with its process id.
TEST(DebugListenerTest, ShowsEachLineWithItsWritersProcessId) {
  char dir[] = "/tmp/qo-listen-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t listener = fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    dup2(out[1], 1);
    setenv("QO_DEBUG_DIR", dir, 1);
    execl(QO_DEBUG_LISTEN, QO_DEBUG_LISTEN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const std::string socket = std::string(dir) + "/debug.sock";
  struct stat st{};
  for (int i = 0; i < 1000 && stat(socket.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stat(socket.c_str(), &st), 0) << "the listener did not start";

  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    setenv("QO_DEBUG_DIR", dir, 1);
    QueuePtr q = MakeQueue();
    std::uint32_t depth = 1;
    qo::CMsg msg = Inline(1);
    if (q == nullptr || q->Initialize() != 0 || q->Open(3, "", 0, "") != 0 ||
        q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4) != 0 ||
        q->Put(&msg) != 0 || q->Put(&msg) != qo::kQueueFull) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string shown;
  char buf[1024];
  while (shown.find('\n') == std::string::npos) {
    pollfd ready = {out[0], POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) break;  // the line did not come
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
  }
  kill(listener, SIGTERM);
  waitpid(listener, &status, 0);
  close(out[0]);
  rmdir(dir);
  const std::string prefix = std::to_string(writer) + "\t[";
  EXPECT_EQ(shown.compare(0, prefix.size(), prefix), 0) << shown;
  EXPECT_NE(shown.find(kFullLine), std::string::npos) << shown;
}

// In a child: queue id's full-queue line, after a null Put's line when
// nullFirst; true when each came.
bool WriteLines(int id, bool nullFirst) {
  QueuePtr q = MakeQueue();
  std::uint32_t depth = 1;
  qo::CMsg msg = Inline(1);
  bool ok = q != nullptr && q->Initialize() == 0 && q->Open(id, "", 0, "") == 0 &&
            q->SetOptions(qo::OPT_MSGQUEUE_MAX_DEPTH, &depth, 4) == 0 && q->Put(&msg) == 0;
  if (ok && nullFirst) ok = q->Put(nullptr) == qo::kInvalidParam;
  return ok && q->Put(&msg) == qo::kQueueFull;
}

// Runs a listener with filters (a "PID" among them stands for the writer
// asked for) at the channel "own-1" of a directory of its own, and on that
// channel two writers: another process first, whose full-queue line of
// queue 4 is read first, then the writer asked for, with queue 5's
// full-queue line, a null Put's line and queue 4's full-queue line. Returns
// what the listener showed up to its first line break, and the asked
// writer's pid.
std::string FirstLineShown(std::vector<std::string> filters, pid_t* asked) {
  char dir[] = "/tmp/qo-listen-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "no directory";
  setenv("QO_DEBUG_DIR", dir, 1);
  setenv("QO_DEBUG_CHANNEL", "own-1", 1);
  // The writer asked for waits for its go (a byte on go) until the
  // listener runs.
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return "no pipe";
  *asked = fork();
  if (*asked == 0) {
    char byte;
    close(go[1]);
    if (read(go[0], &byte, 1) != 1) _exit(2);
    _exit(WriteLines(5, false) && WriteLines(4, true) ? 0 : 1);
  }
  close(go[0]);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  std::vector<std::string> args = {QO_DEBUG_LISTEN, "--dir", dir, "--channel", "own-1"};
  for (const std::string& f : filters) args.push_back(f == "PID" ? std::to_string(*asked) : f);
  const pid_t listener = fork();
  if (listener == 0) {
    dup2(out[1], 1);
    unsetenv("QO_DEBUG_DIR");  // the options name the channel
    unsetenv("QO_DEBUG_CHANNEL");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(QO_DEBUG_LISTEN, argv.data());
    _exit(127);
  }
  close(out[1]);
  const std::string socket = std::string(dir) + "/debug-own-1.sock";
  struct stat st{};
  for (int i = 0; i < 1000 && stat(socket.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string shown;
  int status = 0;
  if (stat(socket.c_str(), &st) != 0) {
    shown = "the listener did not start";
  } else {
    // The other process ends before the asked one starts, so its line is
    // read first.
    const pid_t other = fork();
    if (other == 0) _exit(WriteLines(4, false) ? 0 : 1);
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  waitpid(*asked, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char buf[1024];
  while (shown.find('\n') == std::string::npos) {
    pollfd ready = {out[0], POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) break;  // the line did not come
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
  }
  kill(listener, SIGTERM);
  waitpid(listener, &status, 0);
  close(out[0]);
  unsetenv("QO_DEBUG_DIR");
  unsetenv("QO_DEBUG_CHANNEL");
  rmdir(dir);
  return shown;
}

// A host's own channel (QO_DEBUG_CHANNEL), and each of the listener's
// filters alone and together: the first line shown is the first one of the
// asked writer that the filters let through.
TEST(DebugListenerTest, ListensAtAHostsOwnChannelAndFilters) {
  struct Case {
    std::vector<std::string> filters;
    const char* line;
  };
  const Case cases[] = {
      {{"--pid", "PID"}, "[  521] [queue 5 fulled, max depth 1]\n"},
      {{"--queue", "5"}, "[  521] [queue 5 fulled, max depth 1]\n"},
      {{"--code", "-3"}, "[   -3] [invalid parameter p_pMsg of function CMsgQueueStl::Put"},
      {{"--pid", "PID", "--code", "521", "--queue", "4"},
       "[  521] [queue 4 fulled, max depth 1]\n"},
  };
  for (const Case& c : cases) {
    pid_t asked = 0;
    const std::string shown = FirstLineShown(c.filters, &asked);
    const std::string pid = std::to_string(asked);
    EXPECT_EQ(shown.compare(0, pid.size() + 2, pid + "\t["), 0) << c.filters[0] << ": " << shown;
    EXPECT_NE(shown.find(c.line), std::string::npos) << c.filters[0] << ": " << shown;
  }
}

// What the listener refuses, and its manual.
TEST(DebugListenerTest, ExplainsItsOptions) {
  struct Case {
    std::string args;
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {"--help", 0, "usage: qo_debug_listen [--dir DIR] [--channel NAME]"},
      {"--pid x", 2, "qo_debug_listen: --pid takes a process id, not x"},
      {"--code", 2, "qo_debug_listen: --code needs a value"},
      {"--channel a/b", 2, "a channel name is 1 to 64 of A-Z a-z 0-9 . _ -"},
      {"--verbose", 2, "qo_debug_listen: unknown argument --verbose"},
  };
  for (const Case& c : cases) {
    const std::string command = std::string(QO_DEBUG_LISTEN) + " " + c.args + " 2>&1";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string said;
    char buf[512];
    while (std::fgets(buf, sizeof buf, run) != nullptr) said += buf;
    const int status = pclose(run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << c.args << ": " << status;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.args << ": " << said;
  }
}

// A listening socket at path, or -1.
int ListenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// QO_DEBUG_CHANNEL builds a socket's file name: only 1 to 64 of A-Z a-z 0-9
// . _ - reach a channel. Any other name reaches none: not the user's
// channel, and not the file the name would lead to (another directory, a
// name cut short). Each case's process writes one line with the name in
// its environment while listeners wait at both places.
TEST(DebugChannelTest, OnlyASafeChannelNameReachesAChannel) {
  const std::string longest(64, 'n');
  struct Case {
    std::string name;
    std::string ledTo;  // below the directory: where the name would lead
    bool reaches;
  };
  const Case cases[] = {
      {"own-1", "debug-own-1.sock", true},
      {"A.z_0-9", "debug-A.z_0-9.sock", true},
      {longest, "debug-" + longest + ".sock", true},
      {longest + "n", "debug-" + longest + "n.sock", false},
      {"../escape", "debug-../escape.sock", false},
      {"a/b", "debug-a/b.sock", false},
      {"sp ace", "debug-sp ace.sock", false},
      {"new\nline", "debug-new\nline.sock", false},
      {"-%s%n", "debug--%s%n.sock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/qo-chan-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string led = std::string(dir) + "/" + c.ledTo;
    const std::string ledDir = led.substr(0, led.rfind('/'));
    if (ledDir != dir) {
      ASSERT_EQ(mkdir(ledDir.c_str(), 0700), 0) << ledDir;
    }
    const int user = ListenAt(std::string(dir) + "/debug.sock");
    const int own = ListenAt(led);
    ASSERT_GE(user, 0);
    ASSERT_GE(own, 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      setenv("QO_DEBUG_DIR", dir, 1);
      setenv("QO_DEBUG_CHANNEL", c.name.c_str(), 1);
      _exit(WriteLines(6, false) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The writer connected, if at all, before it ended.
    pollfd ready[2] = {{user, POLLIN, 0}, {own, POLLIN, 0}};
    ASSERT_GE(poll(ready, 2, c.reaches ? 5000 : 100), 0);
    EXPECT_EQ((ready[0].revents & POLLIN) != 0, false) << "the user's channel";
    EXPECT_EQ((ready[1].revents & POLLIN) != 0, c.reaches) << led;
    close(user);
    close(own);
    unlink((std::string(dir) + "/debug.sock").c_str());
    unlink(led.c_str());
    if (ledDir != dir) rmdir(ledDir.c_str());
    rmdir(dir);
  }
}
#endif

}  // namespace
}  // namespace qo_test
