#include "trackers/appEventTracker/appEventTracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fixedPath.h"
#include "config/memoryStorage.h"
#include "macos/nativeLibMonitor/recordingNativeLib.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/appEventTracker/appEventTrackerMacos.h"

namespace telemetry::testing {
namespace {

using macos::AppEventTrackerMacos;
using quelt::config::Key;
using quelt::config::Value;

constexpr const char* kTracker = "AppEventTracker";
const std::vector<quelt::PlatformString> kRaised = {"Application Change", "Application Crash",
                                                    "Application Hang",
                                                    "Application Unresponsive"};

template <size_t N>
void Put(char (&array)[N], const std::string& text) {
  std::memset(array, 0, N);
  std::memcpy(array, text.data(), std::min(text.size(), N));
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

mode_t Mode(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class AppEventTrackerTest : public ::testing::Test {
 protected:
  AppEventTrackerTest() {
    InstalledMonitor::Install(m_monitor);
    EXPECT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  ~AppEventTrackerTest() override {
    m_quorv.reset();
    m_api.reset();
    m_register->Stop();
    InstalledMonitor::Install(nullptr);
  }

  void Set(const char* key, Value value) {
    ASSERT_TRUE(m_settings->WriteValue(Key(key, '/'), std::move(value)));
  }

  // The tracker and two forwarders, one per table, subscribed to the four raised events.
  void CreateAndSubscribe() {
    ASSERT_EQ(m_register->CreateTracker<AppEventTrackerMacos>(
                  kTracker, m_settings, m_group, std::shared_ptr<ProcessMonitor>(),
                  std::shared_ptr<SystemInfo>(), std::shared_ptr<TransactionController>(),
                  std::shared_ptr<macos::NativeLibMonitor>(m_monitor)),
              TlmStatus::Success);
    m_tracker = m_register->GetTracker(kTracker);
    m_quorv = *m_register->CreateForwarder<FakeForwarder>("Quorv");
    m_api = *m_register->CreateForwarder<FakeForwarder>("Api");
    Subscribe();
  }
  void Subscribe() {
    Forwarder::EventSubcriptionList quorv;
    Forwarder::EventSubcriptionList api;
    for (const auto& event : kRaised) {
      quorv.push_back(Sub(event.c_str(), 8, 1, PropertiesDescType::Quorv));
      api.push_back(Sub(event.c_str(), 8, 1, PropertiesDescType::Api));
    }
    ASSERT_EQ(m_quorv->Subscribe(kTracker, quorv), TlmStatus::Success);
    ASSERT_EQ(m_api->Subscribe(kTracker, api), TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] {
      return m_tracker->GetState() == TrackerState::Started && Completed(*m_quorv) &&
             Completed(*m_api);
    }));
  }
  void Unsubscribe() {
    m_quorv->Unsubscribe(kTracker, kRaised);
    m_api->Unsubscribe(kTracker, kRaised);
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  }
  static bool Completed(FakeForwarder& forwarder) {
    for (const auto& text : forwarder.Texts()) {
      if (text == "SubscribeComplete") {
        return true;
      }
    }
    return false;
  }
  static std::vector<std::shared_ptr<TrackerEvent>> DataEvents(FakeForwarder& forwarder) {
    std::vector<std::shared_ptr<TrackerEvent>> events;
    for (auto& received : forwarder.TakeReceived()) {
      if (received.m_event->IsDataEvent()) {
        events.push_back(received.m_event);
      }
    }
    return events;
  }
  // The one analytics event the last record raised.
  std::shared_ptr<TrackerEvent> Raised() {
    auto events = DataEvents(*m_quorv);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? nullptr : events.front();
  }
  std::vector<std::string> RegisterCalls() {
    std::vector<std::string> calls;
    for (auto& call : m_lib->TakeCalls()) {
      if (call.rfind("register", 0) == 0 || call.rfind("unregister", 0) == 0) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  TestRoot m_root;
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<RecordingLib> m_lib = std::make_shared<RecordingLib>();
  std::shared_ptr<InstalledMonitor> m_monitor = std::make_shared<InstalledMonitor>(m_group, m_lib);
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_quorv;
  std::shared_ptr<FakeForwarder> m_api;
  std::shared_ptr<Tracker> m_tracker;
};

TEST_F(AppEventTrackerTest, EachStartRegistersTheFourSourcesWithThatMomentsOptions) {
  CreateAndSubscribe();
  const std::string folder = m_root.Under("/var/quillane/kv7orsk/cache/trackers");
  EXPECT_EQ(RegisterCalls(),
            (std::vector<std::string>{"register app change " + folder + " 300",
                                      "register app crash " + folder + " 400",
                                      "register app hang " + folder + " 420",
                                      "register app unresponsive 5"}));
  EXPECT_EQ(Mode(folder), 0700u);

  // Changed intervals apply from the next start; none is below a second or past its bound.
  Set("AppEventTracker/AppChangeSampleInterval", Value(int32_t{-1}));
  Set("AppEventTracker/AppCrashSampleInterval", Value(int32_t{0}));
  Set("AppEventTracker/AppHangSampleInterval", Value(int32_t{60}));
  Set("AppEventTracker/AppUnresponsiveSampleInterval", Value(int64_t{1} << 40));
  EXPECT_TRUE(RegisterCalls().empty());
  Unsubscribe();
  EXPECT_EQ(RegisterCalls(),
            (std::vector<std::string>{"unregister app change", "unregister app crash",
                                      "unregister app hang", "unregister app unresponsive"}));
  Subscribe();
  EXPECT_EQ(RegisterCalls(),
            (std::vector<std::string>{"register app change " + folder + " 1",
                                      "register app crash " + folder + " 1",
                                      "register app hang " + folder + " 60",
                                      "register app unresponsive 3600"}));
}

TEST_F(AppEventTrackerTest, ARefusedCacheFolderGivesTheBuiltInOneAndAFailedSourceFailsTheStart) {
  CreateAndSubscribe();
  const std::string builtIn = m_root.Under("/var/quillane/kv7orsk/cache/trackers");
  Unsubscribe();
  m_lib->TakeCalls();
  // The trackers' one policy (cacheFolder.h): refused and logged, the built-in one used.
  Set("AppEventTracker/CachePath", Value(quelt::PlatformString("relative")));
  Subscribe();
  EXPECT_EQ(RegisterCalls().front(), "register app change " + builtIn + " 300");
  EXPECT_TRUE(m_sink->Contains("Cache directory relative is not an absolute path without "
                               "\"..\"; using " + builtIn + " instead."));
  Unsubscribe();
  m_lib->TakeCalls();

  // One source that does not start: the start fails and takes the others back; the next
  // subscription registers all four again.
  m_lib->Refuse("app hang");
  Forwarder::EventSubcriptionList api;
  for (const auto& event : kRaised) {
    api.push_back(Sub(event.c_str(), 8, 1, PropertiesDescType::Api));
  }
  ASSERT_EQ(m_api->Subscribe(kTracker, api), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] {
    return m_sink->Contains("The native app hang source did not start; the next subscription "
                            "tries again.") &&
           m_lib->Calls().size() >= 7;
  }));
  // The failed start is logged before the tracker has stopped.
  EXPECT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }))
      << static_cast<uint32_t>(m_tracker->GetState());
  EXPECT_EQ(RegisterCalls(),
            (std::vector<std::string>{"register app change " + builtIn + " 300",
                                      "register app crash " + builtIn + " 400",
                                      "register app hang " + builtIn + " 420",
                                      "register app unresponsive 5", "unregister app change",
                                      "unregister app crash", "unregister app unresponsive"}));
  m_lib->Accept("app hang");
  Subscribe();
  EXPECT_EQ(RegisterCalls().size(), 4u);
}

