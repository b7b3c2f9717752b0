#include "trackers/userActionTracker/userActionTracker.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "macos/authMonitor/authMonitor.h"
#include "sessionMonitor/sessionMonitorMacos.h"
#include "testSupport/captureSink.h"
#include "testSupport/loginHistory.h"
#include "testSupport/manualTimerExecutor.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/userActionTracker/userActionEvent.h"
#include "trackers/userActionTracker/userActionTrackerMacos.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
using macos::SessionObjectMacos;
using macos::UserActionTrackerMacos;

constexpr int64_t kSecond = 1000000000;

// A session monitor whose sessions and events the test makes.
class FakeSessionMonitor : public macos::SessionMonitorMacos {
 public:
  using SessionMonitorMacos::SessionMonitorMacos;

  std::list<std::shared_ptr<SessionObject>> GetSessionObjects() override {
    std::lock_guard lock(m_fakeMutex);
    return m_fakeSessions;
  }
  void AddSession(const std::string& user) {
    std::lock_guard lock(m_fakeMutex);
    m_fakeSessions.push_back(std::make_shared<SessionObjectMacos>(_TlmUuid{}, user));
  }
  void Notify(SessionEventType type, const std::shared_ptr<SessionObject>& session) {
    NotifyEvent(type, session);
  }
  size_t Subscribers() {
    std::lock_guard lock(m_subscriberLock);
    return m_subscribers.size();
  }

 private:
  std::mutex m_fakeMutex;
  std::list<std::shared_ptr<SessionObject>> m_fakeSessions;
};

// An authentication monitor whose failures the test emits.
class FakeAuthMonitor : public macos::AuthMonitor {
 public:
  explicit FakeAuthMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& group)
      : AuthMonitor(group, nullptr) {}

  TlmStatus Start() override {
    ++m_starts;
    m_running = true;
    return m_startStatus;
  }
  TlmStatus Stop() override {
    ++m_stops;
    m_running = false;
    return TlmStatus::Success;
  }
  quelt::SignalConnection SubscribeLoginFailEvent(LoginFailHandler handler) override {
    return m_signal.Connect(std::move(handler));
  }
  void Emit(SessionEventType type, const std::string& user) {
    macos::_sessionEventData record;
    record.type = type;
    record.user = user;
    m_signal.Emit(record);
  }

  TlmStatus m_startStatus = TlmStatus::Success;
  std::atomic<int> m_starts{0};
  std::atomic<int> m_stops{0};
  std::atomic<bool> m_running{false};

 private:
  quelt::Signal<const macos::_sessionEventData&> m_signal;
};

// The tracker with a start time of the test's choosing, and a way to see its state change
// under a running synthesis.
class TestTracker : public UserActionTrackerMacos {
 public:
  using UserActionTrackerMacos::UserActionTrackerMacos;

  void ForceState(TrackerState state) {
    Lock lock(m_mutex);
    m_state = state;
  }

  std::optional<macos::SystemTimePoint> m_startTime = macos::SystemTimePoint(2000s);

 protected:
  quelt::expected<macos::SystemTimePoint, TlmStatus> GetDaemonStartTime() override {
    if (!m_startTime) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    return *m_startTime;
  }
};

class UserActionTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    m_sessions = std::make_shared<FakeSessionMonitor>(m_group);
    m_auth = std::make_shared<FakeAuthMonitor>(m_group);
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Fake");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
  }
  void TearDown() override {
    m_forwarder.reset();
    m_register->Stop();
  }

  // Creates the tracker over the fakes (`sessionMonitor` may be null).
  std::shared_ptr<TestTracker> Create(std::shared_ptr<SessionMonitor> sessionMonitor) {
    EXPECT_EQ(m_register->CreateTracker<TestTracker>(kName, m_settings, m_group,
                                                     std::move(sessionMonitor), nullptr,
                                                     m_executor),
              TlmStatus::Success);
    auto tracker = std::static_pointer_cast<TestTracker>(m_register->GetTracker(kName));
    tracker->SetAuthMonitor(m_auth);
    return tracker;
  }
  std::shared_ptr<TestTracker> Create() { return Create(m_sessions); }

  // Subscribes the forwarder to the four raised events and waits until the tracker runs.
  void Subscribe(const std::shared_ptr<TestTracker>& tracker) {
    ASSERT_EQ(m_forwarder->Subscribe(kName, {Sub("Logon", 8), Sub("Logout", 8), Sub("Lock", 8),
                                             Sub("Unlock", 8)}),
              TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return tracker->GetState() == TrackerState::Started; }));
  }
  void Unsubscribe(const std::shared_ptr<TestTracker>& tracker) {
    m_forwarder->Unsubscribe(kName, std::vector<quelt::PlatformString>{"Logon", "Logout", "Lock",
                                                                       "Unlock"});
    ASSERT_TRUE(WaitFor([&] { return tracker->GetState() == TrackerState::Stopped; }));
  }

  // The data events received so far, as "Event user result status" lines.
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> lines;
    for (const auto& received : m_forwarder->TakeReceived()) {
      const auto& event = received.m_event;
      if (!event->IsDataEvent() || event->GetPropertiesDescType() != PropertiesDescType::Api) {
        continue;
      }
      const EventData& data = *event->GetData();
      std::string line = event->GetEventName();
      for (const auto& property : data.GetApiPropertiesDesc(1)) {
        if (property.m_name == "user" || property.m_name == "result" ||
            property.m_name == "event_status") {
          line += " " + property.m_toString(data);
        }
      }
      lines.push_back(line);
      m_times.push_back(data.GetTriggerTime());
    }
    return lines;
  }

  static constexpr const char* kName = "UserActionTracker";
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<ManualTimerExecutor> m_executor = std::make_shared<ManualTimerExecutor>();
  std::shared_ptr<FakeSessionMonitor> m_sessions;
  std::shared_ptr<FakeAuthMonitor> m_auth;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::vector<TlmTimePoint> m_times;
};

TEST_F(UserActionTrackerTest, SessionTypesOneToFourBecomeTheFourEventsAndOthersNothing) {
  auto tracker = Create();
  Subscribe(tracker);
  auto alice = std::make_shared<SessionObjectMacos>(_TlmUuid{}, "alice");
  for (uint32_t type = 1; type <= 5; ++type) {
    m_sessions->Notify(static_cast<SessionEventType>(type), alice);
  }
  // Without a usable session object nothing is raised.
  m_sessions->Notify(SessionEventType::Lock, nullptr);
  m_sessions->Notify(SessionEventType::Lock, std::make_shared<SessionObject>(_TlmUuid{}));
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Logon complete alice success",
                                                    "Logout complete alice ",
                                                    "Lock complete alice ",
                                                    "Unlock complete alice "}));
  EXPECT_TRUE(m_sink->Contains("Invalid Session type: 5"));
  EXPECT_EQ(m_sink->Count("SessionMonitorCallback invoked"), 7u);
  for (const char* line : {"Logon event received, raising event",
                           "Logout event received, raising event",
                           "Unlock event received, raising event"}) {
    EXPECT_EQ(m_sink->Count(line), 1u) << line;
  }
  EXPECT_EQ(m_sink->Count("Lock event received, raising event"), 3u);
}

TEST_F(UserActionTrackerTest, AFailedAuthenticationIsAFailedLogon) {
  auto tracker = Create();
  Subscribe(tracker);
  m_auth->Emit(SessionEventType::LogonFailure, "bob");
  // The monitor's other records are not failures.
  m_auth->Emit(SessionEventType::Lock, "bob");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Logon complete bob failed"});
  EXPECT_TRUE(m_sink->Contains("Logon fail event received, raising event"));
}

TEST_F(UserActionTrackerTest, MonitorsAreFollowedOnlyWhileAForwarderIsSubscribed) {
  auto tracker = Create();
  auto alice = std::make_shared<SessionObjectMacos>(_TlmUuid{}, "alice");
  EXPECT_EQ(m_sessions->Subscribers(), 0u);
  EXPECT_FALSE(m_auth->m_running);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Subscribe(tracker);
    EXPECT_EQ(m_sessions->Subscribers(), 1u);
    EXPECT_TRUE(m_auth->m_running);
    EXPECT_EQ(m_auth->m_starts, round);
    m_sessions->Notify(SessionEventType::Lock, alice);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Lock complete alice "});

    Unsubscribe(tracker);
    EXPECT_EQ(m_sessions->Subscribers(), 0u);
    EXPECT_FALSE(m_auth->m_running);
    EXPECT_EQ(m_auth->m_stops, round);
    m_sessions->Notify(SessionEventType::Lock, alice);
    m_auth->Emit(SessionEventType::LogonFailure, "alice");
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{});
  }
}

TEST_F(UserActionTrackerTest, AStartWithoutASessionMonitorFails) {
  auto broken = Create(nullptr);
  EXPECT_EQ(m_forwarder->Subscribe(kName, Sub("Logon", 8)), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return m_sink->Contains("Invalid data of session monitor instance"); }));
  EXPECT_NE(broken->GetState(), TrackerState::Started);
  m_forwarder->Unsubscribe(kName, quelt::PlatformString("Logon"));
}

