#include "wendleConnector/wendleConnector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/testStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "utils/cryptTokenUtil.h"
#include "utils/cryptUtil.h"

namespace telemetry {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A connector whose cached-configuration path the test chooses.
class TestConnector : public WendleConnector {
 public:
  TestConnector(const std::shared_ptr<quelt::config::Storage>& settings,
                const std::shared_ptr<quelt::log::LoggerGroup>& group,
                const std::shared_ptr<SystemInfo>& systemInfo)
      : WendleConnector(settings, group, systemInfo, nullptr) {}
  TlmStatus Start() override { return TlmStatus::Success; }
  TlmStatus Stop() override { return TlmStatus::Success; }
  void RefreshWendleConfig() override {}
  using WendleConnector::SetConfigPath;
  // Sets the status as a received configuration would.
  void SetStatus(EnabledStatusByWendle status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SetEnabledStatus(status);
  }
  void SetAwayTime(TlmTimePoint time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.m_awayTime = time;
  }
};

class WendleConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace);
    m_group->AddSink(m_sink);
    m_settings = std::make_shared<TestStorage>("config.ini");
    m_systemInfo = std::make_shared<SystemInfo>(nullptr, nullptr);
  }
  void TearDown() override {
    auto logger = WendleConnector::GetLogger();
    while (m_group->HasLogger(logger)) {
      m_group->RemoveLogger(logger);
    }
  }

  std::string Texts() const {
    std::string all;
    for (const auto& text : m_sink->Texts()) {
      all += text + "\n";
    }
    return all;
  }

  telemetry::testing::TestRoot m_root;
  std::shared_ptr<telemetry::testing::CaptureSink> m_sink =
      std::make_shared<telemetry::testing::CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TestStorage> m_settings;
  std::shared_ptr<SystemInfo> m_systemInfo;
};

TEST_F(WendleConnectorTest, StatusFollowsTheAnalyticsMode) {
  auto connector =
      WendleConnector::CreateInstance(m_settings, m_group, nullptr, m_systemInfo, nullptr);
  EXPECT_EQ(connector->GetEnabledStatus(), EnabledStatusByWendle::Unknown);
  connector->OnQuorvModeChange(QuorvMode::ZOL);
  EXPECT_EQ(connector->GetEnabledStatus(), EnabledStatusByWendle::Enabled);
  connector->OnQuorvModeChange(QuorvMode::Disabled);
  EXPECT_EQ(connector->GetEnabledStatus(), EnabledStatusByWendle::Enabled);  // kept
  EXPECT_EQ(connector->RequestWendleCmd(WendleConnectorCmdType::RefreshConfig),
            TlmStatus::NotSupported);
  EXPECT_EQ(m_sink->Count("Wendle connector is created"), 1u);
  EXPECT_EQ(m_sink->Count("WendleUnrepsonseDurationThreshold in WendleConnector: 604800"), 1u);
}

TEST_F(WendleConnectorTest, AStatusChangeReachesItsSubscribers) {
  auto connector =
      WendleConnector::CreateInstance(m_settings, m_group, nullptr, m_systemInfo, nullptr);
  std::vector<EnabledStatusByWendle> plain, all;
  auto a = connector->Subscribe([&](EnabledStatusByWendle s) { plain.push_back(s); }, false);
  auto b = connector->Subscribe([&](EnabledStatusByWendle s) { all.push_back(s); }, true);
  EXPECT_TRUE(a.IsConnected());
  connector->Start();
  connector->Stop();
  connector->Start();  // unchanged: nobody told again
  EXPECT_THAT(plain, ElementsAre(EnabledStatusByWendle::Enabled));
  EXPECT_THAT(all, ElementsAre(EnabledStatusByWendle::Enabled));
  connector->NotifySubscribers(EnabledStatusByWendle::Disabled, false);
  EXPECT_THAT(plain, ElementsAre(EnabledStatusByWendle::Enabled));
  EXPECT_THAT(all, ElementsAre(EnabledStatusByWendle::Enabled, EnabledStatusByWendle::Disabled));
  EXPECT_EQ(m_sink->Count("Notify enabled status change to Disabled."), 1u);
}

