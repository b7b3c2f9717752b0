#include "processMonitor/processMonitorMacos.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "config/testStorage.h"
#include "endpointsecurity/Control.h"
#include "fileResource/fileResourceMacos.h"
#include "macos/nativeLibMonitor/recordingNativeLib.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"
#include "testSupport/testRoot.h"
#include "testSupport/pseudoRandom.h"

namespace telemetry::macos {
namespace {

namespace es = platform::endpointsecurity::control;
using quelt::config::testing::TestStorage;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kStart = 1'700'000'000 * kSecond;
// Process ids of the events: above the largest the kernel ever gives (PID_MAX_LIMIT), so that
// no process of the machine that the monitor lists at its start has one of them.
constexpr pid_t kPidLimit = 4 * 1024 * 1024;
constexpr pid_t kNotesPid = kPidLimit + 5001;
constexpr pid_t kUnknownPid = kPidLimit + 5002;
constexpr pid_t kListPid = kPidLimit + 5003;
constexpr pid_t kSecondListPid = kPidLimit + 5004;
constexpr pid_t kNativePid = kPidLimit + 6001;

std::shared_ptr<ProcessObjectMacos> Object(int64_t ppid, const std::string& path, uint32_t uid,
                                           uint64_t created, uint64_t exited = 0) {
  auto object = std::make_shared<ProcessObjectMacos>(4242, ppid, path, uid, "ada", nullptr);
  object->SetCreationTime(created);
  object->SetTerminationTime(exited);
  return object;
}

TEST(ProcessObjectMacos, TheApplicationFilter) {
  const std::string safari = "/Applications/Safari.app/Contents/MacOS/Safari";
  struct Case {
    const char* what;
    int64_t ppid;
    std::string path;
    uint32_t uid;
    uint64_t created;
    uint64_t exited;
    bool counts;
  };
  const Case cases[] = {
      {"an application started by launchd", 1, safari, 501, kStart, 0, true},
      {"its exit", 1, safari, 501, kStart, kStart + kSecond, true},
      {"root's", 1, safari, 0, kStart, 0, false},
      {"another parent", 300, safari, 501, kStart, 0, false},
      {"an exit after the parent went (0)", 0, safari, 501, kStart, kStart + 1, true},
      {"an exit after the parent went (-1)", -1, safari, 501, kStart, kStart + 1, true},
      {"parent 0 while running", 0, safari, 501, kStart, 0, false},
      {"a start the monitor never saw", 1, safari, 501, 0, kStart, false},
      {"an exit before its start", 1, safari, 501, kStart, kStart - 1, false},
      {"a tool deeper in the bundle", 1, "/Applications/Foo.app/Contents/MacOS/Tools/agent", 501,
       kStart, 0, false},
      {"no folder named Applications", 1, "/Users/Shared/Tools.app/Contents/MacOS/Tools", 501,
       kStart, 0, false},
      {"a folder that only begins so", 1, "/ApplicationsOld/Foo.app/Contents/MacOS/Foo", 501,
       kStart, 0, false},
      {"a user's own Applications", 1, "/Users/ada/Applications/Foo.app/Contents/MacOS/Foo", 501,
       kStart, 0, true},
      {"below Utilities", 1, "/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", 501,
       kStart, 0, true},
      {"a bundle's XPC service", 1,
       "/Applications/Foo.app/Contents/XPCServices/Bar.xpc/Contents/MacOS/Bar", 501, kStart, 0,
       false},
      {"the bundle folder itself", 1, "/Applications/Foo.app/Contents/MacOS/", 501, kStart, 0,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Object(c.ppid, c.path, c.uid, c.created, c.exited)->FilterForAppStartExitEvent(),
              c.counts)
        << c.what;
  }
}

TEST(ProcessObjectMacos, ApplicationPathsOfAnyLength) {
  const std::string deep = [] {
    std::string path = "/Applications";
    while (path.size() < 200000) {
      path += "/a";
    }
    return path;
  }();
  struct Case {
    std::string path;
    bool counts;
  };
  const Case cases[] = {
      {deep + "/Foo.app/Contents/MacOS/Foo", true},
      {deep + "/Foo.app/Contents/MacOS/Tools/agent", false},
      {"/Users/" + std::string(200000, 'x') + "/Foo.app/Contents/MacOS/Foo", false},
      {"/Applications/" + std::string(200000, '-') + "/Foo.app/Contents/MacOS/Foo", true},
      // Any one character stands before "app" (as the expression says), after a word boundary.
      {"/Applications/Foo-app/Contents/MacOS/Foo", true},
      {"/Applications/Fooxapp/Contents/MacOS/Foo", false},
      {"/Applications/.app/Contents/MacOS/Foo", false},
      // "Applications" and the bundle must lie on one line.
      {"/Applications\n/Foo.app/Contents/MacOS/Foo", false},
      {"/Applications/Foo\n.app/Contents/MacOS/Foo", false},
      {"/Applications/Foo.app/Contents/MacOS/Fo\no", true},
      {"/A\n/Applications/Foo.app/Contents/MacOS/Foo", true},
      {"Applications.app/Contents/MacOS/x", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsApplicationExecutablePath(c.path), c.counts) << c.path.substr(0, 80);
  }
}

// The filter gives what a search for its regular expression gives, on short paths made of the
// pieces that matter to it: mostly near an application's path, with pieces added or left out.
TEST(ProcessObjectMacos, TheApplicationPathIsTheSearchOfItsExpression) {
  const std::regex expression(R"(\bApplications\b.*\b.app/Contents/MacOS/[^/]+$)");
  const std::vector<std::vector<std::string>> slots = {
      {"", "/", "x", "\n", "/x/"},
      {"Applications", "Applications", "Applications", "xApplications", "Applicationsx", ""},
      {"", "/", "/x/", "\r", "/-/"},
      {".", "x/Foo.", "/", "-", "\n", "_", "/x"},
      {"app/Contents/MacOS/", "app/Contents/MacOS/", "app/Contents/MacOS", "Contents/MacOS/"},
      {"Foo", "x", "", "/", "a/b", "\n", "Foo/"},
  };
  telemetry::testing::PseudoRandom random(0x2545f4914f6cdd1du);
  auto next = [&] { return random.Next(); };
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    for (const auto& choices : slots) {
      path += choices[next() % choices.size()];
      if (next() % 8 == 0) {
        path += slots[next() % slots.size()][0];
      }
    }
    const bool expected = std::regex_search(path, expression);
    ASSERT_EQ(IsApplicationExecutablePath(path), expected) << "path: \"" << path << "\"";
    matched += expected ? 1 : 0;
  }
  // The paths reach both answers, each often.
  EXPECT_GT(matched, 200);
  EXPECT_LT(matched, 19000);
}

TEST(ProcessObjectMacos, TheNameComesFromTheFileResourceAndTheGroupKeyAddsTheUser) {
  testing::TestRoot root;
  auto settings = std::make_shared<TestStorage>();
  FileResourceMacos resources(settings, nullptr);
  const std::string path = root.Path() + "/Applications/Notes.app/Contents/MacOS/Notes";
  ProcessObjectMacos withResource(7, 1, path, 501, "ada",
                                  resources.CreateFileReousrceObjectIfNeeded(path, nullptr));
  EXPECT_EQ(withResource.GetName(), "Notes.app");
  EXPECT_EQ(withResource.GetPath(), path);
  EXPECT_EQ(withResource.GetImagePath(), "");
  EXPECT_EQ(withResource.GetProcessGroupKey(), "Notes.app|ada");
  EXPECT_EQ(withResource.GetApplicationName(), "Notes.app");
  EXPECT_EQ(withResource.GetUid(), 501u);
  EXPECT_EQ(withResource.GetCreationTime(), 0u);

  ProcessObjectMacos bare(8, 1, "", 0, "root", nullptr);
  EXPECT_EQ(bare.GetName(), "");
  EXPECT_EQ(bare.GetApplicationName(), "");
  EXPECT_EQ(bare.GetVersion(), "");
  EXPECT_EQ(bare.GetProcessGroupKey(), "|root");
}

class FixedOS : public SystemInfo {
 public:
  FixedOS(uint32_t major) : SystemInfo(nullptr, nullptr), m_major(major) {}
  uint32_t GetOSMajorVer() const override { return m_major; }