TEST_F(AppEventTrackerTest, ChangeRecordsByMethod) {
  CreateAndSubscribe();
  struct Case {
    uint32_t method;
    const char* text;
  };
  const Case cases[] = {{0, "Installation"}, {1, "Uninstall"}, {2, "UpdateInstall"},
                        {3, ""}, {0xFFFFFFFFu, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    app_change_event_t record{};
    record.method = c.method;
    Put(record.path, "/Applications/Foo.app");
    Put(record.name, "Foo.app");
    Put(record.version, "1234");
    Put(record.short_version, "2.0");
    Put(record.copy_right, "© Foo");
    m_lib->appChange(&record);
    const auto event = Raised();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->GetEventName(), "Application Change");
    EXPECT_EQ(Read(*event, "method"), c.text);
    EXPECT_EQ(Read(*event, "app_path"), "/Applications/Foo.app");
    EXPECT_EQ(Read(*event, "application"), "Foo.app");
    // The short version is the event's version; the bundle version is not carried.
    EXPECT_EQ(Read(*event, "version"), "2.0");
    EXPECT_EQ(Read(*event, "publisher"), "© Foo");
    EXPECT_EQ(Read(*event, "event_status"), "complete");
    for (const char* unset : {"name", "msi_path", "transaction_id", "duration_millis",
                              "processor", "physical_memory_bytes", "system_type"}) {
      EXPECT_EQ(Read(*event, unset), "<absent>") << unset;
    }
  }
}

