#include "trackers/netTracker/macos/netUserSessionMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testSupport/captureSink.h"
#include "trackers/netTracker/macos/fakeAgentManager.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry::macos {
namespace {

using testing::FakeAgentManager;

class NetUserSessionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetTrackerDiag::s_logger->SetLevel(quelt::log::Level::Trace);
    NetTrackerDiag::s_logger->AddSink(m_sink);
    m_manager->SetResponder([this](const std::string& request) -> FakeAgentManager::Answer {
      if (request.find("\"messageName\":6") != std::string::npos) {
        return m_locationAnswer;
      }
      return m_wifiAnswer;
    });
  }
  void TearDown() override { NetTrackerDiag::s_logger->RemoveSink(m_sink); }

  _IN_SESSION_DATA Query(const std::string& name, TlmStatus expected) {
    _IN_SESSION_DATA data;
    data.m_interfaceName = name;
    data.m_ssid = "before";
    data.m_security = -7;
    EXPECT_EQ(m_monitor->GetDot11InSessionProperty(data), expected) << name;
    return data;
  }

  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<FakeAgentManager> m_manager = std::make_shared<FakeAgentManager>();
  std::shared_ptr<NetUserSessionMonitor> m_monitor =
      std::make_shared<NetUserSessionMonitor>(m_manager);
  FakeAgentManager::Answer m_wifiAnswer =
      std::string(R"({"interface":"en0","messageName":5,"security":4,"ssid":"Home"})");
  FakeAgentManager::Answer m_locationAnswer =
      std::string(R"({"locationService":true,"messageName":6})");
};

TEST_F(NetUserSessionMonitorTest, StartAndStopRefuseASecondCallInTheSameState) {
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(m_manager->Subscribers(), 1u);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::InvalidState);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_manager->Subscribers(), 0u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
}

TEST_F(NetUserSessionMonitorTest, AnswersAreCachedPerInterfaceUntilInvalidated) {
  // Stopped, or without a name: no request at all.
  Query("en0", TlmStatus::InvalidState);
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  Query("", TlmStatus::InvalidParam);
  EXPECT_TRUE(m_manager->Requests().empty());

  _IN_SESSION_DATA first = Query("en0", TlmStatus::Success);
  EXPECT_EQ(first.m_ssid, "Home");
  EXPECT_EQ(first.m_security, 4);
  // The same interface again, in another letter case: from the cache.
  m_wifiAnswer = std::string(R"({"interface":"en0","security":2,"ssid":""})");
  EXPECT_EQ(Query("EN0", TlmStatus::Success).m_ssid, "Home");
  EXPECT_EQ(m_manager->Requests(),
            (std::vector<std::string>{R"(30 {"interface":"en0","messageName":5})"}));

  // Invalidated: asked again, and an empty name is a valid answer.
  m_monitor->InvalidateCache("en0");
  _IN_SESSION_DATA second = Query("en0", TlmStatus::Success);
  EXPECT_EQ(second.m_ssid, "");
  EXPECT_EQ(second.m_security, 2);
  EXPECT_EQ(m_manager->Requests().size(), 2u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
}

TEST_F(NetUserSessionMonitorTest, FailedQueriesChangeNeitherTheRecordNorTheCache) {
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  struct Case {
    FakeAgentManager::Answer answer;
    TlmStatus expected;
  };
  const std::vector<Case> cases = {
      {quelt::unexpected(TlmStatus::Timeout), TlmStatus::Timeout},
      {quelt::unexpected(TlmStatus::InvalidState), TlmStatus::InvalidState},
      {std::string("not json"), TlmStatus::Unexpected},
      {std::string("[1]"), TlmStatus::Unexpected},
      {std::string(R"({"ssid":"x","security":1})"), TlmStatus::Unexpected},
      {std::string(R"({"interface":"en0","security":1})"), TlmStatus::Unexpected},
      {std::string(R"({"interface":"en0","ssid":"x"})"), TlmStatus::Unexpected},
      {std::string(R"({"interface":"en0","ssid":5,"security":1})"), TlmStatus::Unexpected},
      {std::string(R"({"interface":"en0","ssid":"x","security":"1"})"), TlmStatus::Unexpected},
  };
  for (const Case& c : cases) {
    m_wifiAnswer = c.answer;
    _IN_SESSION_DATA data = Query("en0", c.expected);
    EXPECT_EQ(data.m_ssid, "before");
    EXPECT_EQ(data.m_security, -7);
  }
  EXPECT_EQ(m_manager->Requests().size(), cases.size());
  // Without the console user's stream nothing is sent.
  m_manager->SetHasStream(false);
  Query("en0", TlmStatus::NotFound);
  EXPECT_EQ(m_manager->Requests().size(), cases.size());
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
}

TEST_F(NetUserSessionMonitorTest, SecurityOutsideTheSigned32BitRangeIsUnknownNotNarrowed) {
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  struct Case {
    std::string security;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"-3", -3},
      {"4294967300", NetUserSessionMonitor::kUnknownSecurity},  // 2^32 + 4
      {"-4294967292", NetUserSessionMonitor::kUnknownSecurity},
      {"4.5", NetUserSessionMonitor::kUnknownSecurity},
  };
  for (const Case& c : cases) {
    m_monitor->InvalidateCache("en0");
    m_wifiAnswer = std::string(R"({"interface":"en0","ssid":"n","security":)") + c.security + "}";
    EXPECT_EQ(Query("en0", TlmStatus::Success).m_security, c.expected) << c.security;
  }
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
}