 private:
  const uint32_t m_major;
};

class ReadyESMonitor : public ESMonitor {
 public:
  using ESMonitor::ESMonitor;

 protected:
  TlmStatus CheckEntitlement() override { return TlmStatus::Success; }
};

// The users of a made-up machine.
class FakeUsers : public UserUtils {
 public:
  quelt::PlatformString GetUserName(std::uint32_t uid) override {
    return uid == 501 ? "ada" : uid == 0 ? "root" : "";
  }
};

// A native record of an application's start by launchd.
process_event_t NativeStart(char* path) {
  process_event_t start{};
  start.eventType = PE_PROCESS_STARTED;
  start.pid = kNativePid;
  start.ppid = 1;
  start.uid = 501;
  start.path = path;
  return start;
}

class ProcessMonitorMacosTest : public ::testing::Test {
 protected:
  ProcessMonitorMacosTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_settings(std::make_shared<TestStorage>("config.ini")),
        m_executor(std::make_shared<testing::ManualTimerExecutor>()),
        m_lib(std::make_shared<testing::RecordingLib>()),
        m_native(std::make_shared<NativeLibMonitor>(m_group, m_lib)),
        m_es(std::make_shared<ReadyESMonitor>(m_group, m_executor)),
        m_monitor(std::make_shared<ProcessMonitorMacos>(m_settings, m_group, nullptr, m_executor)) {
    m_monitor->SetUserUtils(std::make_shared<FakeUsers>());
    m_monitor->SetNativeLibMonitor(m_native);
    uint32_t key = 0;
    m_monitor->Subscribe(
        [this](bool running) {
          std::lock_guard lock(m_mutex);
          m_statuses.push_back(running);
        },
        [this](_ProcessEvent event) {
          // A handler may look processes up: no lock of the monitor is held.
          auto found = m_monitor->GetProcessByProcessId(event.process->GetProcessId());
          std::lock_guard lock(m_mutex);
          m_events.push_back(event);
          m_foundDuringEvent.push_back(found == event.process);
        },
        key);
  }
  ~ProcessMonitorMacosTest() override {
    m_monitor->StopMonitor();
    m_monitor.reset();
    m_es->Stop();
    es::Reset();
  }

