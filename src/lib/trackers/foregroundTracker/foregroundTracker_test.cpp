#include "trackers/foregroundTracker/foregroundTracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "macos/nativeLibMonitor/recordingNativeLib.h"
#include "processMonitor/processMonitorMacos.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/foregroundTracker/foregroundTrackerMacos.h"

namespace telemetry::testing {
namespace {

using macos::EsProcess;
using macos::ForegroundTrackerMacos;
using macos::IWSMonitor;
using macos::ProcessMonitorMacos;
using quelt::config::Key;
using quelt::config::Value;

constexpr const char* kTracker = "ForegroundTracker";
constexpr int64_t kMs = 1000;  // microseconds
constexpr int64_t kBase = 1'700'000'000'000 * kMs;
constexpr uint64_t kStart = 1'699'999'000'000'000;  // the processes' start, microseconds
constexpr uint32_t kExec = 9;
constexpr uint32_t kExit = 15;

TlmTimePoint At(int64_t micros) {
  return TlmTimePoint(std::chrono::microseconds(kBase + micros));
}

// A workspace monitor whose notifications the test posts, with the times it chooses.
class FakeWorkspace : public IWSMonitor {
 public:
  void Start() override {}
  void Stop() override {}
  quelt::SignalConnection Subscribe(Handler handler) override {
    return m_signal.Connect(std::move(handler));
  }
  void Post(const char* name, int32_t pid, TlmTimePoint time) const {
    m_signal.Emit(WSEvent(time, name, nullptr, pid));
  }
};

class FixedOS : public SystemInfo {
 public:
  explicit FixedOS(uint32_t major) : SystemInfo(nullptr, nullptr), m_major(major) {}
  uint32_t GetOSMajorVer() const override { return m_major; }

 private:
  const uint32_t m_major;
};

class FakeUsers : public macos::UserUtils {
 public:
  quelt::PlatformString GetUserName(std::uint32_t uid) override { return uid == 501 ? "ada" : ""; }
};

std::shared_ptr<EsProcess> EsRecord(uint32_t type, int32_t pid, const std::string& path) {
  auto process = std::make_shared<EsProcess>();
  process->eventType = type;
  process->pid = pid;
  process->ppid = 1;
  process->euid = 501;
  process->path = path;
  process->startTime = kStart;
  process->exitTime = kStart + 1;
  return process;
}

// What one property of a raised event reads: its text, or "<absent>".
std::string Read(const TrackerEvent& event, const std::string& name) {
  const EventData& data = *event.GetData();
  for (const auto& p : data.GetPropertiesDesc(1, PropertiesDescType::Quorv)) {
    if (p.m_name == name) {
      return p.m_hasValue(data) ? std::string(p.m_toString(data)) : "<absent>";
    }
  }
  return "<missing>";
}

class ForegroundTrackerTest : public ::testing::Test {
 protected:
  ForegroundTrackerTest() {
    InstalledMonitor::Install(m_native);
    m_monitor->SetUserUtils(std::make_shared<FakeUsers>());
    EXPECT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
    Set("MacWSMonitor/Enabled", Value(true));
  }
  ~ForegroundTrackerTest() override {
    m_forwarder.reset();
    m_register->Stop();
    InstalledMonitor::Install(nullptr);
  }

  void Set(const char* key, Value value) {
    ASSERT_TRUE(m_settings->WriteValue(Key(key, '/'), std::move(value)));
  }

