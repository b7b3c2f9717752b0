// The agent's start: which enable-flag contents enable it, what the settings file gives as the
// detection period, and what each case logs.
#include "Skimbel/skimbel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using skimbel::Skimbel;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAreArray;

constexpr const char* kNotEnabled = "info: VASQ is not enabled, won't start detecting";

class SkimbelStartTest : public ::testing::Test {
 protected:
  std::string FlagPath() const { return m_root.Under(Skimbel::enableFlagPath); }
  std::string SettingsPath() const {
    return m_root.Under(skimbel::AppSettingsParser::defaultPath);
  }
  void Remove(const std::string& path) { std::filesystem::remove(path); }

  // Starts an agent as the entry does, stops it again, and gives its lines from the start.
  std::vector<std::string> Start(bool* enabled = nullptr, int64_t* period = nullptr) {
    Pelmora::testing::UnifiedLogCapture capture;
    Skimbel agent;
    agent.start();
    std::vector<std::string> lines = capture.lines();
    if (enabled != nullptr) {
      *enabled = agent.vasqEnabled();
    }
    if (period != nullptr) {
      *period = agent.configuration().AppUnresponsiveCounter;
    }
    agent.stop();
    return lines;
  }

  TestRoot m_root;
};

TEST_F(SkimbelStartTest, OnlyAWholePlainNonZeroIntegerEnablesTheFeature) {
  struct Case {
    std::string content;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"1700000000", true},
      {"0", false},
      {"-3", true},
      {"+12", true},
      {"-9223372036854775808", true},
      {"1700000000\n", false},
      {" 1", false},
      {"1 ", false},
      {"abc", false},
      {"12abc", false},
      {"", false},
      {"+", false},
      {"-", false},
      {"+-1", false},
      {"-0", false},
      {"++1", false},
      {"9223372036854775808", false},  // beyond 64 bits
      {"1.0", false},
      {std::string("1\0", 2), false},
      {std::string(32, '1').substr(0, 19), true},
      {std::string(1 << 20, '7'), false},  // 1 MiB of digits: above the flag's bound
  };
  for (const Case& c : cases) {
    WriteFile(FlagPath(), c.content);
    bool enabled = !c.enabled;
    const auto lines = Start(&enabled);
    const std::string shown = c.content.substr(0, 24);
    EXPECT_EQ(enabled, c.enabled) << "flag \"" << shown << "\"";
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("error: Error: Failed to load the VASQ enable setting"),
                std::string::npos)
          << "flag \"" << shown << "\": " << line;
    }
    if (!c.enabled) {
      EXPECT_THAT(lines, ElementsAreArray({kNotEnabled})) << "flag \"" << shown << "\"";
    }
  }
}

