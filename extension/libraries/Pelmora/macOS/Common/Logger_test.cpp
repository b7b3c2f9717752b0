// The module's logger: where its lines go, with which numbers and types.
#include "Common/Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using Pelmora::Logger;
namespace oslog = platform::oslog::control;

struct Line {
  uint32_t level;
  std::string subsystem;
  std::string message;
  bool operator==(const Line&) const = default;
};

std::mutex g_mutex;
std::vector<Line> g_first;
std::vector<Line> g_second;

void First(uint32_t level, const char* subsystem, const char* message) {
  std::lock_guard lock(g_mutex);
  g_first.push_back({level, subsystem, message});
}
void Second(uint32_t level, const char* subsystem, const char* message) {
  std::lock_guard lock(g_mutex);
  g_second.push_back({level, subsystem, message});
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
    g_first.clear();
    g_second.clear();
  }
  void TearDown() override {
    Logger::shared().unregisterLogsCollector();
    oslog::Reset();
  }
  static std::vector<std::string> Unified(os_log_type_t type) {
    std::vector<std::string> texts;
    for (const auto& entry : oslog::Captured()) {
      if (entry.type == type) {
        texts.push_back(entry.subsystem + "|" + entry.category + "|" + entry.message);
      }
    }
    return texts;
  }
};

constexpr const char* kModule = "com.kv7.libPelmora.dylib";

TEST_F(LoggerTest, ACollectorGetsItsRegistrationThenEveryLevelUnchangedAndNothingGoesToTheLog) {
  Logger::shared().registerLogs(First);
  Logger::logVerbose("v %d", 0);
  Logger::logDebug("d %s", "x");
  Logger::logInfo("i");
  Logger::logWarning("w");
  Logger::logError("e");
  Logger::logCritical("c");
  Logger::shared().log(7, "seven");
  EXPECT_THAT(g_first, ::testing::ElementsAre(
                           Line{1, kModule, "Successfully registered logs collector."},
                           Line{0, kModule, "v 0"}, Line{1, kModule, "d x"},
                           Line{2, kModule, "i"}, Line{3, kModule, "w"}, Line{4, kModule, "e"},
                           Line{5, kModule, "c"}, Line{7, kModule, "seven"}));
  EXPECT_TRUE(oslog::Captured().empty());
}

TEST_F(LoggerTest, WithoutACollectorLevelsMapToUnifiedLogTypes) {
  Logger::logVerbose("v");
  Logger::logDebug("d");
  Logger::logInfo("i");
  Logger::logWarning("w");
  Logger::logError("e");
  Logger::logCritical("c");
  Logger::shared().logNative(9, "com.host", "cat", "nine");
  EXPECT_THAT(Unified(OS_LOG_TYPE_DEBUG),
              ::testing::ElementsAre(std::string(kModule) + "||v", std::string(kModule) + "||d"));
  EXPECT_THAT(Unified(OS_LOG_TYPE_INFO), ::testing::ElementsAre(std::string(kModule) + "||i"));
  EXPECT_THAT(Unified(OS_LOG_TYPE_ERROR),
              ::testing::ElementsAre(std::string(kModule) + "||w", std::string(kModule) + "||e",
                                     std::string(kModule) + "||c"));
  EXPECT_THAT(Unified(OS_LOG_TYPE_DEFAULT), ::testing::ElementsAre("com.host|cat|nine"));
}

TEST_F(LoggerTest, ASecondCollectorReplacesTheFirstAndUnregisteringGoesBackToTheLog) {
  Logger::shared().registerLogs(First);
  Logger::shared().logNative(2, "com.host", "c", "native while collecting");
  Logger::shared().registerLogs(Second);
  Logger::logInfo("to the second");
  Logger::shared().unregisterLogsCollector();
  Logger::logInfo("to the log");

  EXPECT_THAT(g_first, ::testing::ElementsAre(
                           Line{1, kModule, "Successfully registered logs collector."}));
  EXPECT_THAT(g_second, ::testing::ElementsAre(
                            Line{1, kModule, "Successfully registered logs collector."},
                            Line{2, kModule, "to the second"}));
  EXPECT_THAT(Unified(OS_LOG_TYPE_INFO),
              ::testing::ElementsAre("com.host|c|native while collecting",
                                     std::string(kModule) + "||to the log"));
  EXPECT_THAT(Unified(OS_LOG_TYPE_DEBUG),
              ::testing::ElementsAre(std::string(kModule) +
                                     "||Successfully unregistered logs collector."));
}

TEST_F(LoggerTest, FormatsAcceptTheTextPlaceholderAndCollectorsGetValidText) {
  Logger::shared().registerLogs(First);
  Logger::shared().log(Pelmora::LogLevel::error, "path /tmp/\xFF%s");
  EXPECT_EQ(g_first.back().message, "path /tmp/\xEF\xBF\xBD%s");
  EXPECT_EQ(Pelmora::toLogLevel(5), Pelmora::LogLevel::critical);
  EXPECT_EQ(Pelmora::toLogLevel(6), std::nullopt);
}

std::string Formatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = Pelmora::formatMessage(format, arguments);
  va_end(arguments);
  return text;
}

TEST(LoggerFormat, TextPlaceholderIsAString) {
  EXPECT_EQ(Formatted("Could not launch %@. Error: %@", "tool", "gone"),
            "Could not launch tool. Error: gone");
  EXPECT_EQ(Formatted("100%% of %d", 3), "100% of 3");
  EXPECT_EQ(Formatted(""), "");
}

}  // namespace