  void StartWithEndpointSecurity() {
    ASSERT_EQ(m_es->Start(), TlmStatus::Success);
    m_executor->Settle();
    m_monitor->SetSystemInfo(std::make_shared<FixedOS>(14));
    m_monitor->SetESMonitor(m_es);
    ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  }
  void Deliver(es_event_type_t type, pid_t pid, const std::string& path, timeval start = {}) {
    es::Message message;
    message.type = type;
    es::Process process;
    process.pid = pid;
    process.ppid = 1;
    process.euid = 501;
    process.executable = path;
    process.startTime = start;
    message.process = process;
    if (type == ES_EVENT_TYPE_NOTIFY_EXEC) {
      message.target = process;
    }
    es::Deliver(message);
    es::Drain();
  }
  std::vector<_ProcessEvent> Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

  testing::TestRoot m_root;
  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TestStorage> m_settings;
  std::shared_ptr<testing::ManualTimerExecutor> m_executor;
  std::shared_ptr<testing::RecordingLib> m_lib;
  std::shared_ptr<NativeLibMonitor> m_native;
  std::shared_ptr<ReadyESMonitor> m_es;
  std::shared_ptr<ProcessMonitorMacos> m_monitor;
  std::mutex m_mutex;
  std::vector<bool> m_statuses;
  std::vector<_ProcessEvent> m_events;
  std::vector<bool> m_foundDuringEvent;
};

TEST_F(ProcessMonitorMacosTest, OnMacOS14EndpointSecurityFeedsTheTable) {
  StartWithEndpointSecurity();
  EXPECT_EQ(m_statuses, std::vector<bool>{true});
  EXPECT_TRUE(m_monitor->GetMonitorIsRunning());
  EXPECT_TRUE(m_sink->Contains("Started the process monitor."));
  // The processes running at the start are listed, without events; this one among them.
  auto self = m_monitor->GetProcessByProcessId(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->GetCreationTime(), 0u);
  EXPECT_TRUE(Events().empty());

  const std::string notes = m_root.Path() + "/Applications/Notes.app/Contents/MacOS/Notes";
  Deliver(ES_EVENT_TYPE_NOTIFY_EXEC, kNotesPid, notes, {1700000000, 250000});
  auto started = m_monitor->GetProcessByProcessId(kNotesPid);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->GetName(), "Notes.app");
  EXPECT_EQ(started->GetUserName(), "ada");
  EXPECT_EQ(started->GetCreationTime(), kStart + 250000);
  EXPECT_TRUE(started->FilterForAppStartExitEvent());

