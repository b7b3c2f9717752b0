#include "sessionMonitor/sessionMonitorMacos.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "endpointsecurity/Control.h"
#include "processMonitor/processMonitorMacos.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"

namespace telemetry::macos {
namespace {

namespace es = platform::endpointsecurity::control;

// An event source whose sessions and events the test gives.
class ScriptedSource : public SessionEventSource {
 public:
  explicit ScriptedSource(std::vector<std::string> sessions) {
    for (auto& user : sessions) {
      m_sessions.push_back({quelt::PlatformString(user), {}});
    }
  }
  uint32_t Subscribe(Handler handler) override {
    std::lock_guard lock(m_mutex);
    m_handlers[m_next] = std::move(handler);
    return m_next++;
  }
  void Unsubscribe(uint32_t key) override {
    std::lock_guard lock(m_mutex);
    m_handlers.erase(key);
  }
  std::vector<_sessionObj> GetCurrentSessions() const override { return m_sessions; }

  void Fire(SessionEventType type, const std::string& user) {
    _sessionEventData data;
    data.type = type;
    data.user = user;
    std::lock_guard lock(m_mutex);
    for (const auto& [key, handler] : m_handlers) {
      handler(data);
    }
  }
  size_t Subscribers() {
    std::lock_guard lock(m_mutex);
    return m_handlers.size();
  }

 private:
  std::vector<_sessionObj> m_sessions;
  std::mutex m_mutex;
  std::map<uint32_t, Handler> m_handlers;
  uint32_t m_next = 7;
};

class FakeUsers : public UserUtils {
 public:
  std::vector<quelt::PlatformString> ListLocalUserNames() override { return {"alice", "bob"}; }
  quelt::PlatformString GetUserName(std::uint32_t uid) override {
    static const std::map<uint32_t, std::string> names = {
        {0, "root"}, {1, "daemon"}, {501, "alice"}, {502, "bob"}};
    const auto found = names.find(uid);
    return found == names.end() ? quelt::PlatformString() : quelt::PlatformString(found->second);
  }
};

class ReadyESMonitor : public ESMonitor {
 public:
  using ESMonitor::ESMonitor;

 protected:
  TlmStatus CheckEntitlement() override { return TlmStatus::Success; }
};

class SessionMonitorMacosTest : public ::testing::Test {
 protected:
  SessionMonitorMacosTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_executor(std::make_shared<testing::ManualTimerExecutor>()),
        m_es(std::make_shared<ReadyESMonitor>(m_group, m_executor)),
        m_source(std::make_shared<ScriptedSource>(std::vector<std::string>{"root", "alice"})),
        m_monitor(std::make_shared<SessionMonitorMacos>(m_group)) {
    m_monitor->SetUserUtils(std::make_shared<FakeUsers>());
    m_monitor->SetSessionEventSource(m_source);
    EXPECT_EQ(m_es->Start(), TlmStatus::Success);
    m_executor->Settle();
  }
  ~SessionMonitorMacosTest() override {
    m_monitor.reset();
    m_es->Stop();
    es::Reset();
  }

