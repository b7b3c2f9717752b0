#include "disablementMonitor/disablementMonitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "config/testStorage.h"
#include "log/loggerGroup.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DisablementMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_logSink = std::make_shared<telemetry::testing::CaptureSink>();
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_logSink});
    m_storage = std::make_shared<TestStorage>("vasq.ini");
  }
  void TearDown() override {
    m_connection.Reset();
    m_monitor.reset();
    auto logger = DisablementMonitor::GetLogger();
    while (m_group->HasLogger(logger)) {
      m_group->RemoveLogger(logger);
    }
  }

  void Make() {
    m_monitor = DisablementMonitor::CreateInstance(m_group, nullptr, m_storage);
    m_connection = m_monitor->Subscribe([this](bool disabled) { m_seen.push_back(disabled); });
  }
  // What a reload of the settings file looks like to the monitor.
  void Change(Value value) {
    m_storage->Set(Key("Disabled"), std::move(value));
    m_storage->Emit();
  }

  std::shared_ptr<telemetry::testing::CaptureSink> m_logSink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TestStorage> m_storage;
  std::shared_ptr<DisablementMonitor> m_monitor;
  quelt::SignalConnection m_connection;
  std::vector<bool> m_seen;
};

TEST_F(DisablementMonitorTest, ReadsTheSwitchWithTheRulesOfBooleans) {
  struct Case {
    const char* name;
    std::optional<Value> value;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"true", Value(true), true},
      {"false", Value(false), false},
      {"YES", Value(quelt::PlatformString("YES")), true},
      {"True", Value(quelt::PlatformString("True")), true},
      {"1 as text", Value(quelt::PlatformString("1")), true},
      {"no", Value(quelt::PlatformString("no")), false},
      {"maybe", Value(quelt::PlatformString("maybe")), false},
      {"padded", Value(quelt::PlatformString(" yes")), false},
      {"integer 2", Value(int32_t{2}), true},
      {"integer 0", Value(int32_t{0}), false},
      {"double", Value(0.5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_storage->Erase(Key("Disabled"));
    if (c.value) {
      m_storage->Set(Key("Disabled"), *c.value);
    }
    auto monitor = DisablementMonitor::CreateInstance(nullptr, nullptr, m_storage);
    EXPECT_EQ(monitor->GetDisablement(), c.disabled);
  }
}

TEST_F(DisablementMonitorTest, NotifiesEveryChangeWhileStartedInOrder) {
  Make();
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_THAT(m_seen, IsEmpty());  // nothing changed since construction
  Change(Value(true));
  EXPECT_TRUE(m_monitor->GetDisablement());
  Change(Value(false));
  Change(Value(quelt::PlatformString("yes")));
  // The same value again: re-read, nobody told.
  Change(Value(true));
  m_storage->Emit();
  // Removing the key means "not disabled".
  m_storage->Erase(Key("Disabled"));
  m_storage->Emit();
  EXPECT_THAT(m_seen, ElementsAre(true, false, true, false));
  EXPECT_FALSE(m_monitor->GetDisablement());
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_TRUE(m_logSink->Contains("Local Diablement config changed"));
  EXPECT_TRUE(m_logSink->Contains("Notify disablement change to disabled."));
  EXPECT_TRUE(m_logSink->Contains("Notify disablement change to enabled."));
  EXPECT_TRUE(m_logSink->Contains("Load local disablement settings - disabled: true"));
}

TEST_F(DisablementMonitorTest, AChangeMadeWhileStoppedIsSeenAtStart) {
  Make();
  EXPECT_FALSE(m_monitor->GetDisablement());
  Change(Value(true));  // not started: not watched yet
  EXPECT_THAT(m_seen, IsEmpty());
  EXPECT_FALSE(m_monitor->GetDisablement());

  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_THAT(m_seen, ElementsAre(true));
  EXPECT_TRUE(m_monitor->GetDisablement());

  ASSERT_EQ(m_monitor->Stop(), TlmStatus::Success);
  Change(Value(false));  // stopped: ignored
  EXPECT_THAT(m_seen, ElementsAre(true));
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_THAT(m_seen, ElementsAre(true, false));
  // Started again with the same value: nothing to tell.
  ASSERT_EQ(m_monitor->Stop(), TlmStatus::Success);
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_THAT(m_seen, ElementsAre(true, false));
}

TEST_F(DisablementMonitorTest, StartAndStopOnlyFromTheirStates) {
  Make();
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::InvalidState);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
  EXPECT_THAT(m_logSink->Lines(quelt::log::Level::Info),
              ElementsAre("Subscribe disablement change.", "Started disablement monitor.",
                          "Stopping disablement monitor.", "Stopped disablement monitor."));
}

TEST_F(DisablementMonitorTest, WithoutSettingsItIsNeverDisabled) {
  auto monitor = DisablementMonitor::CreateInstance(m_group, nullptr, nullptr);
  std::vector<bool> seen;
  auto connection = monitor->Subscribe([&](bool disabled) { seen.push_back(disabled); });
  EXPECT_EQ(monitor->Start(), TlmStatus::Success);
  EXPECT_FALSE(monitor->GetDisablement());
  EXPECT_EQ(monitor->Stop(), TlmStatus::Success);
  EXPECT_THAT(seen, IsEmpty());
}

}  // namespace
}  // namespace telemetry
