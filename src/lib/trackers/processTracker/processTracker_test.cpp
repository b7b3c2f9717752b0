/*
 * Feeds hand-made exec and exit records to a macOS process monitor and checks what the process
 * tracker makes of them, through the events a fake forwarder receives and the lines a capture sink
 * logs. Records enter by EsProcessCallback, pass from the monitor to the tracker's handler and
 * come out of the forwarder. The fixture owns the register, monitor and settings, while
 * CreateAndSubscribe fills m_forwarder and m_tracker. Helpers such as Count, TakeEvents and
 * Unsubscribe use those two pointers, so they need that call first. Tests of a failing or
 * abandoned start build their own objects instead.
 */
#include "trackers/processTracker/processTracker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/testStorage.h"
#include "processMonitor/processMonitorMacos.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/processTracker/processTrackerData.h"

namespace telemetry::testing {
namespace {

using macos::EsProcess;
using macos::ProcessMonitorMacos;
using quelt::config::testing::TestStorage;

// Times are microseconds since the Unix epoch, so kStart, 1'700'000'000 seconds, reads back as
// 2023-11-14 22:13:20.000000 in the create_time property.
constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kStart = 1'700'000'000 * kSecond;
constexpr uint32_t kExec = 9;
constexpr uint32_t kExit = 15;

// Fixed names keep the expected user texts independent of the accounts on the machine. A uid other
// than 501 and 0 gets an empty name.
class FakeUsers : public macos::UserUtils {
 public:
  quelt::PlatformString GetUserName(std::uint32_t uid) override {
    return uid == 501 ? "ada" : uid == 0 ? "root" : "";
  }
};

// Starts default to kStart, so a test states an exit time as an offset from it and can predict the
// up time.
std::shared_ptr<EsProcess> Exec(int32_t pid, int32_t ppid, uint32_t euid, const std::string& path,
                                uint64_t start = kStart) {
  auto process = std::make_shared<EsProcess>();
  process->eventType = kExec;
  process->pid = pid;
  process->ppid = ppid;
  process->euid = euid;
  process->path = path;
  process->startTime = start;
  return process;
}

// No startTime is set here, so the creation time of an exit event has to come from the exec seen
// earlier for the same pid. The parent is 1 and the uid 501 whatever the exec said: where a case
// expects no exit for parent 400 or for root, the verdict must rest on the remembered exec.
std::shared_ptr<EsProcess> Exit(int32_t pid, const std::string& path, uint64_t time) {
  auto process = std::make_shared<EsProcess>();
  process->eventType = kExit;
  process->pid = pid;
  process->ppid = 1;
  process->euid = 501;
  process->path = path;
  process->exitTime = time;
  return process;
}

// The text of one property of a raised event's table.
std::string PropertyText(const TrackerEvent& event, const std::string& name) {
  // The lookup uses the version and the table kind the event itself carries, so the same name can
  // give different results for Api and Quorv subscriptions. An absent property yields a marker
  // text, which makes a comparison fail readably.
  const EventData& data = *event.GetData();
  for (const auto& p : data.GetPropertiesDesc(event.GetVersion(), event.GetPropertiesDescType())) {
    if (p.m_name == name) {
      return p.m_toString(data);
    }
  }
  return "<missing>";
}

// Each test gets a new fixture, so subscription keys start at 1 again and no log line or
// remembered process crosses from one test to another.
class ProcessTrackerTest : public ::testing::Test {
 protected:
  ProcessTrackerTest() {
    // The names must be in place before the first exec is fed in, or the user texts would not be
    // the fake ones.
    m_monitor->SetUserUtils(std::make_shared<FakeUsers>());
    // EXPECT is used because a fatal ASSERT returns from the function, which GoogleTest does not
    // allow in a constructor.
    EXPECT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  ~ProcessTrackerTest() override {
    // The fixture gives up its forwarder before the register stops; m_tracker is held until the
    // members are destroyed.
    m_forwarder.reset();
    m_register->Stop();
  }

  // Creates the tracker over `monitor` and subscribes a forwarder to both events.
  void CreateAndSubscribe(std::shared_ptr<ProcessMonitor> monitor,
                          PropertiesDescType table = PropertiesDescType::Api) {
    // A failed ASSERT leaves only this helper, not the test that called it, so later steps may
    // still run after a failure here.
    ASSERT_EQ(m_register->CreateTracker<ProcessTracker>("ProcessTracker", m_settings, m_group,
                                                         monitor),
              TlmStatus::Success);
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
    m_tracker = m_register->GetTracker("ProcessTracker");
    Subscribe(table);
  }
  void Subscribe(PropertiesDescType table = PropertiesDescType::Api) {
    // Taken before the call, so that a completion left from an earlier round cannot satisfy the
    // wait below: with one already counted, the wait needs a second.
    const size_t before = Count("SubscribeComplete");
    ASSERT_EQ(m_forwarder->Subscribe("ProcessTracker",
                                     {Sub("Application Start", 8, 1, table),
                                      Sub("Application Exit", 8, 1, table)}),
              TlmStatus::Success);
    // Success from Subscribe does not yet mean that the tracker runs; feeding a record before the
    // completion could lose it.
    ASSERT_TRUE(WaitFor([&] { return Count("SubscribeComplete") > before; }));
  }
  void Unsubscribe() {
    m_forwarder->Unsubscribe("ProcessTracker", std::vector<quelt::PlatformString>{
                                                    "Application Start", "Application Exit"});
    // Waiting for Stopped matters to callers that feed a record next and expect no event from it.
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    // Only a match at position 0 counts, so "SubscribeComplete" is not found in the middle of a
    // longer text.
    for (const auto& text : m_forwarder->Texts()) {
      n += text.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // The data events received since the last call.
  std::vector<std::shared_ptr<TrackerEvent>> TakeEvents() {
    std::vector<std::shared_ptr<TrackerEvent>> events;
    for (auto& received : m_forwarder->TakeReceived()) {
      // Subscription notices arrive through the same forwarder and are dropped here, so the tests
      // can compare exact numbers of events.
      if (received.m_event->IsDataEvent()) {
        events.push_back(received.m_event);
      }
    }
    return events;
  }
  // Writes a real Info.plist below the test root, because the publisher and version of an event
  // are expected to be "© Foo" and "3.2" from it. The executable itself is not created; the
  // records merely name its path.
  std::string Bundle(const std::string& relative) {
    const std::string bundle = m_root.Path() + relative;
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>NSHumanReadableCopyright</key><string>© Foo</string>"
              "<key>CFBundleShortVersionString</key><string>3.2</string></dict></plist>\n");
    return bundle;
  }

  // Declaration order matters: the logger group is built from the sink, and the monitor from the
  // settings, the group and the executor, so each must be declared above its user.
  TestRoot m_root;
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
  std::shared_ptr<TestStorage> m_settings = std::make_shared<TestStorage>("config.ini");
  std::shared_ptr<ManualTimerExecutor> m_executor = std::make_shared<ManualTimerExecutor>();
  std::shared_ptr<ProcessMonitorMacos> m_monitor =
      std::make_shared<ProcessMonitorMacos>(m_settings, m_group, nullptr, m_executor);
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<Tracker> m_tracker;
};

// Checks the filter case by case, counting the starts and exits one exec and exit pair produces.
TEST_F(ProcessTrackerTest, OnlyApplicationsStartedByLaunchdForAUserBecomeEvents) {
  CreateAndSubscribe(m_monitor);
  const std::string foo = Bundle("/Applications/Foo.app");
  const std::string app = foo + "/Contents/MacOS/Foo";
  // Bar.app gets no Info.plist, yet its launchd-started case expects both events, so a missing
  // plist must not suppress them.
  const std::string nested = foo + "/Contents/Helpers/Bar.app/Contents/MacOS/Bar";
  struct Case {
    const char* what;
    int32_t ppid;
    uint32_t euid;
    std::string path;
    bool seenStart;      // the monitor saw the exec
    uint64_t exitTime;
    size_t starts;
    size_t exits;
  };
  // The zero rows vary the parent, the user, the location or the kind of bundle. In the last row
  // the exit lies one microsecond before kStart: the start has already been raised, so it counts
  // 1, and only the exit is dropped.
  const Case cases[] = {
      {"a launchd-started bundle of uid 501", 1, 501, app, true, kStart + kSecond, 1, 1},
      {"the same of root", 1, 0, app, true, kStart + kSecond, 0, 0},
      {"another parent", 400, 501, app, true, kStart + kSecond, 0, 0},
      {"a bundle in Downloads", 1, 501, m_root.Path() + "/Users/u/Downloads/Foo.app/Contents/MacOS/Foo",
       true, kStart + kSecond, 0, 0},
      {"an XPC service", 1, 501, foo + "/Contents/XPCServices/Svc.xpc/Contents/MacOS/Svc", true,
       kStart + kSecond, 0, 0},
      {"a nested bundle started by launchd", 1, 501, nested, true, kStart + kSecond, 1, 1},
      {"a nested bundle started by its parent", 4000, 501, nested, true, kStart + kSecond, 0, 0},
      {"an exit without creation time", 1, 501, app, false, kStart + kSecond, 0, 0},
      {"an exit stamped before its start", 1, 501, app, true, kStart - 1, 1, 0},
  };
  int32_t pid = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pid per case keeps an exec of one case from lending its creation time to the next. The
    // eighth case runs as 5008, for which no exec was seen, and so expects no exit event.
    ++pid;
    if (c.seenStart) {
      m_monitor->EsProcessCallback(Exec(pid, c.ppid, c.euid, c.path));
    }
    m_monitor->EsProcessCallback(Exit(pid, c.path, c.exitTime));
    // Indexing the map with a name that never arrived gives 0, which is what the rejected cases
    // compare against. The events are taken without waiting, as the callback delivers them before
    // it returns.
    std::map<std::string, size_t> counts;
    for (const auto& event : TakeEvents()) {
      ++counts[event->GetEventName()];
    }
    EXPECT_EQ(counts["Application Start"], c.starts);
    EXPECT_EQ(counts["Application Exit"], c.exits);
  }
}

// Checks the content of the records through the Quorv table, which PropertyText picks because the
// subscription asked for it.
TEST_F(ProcessTrackerTest, RaisedRecordsCarryTheBundleTheTrackerAndTheDescriptor) {
  CreateAndSubscribe(m_monitor, PropertiesDescType::Quorv);
  const std::string app = Bundle("/Applications/Foo.app") + "/Contents/MacOS/Foo";
  m_monitor->EsProcessCallback(Exec(77, 1, 501, app));
  // A process that runs exec again is a second start: nothing is suppressed.
  m_monitor->EsProcessCallback(Exec(77, 1, 501, app));
  m_monitor->EsProcessCallback(Exit(77, app, kStart + 1'500'000));
  const auto events = TakeEvents();
  // Fatal, because the lines below index the vector.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->GetEventName(), "Application Start");
  EXPECT_EQ(events[1]->GetEventName(), "Application Start");
  EXPECT_EQ(events[2]->GetEventName(), "Application Exit");
  for (const auto& event : events) {
    SCOPED_TRACE(event->GetEventName());
    const EventData& data = *event->GetData();
    EXPECT_EQ(data.GetTrackerName(), "ProcessTracker");
    ASSERT_TRUE(data.GetEventDesc());
    EXPECT_EQ(data.GetEventDesc()->m_category, "apps");
    EXPECT_EQ(data.GetEventDesc()->m_flags, 2u);
    EXPECT_EQ(event->GetPropertiesDescType(), PropertiesDescType::Quorv);
    EXPECT_FALSE(event->GetEventId());
    EXPECT_EQ(PropertyText(*event, "application"), "Foo.app");
    EXPECT_EQ(PropertyText(*event, "app_path"), app);
    EXPECT_EQ(PropertyText(*event, "publisher"), "© Foo");
    EXPECT_EQ(PropertyText(*event, "version"), "3.2");
    EXPECT_EQ(PropertyText(*event, "user"), "ada");
    EXPECT_EQ(PropertyText(*event, "process_id"), "77");
    EXPECT_EQ(PropertyText(*event, "event_status"), "complete");
    // Holds for the exit as well, although its record carries no start time.
    EXPECT_EQ(PropertyText(*event, "create_time"), "2023-11-14 22:13:20.000000");
  }
  EXPECT_EQ(events[2]->GetDataType(), typeid(ApplicationExitData));
  // The exit is 1'500'000 microseconds after kStart, which makes 1500 milliseconds.
  EXPECT_EQ(PropertyText(*events[2], "up_time_millis"), "1500");
  EXPECT_EQ(PropertyText(*events[2], "return_code"), "0");
}

// A stop must end delivery and a second start must make a new subscription rather than reuse the
// old key.
TEST_F(ProcessTrackerTest, EachStartSubscribesAnewAndAStopLetsGo) {
  CreateAndSubscribe(m_monitor);
  Unsubscribe();
  const std::string app = Bundle("/Applications/Foo.app") + "/Contents/MacOS/Foo";
  m_monitor->EsProcessCallback(Exec(10, 1, 501, app));
  EXPECT_TRUE(TakeEvents().empty());

  Subscribe();
  // The sink keeps the lines of both rounds, so key 1 and key 2 can be checked together after the
  // second start.
  EXPECT_TRUE(m_sink->Contains("Subscribe ProcessMonitor successfully with key 1"));
  EXPECT_TRUE(m_sink->Contains("Subscribe ProcessMonitor successfully with key 2"));
  EXPECT_TRUE(m_sink->Contains("UnSubscribe ProcessMonitor successfully with key 1"));
  m_monitor->EsProcessCallback(Exec(11, 1, 501, app));
  EXPECT_EQ(TakeEvents().size(), 1u);
}

// A null monitor is accepted: the tracker still reaches Started, and each of the two stops logs
// the line once, hence the count of 2.
TEST_F(ProcessTrackerTest, WithoutAProcessMonitorItRunsSilentlyAndSaysSoAtEachStop) {
  CreateAndSubscribe(nullptr);
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Started);
  Unsubscribe();
  Subscribe();
  Unsubscribe();
  EXPECT_EQ(m_sink->Count("ProcessMonitor has not been initialized when stop process tracker"), 2u);
}

// A monitor whose subscription fails, or which delivers an exec from another thread while the
// tracker is still inside its start.
class ScriptedMonitor : public ProcessMonitorMacos {
 public:
  using ProcessMonitorMacos::ProcessMonitorMacos;

