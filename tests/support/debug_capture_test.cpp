#include "support/debug_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace qo {
namespace {

TEST(DebugCaptureTest, FindsEachLineInOrder) {
  DebugCapture capture;
  platform::DebugOutput("first line\n");
  platform::DebugOutput("second line\n");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"first line\n", "second line\n"}));
  // Capturing goes on after Lines().
  platform::DebugOutput("third line\n");
  EXPECT_EQ(capture.Lines().size(), 3u);
}

TEST(DebugCaptureTest, KeepsATextWithoutLineFeed) {
  DebugCapture capture;
  platform::DebugOutput("cut off at the buffer's end");
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"cut off at the buffer's end"});
}

TEST(DebugCaptureTest, SeesOnlyWhatIsSentWhileItLives) {
  platform::DebugOutput("before\n");
  {
    DebugCapture capture;
    platform::DebugOutput("first capture\n");
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"first capture\n"});
  }
  platform::DebugOutput("between\n");
  {
    DebugCapture capture;
    platform::DebugOutput("second capture\n");
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"second capture\n"});
  }
}

// Far more than the channel holds at once: the writer never waits for the
// reader. Lines it could not deliver at once are lost whole, never cut or
// reordered, and the channel works on afterwards.
TEST(DebugCaptureTest, AWriterNeverWaitsForTheReader) {
  constexpr int kLines = 2000;
  const std::string filler(200, 'x');
  DebugCapture capture;
  for (int i = 0; i < kLines; ++i) {
    platform::DebugOutput((std::to_string(i) + filler + "\n").c_str());
  }
  std::vector<std::string> lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "0" + filler + "\n");
  int last = -1;
  for (const std::string& line : lines) {
    const int n = std::stoi(line);
    EXPECT_GT(n, last);
    EXPECT_EQ(line, std::to_string(n) + filler + "\n");
    last = n;
  }
  platform::DebugOutput("after the burst\n");
  lines = capture.Lines();
  EXPECT_EQ(lines.back(), "after the burst\n");
}

}  // namespace
}  // namespace qo
