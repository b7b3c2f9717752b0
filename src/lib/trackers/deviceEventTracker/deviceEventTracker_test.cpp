#include "trackers/deviceEventTracker/deviceEventTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/manualTimerExecutor.h"
#include "trackers/deviceEventTracker/deviceEventTrackerData.h"
#include "trackers/deviceEventTracker/deviceEventTrackerMacos.h"
#include "trackers/trackerCommon/nativeTrackerTesting.h"
#include "trackers/trackerCommon/propertyTableTesting.h"

namespace telemetry::testing {
namespace {

using macos::DeviceEventTrackerMacos;
using macos::DeviceTimeSource;
using quelt::config::Key;
using quelt::config::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint64_t kBoot = 1710000000123;
constexpr uint64_t kShutdown = 1709990000456;
constexpr int64_t kCheckDelayNs = 5'000'000'000;
const char* const kTrackerName = "DeviceEventTracker";

// The native boot and shutdown times as a test sets them; GetBootTime can be held at a gate.
class FakeTimes : public DeviceTimeSource {
 public:
  void Set(std::optional<uint64_t> boot, std::optional<uint64_t> shutdown) {
    std::lock_guard lock(m_mutex);
    m_boot = boot;
    m_shutdown = shutdown;
  }
  void Hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
  }
  bool WaitUntilAsked() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_asked; });
  }

  bool GetBootTime(uint64_t* milliseconds) override {
    std::unique_lock lock(m_mutex);
    m_asked = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_held; });
    return Answer(m_boot, milliseconds);
  }
  bool GetShutdownTime(uint64_t* milliseconds) override {
    std::lock_guard lock(m_mutex);
    return Answer(m_shutdown, milliseconds);
  }

 private:
  static bool Answer(std::optional<uint64_t> value, uint64_t* milliseconds) {
    *milliseconds = value.value_or(0);
    return value.has_value();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<uint64_t> m_boot;
  std::optional<uint64_t> m_shutdown;
  bool m_held = false;
  bool m_asked = false;
};

// An event as a line: "<name> <time in microseconds>".
std::vector<std::string> EventLines(FakeForwarder& forwarder) {
  std::vector<std::string> lines;
  for (const Received& received : forwarder.TakeReceived()) {
    if (received.m_event->IsDataEvent()) {
      lines.push_back(
          received.m_event->GetEventName() + " " +
          std::to_string(received.m_event->GetData()->GetTriggerTime().time_since_epoch().count()));
    }
  }
  return lines;
}

std::string Micros(uint64_t milliseconds) {
  return std::to_string(milliseconds * 1000);
}

std::string CacheText(uint64_t boot, uint64_t shutdown) {
  return "{\n    \"bootTime\": " + std::to_string(boot) +
         ",\n    \"shutdownTime\": " + std::to_string(shutdown) + "\n}\n";
}

const std::vector<PlatformString> kEvents = {"Boot", "Shutdown", "Unexpected Shutdown",
                                             "System Crash"};

class DeviceEventTrackerTest : public NativeTrackerTest {
 protected:
  // Creates the tracker `name` (with the options as they are now) and starts it by subscribing
  // the forwarder to its four events.
  void Create(const std::string& name) {
    ASSERT_EQ(m_register->CreateTracker<DeviceEventTrackerMacos>(name, m_settings, m_group,
                                                                 std::shared_ptr<SystemInfo>(),
                                                                 m_monitor, m_times, m_executor),
              TlmStatus::Success);
  }
  void Start(const std::string& name = kTrackerName) {
    if (!m_register->GetTracker(name)) {
      Create(name);
    }
    NativeTrackerTest::Start(name, kEvents);
  }
  // Asks for the stop; `wait` waits until it is complete.
  void Stop(const std::string& name = kTrackerName, bool wait = true) {
    NativeTrackerTest::Stop(name, kEvents, wait);
  }
  // Lets the five seconds of the delayed check pass.
  void PassCheckDelay() { m_executor->Advance(m_executor->Now() + kCheckDelayNs); }