  TlmStatus Subscribe(StatusHandler status, EventHandler event, uint32_t& key) override {
    // Refusing before the base call leaves nothing registered in the monitor.
    if (refuse) {
      return TlmStatus::AlreadyExists;
    }
    const TlmStatus result = ProcessMonitorMacos::Subscribe(std::move(status), std::move(event), key);
    // The base call comes first, so the handler is already registered when the thread delivers,
    // while the tracker's start is still waiting for this function to return. The lambda holds its
    // own reference to the record but uses this monitor by pointer.
    if (execDuringStart) {
      m_thread = std::thread([this, exec = execDuringStart] {
        EsProcessCallback(exec);
        // Set after the callback has returned and atomic because the test thread polls it.
        delivered = true;
      });
    }
    return result;
  }
  // Must run before the monitor is destroyed if a thread was started, since destroying a joinable
  // std::thread terminates the program.
  void Join() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

  bool refuse = false;
  std::shared_ptr<EsProcess> execDuringStart;
  std::atomic<bool> delivered{false};

 private:
  std::thread m_thread;
};

// Subscribing itself returns Success; the failure shows later, in the log and in the state.
// CreateAndSubscribe is avoided because it waits for a completion.
TEST_F(ProcessTrackerTest, AFailedSubscriptionFailsTheStart) {
  auto monitor = std::make_shared<ScriptedMonitor>(m_settings, m_group, nullptr, m_executor);
  monitor->refuse = true;
  ASSERT_EQ(m_register->CreateTracker<ProcessTracker>("ProcessTracker", m_settings, m_group,
                                                       std::shared_ptr<ProcessMonitor>(monitor)),
            TlmStatus::Success);
  auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
  ASSERT_TRUE(forwarder);
  ASSERT_EQ((*forwarder)->Subscribe("ProcessTracker", Sub("Application Start", 8)),
            TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return m_sink->Contains("Subscribe processMonitor failed"); }));
  EXPECT_TRUE(WaitFor([&] {
    return m_register->GetTracker("ProcessTracker")->GetState() == TrackerState::Stopped;
  }));
}

