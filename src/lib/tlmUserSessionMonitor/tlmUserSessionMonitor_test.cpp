#include "tlmUserSessionMonitor/tlmUserSessionMonitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sessionMonitor/sessionMonitorTestSupport.h"
#include "testSupport/captureSink.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tlmConnection/agentChannelTestSupport.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitorMacos.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using macos::TlmUserSessionMonitorMacos;
using State = TlmUserSessionMonitorState;
using testing::AnsweringAgent;
using testing::Bytes;
using testing::TestSessionMonitor;
using testing::WaitFor;

std::string Agent(const std::string& clientId) {
  return "internal#kv7orsku#" + clientId;
}

// Accounts as the test chooses them. The in-process agents' sockets carry this process's user
// id, which names `peerUser`.
class TestUserUtils : public macos::UserUtils {
 public:
  std::vector<quelt::PlatformString> ListLocalUserNames() override {
    std::lock_guard lock(m_mutex);
    return m_local;
  }
  quelt::PlatformString GetUserName(uint32_t uid) override {
    std::lock_guard lock(m_mutex);
    if (uid == ::geteuid()) {
      return m_peerUser;
    }
    for (const auto& [name, id] : m_ids) {
      if (id == uid) {
        return name;
      }
    }
    return {};
  }
  quelt::PlatformString ConsoleUserName() override {
    std::lock_guard lock(m_mutex);
    return m_console;
  }
  quelt::expected<uint32_t, TlmStatus> GetUserID(const quelt::PlatformString& name) const override {
    std::lock_guard lock(m_mutex);
    auto found = m_ids.find(name);
    if (found == m_ids.end()) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    return found->second;
  }

  void SetConsole(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_console = name;
  }
  void SetPeerUser(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_peerUser = name;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<quelt::PlatformString> m_local = {"alice", "bob"};
  std::map<quelt::PlatformString, uint32_t> m_ids = {
      {"alice", 501}, {"bob", 502}, {"carol", 70001}, {"root", 0}};
  quelt::PlatformString m_console = "alice";
  quelt::PlatformString m_peerUser = "alice";
};

// The manager with the agent trusted (root's file under the test root), a launchctl that notes
// its arguments, and the test's accounts and access manager.
class UserSessionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the agent is trusted, and launchctl run, only as root: needs root";
    }
    testing::PrepareMachine(m_root.Path());
    m_launchctlLog = m_root.Path() + "/launchctl.log";
    testing::WriteScript(m_root.Path() + macos::kLaunchctlPath,
                         "echo \"$*\" >> '" + m_launchctlLog +
                             "'\n"
                             "echo done\n"
                             "exit $(cat '" +
                             m_root.Path() + "/launchctl.exit' 2>/dev/null || echo 0)\n");
    m_group->AddSink(m_sink);
    m_monitor =
        std::make_shared<TlmUserSessionMonitorMacos>(nullptr, m_group, m_sessionMonitor, m_users);
    m_monitor->SetAclMgrForTesting(m_acl);
  }
  void TearDown() override {
    if (m_monitor) {
      m_monitor->Stop();
      m_monitor.reset();
    }
    m_group->RemoveSink(m_sink);
  }

  // Initialised, started and running with the session monitor.
  void StartRunning() {
    ASSERT_EQ(m_monitor->Init(false), TlmStatus::Success);
    m_sessionMonitor->SetRunning(true);
    ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
    ASSERT_EQ(m_monitor->GetState(), State::Running);
  }
  // launchctl's argument lines so far, and forgets them.
  std::vector<std::string> TakeLaunchctl() {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(m_launchctlLog));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    ::unlink(m_launchctlLog.c_str());
    return lines;
  }
  std::string Launchctl(uint32_t uid, const std::string& verb) const {
    const std::string launchctl = m_root.Path() + macos::kLaunchctlPath;
    return "asuser " + std::to_string(uid) + " " + launchctl + " " + verb + " -w " + m_root.Path() +
           macos::s_launchServicePath;
  }
  // An agent connected and ready, once the manager has mapped its stream.
  void ConnectReady(AnsweringAgent& agent, const std::string& clientId) {
    const size_t before = m_sink->CountContaining("is ready on stream");
    ASSERT_EQ(agent.Connect(g_userSessionMonitorGUID, Agent(clientId)), TvIpcStatusCode::Success);
    ASSERT_TRUE(WaitFor([&] { return m_sink->CountContaining("is ready on stream") > before; }))
        << clientId;
  }

  testing::TestRoot m_root;
  std::string m_launchctlLog;
  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace);
  std::shared_ptr<TestSessionMonitor> m_sessionMonitor = std::make_shared<TestSessionMonitor>();
  std::shared_ptr<TestUserUtils> m_users = std::make_shared<TestUserUtils>();
  std::shared_ptr<testing::TestAclMgr> m_acl = std::make_shared<testing::TestAclMgr>();
  std::shared_ptr<TlmUserSessionMonitorMacos> m_monitor;
};

