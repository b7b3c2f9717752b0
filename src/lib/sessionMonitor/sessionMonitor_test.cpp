#include "sessionMonitor/sessionMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testSupport/captureSink.h"

namespace telemetry {
namespace {

// The base with the derived monitor's part reduced to what the tests drive.
class TestSessionMonitor : public SessionMonitor {
 public:
  using SessionMonitor::SessionMonitor;

  TlmStatus StartMonitor() override {
    std::lock_guard lock(m_subscriberLock);
    SetMonitorStateUnsafe(SessionMonitorState::Running);
    return TlmStatus::Success;
  }
  TlmStatus StopMonitor() override {
    std::lock_guard lock(m_subscriberLock);
    SetMonitorStateUnsafe(SessionMonitorState::Stopped);
    return TlmStatus::Success;
  }
  std::shared_ptr<SessionObject> GetSessionObjectByProcess(
      const std::shared_ptr<ProcessObject>&) override {
    return nullptr;
  }
  void OnSessionEvent(const std::shared_ptr<SessionEvent>&) override {}
  bool AddSessionObject(const std::shared_ptr<SessionEvent>&) override { return false; }
  bool RemoveSessionObject(const std::shared_ptr<SessionEvent>&) override { return false; }

  using SessionMonitor::NotifyEvent;
};

class SessionMonitorTest : public ::testing::Test {
 protected:
  SessionMonitorTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_monitor(std::make_unique<TestSessionMonitor>(m_group)) {}

  // Subscribes a handler pair that records into `log` under `name`.
  TlmStatus SubscribeRecorder(const std::string& name, uint32_t& key, bool withStatus = true) {
    SessionMonitor::StatusHandler status;
    if (withStatus) {
      status = [this, name](bool running) {
        m_log.push_back(name + " status " + (running ? "running" : "stopped"));
      };
    }
    return m_monitor->Subscribe(
        status,
        [this, name](SessionEventType type, const std::shared_ptr<SessionObject>& session) {
          auto user = std::dynamic_pointer_cast<macos::SessionObjectMacos>(session);
          m_log.push_back(name + " event " + std::to_string(static_cast<uint32_t>(type)) + " " +
                          (user ? user->userName : "?"));
        },
        key);
  }

  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::unique_ptr<TestSessionMonitor> m_monitor;
  std::vector<std::string> m_log;
};

TEST_F(SessionMonitorTest, KeysCountUpAndAreNeverReused) {
  uint32_t first = 0;
  ASSERT_EQ(SubscribeRecorder("a", first), TlmStatus::Success);
  EXPECT_EQ(first, 1u);
  // A key that is subscribed cannot subscribe again, and is left as it is.
  uint32_t again = first;
  EXPECT_EQ(SubscribeRecorder("b", again), TlmStatus::AlreadyExists);
  EXPECT_EQ(again, 1u);
  EXPECT_EQ(m_monitor->UnSubscribe(first), TlmStatus::Success);
  uint32_t second = first;  // no longer subscribed: overwritten
  ASSERT_EQ(SubscribeRecorder("c", second), TlmStatus::Success);
  EXPECT_EQ(second, 2u);
  // Unsubscribing a key nobody has succeeds too.
  EXPECT_EQ(m_monitor->UnSubscribe(77), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Subscribe session monitor with key 1"));
  EXPECT_TRUE(m_sink->Contains("UnSubscribe session monitor with key 1"));
  EXPECT_TRUE(m_sink->Contains("UnSubscribe session monitor with key 77"));
}

TEST_F(SessionMonitorTest, AnEventHandlerIsRequired) {
  uint32_t key = 5;
  EXPECT_EQ(m_monitor->Subscribe([](bool) {}, nullptr, key), TlmStatus::InvalidParam);
  EXPECT_EQ(key, 5u);
  // Nothing was subscribed: the first real key is still 1.
  uint32_t next = 0;
  ASSERT_EQ(SubscribeRecorder("a", next), TlmStatus::Success);
  EXPECT_EQ(next, 1u);
}

TEST_F(SessionMonitorTest, StatusChangesAreAnnouncedOnceToStatusSubscribers) {
  uint32_t withStatus = 0;
  uint32_t eventsOnly = 0;
  ASSERT_EQ(SubscribeRecorder("a", withStatus), TlmStatus::Success);
  ASSERT_EQ(SubscribeRecorder("b", eventsOnly, false), TlmStatus::Success);
  EXPECT_FALSE(m_monitor->GetMonitorIsRunning());
  m_monitor->StartMonitor();
  m_monitor->StartMonitor();
  EXPECT_TRUE(m_monitor->GetMonitorIsRunning());
  m_monitor->StopMonitor();
  m_monitor->StopMonitor();
  EXPECT_FALSE(m_monitor->GetMonitorIsRunning());
  EXPECT_EQ(m_log, (std::vector<std::string>{"a status running", "a status stopped"}));
  EXPECT_EQ(m_sink->Count("Notify running status true to all subscribers."), 1u);
}

TEST_F(SessionMonitorTest, EventsReachEverySubscriberInOrderUntilItLeaves) {
  uint32_t a = 0;
  uint32_t b = 0;
  ASSERT_EQ(SubscribeRecorder("a", a), TlmStatus::Success);
  ASSERT_EQ(SubscribeRecorder("b", b, false), TlmStatus::Success);
  auto session = std::make_shared<macos::SessionObjectMacos>(_TlmUuid{1, 2, 3, {4}}, "alice");
  m_monitor->NotifyEvent(SessionEventType::Lock, session);
  m_monitor->UnSubscribe(a);
  m_monitor->NotifyEvent(SessionEventType::Unlock, session);
  EXPECT_EQ(m_log, (std::vector<std::string>{"a event 3 alice", "b event 3 alice",
                                              "b event 4 alice"}));
  EXPECT_TRUE(m_sink->Contains("Notify session event with type 4 to all subscribers."));
  // Destroying the monitor disconnects the rest.
  m_monitor.reset();
  EXPECT_TRUE(m_sink->Contains("Session monitor is destroyed."));
}

TEST(SessionObject, SharesOneIdentifierAmongItsReferences) {
  const _TlmUuid id{0xabcdef01, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::shared_ptr<SessionObject> one = std::make_shared<macos::SessionObjectMacos>(id, "bob");
  std::shared_ptr<SessionObject> two = one;
  EXPECT_EQ(*one->GetSessionIdentifier(), id);
  EXPECT_EQ(one->GetSessionIdentifier(), two->GetSessionIdentifier());
  EXPECT_EQ(std::dynamic_pointer_cast<macos::SessionObjectMacos>(two)->userName, "bob");
}

}  // namespace
}  // namespace telemetry