  void Subscribe() {
    uint32_t key = 0;
    ASSERT_EQ(m_monitor->Subscribe(
                  [this](bool running) {
                    std::lock_guard lock(m_mutex);
                    m_seen.push_back(running ? "running" : "stopped");
                  },
                  [this](SessionEventType type, const std::shared_ptr<SessionObject>& session) {
                    std::lock_guard lock(m_mutex);
                    m_seen.push_back(std::to_string(static_cast<uint32_t>(type)) + " " +
                                     static_cast<SessionObjectMacos&>(*session).userName);
                  },
                  key),
              TlmStatus::Success);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_seen, {});
  }
  std::vector<std::string> Users() {
    std::vector<std::string> users;
    for (const auto& session : m_monitor->GetSessionObjects()) {
      users.push_back(static_cast<SessionObjectMacos&>(*session).userName);
    }
    return users;
  }
  void Lock(es_event_type_t type, const std::string& user) {
    es::Message message;
    message.type = type;
    message.userName = user;
    es::Deliver(message);
    es::Drain();
  }

  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<testing::ManualTimerExecutor> m_executor;
  std::shared_ptr<ReadyESMonitor> m_es;
  std::shared_ptr<ScriptedSource> m_source;
  std::shared_ptr<SessionMonitorMacos> m_monitor;
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

TEST_F(SessionMonitorMacosTest, TheSourcesEventsBecomeNotificationsOfTheUsersSession) {
  m_source = std::make_shared<ScriptedSource>(std::vector<std::string>{"root", "alice", "bob"});
  m_monitor->SetSessionEventSource(m_source);
  m_monitor->SetESMonitor(m_es);
  Subscribe();
  ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  // The sessions found at the start are in the table, without notifications.
  EXPECT_EQ(Users(), (std::vector<std::string>{"root", "alice", "bob"}));
  EXPECT_EQ(Seen(), std::vector<std::string>{"running"});
  const auto alice = m_monitor->GetSessionObject("alice");
  ASSERT_TRUE(alice);

  struct Step {
    const char* what;
    SessionEventType type;
    const char* user;
    std::vector<std::string> notified;
    std::vector<std::string> users;  // the table afterwards
  };
  const Step steps[] = {
      {"a log-on of a new user", SessionEventType::Logon, "carol", {"1 carol"},
       {"root", "alice", "bob", "carol"}},
      {"the same log-on again", SessionEventType::Logon, "carol", {},
       {"root", "alice", "bob", "carol"}},
      {"a switch to a user with a session", SessionEventType::Switch, "alice", {"5 alice"},
       {"root", "alice", "bob", "carol"}},
      {"a log-out", SessionEventType::Logout, "bob", {"2 bob"}, {"root", "alice", "carol"}},
      {"a switch to a user without one", SessionEventType::Switch, "bob", {},
       {"root", "alice", "carol"}},
      {"a log-out of a user without one", SessionEventType::Logout, "bob", {},
       {"root", "alice", "carol"}},
  };
  for (const Step& step : steps) {
    m_source->Fire(step.type, step.user);
    EXPECT_EQ(Seen(), step.notified) << step.what;
    EXPECT_EQ(Users(), step.users) << step.what;
  }
  EXPECT_TRUE(m_sink->Contains("Cannot find session object for user bob"));
  EXPECT_EQ(m_monitor->GetSessionObject("alice"), alice);

  // Locks and unlocks of users with a session, from the Endpoint Security client.
  Lock(ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK, "alice");
  Lock(ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK, "alice");
  Lock(ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK, "bob");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"3 alice", "4 alice"}));
  EXPECT_TRUE(m_sink->Contains("Receive Session Event with type 3 for user alice"));

  // The two ways a start or stop can come at the wrong time.
  EXPECT_EQ(m_monitor->StartMonitor(), TlmStatus::InvalidState);
  ASSERT_EQ(m_monitor->StopMonitor(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->StopMonitor(), TlmStatus::InvalidState);
  EXPECT_EQ(m_sink->Count("Invalid state of Session Monitor"), 2u);

  // Stopped: an empty table, both sources let go, and the former subscribers hear nothing,
  // not even the stop itself.
  EXPECT_TRUE(Users().empty());
  EXPECT_EQ(m_source->Subscribers(), 0u);
  m_source->Fire(SessionEventType::Logon, "dave");
  Lock(ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK, "alice");
  EXPECT_TRUE(Seen().empty());
  EXPECT_FALSE(m_monitor->GetMonitorIsRunning());

  // A new start rebuilds the table from the source.
  ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  EXPECT_EQ(Users(), (std::vector<std::string>{"root", "alice", "bob"}));
  EXPECT_NE(m_monitor->GetSessionObject("alice"), alice);
}

TEST_F(SessionMonitorMacosTest, WithoutAnEndpointSecurityClientItStartsWithoutLocks) {
  Subscribe();
  ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  EXPECT_EQ(m_sink->Lines(quelt::log::Level::Warn),
            std::vector<std::string>{"ES Monitor has not been initialized when start session monitor"});
  EXPECT_TRUE(m_monitor->GetMonitorIsRunning());
  m_source->Fire(SessionEventType::Logon, "bob");
  Lock(ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK, "bob");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"running", "1 bob"}));
  ASSERT_EQ(m_monitor->StopMonitor(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("ES Monitor has not been initialized when stop session monitor"));
  EXPECT_EQ(m_source->Subscribers(), 0u);
}

TEST_F(SessionMonitorMacosTest, WithoutAnEventSourceItDoesNotStart) {
  m_monitor->SetSessionEventSource(nullptr);
  m_monitor->SetESMonitor(m_es);
  EXPECT_EQ(m_monitor->StartMonitor(), TlmStatus::Unexpected);
  EXPECT_TRUE(m_sink->Contains(
      "Session event source has not been initialized when start session monitor"));
  EXPECT_FALSE(m_monitor->GetMonitorIsRunning());
  EXPECT_EQ(m_source->Subscribers(), 0u);
}

TEST_F(SessionMonitorMacosTest, AProcessBelongsToItsConsoleUsersSessionOrElseToRoots) {
  ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  const auto root = m_monitor->GetSessionObject("root");
  const auto alice = m_monitor->GetSessionObject("alice");
  ASSERT_TRUE(root && alice);
  auto process = [](uint32_t uid) {
    return std::make_shared<ProcessObjectMacos>(10, 1, "/bin/ls", uid, "", nullptr);
  };
  struct Case {
    uint32_t uid;
    std::shared_ptr<SessionObject> session;
  };
  const Case cases[] = {
      {501, alice},  // a console user with a session
      {502, nullptr},  // a console user without one
      {0, root},
      {1, root},     // a system account
      {4242, root},  // an id without an account
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_monitor->GetSessionObjectByProcess(process(c.uid)), c.session) << c.uid;
  }
  EXPECT_TRUE(m_sink->Contains("Cannot find session object for user bob"));
  EXPECT_EQ(m_monitor->GetSessionObjectByProcess(nullptr), root);
}

TEST_F(SessionMonitorMacosTest, EverySessionObjectHasAnIdentifierOfItsOwn) {
  ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  const auto root = m_monitor->GetSessionObject("root");
  const auto alice = m_monitor->GetSessionObject("alice");
  ASSERT_TRUE(root && alice);
  EXPECT_FALSE(root->GetSessionIdentifier()->IsNil());
  EXPECT_NE(*root->GetSessionIdentifier(), *alice->GetSessionIdentifier());
  EXPECT_EQ(*alice->GetSessionIdentifier(),
            *m_monitor->GetSessionObject("alice")->GetSessionIdentifier());
}

}  // namespace
}  // namespace telemetry::macos
