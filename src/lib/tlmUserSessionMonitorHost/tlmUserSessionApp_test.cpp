// The agent's application and host over the AppKit and CoreLocation stand-ins: what reaches the
// daemon from launch to exit, and the host's gate, lock and life.
#include "tlmUserSessionMonitorHost/tlmUserSessionApp.h"

#include <appkit/Control.h>
#include <corelocation/Control.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"
#include "tlmUserSessionMonitorHost/agentTestClient.h"
#include "tlmUserSessionMonitorHost/tlmUserSessionMonitorHostMacos.h"

namespace telemetry::userSessionMonitorHost {
namespace {

namespace location = platform::corelocation::control;
using macos::TlmUserSessionApp;
using testing::RecordingClient;
using testing::Request;
using testing::Sent;

const std::string kAuthorized = R"({"locationService":true,"messageName":6})";
const std::string kNotAuthorized = R"({"locationService":false,"messageName":6})";

class UserSessionAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location::Reset();
    platform::appkit::control::ForgetLaunch();
  }
  void TearDown() override {
    if (m_driver.joinable()) {
      m_driver.join();
    }
    location::Reset();
  }

  std::shared_ptr<RecordingClient> m_client = std::make_shared<RecordingClient>();
  TlmUserSessionApp m_app{m_client};
  std::thread m_driver;
};

TEST_F(UserSessionAppTest, ConnectsOnLaunchReportsTheAuthorisationAnswersAndClosesAtTheEnd) {
  location::SetAuthorizationStatus(kCLAuthorizationStatusAuthorizedAlways);
  // The daemon's side, once connected: a change of the authorisation, queries from the IPC
  // library's queue, and the stop from there.
  m_client->m_onStart = [this] {
    EXPECT_TRUE(NSThread::isMainThread());
    m_driver = std::thread([this] {
      ASSERT_TRUE(m_client->WaitForSent(1));
      location::SetAuthorizationStatus(kCLAuthorizationStatusDenied);
      ASSERT_TRUE(m_client->WaitForSent(2));
      m_app.ProcessQueryCommand(Request(R"({"messageName":6})", 7));
      m_app.ProcessQueryCommand(Request(R"({"messageName":6.0,"extra":1})", 8));
      for (const char* ignored : {R"({"messageName":5,"interface":"en0"})",
                                  R"({"messageName":"6"})", R"({"name":6})", "[6]", "6"}) {
        m_app.ProcessQueryCommand(Request(ignored, 9));
      }
      m_app.Exit();
    });
  };
  EXPECT_TRUE(m_app.Run());
  EXPECT_FALSE(m_app.IsConnected());
  EXPECT_EQ(m_client->m_starts, 1);
  EXPECT_EQ(m_client->m_closes, 1);
  EXPECT_EQ(m_client->TakeSent(),
            (std::vector<Sent>{{TlmOpCode::TlmToServiceMessage, kAuthorized, 0},
                               {TlmOpCode::TlmToServiceMessage, kNotAuthorized, 0},
                               {TlmOpCode::TlmToServiceRsp, kNotAuthorized, 7},
                               {TlmOpCode::TlmToServiceRsp, kNotAuthorized, 8}}));
  // Without a running application there is no delegate to ask.
  m_app.ProcessQueryCommand(Request(R"({"messageName":6})", 10));
  EXPECT_TRUE(m_client->TakeSent().empty());
}

// The daemon asks as soon as the agent has announced itself, which is before StartConnection
// has returned to the application.
TEST_F(UserSessionAppTest, AQueryThatComesWhileTheConnectionCompletesIsAnswered) {
  m_client->m_onStart = [this] {
    m_app.ProcessQueryCommand(Request(R"({"messageName":6})", 5));
    m_app.Exit();
  };
  EXPECT_TRUE(m_app.Run());
  EXPECT_EQ(m_client->TakeSent(),
            (std::vector<Sent>{{TlmOpCode::TlmToServiceRsp, kAuthorized, 5},
                               {TlmOpCode::TlmToServiceMessage, kAuthorized, 0}}));
}

TEST_F(UserSessionAppTest, AFailedConnectionEndsTheLoopAndSendsNothing) {
  m_client->m_startResult = TlmStatus::Timeout;
  EXPECT_FALSE(m_app.Run());
  EXPECT_EQ(m_client->m_starts, 1);
  EXPECT_EQ(m_client->m_closes, 0);
  EXPECT_TRUE(m_client->TakeSent().empty());
  // Nothing is sent while not connected.
  m_app.OnLocationServiceStateCb(true, kCLAuthorizationStatusAuthorizedAlways, nullptr);
  EXPECT_TRUE(m_client->TakeSent().empty());
}

TEST_F(UserSessionAppTest, ExitOnTheMainThreadStopsTheLoopFromInside) {
  m_client->m_onStart = [this] { m_app.Exit(); };
  EXPECT_TRUE(m_app.Run());
  EXPECT_EQ(m_client->m_closes, 1);
  // The launch's own report went out before the loop noticed the stop.
  EXPECT_EQ(m_client->TakeSent(),
            (std::vector<Sent>{{TlmOpCode::TlmToServiceMessage, kAuthorized, 0}}));
}

class UserSessionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::appkit::control::ForgetLaunch();
    telemetry::testing::PrepareMachine(m_root.Path());
    m_lockPath = m_root.Path() + "/agent.lock";
  }
  std::unique_ptr<macos::TlmUserSessionMonitorHostMacos> Host() {
    auto host = std::make_unique<macos::TlmUserSessionMonitorHostMacos>();
    host->SetLockFilePathForTesting(m_lockPath);
    return host;
  }
  bool LockFileExists() const {
    struct stat info {};
    return ::stat(m_lockPath.c_str(), &info) == 0;
  }

  telemetry::testing::TestRoot m_root;
  std::string m_lockPath;
};

TEST_F(UserSessionHostTest, RefusesSystemsBeforeFourteenBeforeTakingTheLock) {
  for (const char* version : {"13.6.1", "12.0", "garbage"}) {
    telemetry::testing::WriteSystemVersion(m_root.Path(), version);
    EXPECT_EQ(Host()->Init("", true), TlmStatus::InvalidVersion) << version;
    EXPECT_FALSE(LockFileExists()) << version;
  }
}

TEST_F(UserSessionHostTest, OneHostPerUserAndTheLockIsFreeAgainAfterTheRun) {
  auto first = Host();
  ASSERT_EQ(first->Init("", true), TlmStatus::Success);
  ASSERT_TRUE(first->GetApp());
  auto second = Host();
  EXPECT_EQ(static_cast<int>(second->Init("", true)) & 0xff, 255);
  EXPECT_FALSE(second->GetApp());
  EXPECT_EQ(second->StartRunning(), TlmStatus::Unexpected);
  second.reset();

  // Before the loop runs, stopping does nothing and queries are dropped.
  EXPECT_EQ(first->StopRunning(), TlmStatus::Success);
  first->OnIpcEvent(Request(R"({"messageName":6})", 3));
  // No daemon listens: the connection fails once launched, and the run ends.
  EXPECT_EQ(first->StartRunning(), TlmStatus::Success);
  EXPECT_TRUE(LockFileExists());
  auto third = Host();
  EXPECT_EQ(third->Init("", true), TlmStatus::Success);
}

}  // namespace
}  // namespace telemetry::userSessionMonitorHost