TEST_F(UserSessionMonitorTest, InitTrustsOnlyTheAgentsProtectedExecutable) {
  const std::string agent = testing::UserAgentPathUnder(m_root.Path());
  // Anyone may change it: not trusted, and nothing else happens.
  ASSERT_EQ(::chmod(agent.c_str(), 0777), 0);
  EXPECT_EQ(m_monitor->Init(false), TlmStatus::Unexpected);
  EXPECT_EQ(m_monitor->GetState(), State::Created);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Invalid state of starting user session monitor."));
  EXPECT_EQ(m_sessionMonitor->Subscribers(), 0u);

  ASSERT_EQ(::chmod(agent.c_str(), 0755), 0);
  // The test mode opens nothing: peers are checked all the same (by the test's manager here).
  EXPECT_EQ(m_monitor->Init(true), TlmStatus::Success);
  EXPECT_EQ(m_monitor->GetState(), State::Initialized);
  EXPECT_EQ(m_monitor->Init(false), TlmStatus::InvalidState);
}

TEST_F(UserSessionMonitorTest, SubscriptionsTakeKeysInTurnAndRefuseWhatCannotBeKept) {
  uint32_t first = 0;
  uint32_t second = 0;
  EXPECT_EQ(m_monitor->SubscribeMessage(nullptr, nullptr, first), TlmStatus::InvalidParam);
  EXPECT_EQ(m_monitor->SubscribeMessage([](std::shared_ptr<TlmMsg>) {}, nullptr, first),
            TlmStatus::Success);
  EXPECT_EQ(m_monitor->SubscribeMessage(
                nullptr, [](uint32_t) {}, second),
            TlmStatus::Success);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  uint32_t taken = second;
  EXPECT_EQ(m_monitor->SubscribeMessage([](std::shared_ptr<TlmMsg>) {}, nullptr, taken),
            TlmStatus::AlreadyExists);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(m_monitor->UnSubscribeMessage(2), TlmStatus::Success);
  EXPECT_EQ(m_monitor->UnSubscribeMessage(77), TlmStatus::Success);
  EXPECT_EQ(m_monitor->SubscribeMessage([](std::shared_ptr<TlmMsg>) {}, nullptr, taken),
            TlmStatus::Success);
  EXPECT_EQ(taken, 3u);
}

// The agent is loaded for the console user once the session monitor runs (after unloading it
// for every local user), and unloaded again when the session monitor stops and at the stop.
TEST_F(UserSessionMonitorTest, ThePlatformWorkFollowsTheSessionMonitor) {
  ASSERT_EQ(m_monitor->Init(false), TlmStatus::Success);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->GetState(), State::Pending);
  EXPECT_TRUE(TakeLaunchctl().empty());

  m_sessionMonitor->SetRunning(true);
  EXPECT_EQ(m_monitor->GetState(), State::Running);
  EXPECT_EQ(TakeLaunchctl(),
            (std::vector<std::string>{Launchctl(501, "unload"), Launchctl(502, "unload"),
                                      Launchctl(501, "load")}));
  EXPECT_TRUE(m_sink->Contains("Load session monitor for user 501 with result done"));
  AnsweringAgent agent;
  ConnectReady(agent, "0F6A3C2E-1B7D-4E95-A2C4-7D8E9F0A1B2C");

  // The session monitor stops while an agent is ready: pending, the server and agents go.
  m_sessionMonitor->SetRunning(false);
  EXPECT_EQ(m_monitor->GetState(), State::Pending);
  EXPECT_EQ(TakeLaunchctl(),
            (std::vector<std::string>{Launchctl(501, "unload"), Launchctl(502, "unload")}));
  EXPECT_TRUE(agent.WaitClosed());
  EXPECT_EQ(m_monitor->GetStreamForCurrentUser().error(), TlmStatus::NotFound);

  // Running again: started anew.
  m_sessionMonitor->SetRunning(true);
  EXPECT_EQ(m_monitor->GetState(), State::Running);
  EXPECT_EQ(TakeLaunchctl().back(), Launchctl(501, "load"));

  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->GetState(), State::Initialized);
  EXPECT_EQ(TakeLaunchctl(),
            (std::vector<std::string>{Launchctl(501, "unload"), Launchctl(502, "unload")}));
  EXPECT_EQ(m_sessionMonitor->Subscribers(), 0u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("User session monitor already stopped"));
  // Started again after the stop.
  m_sessionMonitor->SetRunning(false);
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->GetState(), State::Pending);
}

