#include "zolLatencyConfig/zolLatencyConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/loggerGroup.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;

TEST(ZolLatencyConfigTest, GeneratesTheParametersOrTheirDefaults) {
  auto config = ZolLatencyConfig::CreateInstance(nullptr, nullptr, nullptr, nullptr);
  struct Case {
    std::optional<quelt::PlatformString> version;
    std::optional<int64_t> seconds;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, R"({"ip_version": "both", "sample_interval_seconds": 600})"},
      {"ipv6", 30, R"({"ip_version": "ipv6", "sample_interval_seconds": 30})"},
      {"ipv4", std::nullopt, R"({"ip_version": "ipv4", "sample_interval_seconds": 600})"},
      {"IPV4", 0, R"({"ip_version": "both", "sample_interval_seconds": 600})"},
      {"ipv4 ", -5, R"({"ip_version": "both", "sample_interval_seconds": 600})"},
      {"", 43200, R"({"ip_version": "both", "sample_interval_seconds": 43200})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto text = config->GenerateParameters(c.version, c.seconds);
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

TEST(ZolLatencyConfigTest, PushesTheDefaultsForBothEventsInOrder) {
  std::vector<std::string> calls;
  auto config = ZolLatencyConfig::CreateInstance(
      nullptr, nullptr,
      [&](const quelt::PlatformString& tracker, const quelt::PlatformString& event,
          const quelt::PlatformString& json) {
        calls.push_back(tracker + " " + event + " " + json);
      },
      [&](const quelt::PlatformString&, const quelt::PlatformString&) {
        calls.push_back("unsubscribe");
      });
  EXPECT_EQ(config->Start(), TlmStatus::Success);
  config->CheckConfigSubscribe();
  EXPECT_EQ(config->Stop(), TlmStatus::Success);
  EXPECT_EQ(config->Stop(), TlmStatus::Success);
  const std::string json = R"({"ip_version": "both", "sample_interval_seconds": 600})";
  EXPECT_THAT(calls, ElementsAre("LatencyTracker lan_gw_latency " + json,
                                 "LatencyTracker wan_dns_latency " + json));
}

TEST(ZolLatencyConfigTest, WithoutASubscribeFunctionNothingIsPushed) {
  int unsubscribes = 0;
  auto config = ZolLatencyConfig::CreateInstance(
      nullptr, nullptr, nullptr,
      [&](const quelt::PlatformString&, const quelt::PlatformString&) { ++unsubscribes; });
  config->CheckConfigSubscribe();
  EXPECT_EQ(unsubscribes, 0);
}

TEST(ZolLatencyConfigTest, LogsStartAndStopThroughTheGroup) {
  auto sink = std::make_shared<telemetry::testing::CaptureSink>();
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Info, {}, {}, {}, {sink});
  auto config = ZolLatencyConfig::CreateInstance(group, nullptr, nullptr, nullptr);
  config->Start();
  config->Stop();
  EXPECT_THAT(sink->Lines(quelt::log::Level::Info),
              ElementsAre("Started latency config watcher.", "Stopped latency config watcher."));
  group->RemoveLogger(ZolLatencyConfig::GetLogger());
}

}  // namespace
}  // namespace telemetry