  void Create(std::shared_ptr<ProcessMonitor> monitor, std::shared_ptr<SystemInfo> info,
              std::shared_ptr<IWSMonitor> workspace) {
    ASSERT_EQ(m_register->CreateTracker<ForegroundTrackerMacos>(
                  kTracker, m_settings, m_group, std::move(monitor), std::move(info),
                  std::move(workspace), std::shared_ptr<macos::NativeLibMonitor>(m_native)),
              TlmStatus::Success);
    m_tracker = m_register->GetTracker(kTracker);
    m_forwarder = *m_register->CreateForwarder<FakeForwarder>("Quorv");
  }
  // The tracker over the process monitor, macOS 14 and the fake workspace, subscribed.
  void CreateAndSubscribe() {
    Create(m_monitor, m_os14, m_workspace);
    Subscribe();
  }
  void Subscribe() {
    ASSERT_EQ(m_forwarder->Subscribe(
                  kTracker, {Sub("Application Foreground", 8, 1, PropertiesDescType::Quorv)}),
              TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Started; }));
  }
  void Unsubscribe() {
    m_forwarder->Unsubscribe(kTracker, std::vector<quelt::PlatformString>{"Application Foreground"});
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  }

  // A running application of uid 501 that the process monitor knows.
  std::string Launch(int32_t pid) {
    const std::string bundle = m_root.Path() + "/Applications/Foo.app";
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>NSHumanReadableCopyright</key><string>© Foo</string>"
              "<key>CFBundleShortVersionString</key><string>3.2</string></dict></plist>\n");
    const std::string path = bundle + "/Contents/MacOS/Foo";
    m_monitor->EsProcessCallback(EsRecord(kExec, pid, path));
    return path;
  }
  void Activate(int32_t pid, int64_t micros) const {
    m_workspace->Post(IWSMonitor::s_appActivateEventName, pid, At(micros));
  }
  void Deactivate(int32_t pid, int64_t micros) const {
    m_workspace->Post(IWSMonitor::s_appDeactivateEventName, pid, At(micros));
  }
  // The data events received since the last call.
  std::vector<std::shared_ptr<TrackerEvent>> TakeEvents() {
    std::vector<std::shared_ptr<TrackerEvent>> events;
    for (auto& received : m_forwarder->TakeReceived()) {
      if (received.m_event->IsDataEvent()) {
        events.push_back(received.m_event);
      }
    }
    return events;
  }
  size_t Lines(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : m_sink->Texts()) {
      n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  TestRoot m_root;
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<ManualTimerExecutor> m_executor = std::make_shared<ManualTimerExecutor>();
  std::shared_ptr<ProcessMonitorMacos> m_monitor =
      std::make_shared<ProcessMonitorMacos>(m_settings, m_group, nullptr, m_executor);
  std::shared_ptr<RecordingLib> m_lib = std::make_shared<RecordingLib>();
  std::shared_ptr<InstalledMonitor> m_native = std::make_shared<InstalledMonitor>(m_group, m_lib);
  std::shared_ptr<FakeWorkspace> m_workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FixedOS> m_os14 = std::make_shared<FixedOS>(14);
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<Tracker> m_tracker;
};

