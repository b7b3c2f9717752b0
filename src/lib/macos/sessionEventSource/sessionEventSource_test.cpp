#include "macos/sessionEventSource/sessionEventSource.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "systemconfiguration/Control.h"
#include "testSupport/captureSink.h"
#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace telemetry::macos {
namespace {

namespace sc = platform::systemconfiguration::control;
using testing::kBootRecord;
using testing::kLoginRecord;
using testing::kLogoutRecord;

constexpr int64_t kSecond = 1'000'000;

// What one subscriber received, as "type user seconds".
class Events {
 public:
  SessionEventSource::Handler Handler() {
    return [this](const _sessionEventData& event) {
      std::lock_guard lock(m_mutex);
      m_seen.push_back(std::to_string(static_cast<uint32_t>(event.type)) + " " + event.user + " " +
                       std::to_string(event.timestamp.time_since_epoch().count() / kSecond));
    };
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  bool WaitForCount(size_t count) const {
    return testing::WaitFor([&] { return Seen().size() >= count; });
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

class SessionEventSourceTest : public ::testing::Test {
 protected:
  SessionEventSourceTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})) {
    sc::Reset();
  }
  ~SessionEventSourceTest() override {
    m_source.reset();
    sc::Reset();
  }

  void Start(std::optional<std::string> consoleUser) {
    sc::SetConsoleUser(std::move(consoleUser));
    m_source = std::make_unique<SessionEventSource>();
    ASSERT_EQ(m_source->Init(m_group), TlmStatus::Success);
    ASSERT_EQ(m_source->StartListening(), TlmStatus::Success);
  }
  // Reports `user` at the console until the source has seen it twice in a row: then it watches
  // the console, and `user` is its current user.
  void SettleOn(const std::string& user) {
    const std::string line = "User " + user + " is not updated.";
    const size_t before = m_sink->Count(line);
    ASSERT_TRUE(testing::WaitFor([&] {
      sc::SetConsoleUser(user);
      return testing::WaitFor([&] { return m_sink->Count(line) > before; },
                              std::chrono::milliseconds(50));
    })) << user;
  }
  void Console(const std::string& user) { sc::SetConsoleUser(user); }

  testing::TestRoot m_root;
  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::unique_ptr<SessionEventSource> m_source;
};

TEST_F(SessionEventSourceTest, ConsoleChangesBecomeLogonsSwitchesAndLogouts) {
  testing::WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000},
                                             {kLoginRecord, "alice", "console", 1100},
                                             {kLoginRecord, "alice", "ttys000", 1150}});
  Start("alice");
  EXPECT_TRUE(m_sink->Contains("Initialized"));
  Events first;
  Events second;
  EXPECT_EQ(m_source->Subscribe(first.Handler()), 0u);
  EXPECT_EQ(m_source->Subscribe(second.Handler()), 1u);
  ASSERT_EQ(m_source->GetCurrentSessions().size(), 2u);
  EXPECT_EQ(m_source->GetCurrentSessions()[0].user, "root");
  EXPECT_EQ(m_source->GetCurrentSessions()[1].user, "alice");
  EXPECT_EQ(m_source->GetCurrentSessions()[1].loginTime.time_since_epoch().count(), 1100 * kSecond);

  // alice was at the console at the start: that is no event.
  SettleOn("alice");
  // The login window without a newer log-out of alice (a switch to the login window): nothing,
  // and alice stays the current user.
  Console("loginwindow");
  SettleOn("alice");

  // bob logs in for the first time since the boot; alice's session is switched back to.
  testing::AppendLoginHistory(m_root.Path(), {{kLoginRecord, "bob", "console", 1200}});
  Console("bob");
  ASSERT_TRUE(first.WaitForCount(1));
  Console("alice");
  ASSERT_TRUE(first.WaitForCount(2));
  EXPECT_EQ(m_source->GetCurrentSessions().size(), 3u);

  // alice logs out: the event carries her log-in time.
  testing::AppendLoginHistory(m_root.Path(), {{kLogoutRecord, "alice", "console", 1300}});
  Console("");
  ASSERT_TRUE(first.WaitForCount(3));
  Console("bob");
  ASSERT_TRUE(first.WaitForCount(4));
  SettleOn("bob");

  const std::vector<std::string> expected = {"1 bob 1200", "5 alice 1100", "2 alice 1100",
                                             "5 bob 1200"};
  EXPECT_EQ(first.Seen(), expected);
  EXPECT_EQ(second.Seen(), expected);
  EXPECT_TRUE(m_sink->Contains("Send event with user bob, type 1 and timestamp 1200000000"));
  EXPECT_TRUE(m_sink->Contains("Send event with user alice, type 2 and timestamp 1100000000"));
  // alice's session is gone from what the source knows.
  const auto sessions = m_source->GetCurrentSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].user, "bob");

  // After the stop nothing more comes.
  ASSERT_EQ(m_source->StopListening(), TlmStatus::Success);
  Console("alice");
  EXPECT_EQ(first.Seen().size(), 4u);
}