  std::shared_ptr<DeviceEventTrackerMacos> Tracker(const std::string& name = kTrackerName) {
    return std::static_pointer_cast<DeviceEventTrackerMacos>(m_register->GetTracker(name));
  }
  std::shared_ptr<ManualTimerExecutor> m_executor = std::make_shared<ManualTimerExecutor>();
  std::shared_ptr<FakeTimes> m_times = std::make_shared<FakeTimes>();
};

TEST_F(DeviceEventTrackerTest, EachBootAndShutdownIsRaisedOnceFromTheCacheFileAndTheNativeTimes) {
  const std::string invalidBoot =
      "Could not load device events cache. Invalid value for: bootTime.";
  const std::string invalidShutdown =
      "Could not load device events cache. Invalid value for: shutdownTime.";
  const std::vector<std::string> both = {"Boot " + Micros(kBoot), "Shutdown " + Micros(kShutdown)};
  const std::string stored = R"({"bootTime":1710000000123,"shutdownTime":1709990000456})";
  const std::string floating = R"({"bootTime": 1710000000123.0, "shutdownTime": 1709990000456})";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the cache file before the start, if any
    std::optional<uint64_t> boot;
    std::optional<uint64_t> shutdown;
    std::vector<std::string> events;
    std::vector<std::string> logged;   // lines that must be logged ("{file}": the file's path)
    std::optional<std::string> after;  // the file after the check; none: there is none
  };
  const Case cases[] = {
      {"first run",
       std::nullopt,
       kBoot,
       kShutdown,
       both,
       {"Could not load device events cache. Failed to open file: {file}."},
       CacheText(kBoot, kShutdown)},
      {"first run without a shutdown record",
       std::nullopt,
       kBoot,
       std::nullopt,
       {"Boot " + Micros(kBoot)},
       {"Could not raise Shutdown Event. Unable to determine system shutdown time."},
       CacheText(kBoot, 0)},
      {"first run knowing neither time",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {"Could not raise Boot Event. Unable to determine system boot time.",
        "Could not raise Shutdown Event. Unable to determine system shutdown time.",
        "No change in boot(0) & shutdown(0) times. Ignoring cache update."},
       std::nullopt},
      {"restart within the same boot",
       stored,
       kBoot,
       kShutdown,
       {},
       {"Ignoring redundant Device Boot Event.", "Ignoring redundant Device Shutdown Event.",
        "No change in boot(1710000000123) & shutdown(1709990000456) times. Ignoring cache "
        "update."},
       stored},
      {"new boot after the stored shutdown",
       CacheText(kBoot - 100000, kShutdown),
       kBoot,
       kShutdown,
       {"Boot " + Micros(kBoot)},
       {"Ignoring redundant Device Shutdown Event."},
       CacheText(kBoot, kShutdown)},
      {"a boot one millisecond earlier is new",
       CacheText(kBoot + 1, kShutdown),
       kBoot,
       kShutdown,
       {"Boot " + Micros(kBoot)},
       {"Raising Device Boot Event."},
       CacheText(kBoot, kShutdown)},
      {"a boot time stored as a floating-point number",
       floating,
       kBoot,
       kShutdown,
       {},
       {"Ignoring redundant Device Boot Event.", "Ignoring redundant Device Shutdown Event."},
       floating},
      {"a time of 0 keeps the stored shutdown",
       CacheText(kBoot - 5, kShutdown),
       kBoot,
       std::nullopt,
       {"Boot " + Micros(kBoot)},
       {},
       CacheText(kBoot, kShutdown)},
      {"an empty object",
       "{}",
       kBoot,
       kShutdown,
       both,
       {invalidBoot, invalidShutdown},
       CacheText(kBoot, kShutdown)},
      {"an array",
       "[]",
       kBoot,
       kShutdown,
       both,
       {invalidBoot, invalidShutdown},
       CacheText(kBoot, kShutdown)},
      {"a negative number",
       "-1",
       kBoot,
       kShutdown,
       both,
       {invalidBoot, invalidShutdown},
       CacheText(kBoot, kShutdown)},
      {"a huge number",
       "1e300",
       kBoot,
       kShutdown,
       both,
       {invalidBoot, invalidShutdown},
       CacheText(kBoot, kShutdown)},
      {"a negative and a huge value",
       R"({"bootTime": -1710000000123, "shutdownTime": 1e300})",
       kBoot,
       kShutdown,
       both,
       {invalidBoot, invalidShutdown},
       CacheText(kBoot, kShutdown)},
      {"one valid key of two",
       R"({"bootTime": 1710000000123, "shutdownTime": "yesterday"})",
       kBoot,
       kShutdown,
       {"Shutdown " + Micros(kShutdown)},
       {invalidShutdown, "Ignoring redundant Device Boot Event."},
       CacheText(kBoot, kShutdown)},
      {"not JSON",
       "{\"bootTime\": ",
       kBoot,
       kShutdown,
       both,
       {"Could not load device events cache. Json parse failed: {file}."},
       CacheText(kBoot, kShutdown)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "DeviceEventTracker" + std::to_string(index);
    const std::string folder = m_root.Path() + "/case" + std::to_string(index++);
    const std::string file = folder + "/deviceEvents.json";
    SetOption("DeviceEventTracker/CachePath", Value(PlatformString(folder)));
    if (c.file) {
      WriteFile(file, *c.file);
    }
    m_times->Set(c.boot, c.shutdown);
    const size_t linesBefore = m_sink->Lines().size();

    Start(name);
    EXPECT_THAT(EventLines(*m_forwarder), ElementsAre());
    PassCheckDelay();
    EXPECT_THAT(EventLines(*m_forwarder), ElementsAreArray(c.events));
    const auto lines = m_sink->Texts();
    const std::vector<std::string> logged(lines.begin() + static_cast<long>(linesBefore),
                                          lines.end());
    for (std::string expected : c.logged) {
      if (const size_t at = expected.find("{file}"); at != std::string::npos) {
        expected.replace(at, 6, file);
      }
      EXPECT_THAT(logged, ::testing::Contains(expected));
    }
    if (c.after) {
      EXPECT_EQ(ReadFile(file), *c.after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    // The check ran once: no second one follows in this start.
    EXPECT_EQ(m_executor->NextDue(), std::nullopt);
    Stop(name);
  }
}

TEST_F(DeviceEventTrackerTest, RestartsRaiseOnlyWhatChangedSinceTheLastReport) {
  m_times->Set(kBoot, kShutdown);
  Start();
  PassCheckDelay();
  EXPECT_THAT(EventLines(*m_forwarder),
              ElementsAre("Boot " + Micros(kBoot), "Shutdown " + Micros(kShutdown)));
  Stop();

  // The same start again: nothing new, and the file stays as it is.
  Start();
  PassCheckDelay();
  EXPECT_THAT(EventLines(*m_forwarder), ElementsAre());
  Stop();

  // The next boot, with the shutdown before it.
  m_times->Set(kBoot + 3600000, kBoot + 3500000);
  Start();
  PassCheckDelay();
  EXPECT_THAT(EventLines(*m_forwarder), ElementsAre("Boot " + Micros(kBoot + 3600000),
                                                    "Shutdown " + Micros(kBoot + 3500000)));
  EXPECT_EQ(ReadFile(DefaultFolder() + "/deviceEvents.json"),
            CacheText(kBoot + 3600000, kBoot + 3500000));
  EXPECT_EQ(m_sink->Count("Saved device events cache to file: " + DefaultFolder() +
                          "/deviceEvents.json. Device Boot time: 1710003600123, Device Shutdown "
                          "time: 1710003500123."),
            1u);
  Stop();
}

TEST_F(DeviceEventTrackerTest, AStopBeforeTheCheckIsDueMeansNoCheckInThatStart) {
  m_times->Set(kBoot, kShutdown);
  Start();
  Stop();
  PassCheckDelay();
  EXPECT_THAT(EventLines(*m_forwarder), ElementsAre());
  EXPECT_FALSE(std::filesystem::exists(DefaultFolder() + "/deviceEvents.json"));
  // The folder was made at the start.
  EXPECT_TRUE(std::filesystem::is_directory(DefaultFolder()));
  EXPECT_EQ(m_sink->Count("Creating cache directory: " + DefaultFolder() + "."), 1u);

  // A check outside a start raises nothing.
  Tracker()->BootEventCheck();
  Tracker()->ShutdownEventCheck();
  EXPECT_THAT(Errors(), ElementsAre("Could not raise Boot Event. Invalid tracker state Stopped.",
                                    "Could not raise Shutdown Event. Invalid tracker state: "
                                    "Stopped."));
}

// The panic source's interval is bounded at full width: -1 is no unsigned forever.
TEST_F(DeviceEventTrackerTest, TheSamplingIntervalKeepsItsBounds) {
  struct Case {
    Value value;
    const char* registered;
  };
  const Case cases[] = {
      {Value(int32_t{-1}), "1"},
      {Value(int32_t{0}), "1"},
      {Value(int32_t{600}), "600"},
      {Value(int64_t{1} << 40), "86400"},
      {Value(uint32_t{4294967295u}), "86400"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    SetOption("DeviceEventTracker/SystemCrashSamplingInterval", c.value);
    // A tracker of its own reads the option anew.
    const std::string name = "Bounded" + std::to_string(index++);
    Start(name);
    EXPECT_THAT(m_lib->TakeCalls(), ElementsAre("register system crash " + DefaultFolder() +
                                                " " + c.registered));
    Stop(name);
    m_lib->TakeCalls();
  }
}

TEST_F(DeviceEventTrackerTest, ACrashRecordRaisesASystemCrashThenAnUnexpectedShutdown) {
  const std::string folder = m_root.Path() + "/new/cache/folder";
  SetOption("DeviceEventTracker/CachePath", Value(PlatformString(folder)));
  SetOption("DeviceEventTracker/SystemCrashSamplingInterval", Value(1));
  Start();
  // The folder is made with its parents and handed to the native module as it is.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_THAT(m_lib->TakeCalls(), ElementsAre("register system crash " + folder + " 1"));
  ASSERT_NE(m_lib->systemCrash, nullptr);

  char path[] = "/Library/Logs/DiagnosticReports/Kernel-2024-03-09.panic";
  char version[] = "23E224";
  char process[] = "kernel_task";
  char trace[] = "panic(cpu 0 caller 0xffffff80): Kernel trap\nframe 0";
  system_crash_event_t record{path, version, process, trace, kBoot - 60000};
  m_lib->systemCrash(&record);
  // The texts were copied: the module frees them when the callback returns.
  path[0] = version[0] = process[0] = trace[0] = 'X';

  auto received = DataEvents(*m_forwarder);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]->GetEventName(), "System Crash");
  EXPECT_EQ(received[1]->GetEventName(), "Unexpected Shutdown");
  const EventData& crash = *received[0]->GetData();
  const EventData& unexpected = *received[1]->GetData();
  EXPECT_EQ(crash.GetTriggerTime().time_since_epoch().count(), (kBoot - 60000) * 1000);
  EXPECT_EQ(unexpected.GetTriggerTime(), crash.GetTriggerTime());
  const PropertyList& crashRows = crash.GetApiPropertiesDesc(1);
  EXPECT_EQ(ValueOf(crash, crashRows, "crash_path").text,
            "/Library/Logs/DiagnosticReports/Kernel-2024-03-09.panic");
  EXPECT_EQ(ValueOf(crash, crashRows, "process").text, "kernel_task");
  EXPECT_EQ(ValueOf(crash, crashRows, "version").text, "23E224");
  EXPECT_EQ(ValueOf(crash, crashRows, "stack_trace").text,
            "panic(cpu 0 caller 0xffffff80): Kernel trap\nframe 0");
  EXPECT_EQ(ValueOf(crash, crashRows, "event_status").text, "complete");
  EXPECT_EQ(ValueOf(unexpected, unexpected.GetApiPropertiesDesc(1), "reason").text, "system crash");

  // A record without texts gives empty texts rather than a crash.
  system_crash_event_t bare{nullptr, nullptr, nullptr, nullptr, 0};
  m_lib->systemCrash(&bare);
  received = DataEvents(*m_forwarder);
  ASSERT_EQ(received.size(), 2u);
  const EventData& empty = *received[0]->GetData();
  for (const char* name : {"crash_path", "process", "version", "stack_trace"}) {
    EXPECT_TRUE(ValueOf(empty, empty.GetApiPropertiesDesc(1), name).has) << name;
    EXPECT_EQ(ValueOf(empty, empty.GetApiPropertiesDesc(1), name).text, "") << name;
  }

  // Stopped: the source is unregistered and a late record reaches nobody.
  Stop();
  EXPECT_THAT(m_lib->TakeCalls(), ElementsAre("unregister system crash"));
  m_lib->systemCrash(&record);
  EXPECT_TRUE(DataEvents(*m_forwarder).empty());
}

TEST_F(DeviceEventTrackerTest, ARefusedCacheFolderGivesTheBuiltInOneAndNoFolderFailsTheStart) {
  const std::string real = m_root.Path() + "/real";
  MakeFolders(real);
  std::filesystem::create_directory_symlink(real, m_root.Path() + "/link");
  MakeFolders(m_root.Path() + "/open");
  ::chmod((m_root.Path() + "/open").c_str(), 0777);
  WriteFile(m_root.Path() + "/plain", "not a folder");
  const std::string instead = "; using " + DefaultFolder() + " instead.";
  struct Case {
    std::string path;
    std::string warning;
  };
  const Case cases[] = {
      {m_root.Path() + "/link", "Cache directory " + m_root.Path() + "/link is a symbolic link"},
      {m_root.Path() + "/open",
       "Cache directory " + m_root.Path() + "/open is writable by its group or others"},
      {"relative/cache",
       "Cache directory relative/cache is not an absolute path without \"..\""},
      {m_root.Path() + "/plain", "Cache directory " + m_root.Path() + "/plain is not a directory"},
  };
  m_times->Set(kBoot, kShutdown);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(DefaultFolder() + "/deviceEvents.json");
    SetOption("DeviceEventTracker/CachePath", Value(PlatformString(c.path)));
    // Two runs of the daemon, each with a tracker of its own: the built-in folder keeps the
    // times, so the second reports nothing again, and the panic source keeps its list there.
    for (int run = 0; run < 2; ++run) {
      const std::string name = "Refused" + std::to_string(index++);
      Start(name);
      PassCheckDelay();
      if (run == 0) {
        EXPECT_THAT(EventLines(*m_forwarder),
                    ElementsAre("Boot " + Micros(kBoot), "Shutdown " + Micros(kShutdown)));
      } else {
        EXPECT_THAT(EventLines(*m_forwarder), ElementsAre());
      }
      Stop(name);
    }
    EXPECT_EQ(m_sink->Count(c.warning + instead), 2u);
    EXPECT_EQ(m_lib->TakeCalls(),
              (std::vector<std::string>{"register system crash " + DefaultFolder() + " 350",
                                        "unregister system crash",
                                        "register system crash " + DefaultFolder() + " 350",
                                        "unregister system crash"}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_TRUE(std::filesystem::is_empty(m_root.Path() + "/open"));
  EXPECT_EQ(ReadFile(m_root.Path() + "/plain"), "not a folder");
  EXPECT_FALSE(std::filesystem::exists(m_root.Path() + "/relative"));

  // Without a usable built-in folder either, the start fails (the next subscription tries
  // again) and nothing is registered.
  std::filesystem::remove_all(DefaultFolder());
  WriteFile(DefaultFolder(), "in the way");
  Create("NoFolder");
  ASSERT_EQ(m_forwarder->Subscribe("NoFolder", {Sub("Boot", 8)}), TlmStatus::Success);
  ASSERT_TRUE(
      WaitFor([&] { return m_sink->CountContaining("Failed to start tracker: NoFolder,") > 0; }));
  EXPECT_TRUE(m_sink->Contains("Cache directory " + DefaultFolder() + " is not a directory."));
  // The failed start is logged before the tracker has stopped.
  EXPECT_TRUE(WaitFor([&] { return State("NoFolder") == TrackerState::Stopped; }))
      << static_cast<uint32_t>(State("NoFolder"));
  EXPECT_THAT(m_lib->TakeCalls(), ElementsAre());
}

TEST_F(DeviceEventTrackerTest, AFailedWriteKeepsTheOldFileAndTheNextFlushWritesAgain) {
  const std::string file = DefaultFolder() + "/deviceEvents.json";
  WriteFile(file, CacheText(kBoot - 10, kShutdown));
  m_times->Set(kBoot, kShutdown);
  Start();

  // The file-size limit makes the write fail part way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  PassCheckDelay();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);

  EXPECT_THAT(EventLines(*m_forwarder), ElementsAre("Boot " + Micros(kBoot)));
  EXPECT_EQ(ReadFile(file), CacheText(kBoot - 10, kShutdown));
  EXPECT_THAT(Errors(), ::testing::Contains("Could not save device events cache to disk. Failed "
                                            "to write file: " +
                                            file + ", error: File too large."));
  EXPECT_EQ(m_sink->CountContaining("Saved device events cache"), 0u);
  Stop();

  // The next start reads the old file again, so that boot is reported once more (rather than
  // lost) and the file is written this time.
  Start();
  PassCheckDelay();
  EXPECT_THAT(EventLines(*m_forwarder), ElementsAre("Boot " + Micros(kBoot)));
  EXPECT_EQ(ReadFile(file), CacheText(kBoot, kShutdown));
  Stop();
}

TEST_F(DeviceEventTrackerTest, AStopWhileTheCheckWaitsToRaiseReturnsOnceTheCheckIsDone) {
  m_times->Set(kBoot, kShutdown);
  m_times->Hold();
  Start();
  std::thread check([this] { PassCheckDelay(); });
  ASSERT_TRUE(m_times->WaitUntilAsked());
  // The stop takes the tracker's mutex and waits for the check, which needs that mutex to raise.
  Stop(kTrackerName, /*wait=*/false);
  ASSERT_TRUE(WaitFor([&] { return m_sink->Contains("Enter OnStop()"); }));
  m_times->Release();
  check.join();
  ASSERT_TRUE(WaitFor([&] { return Tracker()->GetState() == TrackerState::Stopped; }));
  // The check had seen the tracker started and raised its boot; the shutdown check came too
  // late. The flush still ran.
  EXPECT_EQ(m_sink->Count("Raising Device Boot Event."), 1u);
  EXPECT_THAT(Errors(), ::testing::Contains(
                            "Could not raise Shutdown Event. Invalid tracker state: Stopping."));
  EXPECT_EQ(ReadFile(DefaultFolder() + "/deviceEvents.json"), CacheText(kBoot, 0));
}

TEST_F(DeviceEventTrackerTest, AStopWhileACrashHandlerHoldsOrWaitsForTheMutexReturns) {
  Start();
  m_forwarder->Close();
  char text[] = "x";
  system_crash_event_t record{text, text, text, text, kBoot};
  // The handler raises "System Crash" holding the tracker's mutex and is held in the forwarder.
  std::thread native([&] { m_lib->systemCrash(&record); });
  ASSERT_TRUE(m_forwarder->WaitForArrivals(1));
  Stop(kTrackerName, /*wait=*/false);
  m_forwarder->Open();
  native.join();
  ASSERT_TRUE(WaitFor([&] { return Tracker()->GetState() == TrackerState::Stopped; }));
  const auto events = DataEvents(*m_forwarder);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()->GetEventName(), "System Crash");
}

TEST_F(DeviceEventTrackerTest, TheTimerAndTheHandlerDoNotKeepTheTrackerAlive) {
  m_times->Set(kBoot, kShutdown);
  Start();
  std::weak_ptr<DeviceEventTrackerMacos> weak = Tracker();
  // Gone with the register, while started: the check and the handler find no tracker.
  m_forwarder.reset();
  m_register->Stop();
  m_register = std::make_shared<TrackerRegister>();
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  PassCheckDelay();
  char text[] = "x";
  system_crash_event_t record{text, text, text, text, kBoot};
  if (m_lib->systemCrash != nullptr) {
    m_lib->systemCrash(&record);
  }
  EXPECT_FALSE(std::filesystem::exists(DefaultFolder() + "/deviceEvents.json"));
}

}  // namespace
}  // namespace telemetry::testing