TEST_F(UserSessionMonitorTest, SessionEventsLoadTheAgentForEachNewConsoleUser) {
  StartRunning();
  TakeLaunchctl();
  struct Case {
    const char* name;
    SessionEventType type;
    const char* user;  // nullptr: an event without a session object
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"a log-on of the current user", SessionEventType::Logon, "alice", {}},
      {"a lock", SessionEventType::Lock, "bob", {}},
      {"no session object", SessionEventType::Switch, nullptr, {}},
      {"a switch to another user, whose agent is loaded",
       SessionEventType::Switch,
       "bob",
       {Launchctl(502, "load")}},
      {"a log-off forgets the current user", SessionEventType::Logout, "bob", {}},
      {"so the same user's log-on loads it again",
       SessionEventType::Logon,
       "bob",
       {Launchctl(502, "load")}},
      {"root is never loaded for", SessionEventType::Logon, "root", {}},
      {"nor an unknown user", SessionEventType::Logon, "mallory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user == nullptr) {
      m_sessionMonitor->Raise(c.type);
    } else {
      m_sessionMonitor->RaiseFor(c.type, c.user);
    }
    EXPECT_EQ(TakeLaunchctl(), c.commands);
  }
  EXPECT_TRUE(m_sink->Contains("Cannot get uid for user root."));
  EXPECT_TRUE(m_sink->Contains("Cannot get uid for user mallory."));
}

// A failing launchctl is reported with what it said; the agent loaded for a user outside the
// local accounts is unloaded at the stop all the same.
TEST_F(UserSessionMonitorTest, LaunchctlFailuresAreLoggedAndEveryLoadedUserIsUnloaded) {
  StartRunning();
  m_sessionMonitor->RaiseFor(SessionEventType::Switch, "carol");
  testing::WriteFile(m_root.Path() + "/launchctl.exit", "3");
  m_sessionMonitor->RaiseFor(SessionEventType::Switch, "bob");
  EXPECT_TRUE(
      m_sink->Contains("Failed to Load session monitor for user 502: exit code 3, output done"));
  ::unlink((m_root.Path() + "/launchctl.exit").c_str());
  TakeLaunchctl();
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(TakeLaunchctl(),
            (std::vector<std::string>{Launchctl(501, "unload"), Launchctl(502, "unload"),
                                      Launchctl(70001, "unload")}));
}