  Deliver(ES_EVENT_TYPE_NOTIFY_EXIT, kNotesPid, notes);
  // An exit of a process that started before the monitor: the listed object, never counted.
  Deliver(ES_EVENT_TYPE_NOTIFY_EXIT, getpid(), "/proc/self/exe");
  // An exit of a process the monitor never knew: an object from the event.
  Deliver(ES_EVENT_TYPE_NOTIFY_EXIT, kUnknownPid, notes);

  const std::vector<_ProcessEvent> events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, _ProcessEvent::kStart);
  EXPECT_EQ(events[0].process, started);
  EXPECT_EQ(events[1].type, _ProcessEvent::kExit);
  EXPECT_EQ(events[1].process, started);
  EXPECT_NE(started->GetTerminationTime(), 0u);
  EXPECT_TRUE(started->FilterForAppStartExitEvent());
  EXPECT_EQ(events[2].process, self);
  EXPECT_FALSE(self->FilterForAppStartExitEvent());
  EXPECT_EQ(events[3].process->GetProcessId(), kUnknownPid);
  EXPECT_EQ(events[3].process->GetCreationTime(), 0u);
  EXPECT_FALSE(events[3].process->FilterForAppStartExitEvent());
  // Handlers found each process in the table while it was notified.
  EXPECT_EQ(m_foundDuringEvent, (std::vector<bool>{true, true, true, false}));
  // The exited ones are still found until the purge drops them.
  EXPECT_EQ(m_monitor->GetProcessByProcessId(kNotesPid), started);
  EXPECT_EQ(m_monitor->GetProcessByProcessId(kUnknownPid), nullptr);
  EXPECT_TRUE(m_sink->Contains(
      fmt::format("Received process callback with processId: {}, event type: 9", kNotesPid)));
}