TEST_F(ProcessTrackerTest, AnEventDuringTheStartIsRaisedOnceTheStartHasSucceeded) {
  auto monitor = std::make_shared<ScriptedMonitor>(m_settings, m_group, nullptr, m_executor);
  // This monitor replaces the fixture's own, so it needs the fake users set again.
  monitor->SetUserUtils(std::make_shared<FakeUsers>());
  monitor->execDuringStart =
      Exec(31, 1, 501, Bundle("/Applications/Foo.app") + "/Contents/MacOS/Foo");
  CreateAndSubscribe(monitor);
  // Without this wait the texts could be read before the exec was delivered, and the third would
  // be missing.
  ASSERT_TRUE(WaitFor([&] { return monitor->delivered.load(); }));
  monitor->Join();
  const auto texts = m_forwarder->Texts();
  ASSERT_EQ(texts.size(), 3u);
  // The order is the point: the exec came in during the start, yet its event must follow the
  // completion.
  EXPECT_EQ(texts[0], "SubscribeStart");
  EXPECT_EQ(texts[1], "SubscribeComplete");
  EXPECT_EQ(texts[2], "Delta Application Start v1 Api");
}

TEST_F(ProcessTrackerTest, AHandlerThatOutlivesItsTrackerDoesNothing) {
  // Made without the register, so the local pointer is what keeps the tracker alive until the
  // reset below.
  auto tracker = ProcessTracker::Make("Orphan", m_settings, m_group, m_monitor);
  ASSERT_EQ(tracker->Init(), TlmStatus::Success);
  // Subscribed, then dropped without a stop: the monitor still holds the handler.
  ASSERT_EQ(tracker->OnStart(), TlmStatus::Success);
  tracker.reset();
  const std::string app = Bundle("/Applications/Foo.app") + "/Contents/MacOS/Foo";
  m_monitor->EsProcessCallback(Exec(12, 1, 501, app));
  m_monitor->EsProcessCallback(Exit(12, app, kStart + kSecond));
  // Proves that the monitor really did notify its subscribers, so the test did not pass merely
  // because nothing was called.
  EXPECT_TRUE(m_sink->Contains("Notify process event to all subscribers."));
}

}  // namespace
}  // namespace telemetry::testing
