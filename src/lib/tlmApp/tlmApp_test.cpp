#include "tlmApp/tlmApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "config/value.h"
#include "quorvLocalConfig/quorvLocalConfig.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"
#include "tlmLogger/tlmLogMgr.h"
#include "tracker/trackerRegister.h"
#include "wendleConnector/wendleConnector.h"

// Each case runs in a process of its own: the application opens the process-wide configuration
// holder, log manager and tracker register.
namespace telemetry::testing {
namespace {

class TestApp : public TlmApp {
 public:
  using TlmApp::m_options;
  using TlmApp::m_quorvLocalConfig;
  using TlmApp::m_wendleConnector;

  TlmStatus StartMonitors() override {
    return m_monitorStatus != TlmStatus::Success ? m_monitorStatus : TlmApp::StartMonitors();
  }

  TlmStatus m_monitorStatus = TlmStatus::Success;
};

class TlmAppTest : public ::testing::Test {
 protected:
  TlmAppTest() { PrepareMachine(m_root.Path()); }
  // The log manager is process-wide and outlives the case. Its file sink is stopped here, on
  // the test's thread: removing the root makes the configuration reload on a worker thread,
  // which must not be the one to tear the sink down while the process exits.
  ~TlmAppTest() override { TlmLogMgr::GetInstance()->Stop(); }

  std::string ConfigFolder(const std::string& settings) {
    const std::string folder = m_root.Path() + "/conf";
    WriteFile(folder + "/config/config.ini", settings);
    return folder;
  }

  TestRoot m_root;
  TestApp m_app;
};

TEST_F(TlmAppTest, WithoutConfigurationEveryOptionHasItsDefault) {
  ASSERT_EQ(m_app.Init(quelt::PlatformString(m_root.Path() + "/missing"), 0, "1.2.3.4", "test"),
            TlmStatus::Success);
  std::map<std::string, std::string> values;
  auto iterator = m_app.m_options->Iterate(quelt::config::Key());
  ASSERT_TRUE(iterator);
  for (; !iterator->IsEnd(); ++*iterator) {
    values[fmt::format("{}", iterator->GetKey())] = fmt::format("{}", iterator->GetValue());
  }
  EXPECT_EQ(values.size(), 37u);
  const std::map<std::string, std::string> expected = {
      {"RemoteServer/Enabled", "true"},
      {"RemoteServer/EndpointGuid", "\"\""},
      {"TimeTracker/Enabled", "false"},
      {"TimeTracker/TrackerNum", "1"},
      {"LogForwarder/Enabled", "false"},
      {"LoopbackForwarder/Enabled", "true"},
      {"TlmUserSessionMonitor/TestMode", "false"},
      {"SessionEventSource/Enabled", "false"},
      {"MacESMonitor/Enabled", "false"},
      {"MacWSMonitor/Enabled", "false"},
      {"IOPwrMonitor/Enabled", "false"},
      {"Tarnwick/Enabled", "true"},
      {"WebAppTracker/Enabled", "true"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(values[key], value) << key;
  }
  size_t enabledByDefault = 0;
  for (const auto& [key, value] : values) {
    enabledByDefault += value == "true" ? 1 : 0;
  }
  // Everything but the seven switches that are off.
  EXPECT_EQ(enabledByDefault, 35u - 7u);
}

TEST_F(TlmAppTest, StopAfterAFailedStartReportsTheFirstFailure) {
  ASSERT_EQ(m_app.Init(quelt::PlatformString(ConfigFolder("")), 0, "1.2.3.4", "test"),
            TlmStatus::Success);
  m_app.m_monitorStatus = TlmStatus::Unexpected;
  EXPECT_EQ(m_app.Start(), TlmStatus::Unexpected);
  // The register never started: its refusal is kept, whatever the later steps report.
  EXPECT_EQ(m_app.Stop(), TlmStatus::InvalidState);
}

TEST_F(TlmAppTest, StartCreatesTheTimeTrackersAndStopEmptiesTheRegister) {
  ASSERT_EQ(m_app.Init(quelt::PlatformString(
                           ConfigFolder("[TimeTracker]\nEnabled = true\nTrackerNum = 2\n")),
                       0, "1.2.3.4", "test"),
            TlmStatus::Success);
  ASSERT_EQ(m_app.Start(), TlmStatus::Success);
  auto trackerRegister = TrackerRegister::GetInstance();
  // The time trackers among those created (others have switches of their own).
  size_t timeTrackers = 0;
  for (const auto& tracker : trackerRegister->GetTrackers()) {
    timeTrackers += std::string_view(tracker->GetName()).rfind("TimeTracker", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(timeTrackers, 2u);
  EXPECT_TRUE(trackerRegister->GetTracker("TimeTracker0"));
  EXPECT_TRUE(trackerRegister->GetTracker("TimeTracker1"));
  EXPECT_EQ(m_app.Stop(), TlmStatus::Success);
  EXPECT_TRUE(trackerRegister->GetTrackers().empty());
}

TEST_F(TlmAppTest, StartBringsTheAnalyticsModeAndWithItTheConnectorUp) {
  ASSERT_EQ(m_app.Init(quelt::PlatformString(ConfigFolder("")), 0, "1.2.3.4", "test"),
            TlmStatus::Success);
  ASSERT_TRUE(m_app.m_quorvLocalConfig);
  ASSERT_TRUE(m_app.m_wendleConnector);
  // Nothing runs before the start: the connector is not started by the application itself.
  EXPECT_EQ(m_app.m_quorvLocalConfig->GetQuorvMode(), QuorvMode::NotConfigured);
  ASSERT_EQ(m_app.Start(), TlmStatus::Success);
  EXPECT_EQ(m_app.m_quorvLocalConfig->GetQuorvMode(), QuorvMode::ZOL);
  // The connector follows the mode on the shared executor.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_app.m_wendleConnector->GetEnabledStatus() != EnabledStatusByWendle::Enabled &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(m_app.m_wendleConnector->GetEnabledStatus(), EnabledStatusByWendle::Enabled);
  EXPECT_EQ(m_app.Stop(), TlmStatus::Success);
  // Stopped: a second stop of the local configuration is refused.
  EXPECT_EQ(m_app.m_quorvLocalConfig->Stop(), TlmStatus::InvalidState);
}

}  // namespace
}  // namespace telemetry::testing