TEST_F(ForegroundTrackerTest, PeriodsLongerThan5000WholeMillisecondsAreReported) {
  CreateAndSubscribe();
  struct Case {
    const char* what;
    int64_t activated;    // microseconds after the base
    int64_t deactivated;
    bool reported;
    const char* duration;
  };
  const Case cases[] = {
      {"exactly 5000 ms", 0, 5000 * kMs, false, ""},
      {"5001 ms", 0, 5001 * kMs, true, "5001"},
      {"5000.999 ms, cut to 5000", 0, 5000 * kMs + 999, false, ""},
      {"5000.001 ms, cut to 5001", 999, 5001 * kMs, true, "5001"},
      {"a minute", 0, 60'000 * kMs, true, "60000"},
  };
  int32_t pid = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Launch(++pid);
    Activate(pid, c.activated);
    Deactivate(pid, c.deactivated);
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u);
    if (!c.reported) {
      EXPECT_EQ(Lines("Foreground event is filtered, pid " + std::to_string(pid)), 1u);
      continue;
    }
    const TrackerEvent& event = *events.front();
    EXPECT_EQ(event.GetEventName(), "Application Foreground");
    EXPECT_EQ(Read(event, "duration_millis"), c.duration);
    EXPECT_EQ(Read(event, "process_id"), std::to_string(pid));
    // The event's time is the activation's.
    EXPECT_EQ(event.GetData()->GetTriggerTime(), At(c.activated));
    EXPECT_EQ(Read(event, "activation_time"), fmt::format("2023-11-14 22:13:20.{:06}", c.activated));
    EXPECT_EQ(Read(event, "create_time"), "2023-11-14 21:56:40.000000");
    EXPECT_EQ(Read(event, "application"), "Foo.app");
    EXPECT_EQ(Read(event, "app_path"), path);
    EXPECT_EQ(Read(event, "name"), "Foo.app");
    EXPECT_EQ(Read(event, "publisher"), "© Foo");
    EXPECT_EQ(Read(event, "version"), "3.2");
    EXPECT_EQ(Read(event, "user"), "ada");
    EXPECT_EQ(Read(event, "event_status"), "complete");
    for (const char* present : {"processor", "physical_memory_bytes", "system_type"}) {
      EXPECT_NE(Read(event, present), "<absent>") << present;
    }
    for (const char* absent : {"domain", "session", "is_loaded_from_tw", "tw_package_id"}) {
      EXPECT_EQ(Read(event, absent), "<absent>") << absent;
    }
    EXPECT_FALSE(event.GetEventId());
  }
}