TEST_F(ProcessMonitorMacosTest, ThePurgeRunsAtOnceAndThenEveryPeriodUntilTheStop) {
  StartWithEndpointSecurity();
  m_executor->Settle();
  EXPECT_EQ(m_sink->Count("Start purging process object cache"), 1u);
  m_executor->Advance(m_executor->Now() + 60'000'000'000);
  EXPECT_EQ(m_sink->Count("Start purging process object cache"), 2u);

  EXPECT_EQ(m_monitor->StartMonitor(), TlmStatus::InvalidState);
  EXPECT_EQ(m_monitor->StopMonitor(), TlmStatus::Success);
  EXPECT_EQ(m_statuses, (std::vector<bool>{true, false}));
  EXPECT_EQ(m_monitor->GetProcessByProcessId(getpid()), nullptr);
  m_executor->Advance(m_executor->Now() + 600'000'000'000);
  EXPECT_EQ(m_sink->Count("Start purging process object cache"), 2u);
  // Stopped, Endpoint Security reaches the table no more.
  Deliver(ES_EVENT_TYPE_NOTIFY_EXEC, kListPid, "/bin/ls");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(m_monitor->StopMonitor(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Process monitor already stopped"));

  // A new start lists and subscribes again.
  ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  Deliver(ES_EVENT_TYPE_NOTIFY_EXEC, kSecondListPid, "/bin/ls");
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(ProcessMonitorMacosTest, TheListingLeavesProcessesWithoutAnExecutableOutQuietly) {
  // A zombie child has no executable any more, as a kernel thread never had one.
  const pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) {
    _exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const auto processes = m_monitor->EnumerateProcesses();
  int status = 0;
  waitpid(zombie, &status, 0);
  bool self = false;
  for (const auto& process : processes) {
    EXPECT_NE(process->GetProcessId(), zombie);
    self = self || process->GetProcessId() == getpid();
  }
  EXPECT_TRUE(self);
  EXPECT_FALSE(m_sink->Contains("Failed to get path with process id " + std::to_string(zombie)));
}

TEST_F(ProcessMonitorMacosTest, OnMacOS14WithoutEndpointSecurityTheStartFindsNoSource) {
  m_monitor->SetSystemInfo(std::make_shared<FixedOS>(14));
  EXPECT_EQ(m_monitor->StartMonitor(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("EsMonitor has not been initialized when start process monitor"));
  EXPECT_TRUE(m_statuses.empty());
  EXPECT_FALSE(m_monitor->GetMonitorIsRunning());
  // The table holds what was running; nothing reaches it, not even the native records.
  EXPECT_TRUE(m_monitor->GetProcessByProcessId(getpid()));
  EXPECT_TRUE(m_lib->Calls().empty());
  EXPECT_EQ(m_monitor->StartMonitor(), TlmStatus::InvalidState);
  EXPECT_EQ(m_monitor->StopMonitor(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Stopped the process monitor."));
  EXPECT_TRUE(m_statuses.empty());
}

TEST_F(ProcessMonitorMacosTest, OnMacOS13TheNativeModuleFeedsTheTable) {
  m_monitor->SetSystemInfo(std::make_shared<FixedOS>(13));
  m_monitor->SetESMonitor(m_es);  // present, and still not used before macOS 14
  ASSERT_EQ(m_monitor->StartMonitor(), TlmStatus::Success);
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"register user", "register process"}));

  char path[] = "/Applications/Maps.app/Contents/MacOS/Maps";
  process_event_t start = NativeStart(path);
  process_event_t activation = start;
  activation.eventType = PE_APPLICATION_ACTIVATED;
  process_event_t exit{};
  exit.eventType = PE_PROCESS_EXITED;
  exit.pid = kNativePid;
  exit.uid = 501;
  for (process_event_t* record : {&start, &activation, &exit}) {
    m_native->HandleProcessEvent(record);
  }
  const std::vector<_ProcessEvent> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, _ProcessEvent::kStart);
  EXPECT_EQ(events[1].type, _ProcessEvent::kExit);
  const auto& process = events[0].process;
  EXPECT_EQ(events[1].process, process);
  EXPECT_EQ(process->GetPath(), path);
  EXPECT_EQ(process->GetName(), "Maps.app");
  EXPECT_EQ(process->GetUserName(), "ada");
  EXPECT_NE(process->GetCreationTime(), 0u);
  EXPECT_GE(process->GetTerminationTime(), process->GetCreationTime());
  EXPECT_TRUE(process->FilterForAppStartExitEvent());
  EXPECT_EQ(m_sink->CountContaining(
                fmt::format("Received native process data with processId: {}", kNativePid)),
            2u);

  // The stop lets the native source go.
  EXPECT_EQ(m_monitor->StopMonitor(), TlmStatus::Success);
  EXPECT_EQ(m_lib->TakeCalls(),
            (std::vector<std::string>{"unregister process", "unregister user"}));
  m_native->HandleProcessEvent(&start);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(ProcessMonitorMacosTest, ANativeSourceThatDoesNotStartIsReportedAndTriedAtEachSubscription) {
  m_monitor->SetSystemInfo(std::make_shared<FixedOS>(13));
  m_lib->Refuse("process");
  EXPECT_EQ(m_monitor->StartMonitor(), TlmStatus::Unexpected);
  EXPECT_FALSE(m_sink->Contains("Started the process monitor."));
  EXPECT_FALSE(m_monitor->GetMonitorIsRunning());
  EXPECT_TRUE(m_statuses.empty());
  EXPECT_TRUE(m_monitor->GetProcessByProcessId(getpid()));
  m_lib->TakeCalls();

  // A subscription while the source still fails is taken back and answers the failure.
  uint32_t key = 0;
  EXPECT_EQ(m_monitor->Subscribe(nullptr, [](_ProcessEvent) {}, key), TlmStatus::Unexpected);
  EXPECT_EQ(m_lib->TakeCalls(),
            (std::vector<std::string>{"register user", "register process", "unregister user"}));
  EXPECT_FALSE(m_monitor->GetMonitorIsRunning());

  // Once the source starts, the next subscription brings the monitor up.
  m_lib->Accept("process");
  std::atomic<int> seen{0};
  uint32_t later = 0;
  EXPECT_EQ(m_monitor->Subscribe(nullptr, [&](_ProcessEvent) { ++seen; }, later),
            TlmStatus::Success);
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"register user", "register process"}));
  EXPECT_TRUE(m_monitor->GetMonitorIsRunning());
  EXPECT_EQ(m_statuses, std::vector<bool>{true});
  EXPECT_EQ(m_sink->Count("Started the process monitor."), 1u);
  char path[] = "/Applications/Maps.app/Contents/MacOS/Maps";
  process_event_t start = NativeStart(path);
  m_native->HandleProcessEvent(&start);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(Events().size(), 1u);
  // Running, a subscription tries nothing.
  uint32_t third = 0;
  EXPECT_EQ(m_monitor->Subscribe(nullptr, [](_ProcessEvent) {}, third), TlmStatus::Success);
  EXPECT_TRUE(m_lib->TakeCalls().empty());
}

}  // namespace
}  // namespace telemetry::macos
