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

// Far more than a pipe holds: the writer must not block on the reader.
TEST(DebugCaptureTest, TakesMoreOutputThanAPipeHolds) {
  constexpr int kLines = 2000;
  const std::string filler(200, 'x');
  DebugCapture capture;
  for (int i = 0; i < kLines; ++i) {
    platform::DebugOutput((std::to_string(i) + filler + "\n").c_str());
  }
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(lines.front(), "0" + filler + "\n");
  EXPECT_EQ(lines.back(), std::to_string(kLines - 1) + filler + "\n");
}

}  // namespace
}  // namespace qo