TEST_F(ForegroundTrackerTest, EachPeriodEndsOnlyThroughItsOwnDeactivationOrExit) {
  CreateAndSubscribe();
  Launch(701);
  Launch(702);

  // A second activation of one process drops the first period without an event.
  Activate(701, 0);
  Activate(701, 10'000 * kMs);
  Deactivate(701, 16'000 * kMs);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Read(*events[0], "duration_millis"), "6000");

  // Switching from 701 to 702: 702's activation does not end 701's period.
  Activate(701, 20'000 * kMs);
  Activate(702, 21'000 * kMs);
  EXPECT_TRUE(TakeEvents().empty());
  Deactivate(701, 27'000 * kMs);
  Deactivate(702, 28'000 * kMs);
  events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Read(*events[0], "process_id"), "701");
  EXPECT_EQ(Read(*events[0], "duration_millis"), "7000");
  EXPECT_EQ(Read(*events[1], "process_id"), "702");
  EXPECT_EQ(Read(*events[1], "duration_millis"), "7000");

  // A deactivation without a period, and the screen saver's notifications.
  Deactivate(701, 30'000 * kMs);
  EXPECT_EQ(Lines("Missing foreground app object when receiving deactivate events. pid 701"), 1u);
  Activate(-1, 31'000 * kMs);
  EXPECT_EQ(Lines("Invalid process id -1 of workspace notification callback"), 1u);
  EXPECT_TRUE(TakeEvents().empty());

  // An exit in front ends the period when it is handled; an exit of another changes nothing.
  const std::string path = Launch(703);
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  m_workspace->Post(IWSMonitor::s_appActivateEventName, 703, now - std::chrono::seconds(6));
  m_monitor->EsProcessCallback(EsRecord(kExit, 702, path));
  EXPECT_TRUE(TakeEvents().empty());
  m_monitor->EsProcessCallback(EsRecord(kExit, 703, path));
  events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GE(std::stoll(Read(*events[0], "duration_millis")), 6000);
  Deactivate(703, 40'000 * kMs);
  EXPECT_EQ(Lines("Missing foreground app object when receiving deactivate events. pid 703"), 1u);
}

TEST_F(ForegroundTrackerTest, APeriodWithoutProcessObjectWaitsAndLeavesWithItsProcess) {
  CreateAndSubscribe();
  // The process monitor does not know 801 when it comes to the front, nor when it leaves.
  Activate(801, 0);
  Deactivate(801, 6000 * kMs);
  EXPECT_EQ(Lines("Can't find process object for foreground event. pid 801"), 1u);
  EXPECT_TRUE(TakeEvents().empty());
  // Its exit brings the process object: the period ends there and leaves the cache.
  const std::string path = m_root.Path() + "/Applications/Bar.app/Contents/MacOS/Bar";
  m_monitor->EsProcessCallback(EsRecord(kExit, 801, path));
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Read(*events[0], "app_path"), path);
  Deactivate(801, 7000 * kMs);
  EXPECT_EQ(Lines("Missing foreground app object when receiving deactivate events. pid 801"), 1u);
}

TEST_F(ForegroundTrackerTest, WithoutAProcessMonitorNothingIsReported) {
  Create(nullptr, m_os14, m_workspace);
  Subscribe();
  Activate(901, 0);
  Deactivate(901, 6000 * kMs);
  Activate(902, 0);
  Deactivate(902, 60'000 * kMs);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Lines("Can't find process object for foreground event. pid"), 2u);
  // Without system information the workspace is the input, and no device fields are filled.
}

TEST_F(ForegroundTrackerTest, AStopDropsThePeriodsInFrontAndARestartSubscribesAnew) {
  CreateAndSubscribe();
  Launch(1001);
  Activate(1001, 0);
  Unsubscribe();
  Subscribe();
  Deactivate(1001, 6000 * kMs);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Lines("Missing foreground app object when receiving deactivate events. pid 1001"), 1u);
  // Each start took a new key of the process monitor; a period after the restart is reported.
  Activate(1001, 10'000 * kMs);
  Deactivate(1001, 16'000 * kMs);
  EXPECT_EQ(TakeEvents().size(), 1u);
}

TEST_F(ForegroundTrackerTest, BeforeMacOS14TheNativeRecordsDriveIt) {
  Create(m_monitor, std::make_shared<FixedOS>(13), m_workspace);
  Subscribe();
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"register user", "register process"}));
  Launch(1101);
  process_event_t record{};
  record.pid = 1101;
  record.eventType = PE_APPLICATION_ACTIVATED;
  m_lib->process(&record);
  EXPECT_EQ(Lines("Handled application activate events, pid 1101"), 1u);
  // The workspace is not listened to on this path.
  Deactivate(1101, 6000 * kMs);
  EXPECT_EQ(Lines("Handled application deactivate events, pid 1101"), 0u);
  // The native records are timed when handled: this period is far too short to be reported.
  record.eventType = PE_APPLICATION_DEACTIVATED;
  m_lib->process(&record);
  EXPECT_EQ(Lines("Handled application deactivate events, pid 1101"), 1u);
  EXPECT_EQ(Lines("Foreground event is filtered, pid 1101"), 1u);
  Unsubscribe();
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"unregister process", "unregister user"}));
}

TEST_F(ForegroundTrackerTest, OnTheWorkspacePathTheStartNeedsTheMonitorAndWarnsWhenItIsOff) {
  Set("MacWSMonitor/Enabled", Value(false));
  CreateAndSubscribe();
  EXPECT_EQ(Lines("The workspace monitor is off (MacWSMonitor/Enabled is false)"), 1u);
  Unsubscribe();
  Set("MacWSMonitor/Enabled", Value(true));
  Subscribe();
  EXPECT_EQ(Lines("The workspace monitor is off"), 1u);
  m_forwarder.reset();
  m_register->Stop();
  ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);

  // Without system information the workspace path is taken, and without its monitor the
  // start fails.
  Create(m_monitor, nullptr, nullptr);
  ASSERT_EQ(m_forwarder->Subscribe(
                kTracker, {Sub("Application Foreground", 8, 1, PropertiesDescType::Quorv)}),
            TlmStatus::Success);
  EXPECT_TRUE(WaitFor(
      [&] { return Lines("WsMonitor has not been initialized when start foreground tracker") == 1; }));
  EXPECT_NE(m_tracker->GetState(), TrackerState::Started);
}

}  // namespace
}  // namespace telemetry::testing
