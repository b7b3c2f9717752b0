/*
 * These tests drive the monitor from end to end: made-up Endpoint Security messages go through a
 * simulated client and a real ESMonitor into AuthMonitor, and the fixture collects the user names
 * that come out. A fake UserUtils supplies the accounts and the console user, and a capture sink
 * holds the log lines for checking. Publishing happens on the client's queue, so each test
 * delivers its messages, drains the queue and only then compares.
 */
#include "macos/authMonitor/authMonitor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "endpointsecurity/Control.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"

namespace telemetry::macos {
namespace {

namespace es = platform::endpointsecurity::control;

// The accounts and the console user of a made-up machine.
class FakeUsers : public UserUtils {
 public:
  // Searches the map backwards, from id to name; an unknown id such as 999 gives the empty name
  // that the monitor drops. The map is const, so no lock is needed.
  quelt::PlatformString GetUserName(std::uint32_t uid) override {
    for (const auto& [name, id] : m_accounts) {
      if (id == uid) {
        return name;
      }
    }
    return {};
  }
  quelt::PlatformString ConsoleUserName() override {
    // The monitor asks for the console user on the delivery queue while the test sets it on its
    // own thread.
    std::lock_guard lock(m_mutex);
    return m_console;
  }
  quelt::expected<std::uint32_t, TlmStatus> GetUserID(
      const quelt::PlatformString& name) const override {
    auto found = m_accounts.find(name);
    if (found == m_accounts.end()) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    return found->second;
  }
  void SetConsole(std::string user) {
    std::lock_guard lock(m_mutex);
    m_console = std::move(user);
  }

 private:
  const std::map<std::string, std::uint32_t> m_accounts = {{"alice", 501}, {"bob", 502}};
  std::mutex m_mutex;
  std::string m_console;
};

// Answers the entitlement check itself, so that starting the client does not depend on how the
// test program is signed.
class ReadyESMonitor : public ESMonitor {
 public:
  using ESMonitor::ESMonitor;

 protected:
  TlmStatus CheckEntitlement() override { return TlmStatus::Success; }
};

// With nullopt the process exists but has no executable, which is a different case from a missing
// instigator. AuthMonitor looks only at the path, not at the pid.
es::Process Instigator(std::optional<std::string> path) {
  es::Process process;
  process.pid = 77;
  process.executable = std::move(path);
  return process;
}

// The defaults describe an attempt that is published as soon as the gate is open, so each case
// changes just the argument it is about. The success flag keeps its default, which stands for a
// failure.
es::Message OdFailure(std::string name, std::string type = "Users",
                      std::string by = AuthMonitor::s_loginWindowPath) {
  es::Message message;
  message.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  message.authentication = es::Authentication{};
  message.authentication->type = ES_AUTHENTICATION_TYPE_OD;
  message.authentication->instigator = Instigator(std::move(by));
  message.authentication->recordType = std::move(type);
  message.authentication->recordName = std::move(name);
  return message;
}

// An empty uid makes a record without user id; the other defaults pass the monitor's checks.
es::Message TouchIdFailure(std::optional<uid_t> uid,
                           es_touchid_mode_t mode = ES_TOUCHID_MODE_VERIFICATION,
                           std::string by = AuthMonitor::s_coreauthPath) {
  es::Message message;
  message.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  message.authentication = es::Authentication{};
  message.authentication->type = ES_AUTHENTICATION_TYPE_TOUCHID;
  message.authentication->instigator = Instigator(std::move(by));
  message.authentication->touchIdMode = mode;
  message.authentication->uid = uid;
  return message;
}

// The name is filler for AuthMonitor, which takes only the kind of action from such a message.
es::Message Session(es_event_type_t type) {
  es::Message message;
  message.type = type;
  message.userName = "alice";
  return message;
}

class AuthMonitorTest : public ::testing::Test {
 protected:
  AuthMonitorTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_executor(std::make_shared<testing::ManualTimerExecutor>()),
        m_es(std::make_shared<ReadyESMonitor>(m_group, m_executor)),
        m_users(std::make_shared<FakeUsers>()),
        m_monitor(std::make_unique<AuthMonitor>(m_group, m_es)) {
    // The fake has to be in place before Start, or the first messages could meet the real accounts
    // of the machine running the test.
    m_monitor->SetUserUtils(m_users);
    EXPECT_EQ(m_es->Start(), TlmStatus::Success);
    m_executor->Settle();
    // Subscribed before the monitor starts, so no record can slip by. The handler runs on the
    // delivery queue, hence the lock, and it copies the user because the record lasts only for the
    // call.
    m_connection = m_monitor->SubscribeLoginFailEvent([this](const _sessionEventData& data) {
      std::lock_guard lock(m_mutex);
      EXPECT_EQ(data.type, SessionEventType::LogonFailure);
      EXPECT_EQ(data.timestamp.time_since_epoch().count(), 0);
      m_published.push_back(data.user);
    });
    EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  }
  // The order matters: first the handler that captures this fixture, then the monitor, whose
  // destructor disconnects from the client, then the client itself, and the simulated platform
  // last, when nothing uses it any more.
  ~AuthMonitorTest() override {
    m_connection.Reset();
    m_monitor.reset();
    m_es->Stop();
    m_es.reset();
    es::Reset();
  }