TEST_F(WendleConnectorTest, ModeChangesOfTheLocalConfigurationStartAndStopIt) {
  auto disablement = std::make_shared<TestStorage>("vasq.ini");
  auto monitor = DisablementMonitor::CreateInstance(nullptr, nullptr, disablement);
  auto localConfig = std::make_shared<posix::QuorvLocalConfigPosix>(nullptr, monitor);
  auto connector =
      WendleConnector::CreateInstance(m_settings, m_group, localConfig, m_systemInfo, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EnabledStatusByWendle> seen;
  auto connection = connector->Subscribe(
      [&](EnabledStatusByWendle status) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(status);
        changed.notify_all();
      },
      false);
  ASSERT_EQ(localConfig->Start(), TlmStatus::Success);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  }
  EXPECT_EQ(connector->GetEnabledStatus(), EnabledStatusByWendle::Enabled);
  EXPECT_EQ(m_sink->Count("Subscrive Quorv Mode in WendleConnector"), 1u);
  localConfig->Stop();
  // A destroyed connector is not called by later mode changes.
  connection.Reset();
  connector.reset();
}

TEST_F(WendleConnectorTest, TheStatusGaugeFollowsItsSwitch) {
  auto manager = std::make_shared<MetricManager>(m_group, m_settings);
  auto connector =
      WendleConnector::CreateInstance(m_settings, m_group, nullptr, m_systemInfo, manager);
  auto gauge = connector->GetStatusMetric();
  ASSERT_TRUE(gauge);
  EXPECT_FALSE(gauge->IsEnabled());
  m_settings->Set(Key("WendleConnector/MetricEnabled"), Value(true));
  m_settings->Emit();
  EXPECT_TRUE(gauge->IsEnabled());
  m_settings->Set(Key("WendleConnector/MetricEnabled"), Value(false));
  m_settings->Emit();
  EXPECT_FALSE(gauge->IsEnabled());

  auto without = WendleConnector::CreateInstance(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(without->GetStatusMetric());
  EXPECT_FALSE(without->GetStatusMetric()->IsEnabled());
}

TEST_F(WendleConnectorTest, ParsesTheAgentsMessageWithoutLoggingPersonalData) {
  ASSERT_EQ(cryptTokenUtil::GenerateNewTokenCryptKey(), TlmStatus::Success);
  TestConnector connector(m_settings, m_group, m_systemInfo);
  WendleConfig config;
  EXPECT_TRUE(connector.ParseWendleConfig(
      R"({"Response": {"Token": "secret-token", "DeviceOwnership": 2,
          "EnrolledUserEmail": "someone@example.com", "DeviceUdid": "UDID-1234"}})",
      config));
  EXPECT_EQ(config.m_deviceOwnership, 2);
  EXPECT_EQ(config.m_enrolledUserEmail, "someone@example.com");
  // Kept only in protected form, and recoverable with the token key.
  EXPECT_FALSE(config.m_refreshToken.empty());
  EXPECT_THAT(config.m_refreshToken, Not(HasSubstr("secret-token")));
  std::string recovered;
  ASSERT_EQ(cryptUtil::DecryptData(cryptTokenUtil::TOKEN_KEY_NAME, config.m_refreshToken, recovered,
                                   nullptr),
            TlmStatus::Success);
  EXPECT_EQ(recovered, "secret-token");
  std::string logged = Texts();
  EXPECT_THAT(logged, Not(HasSubstr("someone")));
  EXPECT_THAT(logged, Not(HasSubstr("UDID-1234")));
  EXPECT_THAT(logged, Not(HasSubstr("secret-token")));
  EXPECT_THAT(logged, HasSubstr("Enrolled user email received, value: <masked>"));
  EXPECT_THAT(logged, HasSubstr("Device Udid received, value: <masked>"));
}

TEST_F(WendleConnectorTest, ATokenThatCannotBeProtectedIsNotKept) {
  cryptTokenUtil::TOKEN_KEY_NAME.clear();
  TestConnector connector(m_settings, m_group, m_systemInfo);
  WendleConfig config;
  EXPECT_TRUE(connector.ParseWendleConfig(R"({"Response": {"Token": "secret-token"}})", config));
  EXPECT_TRUE(config.m_refreshToken.empty());
  EXPECT_EQ(m_sink->Count("Failed to encrypt refresh token."), 1u);
}

