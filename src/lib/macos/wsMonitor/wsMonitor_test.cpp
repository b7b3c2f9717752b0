#include "macos/wsMonitor/wsMonitor.h"

#include <CoreFoundation/CoreFoundation.h>
#include <appkit/Control.h>
#include <corefoundation/Control.h>
#include <dispatch/dispatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"
#include "sessionMonitor/sessionMonitorTestSupport.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

namespace appkit = platform::appkit::control;
namespace cfcontrol = platform::corefoundation::control;
using ::testing::ElementsAre;
using telemetry::testing::TestSessionMonitor;

constexpr uid_t kAlice = 501;
constexpr uid_t kBob = 502;
constexpr uid_t kCarol = 503;

// alice is at the console, carol logged out, bob never logged in on the console.
class FakeLoginHistory : public UtmpxUtils {
 public:
  std::vector<quelt::PlatformString> GetLoginUsers() override { return {"root", "alice"}; }
};

class FakeUsers : public UserUtils {
 public:
  quelt::expected<std::uint32_t, TlmStatus> GetUserID(
      const quelt::PlatformString& name) const override {
    static const std::map<std::string, std::uint32_t> accounts = {
        {"root", 0}, {"alice", kAlice}, {"bob", kBob}, {"carol", kCarol}};
    const auto found = accounts.find(name);
    if (found == accounts.end()) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    return found->second;
  }
};

struct Seen {
  std::string name;
  int32_t pid;
  std::string marker;  // the user information's "marker" value; empty without one
};

// Runs the main run loop (this test's main thread) until `done` holds or the time is up.
bool RunMainUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
  }
  return true;
}

class WSMonitorTest : public ::testing::Test {
 protected:
  WSMonitorTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})) {
    appkit::Reset();
  }
  ~WSMonitorTest() override {
    m_connection.Reset();
    m_monitor.reset();
    appkit::Reset();
  }

  void Make() {
    m_monitor = std::make_shared<WSMonitor>(m_group, nullptr, std::make_shared<FakeLoginHistory>(),
                                            std::make_shared<FakeUsers>());
    m_connection = m_monitor->Subscribe([this](const IWSMonitor::WSEvent& event) {
      Seen seen{event.name, event.pid, {}};
      if (event.userInfo != nullptr) {
        seen.marker = GetStringFromCFString(static_cast<CFStringRef>(
            CFDictionaryGetValue(event.userInfo, CFSTR("marker"))));
      }
      std::lock_guard lock(m_mutex);
      m_seen.push_back(seen);
    });
  }

  // Delivers a screen-saver notification as posted by `uid`, with {"marker": marker}.
  static bool Post(const char* name, uid_t uid, const std::string& marker) {
    CFRef<CFStringRef> text(CreateCFStringFromString(name));
    CFRef<CFStringRef> value(CreateCFStringFromString(marker));
    const void* keys[] = {CFSTR("marker")};
    const void* values[] = {value.Get()};
    CFRef<CFDictionaryRef> info(CFDictionaryCreate(nullptr, keys, values, 1,
                                                   &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
    return cfcontrol::PostDistributedNotification(text.Get(), nullptr, info.Get(),
                                                  {uid, 20, 4242});
  }

  // Posts a marker notification of alice and runs the main loop until it has arrived, so that
  // everything delivered before it has been handled.
  bool Settle() {
    const std::string marker = "settle" + std::to_string(m_settles++);
    if (!Post(IWSMonitor::s_screenSaverStopEventName, kAlice, marker)) {
      return false;
    }
    return RunMainUntil([&] {
      std::lock_guard lock(m_mutex);
      return !m_seen.empty() && m_seen.back().marker == marker;
    });
  }

  // What arrived, without the settling markers.
  std::vector<std::string> Events() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> events;
    for (const Seen& seen : m_seen) {
      if (seen.marker.rfind("settle", 0) != 0) {
        events.push_back(seen.name + "|" + std::to_string(seen.pid) + "|" + seen.marker);
      }
    }
    return events;
  }

  testing::TestRoot m_root;
  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<WSMonitor> m_monitor;
  quelt::SignalConnection m_connection;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
  int m_settles = 0;
};