TEST_F(UserActionTrackerTest, AFailedAuthMonitorStartIsLoggedAndSessionsStillCount) {
  m_auth->m_startStatus = TlmStatus::InvalidState;
  auto tracker = Create();
  Subscribe(tracker);
  EXPECT_TRUE(m_sink->CountContaining("Failed to start the auth monitor, status: ") == 1u);
  m_sessions->Notify(SessionEventType::Logon, std::make_shared<SessionObjectMacos>(_TlmUuid{}, "eve"));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Logon complete eve success"});
}

TEST_F(UserActionTrackerTest, HandlersOfADestroyedTrackerDoNothing) {
  // A tracker that is never stopped leaves its handlers with the monitors.
  {
    auto tracker = std::make_shared<TestTracker>(kName, m_settings, m_group, m_sessions, nullptr,
                                                 m_executor);
    tracker->SetAuthMonitor(m_auth);
    ASSERT_EQ(tracker->Init(), TlmStatus::Success);
    ASSERT_EQ(tracker->Subscribe(m_forwarder, {Sub("Logon", 8)}), TlmStatus::Success);
    ASSERT_EQ(m_sessions->Subscribers(), 1u);
  }
  m_sessions->Notify(SessionEventType::Logon,
                     std::make_shared<SessionObjectMacos>(_TlmUuid{}, "alice"));
  m_executor->Advance(2 * kSecond);
  EXPECT_FALSE(m_sink->Contains("SessionMonitorCallback invoked"));
}

// The login history of the synthesis cases: the daemon started at 2000 s (TestTracker).
class UserActionSynthesisTest : public UserActionTrackerTest {
 protected:
  void SetUp() override {
    UserActionTrackerTest::SetUp();
    WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                      {kLoginRecord, "bob", "console", 1500},
                                      {kLoginRecord, "alice", "console", 2500, 250000}});
    for (const char* user : {"root", "bob", "alice", "carol"}) {
      m_sessions->AddSession(user);
    }
  }

  TestRoot m_root;
};

TEST_F(UserActionSynthesisTest, OnlySessionsBegunAfterTheDaemonStartedGetALogonASecondLater) {
  auto tracker = Create();
  Subscribe(tracker);
  m_executor->Advance(kSecond - 1);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{});
  m_executor->Advance(kSecond);
  // root is compared by the boot time, bob logged in before the daemon, carol never did.
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Logon complete alice success"});
  ASSERT_EQ(m_times.size(), 1u);
  EXPECT_EQ(m_times[0].time_since_epoch().count(), 2500250000);

  // Once it ran, a later start synthesizes nothing.
  Unsubscribe(tracker);
  Subscribe(tracker);
  m_executor->Advance(10 * kSecond);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{});
}

TEST_F(UserActionSynthesisTest, AStopWithinTheSecondCancelsItAndTheNextStartSchedulesItAgain) {
  auto tracker = Create();
  Subscribe(tracker);
  m_executor->Advance(kSecond / 2);
  Unsubscribe(tracker);
  m_executor->Advance(5 * kSecond);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{});

  Subscribe(tracker);
  m_executor->Advance(7 * kSecond);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Logon complete alice success"});
}

TEST_F(UserActionSynthesisTest, ASynthesisThatFindsTheTrackerStoppingIsTriedAgainAtTheNextStart) {
  auto tracker = Create();
  Subscribe(tracker);
  // The timer fires while a stop is under way.
  tracker->ForceState(TrackerState::Stopping);
  m_executor->Advance(kSecond);
  EXPECT_TRUE(m_sink->Contains("Invalid state to synthetize logon event."));
  tracker->ForceState(TrackerState::Started);
  Unsubscribe(tracker);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{});

  Subscribe(tracker);
  m_executor->Advance(3 * kSecond);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Logon complete alice success"});
}

TEST_F(UserActionSynthesisTest, AnUnknownStartTimeIsWarnedOnceAndSynthesizesNothing) {
  auto tracker = Create();
  tracker->m_startTime.reset();
  Subscribe(tracker);
  m_executor->Advance(kSecond);
  Unsubscribe(tracker);
  Subscribe(tracker);
  m_executor->Advance(5 * kSecond);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{});
  EXPECT_EQ(m_sink->Count("Cannot retrieve kv7orsk start time."), 1u);
}

}  // namespace
}  // namespace telemetry::testing