// Readiness, streams by the socket's user, requests, the agents' own messages and refused peers.
TEST_F(UserSessionMonitorTest, ReadyAgentsAreTheirUsersStreamsForRequestsAndMessages) {
  StartRunning();
  std::mutex mutex;
  std::vector<std::string> received;
  uint32_t key = 0;
  ASSERT_EQ(m_monitor->SubscribeMessage(
                [&](std::shared_ptr<TlmMsg> msg) {
                  std::lock_guard lock(mutex);
                  received.push_back(
                      std::to_string(static_cast<int>(msg->GetOpCode())) + " " +
                      std::string(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize()) +
                      (m_monitor->IsFromCurrentUser(*msg) ? " console" : ""));
                },
                nullptr, key),
            TlmStatus::Success);

  // Before any agent is ready: no request, no stream; every waiter wakes on the first.
  EXPECT_EQ(m_monitor->SendRequestToMonitor(Agent("x"), TlmOpCode::TlmToMonitorReq, "{}").error(),
            TlmStatus::InvalidState);
  EXPECT_EQ(m_monitor->GetStreamForCurrentUser().error(), TlmStatus::NotFound);
  auto waiter1 =
      std::async(std::launch::async, [&] { return m_monitor->WaitForSessionMonitorReady(); });
  auto waiter2 =
      std::async(std::launch::async, [&] { return m_monitor->WaitForSessionMonitorReady(); });

  // The agent's socket is alice's (the stream's name and its payload prove nothing).
  m_users->SetPeerUser("alice");
  AnsweringAgent alice;
  ConnectReady(alice, "B0B00000-0000-0000-0000-000000000000");
  EXPECT_EQ(waiter1.get(), TlmStatus::Success);
  EXPECT_EQ(waiter2.get(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->GetState(), State::Ready);
  auto stream = m_monitor->GetStreamForCurrentUser();
  ASSERT_TRUE(stream);
  EXPECT_EQ(*stream, Agent("B0B00000-0000-0000-0000-000000000000"));

  auto answer = m_monitor->SendRequestToMonitor(*stream, TlmOpCode::TlmToMonitorReq, "ssid");
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*answer)->GetData()), (*answer)->GetSize()),
            "answer:ssid");
  // A message to the ready agent is delivered without an answer awaited.
  m_monitor->SendMessageToMonitor(*stream, TlmOpCode::TlmToMonitorReq, "note");
  const std::vector<AnsweringAgent::Request> requests = alice.WaitRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].m_payload, "note");

  // The agent's own message reaches the subscribers; the readiness announcement does not.
  const std::string location = R"({"location":"authorised"})";
  ASSERT_TRUE(alice.Protocol()->SendMessageRequest(TlmOpCode::TlmToServiceMessage, Bytes(location),
                                                   static_cast<unsigned>(location.size())));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, (std::vector<std::string>{"19 " + location + " console"}));
  }

  // Bob's agent: Ready stays, bob gets his pair; a newer agent of alice's takes her entry, and
  // the older one's close leaves it.
  m_users->SetPeerUser("bob");
  AnsweringAgent bob;
  ConnectReady(bob, "B0B00000-0000-0000-0000-000000000001");
  // Bob's agent is not the console user's.
  ASSERT_TRUE(bob.Protocol()->SendMessageRequest(TlmOpCode::TlmToServiceMessage, Bytes(location),
                                                 static_cast<unsigned>(location.size())));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return received.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received[1], "19 " + location);
  }
  m_users->SetPeerUser("alice");
  AnsweringAgent newer;
  ConnectReady(newer, "A11CE000-0000-0000-0000-000000000002");
  EXPECT_EQ(m_monitor->GetState(), State::Ready);
  alice.Close();
  ASSERT_TRUE(
      WaitFor([&] { return m_sink->CountContaining("Handle close event for stream") >= 1; }));
  EXPECT_EQ(*m_monitor->GetStreamForCurrentUser(), Agent("A11CE000-0000-0000-0000-000000000002"));
  m_users->SetConsole("bob");
  EXPECT_EQ(*m_monitor->GetStreamForCurrentUser(), Agent("B0B00000-0000-0000-0000-000000000001"));
  bob.Close();
  // The close is logged before the stream is forgotten: wait for what it does.
  ASSERT_TRUE(WaitFor([&] { return !m_monitor->GetStreamForCurrentUser().has_value(); }));
  EXPECT_EQ(m_monitor->GetStreamForCurrentUser().error(), TlmStatus::NotFound);
  EXPECT_EQ(m_monitor->GetState(), State::Ready);

  // A peer that is not the agent is refused.
  m_acl->m_client = false;
  AnsweringAgent stranger;
  EXPECT_EQ(
      stranger.Connect(g_userSessionMonitorGUID, Agent("5EE00000-0000-0000-0000-000000000003")),
      TvIpcStatusCode::AccessDenied);
  EXPECT_EQ(m_monitor->UnSubscribeMessage(key), TlmStatus::Success);
}

TEST_F(UserSessionMonitorTest, WaitingForReadinessEndsAtItsLimit) {
  StartRunning();
  m_monitor->SetReadyWaitForTesting(50ms);
  EXPECT_EQ(m_monitor->WaitForSessionMonitorReady(), TlmStatus::Timeout);
  EXPECT_TRUE(m_sink->Contains("Timeout to wait for monitor ready."));
}

TEST_F(UserSessionMonitorTest, TheDaemonsStopEndsEveryWaitForReadinessAtOnce) {
  StartRunning();
  // Far beyond any bounded wait of this test: only EndWaits can end it in time.
  m_monitor->SetReadyWaitForTesting(std::chrono::hours(1));
  auto waiter =
      std::async(std::launch::async, [&] { return m_monitor->WaitForSessionMonitorReady(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  m_monitor->EndWaits();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), TlmStatus::InvalidState);
  // A wait that begins afterwards does not wait at all.
  EXPECT_EQ(m_monitor->WaitForSessionMonitorReady(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Wait for monitor ready ended, the daemon stops."));
}

}  // namespace
}  // namespace telemetry