TEST_F(NetUserSessionMonitorTest, LocationAuthorisationFollowsValidAnswers) {
  EXPECT_EQ(m_monitor->RetrieveLocationServiceStatus(), TlmStatus::InvalidState);
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_FALSE(m_monitor->GetLocationServiceAuthorized());
  EXPECT_EQ(m_monitor->RetrieveLocationServiceStatus(), TlmStatus::Success);
  EXPECT_TRUE(m_monitor->GetLocationServiceAuthorized());
  EXPECT_EQ(m_manager->Requests().back(), R"(30 {"messageName":6})");

  struct Case {
    std::string answer;
    TlmStatus expected;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"{", TlmStatus::Unexpected, "Discarded json: {"},
      {R"({"locationService":false})", TlmStatus::InvalidParam, "Message name is missing."},
      {R"({"messageName":"6","locationService":false})", TlmStatus::InvalidParam,
       "Message name is missing."},
      {R"({"messageName":5,"locationService":false})", TlmStatus::InvalidParam,
       "Message name is 5."},
      {R"({"messageName":6})", TlmStatus::InvalidParam, "Location service status is missing."},
      {R"({"messageName":6,"locationService":0})", TlmStatus::InvalidParam,
       "Location service status is missing."},
  };
  for (const Case& c : cases) {
    m_locationAnswer = c.answer;
    const size_t logged = m_sink->CountContaining(c.log);
    EXPECT_EQ(m_monitor->RetrieveLocationServiceStatus(), c.expected) << c.answer;
    EXPECT_TRUE(m_monitor->GetLocationServiceAuthorized()) << c.answer;
    EXPECT_EQ(m_sink->CountContaining(c.log), logged + 1) << c.log;
  }
  m_locationAnswer = quelt::unexpected(TlmStatus::Timeout);
  EXPECT_EQ(m_monitor->RetrieveLocationServiceStatus(), TlmStatus::Timeout);
  EXPECT_TRUE(m_monitor->GetLocationServiceAuthorized());
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
}

TEST_F(NetUserSessionMonitorTest, OnlyTheConsoleUsersAgentChangesTheAuthorisation) {
  const std::string off = R"({"locationService":false,"messageName":6})";
  const std::string on = R"({"locationService":true,"messageName":6})";
  ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
  ASSERT_EQ(m_monitor->RetrieveLocationServiceStatus(), TlmStatus::Success);
  ASSERT_TRUE(m_monitor->GetLocationServiceAuthorized());

  m_manager->Deliver(TlmOpCode::TlmToServiceMessage, off, /*fromConsole=*/false);
  EXPECT_TRUE(m_monitor->GetLocationServiceAuthorized());
  m_manager->Deliver(TlmOpCode::TlmToServiceRsp, off);
  EXPECT_TRUE(m_monitor->GetLocationServiceAuthorized());
  EXPECT_EQ(m_sink->CountContaining("Monitor does not handle the message 31"), 1u);
  m_manager->Deliver(TlmOpCode::TlmToServiceMessage, off);
  EXPECT_FALSE(m_monitor->GetLocationServiceAuthorized());

  // Stopped: the subscription is gone and a late message changes nothing.
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  m_manager->Deliver(TlmOpCode::TlmToServiceMessage, on);
  m_monitor->HandleMessageFromMonitor(nullptr);
  EXPECT_FALSE(m_monitor->GetLocationServiceAuthorized());
}

}  // namespace
}  // namespace telemetry::macos