TEST_F(AppEventTrackerTest, CrashRecordsWithTheirTimes) {
  CreateAndSubscribe();
  constexpr uint64_t kMs = 1'700'000'000'000;
  constexpr uint64_t kTooLarge = 9'223'372'036'854'776;  // one more than fits in microseconds
  struct Case {
    const char* what;
    uint64_t crash;
    uint64_t app;
    uint64_t module;
    const char* appText;
    const char* moduleText;
    bool eventTimeIsCrash;
  };
  const Case cases[] = {
      {"all given", kMs, kMs + 1, kMs + 2, "2023-11-14 22:13:20.001000",
       "2023-11-14 22:13:20.002000", true},
      {"none given", 0, 0, 0, "<absent>", "<absent>", false},
      {"too large for the clock", kTooLarge, kTooLarge, UINT64_MAX, "<absent>", "<absent>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_crash_event_t record{};
    record.crashTime = c.crash;
    record.appTimeStamp = c.app;
    record.moduleTimeStamp = c.module;
    Put(record.application, "Foo");
    Put(record.appPath, "/Applications/Foo.app/Contents/MacOS/Foo");
    Put(record.version, "1.0");
    Put(record.publisher, "© Foo");
    Put(record.user, "ada");
    Put(record.module, "Helper");
    Put(record.modulePath, "/Applications/Foo.app/Contents/Frameworks/Helper");
    Put(record.moduleVersion, "2.1");
    const auto before = std::chrono::system_clock::now();
    m_lib->appCrash(&record);
    const auto event = Raised();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->GetEventName(), "Application Crash");
    const TlmTimePoint time = event->GetData()->GetTriggerTime();
    if (c.eventTimeIsCrash) {
      EXPECT_EQ(time.time_since_epoch().count(), 1'700'000'000'000'000);
    } else {
      EXPECT_GE(time, std::chrono::time_point_cast<std::chrono::microseconds>(before));
    }
    EXPECT_EQ(Read(*event, "app_timestamp"), c.appText);
    EXPECT_EQ(Read(*event, "module_timestamp"), c.moduleText);
    EXPECT_EQ(Read(*event, "application"), "Foo");
    EXPECT_EQ(Read(*event, "app_path"), "/Applications/Foo.app/Contents/MacOS/Foo");
    EXPECT_EQ(Read(*event, "version"), "1.0");
    EXPECT_EQ(Read(*event, "publisher"), "© Foo");
    EXPECT_EQ(Read(*event, "user"), "ada");
    EXPECT_EQ(Read(*event, "module"), "Helper");
    EXPECT_EQ(Read(*event, "module_path"), "/Applications/Foo.app/Contents/Frameworks/Helper");
    EXPECT_EQ(Read(*event, "module_version"), "2.1");
    for (const char* unset : {"domain", "pfn", "name", "locality", "exception_code",
                              "exception_offset", "is_loaded_from_tw", "tw_package_id"}) {
      EXPECT_EQ(Read(*event, unset), "<absent>") << unset;
    }
  }
}

TEST_F(AppEventTrackerTest, TextsAreReadWithinTheirArraysAndEmptyOnesArePresent) {
  CreateAndSubscribe();
  // Arrays filled to the last byte, without a terminating zero.
  app_crash_event_t full{};
  std::memset(&full, 'a', sizeof(full));
  full.crashTime = full.appTimeStamp = full.moduleTimeStamp = 0;
  m_lib->appCrash(&full);
  auto event = Raised();
  ASSERT_TRUE(event);
  EXPECT_EQ(Read(*event, "application"), std::string(256, 'a'));
  EXPECT_EQ(Read(*event, "app_path"), std::string(1024, 'a'));
  EXPECT_EQ(Read(*event, "module_version"), std::string(256, 'a'));

  app_change_event_t empty{};
  m_lib->appChange(&empty);
  event = Raised();
  ASSERT_TRUE(event);
  for (const char* name : {"application", "app_path", "version", "publisher"}) {
    EXPECT_EQ(Read(*event, name), "") << name;
  }
}

TEST_F(AppEventTrackerTest, HangAndUnresponsiveRecords) {
  CreateAndSubscribe();
  char application[] = "Foo";
  char path[] = "/Applications/Foo.app/Contents/MacOS/Foo";
  char version[] = "3.1";
  char publisher[] = "© Foo";
  char user[] = "ada";
  app_hang_event_t hang{application, version, path, publisher, 1500};
  m_lib->appHang(&hang);
  auto event = Raised();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetEventName(), "Application Hang");
  EXPECT_EQ(Read(*event, "application"), "Foo");
  EXPECT_EQ(Read(*event, "app_path"), path);
  EXPECT_EQ(Read(*event, "version"), "3.1");
  EXPECT_EQ(Read(*event, "publisher"), "© Foo");
  EXPECT_EQ(Read(*event, "duration_millis"), "1500");
  EXPECT_EQ(Read(*event, "user"), "<absent>");

  app_unresponsive_event_t unresponsive{4294967295u, application, path, user, version,
                                        publisher, 0};
  m_lib->appUnresponsive(&unresponsive);
  event = Raised();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetEventName(), "Application Unresponsive");
  EXPECT_EQ(Read(*event, "process_id"), "4294967295");
  EXPECT_EQ(Read(*event, "user"), "ada");
  EXPECT_EQ(Read(*event, "duration_millis"), "0");
  EXPECT_EQ(Read(*event, "app_path"), path);
  for (const char* unset : {"session", "domain", "unresponsive_time", "pfn", "name"}) {
    EXPECT_EQ(Read(*event, unset), "<absent>") << unset;
  }
}