TEST_F(SessionEventSourceTest, KeysAreTheSmallestFreeNumbers) {
  Start(std::nullopt);
  EXPECT_EQ(m_source->Subscribe([](const _sessionEventData&) {}), 0u);
  EXPECT_EQ(m_source->Subscribe([](const _sessionEventData&) {}), 1u);
  EXPECT_EQ(m_source->Subscribe([](const _sessionEventData&) {}), 2u);
  m_source->Unsubscribe(0);
  EXPECT_EQ(m_source->Subscribe([](const _sessionEventData&) {}), 0u);
  m_source->Unsubscribe(1);
  m_source->Unsubscribe(1);
  EXPECT_TRUE(m_sink->Contains("Client 1 has not subscribed session event source."));
  EXPECT_EQ(m_source->Subscribe([](const _sessionEventData&) {}), 1u);
  EXPECT_EQ(m_source->Subscribe([](const _sessionEventData&) {}), 3u);
}

TEST_F(SessionEventSourceTest, WithoutALoginRecordEveryNewConsoleUserIsASwitch) {
  // No history at all: the boot time is the epoch, and no log-in is ever newer.
  Start("");
  Events events;
  m_source->Subscribe(events.Handler());
  SettleOn("");  // nobody, as at the start
  SettleOn("ada");
  Console("grace");
  ASSERT_TRUE(events.WaitForCount(2));
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"5 ada 0", "5 grace 0"}));
}

// A stop that comes before the worker has begun its loop, or while it sets up, still ends it.
TEST_F(SessionEventSourceTest, AStopRightAfterTheStartEndsTheWorker) {
  sc::SetConsoleUser("alice");
  for (int round = 0; round < 50; ++round) {
    SessionEventSource source;
    source.Init(m_group);
    source.StartListening();
    source.StopListening();
    source.StartListening();
  }  // the destructor stops it again
}

TEST_F(SessionEventSourceTest, TheChangeMonitorRefusesAnEmptyOrASecondHandler) {
  auto logger = quelt::log::CreateLogger("test");
  m_group->AddLogger(logger);
  SessionChangeMonitor monitor(logger);
  monitor.StartListening(nullptr);
  EXPECT_TRUE(m_sink->Contains("User change callback is nullptr, return."));
  std::mutex mutex;
  std::vector<std::string> users;
  monitor.StartListening([&](const quelt::PlatformString& user, bool initial) {
    std::lock_guard lock(mutex);
    users.push_back(user + (initial ? " initial" : ""));
  });
  monitor.StartListening([](const quelt::PlatformString&, bool) { ADD_FAILURE(); });
  EXPECT_TRUE(m_sink->Contains("Monitor has started listening, return."));
  ASSERT_TRUE(testing::WaitFor([&] {
    sc::SetConsoleUser("ada");
    std::lock_guard lock(mutex);
    return !users.empty();
  }));
  SessionChangeMonitor::UserChangeCallback(nullptr, nullptr, nullptr);  // ignored
  monitor.StopListening();
  std::lock_guard lock(mutex);
  for (const auto& user : users) {
    // The first may be the console user found when the worker began.
    EXPECT_TRUE(user == "ada" || user == "ada initial") << user;
  }
}

}  // namespace
}  // namespace telemetry::macos
