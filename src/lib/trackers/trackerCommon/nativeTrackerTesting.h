// For the tests of the trackers over the native module: a tracker register with a capturing
// logger group, a native-module monitor over a recording fake of the module (the test delivers
// records through the callbacks it recorded), and a forwarder that can hold a raising thread.
// Header only, tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "macos/nativeLibMonitor/recordingNativeLib.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry::testing {

// A forwarder that can hold the thread that raises (and so holds the tracker's mutex) at a gate.
class GatedForwarder : public FakeForwarder {
 public:
  using FakeForwarder::FakeForwarder;

  void RaiseEvent(std::shared_ptr<TrackerEvent> event) override {
    {
      std::unique_lock lock(m_gateMutex);
      ++m_arrived;
      m_gateChanged.notify_all();
      m_gateChanged.wait(lock, [this] { return m_open; });
    }
    FakeForwarder::RaiseEvent(std::move(event));
  }
  void Close() {
    std::lock_guard lock(m_gateMutex);
    m_open = false;
  }
  void Open() {
    std::lock_guard lock(m_gateMutex);
    m_open = true;
    m_gateChanged.notify_all();
  }
  // Waits until `count` events in all have reached the gate; bounded.
  bool WaitForArrivals(int count) {
    std::unique_lock lock(m_gateMutex);
    return m_gateChanged.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_arrived >= count; });
  }

 private:
  std::mutex m_gateMutex;
  std::condition_variable m_gateChanged;
  bool m_open = true;
  int m_arrived = 0;
};

// The data events the forwarder received since the last call.
inline std::vector<std::shared_ptr<TrackerEvent>> DataEvents(FakeForwarder& forwarder) {
  std::vector<std::shared_ptr<TrackerEvent>> events;
  for (const Received& received : forwarder.TakeReceived()) {
    if (received.m_event->IsDataEvent()) {
      events.push_back(received.m_event);
    }
  }
  return events;
}

class NativeTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    m_monitor = std::make_shared<InstalledMonitor>(m_group, m_lib);
    InstalledMonitor::Install(m_monitor);
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
    auto created = m_register->CreateForwarder<GatedForwarder>("Forwarder");
    ASSERT_TRUE(created);
    m_forwarder = *created;
  }
  void TearDown() override {
    m_forwarder.reset();
    m_register->Stop();
    InstalledMonitor::Install(nullptr);
  }

  void SetOption(const char* key, quelt::config::Value value) {
    ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key(key, '/'), std::move(value)));
  }
  std::string DefaultFolder() const { return m_root.Under("/var/quillane/kv7orsk/cache/trackers"); }

  // Subscribes the forwarder to `events` of `tracker` with the delta flag, which starts the
  // tracker on its first subscription.
  void Start(const std::string& tracker, const std::vector<quelt::PlatformString>& events) {
    Forwarder::EventSubcriptionList subscriptions;
    for (const auto& event : events) {
      subscriptions.push_back(Sub(event.c_str(), 8));
    }
    ASSERT_EQ(m_forwarder->Subscribe(tracker, subscriptions), TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return State(tracker) == TrackerState::Started; }));
  }
  // Unsubscribes them; `wait` waits until the tracker has stopped.
  void Stop(const std::string& tracker, const std::vector<quelt::PlatformString>& events,
            bool wait = true) {
    ASSERT_EQ(m_forwarder->Unsubscribe(tracker, events), TlmStatus::Success);
    if (wait) {
      ASSERT_TRUE(WaitFor([&] { return State(tracker) == TrackerState::Stopped; }));
    }
  }
  TrackerState State(const std::string& tracker) {
    return m_register->GetTracker(tracker)->GetState();
  }
  std::vector<std::string> Errors() const { return m_sink->Lines(quelt::log::Level::Error); }

  // The time as events carry it, to the microsecond.
  static TlmTimePoint Now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  }

  // `deliver` hands over one record without a time of its own: its one event takes the time
  // it was handled.
  void ExpectHandlingTime(const std::function<void()>& deliver) {
    const TlmTimePoint before = Now();
    deliver();
    const TlmTimePoint after = Now();
    const auto events = DataEvents(*m_forwarder);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GE(events[0]->GetData()->GetTriggerTime(), before);
    EXPECT_LE(events[0]->GetData()->GetTriggerTime(), after);
  }

  // One start of a source that scans a cache folder: the options set before it, under
  // "<tracker>/SampleInterval" and "<tracker>/CachePath" (unset where none), and the register
  // call the module is given.
  struct SourceStart {
    std::optional<int> interval;
    std::optional<std::string> folder;
    std::string given;
  };
  // Starts and stops `tracker` once for each case; each start registers the source with the
  // options of that start and each stop calls `unregister`.
  void ExpectEachStartRegisters(const std::string& tracker,
                                const std::vector<quelt::PlatformString>& events,
                                const std::vector<SourceStart>& cases,
                                const std::string& unregister) {
    for (const SourceStart& c : cases) {
      SCOPED_TRACE(c.given);
      if (c.interval) {
        SetOption((tracker + "/SampleInterval").c_str(), quelt::config::Value(*c.interval));
      }
      if (c.folder) {
        SetOption((tracker + "/CachePath").c_str(),
                  quelt::config::Value(quelt::PlatformString(*c.folder)));
      }
      Start(tracker, events);
      Stop(tracker, events);
      EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{c.given, unregister}));
    }
  }

  // The cache-folder policy and the source's start, for a tracker whose one native source
  // (`kind`: "service") scans a cache folder every `interval` seconds by default:
  //  - a refused folder (a link) is logged and the source registered with the built-in one;
  //  - a source that does not start fails the tracker's start with one line of the monitor,
  //    and the next subscription registers it again, and starts.
  void ExpectARefusedFolderOrAFailedSourceStillRegisters(
      const std::string& tracker, const std::vector<quelt::PlatformString>& events,
      const std::string& kind, int interval) {
    const std::string builtIn = m_root.Under("/var/quillane/kv7orsk/cache/trackers");
    const std::string registered = "register " + kind + " " + builtIn + " " +
                                   std::to_string(interval);
    MakeFolders(m_root.Path() + "/real");
    ASSERT_EQ(::symlink((m_root.Path() + "/real").c_str(), (m_root.Path() + "/link").c_str()),
              0);
    SetOption((tracker + "/CachePath").c_str(),
              quelt::config::Value(quelt::PlatformString(m_root.Path() + "/link")));
    Start(tracker, events);
    EXPECT_TRUE(m_sink->Contains("Cache directory " + m_root.Path() + "/link is a symbolic link; "
                                 "using " + builtIn + " instead."));
    Stop(tracker, events);
    EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{registered, "unregister " + kind}));
    EXPECT_TRUE(std::filesystem::is_empty(m_root.Path() + "/real"));

    m_lib->Refuse(kind);
    Forwarder::EventSubcriptionList subscriptions;
    for (const auto& event : events) {
      subscriptions.push_back(Sub(event.c_str(), 8));
    }
    ASSERT_EQ(m_forwarder->Subscribe(tracker, subscriptions), TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] {
      return m_sink->Contains("The native " + kind +
                              " source did not start; the next subscription tries again.") &&
             m_sink->CountContaining("Failed to start tracker: " + tracker + ",") > 0;
    }));
    // The failed start is logged before the tracker has stopped.
    EXPECT_TRUE(WaitFor([&] { return State(tracker) == TrackerState::Stopped; }))
        << static_cast<uint32_t>(State(tracker));
    // Nothing was registered, so there is nothing to unregister.
    EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{registered}));

    m_lib->Accept(kind);
    ASSERT_EQ(m_forwarder->Subscribe(tracker, subscriptions), TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return State(tracker) == TrackerState::Started; }));
    Stop(tracker, events);
    EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{registered, "unregister " + kind}));
  }

  // The first record's handler raises holding the tracker's mutex and is held at the
  // forwarder's gate; the stop then waits for that mutex, and the second record's handler waits
  // for it too. Once the gate opens, both handlers and the stop return and the tracker logs
  // `stopped` once.
  void ExpectStopWhileHandlersWaitReturns(const std::string& tracker,
                                          const std::vector<quelt::PlatformString>& events,
                                          const std::function<void()>& first,
                                          const std::function<void()>& second,
                                          const std::string& stopped) {
    m_forwarder->Close();
    std::thread firstThread(first);
    ASSERT_TRUE(m_forwarder->WaitForArrivals(1));
    std::thread secondThread(second);
    Stop(tracker, events, /*wait=*/false);
    m_forwarder->Open();
    firstThread.join();
    secondThread.join();
    ASSERT_TRUE(WaitFor([&] { return State(tracker) == TrackerState::Stopped; }));
    EXPECT_EQ(m_sink->Count(stopped), 1u);
  }

  TestRoot m_root;
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<RecordingLib> m_lib = std::make_shared<RecordingLib>();
  std::shared_ptr<InstalledMonitor> m_monitor;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<GatedForwarder> m_forwarder;
};

}  // namespace telemetry::testing
