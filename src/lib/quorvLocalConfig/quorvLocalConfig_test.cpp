#include "quorvLocalConfig/quorvLocalConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "config/testStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/testRoot.h"
#include "tlmConfig/tlmConfig.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The modes a subscriber received, with a bounded wait for more.
class ModeRecorder {
 public:
  void Add(QuorvMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modes.push_back(mode);
    m_changed.notify_all();
  }
  // The modes once there are `count` of them (or after a generous ceiling).
  std::vector<QuorvMode> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_modes.size() >= count; });
    return m_modes;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<QuorvMode> m_modes;
};

class QuorvLocalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sink = std::make_shared<telemetry::testing::CaptureSink>();
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    m_storage = std::make_shared<TestStorage>("vasq.ini");
  }
  void TearDown() override {
    m_connection.Reset();
    m_config.reset();
    for (const auto& logger : {QuorvLocalConfig::GetLogger(), DisablementMonitor::GetLogger()}) {
      while (m_group->HasLogger(logger)) {
        m_group->RemoveLogger(logger);
      }
    }
  }

  void Make(bool withMonitor = true) {
    std::shared_ptr<DisablementMonitor> monitor;
    if (withMonitor) {
      monitor = DisablementMonitor::CreateInstance(m_group, nullptr, m_storage);
    }
    m_config = std::make_shared<posix::QuorvLocalConfigPosix>(m_group, monitor);
    m_connection = m_config->Subscribe([this](QuorvMode mode) { m_modes.Add(mode); });
  }
  void SetDisabled(bool disabled) {
    m_storage->Set(Key("Disabled"), Value(disabled));
    m_storage->Emit();
  }

  std::shared_ptr<telemetry::testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TestStorage> m_storage;
  std::shared_ptr<QuorvLocalConfig> m_config;
  quelt::SignalConnection m_connection;
  ModeRecorder m_modes;
};

TEST_F(QuorvLocalConfigTest, FirstStartWithoutTheSwitchGivesZolOnce) {
  Make();
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::NotConfigured);
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::ZOL);
  EXPECT_THAT(m_modes.WaitFor(1), ElementsAre(QuorvMode::ZOL));
  EXPECT_TRUE(m_sink->Contains("Quorv Mode is changed to ZOL."));
  EXPECT_TRUE(m_sink->Contains("Quorv Mode status is: ZOL"));
  EXPECT_TRUE(m_sink->Contains("Started Local Config Monitors."));
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
}

TEST_F(QuorvLocalConfigTest, StartWithTheSwitchOnGivesDisabledOnce) {
  m_storage->Set(Key("Disabled"), Value(true));
  Make();
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::Disabled);
  EXPECT_THAT(m_modes.WaitFor(1), ElementsAre(QuorvMode::Disabled));
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
}

TEST_F(QuorvLocalConfigTest, EveryChangeOfTheSwitchReachesSubscribersInOrder) {
  Make();
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  SetDisabled(true);
  SetDisabled(false);
  SetDisabled(false);  // unchanged: nobody told
  SetDisabled(true);
  EXPECT_THAT(m_modes.WaitFor(4), ElementsAre(QuorvMode::ZOL, QuorvMode::Disabled, QuorvMode::ZOL,
                                              QuorvMode::Disabled));
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::Disabled);

  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
  SetDisabled(false);  // stopped: not seen
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::Disabled);
}

TEST_F(QuorvLocalConfigTest, AChangeWhileStoppedIsSeenAtTheNextStart) {
  Make();
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
  m_storage->Set(Key("Disabled"), Value(true));
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::Disabled);
  EXPECT_THAT(m_modes.WaitFor(2), ElementsAre(QuorvMode::ZOL, QuorvMode::Disabled));
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
}

TEST_F(QuorvLocalConfigTest, StartAndStopOnlyFromTheirStates) {
  Make();
  EXPECT_EQ(m_config->Stop(), TlmStatus::InvalidState);
  EXPECT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_EQ(m_config->Start(), TlmStatus::InvalidState);
  EXPECT_EQ(m_config->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_config->Stop(), TlmStatus::InvalidState);
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::ZOL);  // the last mode stays
  EXPECT_TRUE(m_sink->Contains("Stopped Local Config Monitors."));
}

TEST_F(QuorvLocalConfigTest, WithoutAHolderTheModeStaysNotConfigured) {
  Make(false);
  EXPECT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::NotConfigured);
  EXPECT_EQ(m_config->Stop(), TlmStatus::Success);
  auto none = QuorvLocalConfig::CreateInstance(nullptr, nullptr);
  EXPECT_EQ(none->Start(), TlmStatus::Success);
  EXPECT_EQ(none->GetQuorvMode(), QuorvMode::NotConfigured);
  EXPECT_EQ(none->Stop(), TlmStatus::Success);
}

TEST_F(QuorvLocalConfigTest, SettingTheCurrentModeQueuesNothing) {
  Make();
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
  // The second start derives the same mode again.
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Quorv Mode is still ZOL."));
  SetDisabled(true);
  EXPECT_THAT(m_modes.WaitFor(2), ElementsAre(QuorvMode::ZOL, QuorvMode::Disabled));
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
}

TEST_F(QuorvLocalConfigTest, ASubscriberMayReadTheModeFromItsCallback) {
  Make();
  ModeRecorder read;
  auto connection = m_config->Subscribe([&](QuorvMode) { read.Add(m_config->GetQuorvMode()); });
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_THAT(read.WaitFor(1), ElementsAre(QuorvMode::ZOL));
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
}

TEST_F(QuorvLocalConfigTest, TheSwitchInTheLocalSettingsFileSetsTheMode) {
  telemetry::testing::TestRoot root;
  const std::string vasqIni = root.Path() + "/vasq/vasq.ini";
  telemetry::testing::WriteFile(vasqIni, "Disabled = true\n");
  auto holder = TlmConfig::GetInstance();
  ASSERT_EQ(holder->Init(root.Path(), nullptr), TlmStatus::Success);

  m_config = QuorvLocalConfig::CreateInstance(m_group, holder);
  m_connection = m_config->Subscribe([this](QuorvMode mode) { m_modes.Add(mode); });
  ASSERT_EQ(m_config->Start(), TlmStatus::Success);
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::Disabled);
  EXPECT_THAT(m_modes.WaitFor(1), ElementsAre(QuorvMode::Disabled));

  // The administrator turns analytics back on: the file storage reloads, the mode follows.
  telemetry::testing::WriteFile(vasqIni, "Disabled = false\n");
  EXPECT_THAT(m_modes.WaitFor(2), ElementsAre(QuorvMode::Disabled, QuorvMode::ZOL));
  EXPECT_EQ(m_config->GetQuorvMode(), QuorvMode::ZOL);
  ASSERT_EQ(m_config->Stop(), TlmStatus::Success);
}

}  // namespace
}  // namespace telemetry
