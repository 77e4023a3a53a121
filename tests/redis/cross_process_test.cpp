// Two processes on one queue: producers in one, consumers in another, and a
// depth limit that one process meets because of what another put.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/redis_env.h"

// Starts a helper program as a separate process, captures its standard output in a temporary file,
// and judges the queue by exit codes and the exact text printed. A Peer starts running as soon as
// it is constructed, so two of them overlap, and Wait then collects the result. The tests also
// open the same queue from their own process, to fill it or to check what is left.
extern char** environ;

namespace qo_redis_test {
namespace {

// A peer process; Wait gives its exit code and what it printed.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QO_REDIS_PEER));
    // These pointers borrow from args, which is enough because the spawn happens before the
    // constructor returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A file, unlike a pipe, never fills up and blocks the child while the test waits for another
    // peer.
    out_ = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out_), 1);
    started_ = posix_spawn(&pid_, QO_REDIS_PEER, &actions, nullptr, argv.data(),
                           environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Peer() {
    if (out_ != nullptr) std::fclose(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Blocks until the process ends. Gives -1 when it never started, leaving printed untouched, or
  // when a signal ended it.
  int Wait(std::string* printed) {
    if (!started_) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child wrote through a duplicate of this descriptor, which shares its file position, so
    // reading must go back to the start.
    std::rewind(out_);
    char buf[512];
    printed->clear();
    while (std::fgets(buf, sizeof buf, out_) != nullptr) *printed += buf;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  std::FILE* out_ = nullptr;
};

TEST(RedisCrossProcessTest, EveryRecordArrivesOnceAndInOrderPerProducer) {
  const std::string name = UniqueName("processes");
  const std::string connect = ServerUrl("plain");
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  Peer consumers({"consume", connect, name, std::to_string(kThreads),
                  std::to_string(kThreads * kEach)});
  Peer producers({"produce", connect, name, std::to_string(kThreads),
                  std::to_string(kEach)});
  std::string printed;
  EXPECT_EQ(producers.Wait(&printed), 0) << printed;
  EXPECT_EQ(consumers.Wait(&printed), 0) << printed;
  // Wait replaces the text each time, so this is the consumers' output: 4 * 500 gives "received
  // 2000".
  EXPECT_EQ(printed, "received " + std::to_string(kThreads * kEach) + "\n");
  // The consumer's report: a line per record that came twice, then the
  // number received.
  long long received = 0;
  long long twice = 0;
  std::size_t line = 0;
  while (line < printed.size()) {
    const std::size_t end = printed.find('\n', line);
    const std::string text = printed.substr(line, end - line);
    if (text.rfind("twice: ", 0) == 0) ++twice;
    if (text.rfind("received ", 0) == 0) received = std::atoll(text.c_str() + 9);
    line = end == std::string::npos ? printed.size() : end + 1;
  }
  Tally().moved += received;
  Tally().doubled += twice;
  // Repeats don't count as arrivals: 2000 received with 1 twice means 1999 distinct records, so 1
  // lost.
  Tally().lost += std::max(0LL, kThreads * kEach - (received - twice));
  QueuePtr q = OpenRedis(name, connect);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->IsEmpty());
}

TEST(RedisCrossProcessTest, AQueueFilledByOneProcessIsFullForAnother) {
  const std::string name = UniqueName("full");
  const std::string connect = ServerUrl("plain");
  // Opened with 4, the queue is full at three records, as the refusal below says.
  QueuePtr q = OpenRedis(name, connect, 4);
  ASSERT_NE(q, nullptr);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    qo::CMsg msg = Inline(tag);
    ASSERT_EQ(q->Put(&msg), 0);
  }
  std::string printed;
  Peer full({"put", connect, name, "3"});
  EXPECT_EQ(full.Wait(&printed), 0);
  EXPECT_EQ(printed, "521 queue 1 fulled, max depth 3\n");
  // Taking one record leaves two, so the next peer's put fits and brings the count back to 3.
  qo::CMsg out{};
  ASSERT_EQ(q->Get(&out), 0);
  Peer room({"put", connect, name, "3"});
  EXPECT_EQ(room.Wait(&printed), 0);
  EXPECT_EQ(printed, "0 \n");
  EXPECT_EQ(q->GetCount(), 3u);
  q->Clear();
}

}  // namespace
}  // namespace qo_redis_test