TEST_F(AppEventTrackerTest, ClientsReceiveTheEventsWithoutProperties) {
  CreateAndSubscribe();
  app_change_event_t change{};
  Put(change.name, "Foo.app");
  m_lib->appChange(&change);
  char text[] = "x";
  app_hang_event_t hang{text, text, text, text, 1};
  m_lib->appHang(&hang);
  const auto events = DataEvents(*m_api);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event->GetPropertiesDescType(), PropertiesDescType::Api);
    EXPECT_TRUE(event->GetData()->GetPropertiesDesc(1, PropertiesDescType::Api).empty());
  }
}

TEST_F(AppEventTrackerTest, TheDegradationEventsAcceptSubscriptionsAndStaySilent) {
  CreateAndSubscribe();
  auto silent = *m_register->CreateForwarder<FakeForwarder>("Silent");
  for (const char* event : {"Boot Degradation", "Shutdown Degradation"}) {
    EXPECT_EQ(silent->Subscribe(kTracker, Sub(event, 8, 2)), TlmStatus::NotFound) << event;
  }
  ASSERT_EQ(silent->Subscribe(kTracker, {Sub("Boot Degradation", 8),
                                         Sub("Shutdown Degradation", 8, 1,
                                             PropertiesDescType::Quorv)}),
            TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return Completed(*silent); }));
  app_change_event_t change{};
  m_lib->appChange(&change);
  app_crash_event_t crash{};
  m_lib->appCrash(&crash);
  EXPECT_EQ(DataEvents(*m_quorv).size(), 2u);
  EXPECT_TRUE(DataEvents(*silent).empty());
}

TEST_F(AppEventTrackerTest, RecordsOutsideTheStartedStateRaiseNothing) {
  CreateAndSubscribe();
  Unsubscribe();
  auto& tracker = static_cast<AppEventTrackerMacos&>(*m_tracker);
  app_crash_event_t crash{};
  tracker.HandleAppCrashEventCallback(&crash);
  m_lib->appCrash(&crash);
  EXPECT_TRUE(DataEvents(*m_quorv).empty());
  EXPECT_TRUE(m_sink->Contains("Stopped the app event tracker."));
}

TEST_F(AppEventTrackerTest, AHandlerThatOutlivesItsTrackerDoesNothing) {
  auto tracker = std::make_shared<AppEventTrackerMacos>(
      "Orphan", m_settings, m_group, nullptr, nullptr, nullptr, m_monitor);
  ASSERT_EQ(tracker->Init(), TlmStatus::Success);
  ASSERT_EQ(tracker->OnStart(), TlmStatus::Success);
  tracker.reset();
  app_crash_event_t crash{};
  m_lib->appCrash(&crash);
  char text[] = "x";
  app_unresponsive_event_t unresponsive{1, text, text, text, text, text, 1};
  m_lib->appUnresponsive(&unresponsive);
  EXPECT_FALSE(m_sink->Contains("Raise app crash event."));
}

}  // namespace
}  // namespace telemetry::testing
