#include "macos/esMonitor/esMonitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "endpointsecurity/Control.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"

namespace telemetry::macos {
namespace {

namespace es = platform::endpointsecurity::control;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;

// The monitor with its entitlement check chosen by the test and its steps reachable.
class TestESMonitor : public ESMonitor {
 public:
  using ESMonitor::ESMonitor;
  using ESMonitor::GetRetryInterval;
  using ESMonitor::OnESMessageCallback;

  TlmStatus entitlements = TlmStatus::Success;

 protected:
  TlmStatus CheckEntitlement() override { return entitlements; }
};

class ESMonitorTest : public ::testing::Test {
 protected:
  ESMonitorTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_executor(std::make_shared<testing::ManualTimerExecutor>()),
        m_monitor(std::make_unique<TestESMonitor>(m_group, m_executor)) {}
  ~ESMonitorTest() override {
    m_monitor.reset();
    es::Reset();
  }

  // Starts the monitor and lets its first attempt run.
  void Start() {
    ASSERT_EQ(m_monitor->Start(), TlmStatus::Success);
    m_executor->Settle();
  }
  // Fires the next retry; false when none is armed.
  bool NextAttempt() {
    const auto due = m_executor->NextDue();
    if (!due) {
      return false;
    }
    m_executor->Advance(*due);
    return true;
  }

  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<testing::ManualTimerExecutor> m_executor;
  std::unique_ptr<TestESMonitor> m_monitor;
};

const std::vector<es_event_type_t> kSubscriptions = {
    ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK,
    ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK, ES_EVENT_TYPE_NOTIFY_AUTHENTICATION};

TEST_F(ESMonitorTest, RetriesEveryMinuteTenTimesThenEveryTenMinutesUntilPermitted) {
  es::SetNewClientResult(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
  Start();
  std::vector<int64_t> attempts = {m_executor->Now() / kSecond};
  ASSERT_EQ(es::NewClientAttempts(), 1u);
  // The user approves 15 minutes after the start.
  while (attempts.size() < 20) {
    const auto due = m_executor->NextDue();
    if (!due) {
      break;
    }
    if (*due >= 900 * kSecond) {
      es::SetNewClientResult(ES_NEW_CLIENT_RESULT_SUCCESS);
    }
    m_executor->Advance(*due);
    attempts.push_back(m_executor->Now() / kSecond);
    ASSERT_EQ(es::NewClientAttempts(), attempts.size());
  }
  EXPECT_EQ(attempts,
            (std::vector<int64_t>{0, 60, 120, 180, 240, 300, 360, 420, 480, 540, 1140}));
  EXPECT_EQ(es::ClientSubscriptions(), std::vector<std::vector<es_event_type_t>>{kSubscriptions});
  EXPECT_EQ(m_sink->Count("Reschedule to create esclient."), 10u);
  EXPECT_EQ(m_sink->Count("Try to create the esclient."), 11u);
  EXPECT_EQ(m_sink->Count("Successfully subscribed to ES events"), 1u);
  EXPECT_EQ(m_sink->Count("Started ESMonitor."), 1u);
}

TEST_F(ESMonitorTest, StartAndStopRefuseTheWrongState) {
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Failed to stop ESMonitor: invalid state."));
  Start();
  EXPECT_EQ(m_monitor->Start(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Failed to start ESMonitor: invalid state."));
  EXPECT_EQ(es::NewClientAttempts(), 1u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Stopped ESMonitor."));
}

TEST_F(ESMonitorTest, WithoutEntitlementsNothingStarts) {
  for (TlmStatus status : {TlmStatus::NotFound, TlmStatus::Unexpected}) {
    m_monitor->entitlements = status;
    EXPECT_EQ(m_monitor->Start(), status);
    m_executor->Settle();
    EXPECT_EQ(es::NewClientAttempts(), 0u);
    EXPECT_FALSE(m_executor->NextDue());
    // Still stopped.
    EXPECT_EQ(m_monitor->Stop(), TlmStatus::InvalidState);
  }
  // Once they can be read, it starts.
  m_monitor->entitlements = TlmStatus::Success;
  Start();
  EXPECT_EQ(es::NewClientAttempts(), 1u);
}

TEST(ESMonitorEntitlements, AreReadFromTheProgramsSignature) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {sink});
  auto executor = std::make_shared<testing::ManualTimerExecutor>();
  {
    ESMonitor monitor(group, executor);
    // The test program has no entitlements.
    EXPECT_EQ(monitor.Start(), TlmStatus::NotFound);
    EXPECT_TRUE(sink->Contains("Unable to fetch current entitlements"));
    monitor.SetCertUtils(nullptr);
    EXPECT_EQ(monitor.Start(), TlmStatus::Unexpected);
  }
  EXPECT_EQ(es::NewClientAttempts(), 0u);
}

TEST_F(ESMonitorTest, StopWhileRetryingEndsTheRetriesAndAStartTriesAgain) {
  es::SetNewClientResult(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
  Start();
  while (es::NewClientAttempts() < 10) {
    ASSERT_TRUE(NextAttempt());
  }
  EXPECT_EQ(m_monitor->GetRetryInterval(), 600s);
  ASSERT_TRUE(m_executor->NextDue());

  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_sink->Count("Destory the esclient."), 1u);
  EXPECT_FALSE(m_executor->NextDue());
  EXPECT_EQ(m_monitor->GetRetryInterval(), 60s);
  EXPECT_EQ(es::NewClientAttempts(), 10u);

  // A new start has a timer of its own and tries at once.
  es::SetNewClientResult(ES_NEW_CLIENT_RESULT_SUCCESS);
  Start();
  EXPECT_EQ(es::NewClientAttempts(), 11u);
  EXPECT_EQ(es::ClientSubscriptions().size(), 1u);
  EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
  EXPECT_TRUE(es::ClientSubscriptions().empty());
}

TEST_F(ESMonitorTest, OtherFailuresAreNotRetried) {
  struct Case {
    const char* what;
    es_new_client_result_t result;
    bool subscribeFails;
    std::string line;
  };
  const Case cases[] = {
      {"not entitled", ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED, false,
       "Failed to create new ES client: 3"},
      {"too many clients", ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS, false,
       "Failed to create new ES client: 6"},
      {"subscription fails", ES_NEW_CLIENT_RESULT_SUCCESS, true,
       "Failed to subscribe to ES events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    es::Reset();
    es::SetNewClientResult(c.result);
    es::SetSubscribeFails(c.subscribeFails);
    Start();
    EXPECT_TRUE(m_sink->Contains(c.line));
    EXPECT_FALSE(m_executor->NextDue());
    EXPECT_TRUE(es::ClientSubscriptions().empty());
    // Still running without a client.
    EXPECT_EQ(m_monitor->Stop(), TlmStatus::Success);
    EXPECT_EQ(es::NewClientAttempts(), 1u);
  }
}

es::Process Process(pid_t pid, std::string path) {
  es::Process process;
  process.pid = pid;
  process.ppid = 1;
  process.euid = 501;
  process.executable = std::move(path);
  process.startTime = {1700000000, 123456};
  return process;
}

TEST_F(ESMonitorTest, MessagesReachTheirSignals) {
  std::mutex mutex;
  std::vector<EsProcess> processes;
  std::vector<_sessionEventData> actions;
  std::vector<es_authentication_type_t> auths;
  auto processConnection =
      m_monitor->SubscribeProcessEvent([&](const std::shared_ptr<const EsProcess>& process) {
        std::lock_guard lock(mutex);
        processes.push_back(*process);
      });
  auto actionConnection = m_monitor->SubscribeUserActionEvent([&](const _sessionEventData& data) {
    std::lock_guard lock(mutex);
    actions.push_back(data);
  });
  auto authConnection = m_monitor->SubscribeAuthEvent([&](const es_message_t* message) {
    std::lock_guard lock(mutex);
    auths.push_back(message->event.authentication->type);
  });
  Start();

  es::Message exec;
  exec.type = ES_EVENT_TYPE_NOTIFY_EXEC;
  exec.process = Process(42, "/bin/zsh");
  exec.target = Process(42, "/Applications/Notes.app/Contents/MacOS/Notes");
  es::Message exit;
  exit.type = ES_EVENT_TYPE_NOTIFY_EXIT;
  exit.process = Process(43, "/usr/bin/make");
  exit.time = {1700000500, 987654321};
  es::Message anonymousExit = exit;
  anonymousExit.process->executable.reset();
  es::Message execWithoutProcess = exec;
  execWithoutProcess.process.reset();
  es::Message lock;
  lock.type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK;
  lock.userName = "alice";
  es::Message lockWithoutName;
  lockWithoutName.type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK;
  es::Message unlockWithoutRecord;
  unlockWithoutRecord.type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK;
  unlockWithoutRecord.hasSessionRecord = false;
  es::Message unlock = lock;
  unlock.type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK;
  es::Message auth;
  auth.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  auth.authentication = es::Authentication{};
  auth.authentication->type = ES_AUTHENTICATION_TYPE_TOUCHID;
  for (const es::Message* message : {&exec, &exit, &anonymousExit, &execWithoutProcess, &lock,
                                     &lockWithoutName, &unlockWithoutRecord, &unlock, &auth}) {
    EXPECT_EQ(es::Deliver(*message), 1u);
  }
  es::Drain();

  std::lock_guard guard(mutex);
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(processes[0].eventType, 9u);
  EXPECT_EQ(processes[0].pid, 42);
  EXPECT_EQ(processes[0].ppid, 1);
  EXPECT_EQ(processes[0].euid, 501u);
  EXPECT_EQ(processes[0].path, "/Applications/Notes.app/Contents/MacOS/Notes");
  EXPECT_EQ(processes[0].startTime, 1700000000123456u);
  EXPECT_EQ(processes[0].exitTime, 0u);
  EXPECT_EQ(processes[1].eventType, 15u);
  EXPECT_EQ(processes[1].pid, 43);
  EXPECT_EQ(processes[1].path, "/usr/bin/make");
  EXPECT_EQ(processes[1].startTime, 1700000000123456u);
  EXPECT_EQ(processes[1].exitTime, 1700000500987654u);
  EXPECT_EQ(processes[2].path, "");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].type, SessionEventType::Lock);
  EXPECT_EQ(actions[0].user, "alice");
  EXPECT_EQ(actions[0].timestamp.time_since_epoch().count(), 0);
  EXPECT_EQ(actions[1].type, SessionEventType::Unlock);
  EXPECT_EQ(auths, std::vector<es_authentication_type_t>{ES_AUTHENTICATION_TYPE_TOUCHID});
  EXPECT_TRUE(m_sink->Contains("Invalid es message data."));
  EXPECT_TRUE(m_sink->Contains("Invalid session lock data."));
  EXPECT_TRUE(m_sink->Contains("Invalid session unlock data."));
  EXPECT_TRUE(m_sink->Contains("Received ES event type 9."));
  EXPECT_TRUE(m_sink->Contains("Notify process event type 15, pid 43"));
  EXPECT_TRUE(m_sink->Contains("Notify user action event type 116, user alice"));
}

TEST_F(ESMonitorTest, RoutingPassesTheAuthMessageOnAndDropsWhatItCannotRead) {
  std::vector<const es_message_t*> auths;
  size_t others = 0;
  auto authConnection =
      m_monitor->SubscribeAuthEvent([&](const es_message_t* message) { auths.push_back(message); });
  auto processConnection =
      m_monitor->SubscribeProcessEvent([&](const std::shared_ptr<const EsProcess>&) { ++others; });
  auto actionConnection =
      m_monitor->SubscribeUserActionEvent([&](const _sessionEventData&) { ++others; });
  es_message_t auth{};
  auth.event_type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  m_monitor->OnESMessageCallback(&auth);
  EXPECT_EQ(auths, std::vector<const es_message_t*>{&auth});

  m_monitor->OnESMessageCallback(nullptr);
  EXPECT_TRUE(m_sink->Contains("Unexpected null event message."));
  es_message_t unknown{};
  unknown.event_type = static_cast<es_event_type_t>(42);
  m_monitor->OnESMessageCallback(&unknown);
  EXPECT_TRUE(m_sink->Contains("Unexpected event type encountered: 42"));
  es_event_lw_session_lock_t emptyName{};
  emptyName.username = {0, ""};
  es_message_t lock{};
  lock.event_type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK;
  lock.event.lw_session_lock = &emptyName;
  m_monitor->OnESMessageCallback(&lock);
  EXPECT_EQ(others, 0u);
  EXPECT_EQ(auths.size(), 1u);
}

TEST_F(ESMonitorTest, DestroyingTheMonitorDeletesItsClient) {
  Start();
  ASSERT_EQ(es::ClientSubscriptions().size(), 1u);
  m_monitor.reset();
  EXPECT_TRUE(es::ClientSubscriptions().empty());
}

TEST(ESMonitorInstance, IsMadeOnceWithTheFirstGroup) {
  auto first = quelt::log::CreateLoggerGroup(quelt::log::Level::Info);
  auto second = quelt::log::CreateLoggerGroup(quelt::log::Level::Info);
  auto instance = ESMonitor::GetInstance(first);
  EXPECT_EQ(ESMonitor::GetInstance(second), instance);
  EXPECT_EQ(first->GetLoggers().size(), 1u);
  EXPECT_TRUE(second->GetLoggers().empty());
}

}  // namespace
}  // namespace telemetry::macos