const std::string kStart = IWSMonitor::s_screenSaverStartEventName;
const std::string kStop = IWSMonitor::s_screenSaverStopEventName;
const std::string kActivate = IWSMonitor::s_appActivateEventName;
const std::string kDeactivate = IWSMonitor::s_appDeactivateEventName;

TEST_F(WSMonitorTest, ScreenSaverNotificationsAreTakenOnlyFromConsoleUsers) {
  Make();
  m_monitor->Start();
  struct Case {
    uid_t poster;
    const char* marker;
    bool taken;
  };
  const Case cases[] = {
      {kAlice, "alice", true},  // at the console
      {kBob, "bob", false},     // never at the console
      {kCarol, "carol", false},  // not in the login history now
      {0, "root", false},       // root is listed first by the history, but never logged in
      {4711, "nobody", false},  // no account
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Post(IWSMonitor::s_screenSaverStartEventName, c.poster, c.marker)) << c.marker;
  }
  ASSERT_TRUE(Settle());
  EXPECT_THAT(Events(), ElementsAre(kStart + "|-1|alice"));
  EXPECT_EQ(m_sink->Count("Publishing event " + kStart), 1u);
  EXPECT_EQ(m_sink->CountContaining("who is not a console user"), 4u);
}

TEST_F(WSMonitorTest, StartRegistersBothNamesOnceAndStopEndsEveryEvent) {
  Make();
  m_monitor->Start();
  m_monitor->Start();
  ASSERT_TRUE(Post(IWSMonitor::s_screenSaverStartEventName, kAlice, "a"));
  ASSERT_TRUE(Post(IWSMonitor::s_screenSaverStopEventName, kAlice, "b"));
  ASSERT_TRUE(Settle());
  appkit::ActivateApplication(100);
  appkit::ActivateApplication(200);
  EXPECT_THAT(Events(), ElementsAre(kStart + "|-1|a", kStop + "|-1|b", kActivate + "|100|",
                                    kDeactivate + "|100|", kActivate + "|200|"));
  EXPECT_EQ(m_sink->CountContaining("Registered for "), 2u);
  // Activation events are not logged.
  EXPECT_EQ(m_sink->CountContaining("Publishing event NSWorkspace"), 0u);

  m_monitor->Stop();
  m_monitor->Stop();
  EXPECT_EQ(m_sink->Count("Un-Registering from Distributed Notifications."), 1u);
  const size_t before = Events().size();
  ASSERT_TRUE(Post(IWSMonitor::s_screenSaverStartEventName, kAlice, "late"));
  appkit::ActivateApplication(300);
  // Nothing observes any more: let the main queue run what was queued.
  bool drained = false;
  dispatch_async(dispatch_get_main_queue(), [&] { drained = true; });
  ASSERT_TRUE(RunMainUntil([&] { return drained; }));
  EXPECT_EQ(Events().size(), before);
}

TEST_F(WSMonitorTest, SessionChangesRegisterTheWorkspaceObservationsAnew) {
  auto sessions = std::make_shared<TestSessionMonitor>();
  Make();
  m_monitor->SetSessionMonitor(sessions);
  m_monitor->Start();
  ASSERT_EQ(sessions->Subscribers(), 1u);

  // A log-off: no activation events until the next log-on, screen-saver events still.
  sessions->Raise(SessionEventType::Logout);
  appkit::ActivateApplication(100);
  ASSERT_TRUE(Post(IWSMonitor::s_screenSaverStartEventName, kAlice, "away"));
  ASSERT_TRUE(Settle());
  sessions->Raise(SessionEventType::Logon);
  // Locks and unlocks change nothing.
  sessions->Raise(SessionEventType::Lock);
  sessions->Raise(SessionEventType::Unlock);
  appkit::ActivateApplication(200);
  sessions->Raise(SessionEventType::Switch);
  appkit::ActivateApplication(300);
  EXPECT_THAT(Events(), ElementsAre(kStart + "|-1|away", kDeactivate + "|100|",
                                    kActivate + "|200|", kDeactivate + "|200|",
                                    kActivate + "|300|"));
  // Log-off, log-on and switch each unregister; log-on and switch register again.
  EXPECT_EQ(m_sink->Count("Unregister the workspace notifications."), 3u);
  EXPECT_EQ(m_sink->Count("Register the workspace notifications."), 2u);
  const auto info = m_sink->Lines(quelt::log::Level::Info);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[info.size() - 2], "Unregister the workspace notifications.");
  EXPECT_EQ(info.back(), "Register the workspace notifications.");

  m_monitor->Stop();
  EXPECT_EQ(sessions->Subscribers(), 0u);
}

