#include "macos/nativeLibMonitor/repeatedLines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace telemetry::macos {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;

class RepeatedLinesTest : public ::testing::Test {
 protected:
  RepeatedLines m_lines{[this] { return m_now; }};
  steady_clock::time_point m_now{};
};

TEST_F(RepeatedLinesTest, ALineThatKeepsRepeatingIsHeldBackAndCounted) {
  struct Step {
    seconds at;
    uint32_t level;
    const char* text;
    std::optional<std::string> written;
  };
  const Step steps[] = {
      {seconds(0), 4, "Unable to get path", "Unable to get path"},
      {seconds(60), 4, "Unable to get path", "Unable to get path"},
      {seconds(120), 4, "Unable to get path", "Unable to get path"},
      {seconds(180), 4, "Unable to get path", std::nullopt},
      // Another text, and the same text at another level, are other lines.
      {seconds(190), 4, "Unable to get path for pid: 2", "Unable to get path for pid: 2"},
      {seconds(200), 2, "Unable to get path", "Unable to get path"},
      {seconds(240), 4, "Unable to get path", std::nullopt},
      {seconds(599), 4, "Unable to get path", std::nullopt},
      // Its window has ended: written again, with the count, and a new window starts.
      {seconds(600), 4, "Unable to get path", "Unable to get path (3 repeats were held back)"},
      {seconds(660), 4, "Unable to get path", "Unable to get path"},
      {seconds(720), 4, "Unable to get path", "Unable to get path"},
      {seconds(780), 4, "Unable to get path", std::nullopt},
      // Nothing held back in a window: no count.
      {seconds(2000), 2, "Unable to get path", "Unable to get path"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " " + step.text);
    m_now = steady_clock::time_point{} + step.at;
    EXPECT_EQ(m_lines.Pass(step.level, step.text), step.written);
  }
}

TEST_F(RepeatedLinesTest, WhenFullOnlyEndedWindowsAreForgottenAndNewLinesStillPass) {
  for (size_t i = 0; i < RepeatedLines::kTexts; ++i) {
    ASSERT_TRUE(m_lines.Pass(4, "line " + std::to_string(i)));
  }
  // Full, nothing ended: a new text is written untracked, every time.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m_lines.Pass(4, "new"), "new");
  }
  // A tracked text is still held back once it has repeated.
  for (size_t i = 0; i < RepeatedLines::kRepeats - 1; ++i) {
    EXPECT_TRUE(m_lines.Pass(4, "line 0"));
  }
  EXPECT_EQ(m_lines.Pass(4, "line 0"), std::nullopt);
  // Once the windows have ended there is room again, and "new" is followed.
  m_now += minutes(11);
  for (size_t i = 0; i < RepeatedLines::kRepeats; ++i) {
    EXPECT_EQ(m_lines.Pass(4, "new"), "new");
  }
  EXPECT_EQ(m_lines.Pass(4, "new"), std::nullopt);
}

}  // namespace
}  // namespace telemetry::macos