TEST_F(WendleConnectorTest, ParseRefusesMessagesWithoutAResponse) {
  TestConnector connector(m_settings, m_group, m_systemInfo);
  WendleConfig config;
  EXPECT_FALSE(connector.ParseWendleConfig("not json", config));
  EXPECT_FALSE(connector.ParseWendleConfig(R"({"Other": 1})", config));
  EXPECT_FALSE(connector.ParseWendleConfig(R"([1, 2])", config));
  EXPECT_EQ(m_sink->Count("Invalid wendle configuration data."), 1u);
  EXPECT_EQ(m_sink->Count("No response item in Wendle configuration."), 2u);

  EXPECT_TRUE(connector.ParseWendleConfig(R"({"Response": {"DeviceUdid": "x"}})", config));
  EXPECT_EQ(m_sink->Count("No refresh token in Wendle configuration."), 1u);
  EXPECT_EQ(m_sink->Count("No or Invalid DeviceOwnership in Wendle configuration."), 1u);
  EXPECT_EQ(m_sink->Count("No or Invalid EnrolledUserEmail in Wendle configuration."), 1u);
}

TEST_F(WendleConnectorTest, LoadsAFreshCachedConfigurationAndDropsAStaleOne) {
  TestConnector connector(m_settings, m_group, m_systemInfo);
  bool changed = true;
  EXPECT_EQ(connector.LoadAndHandleWendleConfig(changed), TlmStatus::InvalidParam);
  EXPECT_FALSE(changed);
  EXPECT_EQ(m_sink->Count("Wendle Configuration file path isn't provided"), 1u);

  std::string path = m_root.Path() + "/wendle.json";
  connector.SetConfigPath(path);
  EXPECT_EQ(connector.LoadAndHandleWendleConfig(changed), TlmStatus::NotFound);

  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::ofstream(path) << nlohmann::json{
      {"EnabledStatusByWendle", 2},
      {"EnrolledUserEmail", "someone@example.com"},
      {"LastUpdateTime", now - 1000000},
      {"WendleAwayDuration",
       60}}.dump();
  EXPECT_EQ(connector.LoadAndHandleWendleConfig(changed), TlmStatus::Success);
  EXPECT_TRUE(changed);
  EXPECT_EQ(connector.GetEnabledStatus(), EnabledStatusByWendle::Disabled);
  EXPECT_EQ(m_systemInfo->GetEnrolledUserEmail(), "someone@example.com");
  EXPECT_NE(connector.GetWendleConfig().m_awayTime, TlmTimePoint::min());
  EXPECT_THAT(Texts(), Not(HasSubstr("someone")));
  EXPECT_TRUE(std::filesystem::exists(path));

  // Thirty days old: removed, and a success.
  std::ofstream(path) << nlohmann::json{{"EnabledStatusByWendle", 1},
                                        {"LastUpdateTime", now - 2592000LL * 1000000}}
                             .dump();
  EXPECT_EQ(connector.LoadAndHandleWendleConfig(changed), TlmStatus::Success);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(connector.GetEnabledStatus(), EnabledStatusByWendle::Disabled);

  // No update time: removed, and a failure.
  std::ofstream(path) << R"({"EnabledStatusByWendle": 1})";
  EXPECT_EQ(connector.LoadAndHandleWendleConfig(changed), TlmStatus::Unexpected);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(m_sink->Count("Fail to read last update time."), 1u);
}

TEST_F(WendleConnectorTest, SavesTheCachedConfigurationPrivately) {
  TestConnector connector(m_settings, m_group, m_systemInfo);
  std::string path = m_root.Path() + "/cache/wendle.json";
  connector.SetConfigPath(path);
  EXPECT_EQ(connector.SaveWendleConfig(), TlmStatus::Success);  // never received: nothing
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(m_sink->Count("Wendle Configuration is never received, no need to save."), 1u);

  connector.SetStatus(EnabledStatusByWendle::Enabled);
  ASSERT_EQ(connector.SaveWendleConfig(), TlmStatus::Success);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["EnabledStatusByWendle"], 1);
  EXPECT_FALSE(json.contains("WendleAwayDuration"));
  EXPECT_EQ(text.rfind(R"({"EnabledStatusByWendle":1,"EnrolledUserEmail":"",)", 0), 0u);

  connector.SetAwayTime(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
      std::chrono::seconds(120));
  ASSERT_EQ(connector.SaveWendleConfig(), TlmStatus::Success);
  std::ifstream again(path);
  json = nlohmann::json::parse(again);
  EXPECT_GE(json["WendleAwayDuration"].get<int64_t>(), 120);
  // Only the file itself is left in the folder: no temporary file stays behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(m_root.Path() + "/cache")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace telemetry