TEST_F(WSMonitorTest, DestroyingAStartedMonitorUnregistersIt) {
  Make();
  m_monitor->Start();
  m_connection.Reset();
  m_monitor.reset();
  // Neither center reaches the freed monitor (the address sanitizer would tell).
  ASSERT_TRUE(Post(IWSMonitor::s_screenSaverStartEventName, kAlice, "gone"));
  appkit::ActivateApplication(100);
  bool drained = false;
  dispatch_async(dispatch_get_main_queue(), [&] { drained = true; });
  ASSERT_TRUE(RunMainUntil([&] { return drained; }));
  EXPECT_TRUE(Events().empty());
}

TEST(WorkspaceNotificationBridgeTest, NotificationsWithoutAnApplicationAreIgnored) {
  WorkspaceNotificationBridge bridge;
  std::vector<std::pair<WorkspaceNotificationType, int32_t>> calls;
  bridge.StartListening(
      [&](WorkspaceNotificationType type, int32_t pid) { calls.emplace_back(type, pid); });
  NSNotificationCenter* center = NSWorkspace::sharedWorkspace()->notificationCenter();
  center->postNotificationName(NSWorkspaceDidActivateApplicationNotification, nullptr);
  center->postNotificationName(NSWorkspaceDidActivateApplicationNotification, nullptr,
                               std::make_shared<NSDictionary>());
  auto info = std::make_shared<NSDictionary>();
  info->setObject(std::make_shared<NSRunningApplication>(77), NSWorkspaceApplicationKey);
  center->postNotificationName(NSWorkspaceDidDeactivateApplicationNotification, nullptr, info);
  // A second start replaces the observations: each notification is still handled once.
  bridge.StartListening(
      [&](WorkspaceNotificationType type, int32_t pid) { calls.emplace_back(type, pid); });
  center->postNotificationName(NSWorkspaceDidActivateApplicationNotification, nullptr, info);
  bridge.StopListening();
  center->postNotificationName(NSWorkspaceDidActivateApplicationNotification, nullptr, info);
  EXPECT_THAT(calls, ElementsAre(std::make_pair(WorkspaceNotificationType::AppDeactivated, 77),
                                 std::make_pair(WorkspaceNotificationType::AppActivated, 77)));
}

// The session monitor stops and starts the bridge on its thread while the window server posts
// on another: once a stop has returned, its callback is never called again.
TEST(WorkspaceNotificationBridgeTest, StopAndStartRaceWithNotificationsSafely) {
  WorkspaceNotificationBridge bridge;
  std::atomic<bool> done{false};
  std::thread poster([&] {
    pid_t pid = 1;
    while (!done) {
      appkit::ActivateApplication(pid++);
    }
  });
  for (int round = 0; round < 200; ++round) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto lateCalls = std::make_shared<std::atomic<int>>(0);
    bridge.StartListening([stopped, lateCalls](WorkspaceNotificationType, int32_t) {
      if (*stopped) {
        ++*lateCalls;
      }
    });
    std::this_thread::yield();
    bridge.StopListening();
    *stopped = true;
    std::this_thread::yield();
    EXPECT_EQ(*lateCalls, 0) << round;
  }
  done = true;
  poster.join();
  appkit::Reset();
}

}  // namespace
}  // namespace telemetry::macos