TEST_F(SkimbelStartTest, AFlagThatCannotBeReadIsAnErrorAndLeavesTheAgentIdle) {
  const std::string error =
      "error: Error: Failed to load the VASQ enable setting " + FlagPath() + ".";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      // A FIFO that nobody writes would block a reader that opened it as a file.
      {"a FIFO", [&] {
         telemetry::testing::MakeFolders(std::filesystem::path(FlagPath()).parent_path());
         ASSERT_EQ(::mkfifo(FlagPath().c_str(), 0644), 0);
       }},
      {"a link to a valid flag", [&] {
         WriteFile(m_root.Path() + "/elsewhere", "1");
         telemetry::testing::MakeFolders(std::filesystem::path(FlagPath()).parent_path());
         std::filesystem::create_symlink(m_root.Path() + "/elsewhere", FlagPath());
       }},
      {"a folder", [&] { telemetry::testing::MakeFolders(FlagPath()); }},
      {"not UTF-8", [&] { WriteFile(FlagPath(), "1\xff"); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(FlagPath());
    c.make();
    bool enabled = true;
    EXPECT_THAT(Start(&enabled), ElementsAreArray({error, std::string(kNotEnabled)})) << c.what;
    EXPECT_FALSE(enabled) << c.what;
  }
}

TEST_F(SkimbelStartTest, TheSettingsGiveThePeriodOrLeaveItAtFive) {
  WriteFile(FlagPath(), "1700000000");
  const std::string path = SettingsPath();
  const std::string noFrequencies =
      "info: Info: settings does not contain key NativeEventSamplingFrequencies.";
  const std::string noCounter =
      "info: Info: NativeEventSamplingFrequencies does not contain key AppUnresponsiveCounters.";
  const std::string failed = "info: Failed to retrieve AppUnresponsivenessCounter.";
  const std::string notLoaded = "error: Error: Failed to load " + path + ".";
  auto outOfRange = [](const std::string& value) {
    return std::vector<std::string>{
        "info: AppUnresponsivenessCounter = " + value,
        "error: AppUnresponsivenessCounter " + value +
            " is not a period of 1 to 86400 seconds; detecting every 5 seconds"};
  };
  struct Case {
    std::optional<std::string> content;  // none: no file
    int64_t period;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":10}})", 10,
       {"info: AppUnresponsivenessCounter = 10"}},
      {R"({"Other":[1,"x"],"NativeEventSamplingFrequencies":{"Cpu":60,"AppUnresponsiveCounters":1,
          "Disk":3.0}})",
       1,
       {"info: AppUnresponsivenessCounter = 1"}},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":86400}})", 86400,
       {"info: AppUnresponsivenessCounter = 86400"}},
      // One member that is not an integral number spoils the whole object.
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":10,"Cpu":2.5}})", 5,
       {noFrequencies, failed}},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":10,"Cpu":"60"}})", 5,
       {noFrequencies, failed}},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":10,"Cpu":{}}})", 5,
       {noFrequencies, failed}},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":true}})", 5,
       {noFrequencies, failed}},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":1e300}})", 5,
       {noFrequencies, failed}},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":9223372036854775808}})", 5,
       {noFrequencies, failed}},
      {R"({"NativeEventSamplingFrequencies":[10]})", 5, {noFrequencies, failed}},
      {R"({})", 5, {noFrequencies, failed}},
      {R"({"NativeEventSamplingFrequencies":{"Cpu":60}})", 5, {noCounter, failed}},
      // Periods no timer should run at.
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":0}})", 5, outOfRange("0")},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":-1}})", 5,
       outOfRange("-1")},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":1000000000000}})", 5,
       outOfRange("1000000000000")},
      {R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":86401}})", 5,
       outOfRange("86401")},
      // Top levels that are no object, fragments included: nothing is said.
      {"[1,2]", 5, {}},
      {"7", 5, {}},
      {R"("text")", 5, {}},
      {std::nullopt, 5, {"info: Info: Settings file " + path + " does not exist."}},
      {"{", 5, {notLoaded}},
      {"", 5, {notLoaded}},
      {"{\"NativeEventSamplingFrequencies\":{\"\xff\":1}}", 5, {notLoaded}},
      {"[" + std::string(skimbel::AppSettingsParser::kMaxBytes, ' ') + "]", 5, {notLoaded}},
  };
  for (const Case& c : cases) {
    Remove(path);
    if (c.content) {
      WriteFile(path, *c.content);
    }
    int64_t period = 0;
    EXPECT_THAT(Start(nullptr, &period), ElementsAreArray(c.lines))
        << c.content.value_or("(no file)").substr(0, 80);
    EXPECT_EQ(period, c.period) << c.content.value_or("(no file)").substr(0, 80);
  }
}

TEST_F(SkimbelStartTest, ASettingsFileThatIsNoRegularFileFailsToLoadWithoutBlocking) {
  WriteFile(FlagPath(), "1");
  const std::string path = SettingsPath();
  telemetry::testing::MakeFolders(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  int64_t period = 0;
  EXPECT_THAT(Start(nullptr, &period),
              ElementsAreArray({"error: Error: Failed to load " + path + "."}));
  EXPECT_EQ(period, 5);

  Remove(path);
  WriteFile(m_root.Path() + "/settings.json",
            R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":10}})");
  std::filesystem::create_symlink(m_root.Path() + "/settings.json", path);
  EXPECT_THAT(Start(nullptr, &period),
              ElementsAreArray({"error: Error: Failed to load " + path + "."}));
  EXPECT_EQ(period, 5);
}

TEST_F(SkimbelStartTest, ADisabledAgentReadsNoSettings) {
  WriteFile(FlagPath(), "0");
  WriteFile(SettingsPath(), "{");
  int64_t period = 0;
  EXPECT_THAT(Start(nullptr, &period), ElementsAreArray({kNotEnabled}));
  EXPECT_EQ(period, 5);
}

TEST_F(SkimbelStartTest, EveryStopLogsAndChangesNothingElse) {
  WriteFile(FlagPath(), "0");
  Pelmora::testing::UnifiedLogCapture capture;
  Skimbel agent;
  agent.start();
  agent.stop();
  agent.stop();
  EXPECT_THAT(capture.lines(), ElementsAreArray({std::string(kNotEnabled),
                                                 std::string("info: Skimbel stop running"),
                                                 std::string("info: Skimbel stop running")}));
  EXPECT_FALSE(agent.vasqEnabled());
}

}  // namespace