  // Delivers the messages through the Endpoint Security stand-in and returns what was
  // published for them.
  std::vector<std::string> Deliver(const std::vector<es::Message>& messages) {
    for (const es::Message& message : messages) {
      es::Deliver(message);
    }
    // The records are published on another queue; without waiting for it here the list could be
    // read too early.
    es::Drain();
    std::lock_guard lock(m_mutex);
    // Leaves the list empty, so that the next delivery reports only its own records.
    return std::exchange(m_published, {});
  }

  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<testing::ManualTimerExecutor> m_executor;
  std::shared_ptr<ReadyESMonitor> m_es;
  std::shared_ptr<FakeUsers> m_users;
  std::unique_ptr<AuthMonitor> m_monitor;
  quelt::SignalConnection m_connection;
  std::mutex m_mutex;
  std::vector<std::string> m_published;
};

TEST_F(AuthMonitorTest, FailuresAtTheLoginWindowAndTheLockScreenNameTheirUser) {
  es::Message success = OdFailure("alice");
  success.authentication->success = true;
  es::Message token;
  token.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  token.authentication = es::Authentication{};
  token.authentication->type = ES_AUTHENTICATION_TYPE_TOKEN;
  // Copied from the token message before its type is changed, so the two differ in nothing else.
  es::Message autoUnlock = token;
  autoUnlock.authentication->type = ES_AUTHENTICATION_TYPE_AUTO_UNLOCK;
  es::Message tokenSuccess = token;
  tokenSuccess.authentication->success = true;
  // Has the right event type but no authentication, to reach the null check behind the type check.
  es::Message noRecord;
  noRecord.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;

  struct Case {
    const char* what;
    std::string console;  // empty: the login window
    std::vector<es::Message> messages;
    std::vector<std::string> published;
    std::string line;  // a line the case logs, if any
  };
  // The cases share one monitor, and the lock flag carries over from one to the next. The lock
  // screen case leaves it set, so the case after it must send an Unlock to show that "alice" is
  // ignored in an open session. The cases with an empty console pass the gate whatever the flag
  // says.
  const Case cases[] = {
      {"wrong password at the login window", "", {OdFailure("alice")}, {"alice"}, ""},
      {"record type in lower case", "", {OdFailure("bob", "users")}, {"bob"}, ""},
      {"by the authorization host", "", {OdFailure("alice", "Users", AuthMonitor::s_authHostPath)},
       {"alice"}, ""},
      {"another record type", "", {OdFailure("alice", "Groups")}, {}, ""},
      {"another instigator", "", {OdFailure("alice", "Users", "/usr/bin/sudo")}, {},
       "The exec path of auth event is /usr/bin/sudo"},
      {"at the lock screen", "alice",
       {Session(ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK), OdFailure("alice")}, {"alice"}, ""},
      {"inside the unlocked session", "alice",
       {Session(ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK), OdFailure("alice")}, {},
       "Current session lock status: false, session user: alice"},
      {"Touch ID verification", "", {TouchIdFailure(502)}, {"bob"}, ""},
      {"Touch ID identification", "", {TouchIdFailure(502, ES_TOUCHID_MODE_IDENTIFICATION)}, {},
       "Touchid mode is 1."},
      {"Touch ID without a user id", "", {TouchIdFailure(std::nullopt)}, {},
       "touchId auth does not have uid info."},
      {"Touch ID of an unknown id", "", {TouchIdFailure(999)}, {}, "Unexpected empty user name."},
      {"Touch ID by another program", "",
       {TouchIdFailure(501, ES_TOUCHID_MODE_VERIFICATION, "/usr/libexec/other")}, {},
       "The exec path of auth event is /usr/libexec/other"},
      {"token and auto unlock", "", {token, autoUnlock, tokenSuccess}, {}, ""},
      {"a success", "", {success}, {}, "Authentication is success."},
      {"no authentication record", "", {noRecord}, {}, "Unexpected null authentication pointer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_users->SetConsole(c.console);
    EXPECT_EQ(Deliver(c.messages), c.published);
    if (!c.line.empty()) {
      EXPECT_TRUE(m_sink->Contains(c.line));
    }
  }
}

// Both names fail to match an account in different ways: the first is simply unknown, the second
// begins like "alice" but goes on after a NUL.
TEST_F(AuthMonitorTest, ATypedNameThatIsNoAccountIsPublishedAsUnknownAndNeverLogged) {
  const std::string typed = "correct horse battery staple";
  // The length 7 counts five letters, the NUL and the x; without it the string would end at
  // "alice" and match the account.
  EXPECT_EQ(Deliver({OdFailure(typed), OdFailure(std::string("alice\0x", 7))}),
            (std::vector<std::string>{"Unknown", "Unknown"}));
  // The logger group was created at Trace level, so debug lines are searched too.
  for (const std::string& line : m_sink->Texts()) {
    EXPECT_EQ(line.find("horse"), std::string::npos) << line;
  }
}

// The console name starts out empty, so the gate is open and every message reaches the check for
// the part it lacks. The missing instigator and the missing executable share one warning, which is
// why its count is 2.
TEST_F(AuthMonitorTest, RecordsWithoutTheirPartsAreDropped) {
  es::Message noInstigator = OdFailure("alice");
  noInstigator.authentication->instigator.reset();
  es::Message noPath = OdFailure("alice");
  noPath.authentication->instigator = Instigator(std::nullopt);
  es::Message emptyPath = OdFailure("alice", "Users", "");
  es::Message touchWithoutPath = TouchIdFailure(501);
  touchWithoutPath.authentication->instigator.reset();
  es::Message noName = OdFailure("alice");
  noName.authentication->recordName.reset();
  EXPECT_TRUE(Deliver({noInstigator, noPath, emptyPath, touchWithoutPath, noName}).empty());
  EXPECT_EQ(m_sink->Count("Unexpected null object with od pointer."), 2u);
  EXPECT_EQ(m_sink->Count("Unexpected empty executable path."), 1u);
  EXPECT_EQ(m_sink->Count("Unexpected null object with touchId pointer."), 1u);

  // Called directly on the test's thread, because this case needs a null message and not a
  // delivered one.
  m_monitor->AuthEventCallback(nullptr);
  EXPECT_TRUE(m_sink->Contains("Unexpected null msg pointer."));
  // A zeroed message is enough: the type check returns before the event union is read.
  es_message_t exec{};
  exec.event_type = ES_EVENT_TYPE_NOTIFY_EXEC;
  m_monitor->AuthEventCallback(&exec);
  EXPECT_TRUE(m_sink->Contains("Unexpected event type for login failure 9."));
  // Without user utilities nothing counts.
  m_monitor->SetUserUtils(nullptr);
  // The console name is still empty, which would open the gate if there were utilities to ask.
  EXPECT_FALSE(m_monitor->ShouldHandleLoginFailEvent());
  // Both the record and the utilities are null; the line checked next shows that the utilities are
  // tested first.
  EXPECT_FALSE(m_monitor->GetLoginUserForTouchIdAuth(nullptr));
  EXPECT_TRUE(m_sink->Contains("UserUtils is null."));
}

// The fixture has already started the monitor, so the first call here is a second Start.
TEST_F(AuthMonitorTest, StartAndStopRepeatAndTheLockOutlivesAStop) {
  EXPECT_EQ(m_monitor->Start(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("AuthMonitor has already started."));
  // With a user at the console only the lock flag can open the gate, so the last check depends on
  // that flag alone.
  m_users->SetConsole("alice");
  EXPECT_TRUE(Deliver({Session(ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK)}).empty());
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("AuthMonitor has already stopped."));
  // The client still runs and delivers, but the monitor is no longer connected to it.
  EXPECT_TRUE(Deliver({OdFailure("alice")}).empty());
  EXPECT_EQ(m_monitor->Start(), TlmStatus::Success);
  // No new Lock was sent after the restart; the name comes out only because the flag kept its
  // value.
  EXPECT_EQ(Deliver({OdFailure("alice")}), std::vector<std::string>{"alice"});
}

}  // namespace
}  // namespace telemetry::macos
