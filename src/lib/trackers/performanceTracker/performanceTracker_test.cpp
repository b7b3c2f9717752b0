#include "trackers/performanceTracker/performanceTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/testStorage.h"
#include "macos/nativeLibMonitor/recordingNativeLib.h"
#include "testSupport/captureSink.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/performanceTracker/performanceMonitorMacos.h"
#include "trackers/performanceTracker/performanceTrackerMacos.h"

namespace telemetry::testing {
namespace {

using macos::PerformanceMonitorMacos;
using macos::PerformanceTrackerMacos;
using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;

constexpr const char* kTracker = "PerformanceTracker";

app_resource_consumer_t Entry(const char* package, float cpu = 1.0f, uint32_t processes = 1) {
  app_resource_consumer_t entry{};
  entry.process_count = processes;
  entry.cpu_usage_percent = cpu;
  entry.user = const_cast<char*>("ada");
  entry.packageName = const_cast<char*>(package);
  return entry;
}

std::string PropertyText(const TrackerEvent& event, const std::string& name) {
  const EventData& data = *event.GetData();
  for (const auto& p : data.GetPropertiesDesc(event.GetVersion(), event.GetPropertiesDescType())) {
    if (p.m_name == name) {
      return p.m_hasValue(data) ? std::string(p.m_toString(data)) : "<none>";
    }
  }
  return "<missing>";
}

// A tracker whose stop, once asked to, waits until the monitor has begun an emission.
class StopWaitsTracker : public PerformanceTrackerMacos {
 public:
  using PerformanceTrackerMacos::PerformanceTrackerMacos;
  void OnStop(Lock& lock) override {
    if (holdStop) {
      stopEntered = true;
      EXPECT_TRUE(WaitFor([&] { return emitting.load(); }));
    }
    PerformanceTrackerMacos::OnStop(lock);
  }
  std::atomic<bool> holdStop{false};
  std::atomic<bool> stopEntered{false};
  std::atomic<bool> emitting{false};
};

class PerformanceTrackerTest : public ::testing::Test {
 protected:
  PerformanceTrackerTest() {
    EXPECT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  ~PerformanceTrackerTest() override {
    m_forwarder.reset();
    m_register->Stop();
  }

  void Set(const char* key, Value value) {
    m_settings->Set(Key(key, '/'), std::move(value));
  }
  std::shared_ptr<PerformanceMonitorMacos> Monitor() {
    if (!m_monitor) {
      m_monitor = std::make_shared<PerformanceMonitorMacos>(m_settings, m_group, m_lib);
    }
    return m_monitor;
  }
  template <typename T = PerformanceTrackerMacos>
  void CreateAndSubscribe() {
    ASSERT_EQ(m_register->CreateTracker<T>(kTracker, m_settings, m_group,
                                           std::shared_ptr<ProcessMonitor>(),
                                           std::shared_ptr<SystemInfo>(),
                                           std::shared_ptr<MetricManager>(), Monitor()),
              TlmStatus::Success);
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
    m_tracker = m_register->GetTracker(kTracker);
    Subscribe();
  }
  void Subscribe() {
    ASSERT_EQ(m_forwarder->Subscribe(kTracker, {Sub("app_resource_consumption", 8),
                                                Sub("Performance Counters", 8)}),
              TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Started; }));
  }
  void Unsubscribe() {
    m_forwarder->Unsubscribe(kTracker, std::vector<quelt::PlatformString>{
                                           "app_resource_consumption", "Performance Counters"});
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  }
  std::vector<std::shared_ptr<TrackerEvent>> TakeEvents() {
    std::vector<std::shared_ptr<TrackerEvent>> events;
    for (auto& received : m_forwarder->TakeReceived()) {
      if (received.m_event->IsDataEvent()) {
        events.push_back(received.m_event);
      }
    }
    return events;
  }

  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
  std::shared_ptr<TestStorage> m_settings = std::make_shared<TestStorage>("config.ini");
  std::shared_ptr<RecordingLib> m_lib = std::make_shared<RecordingLib>();
  std::shared_ptr<PerformanceMonitorMacos> m_monitor;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<Tracker> m_tracker;
};

TEST_F(PerformanceTrackerTest, TheMonitorRegistersOnceAndPassesRecordsOnlyWhileStarted) {
  Set("PerformanceTracker/SamplingInterval", Value(int32_t{30}));
  Set("PerformanceTracker/PublishInterval", Value(int32_t{600}));
  auto monitor = Monitor();
  EXPECT_EQ(monitor->Stop(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("PerformanceMonitorMacos has already stopped."));
  EXPECT_EQ(monitor->Start(), TlmStatus::Success);
  EXPECT_EQ(monitor->Start(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("PerformanceMonitorMacos has already started."));
  EXPECT_EQ(m_lib->TakeCalls(), std::vector<std::string>{"register resource consumer 30 600"});

  std::vector<std::string> seen;
  auto first = monitor->SubscribeProcessPerfEvent([&](resource_consumer_event_t* r) {
    seen.push_back("first " + std::to_string(r->timestamp));
  });
  auto second = monitor->SubscribeProcessPerfEvent([&](resource_consumer_event_t* r) {
    seen.push_back("second " + std::to_string(r->timestamp));
  });
  resource_consumer_event_t record{};
  record.timestamp = 7;
  monitor->HandleResourceConsumerEvent(&record);
  EXPECT_EQ(seen, (std::vector<std::string>{"first 7", "second 7"}));

  EXPECT_EQ(monitor->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_lib->TakeCalls(), std::vector<std::string>{"unregister resource consumer"});
  monitor->HandleResourceConsumerEvent(&record);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(m_sink->Contains("PerformanceMonitorMacos has not started."));
}

TEST_F(PerformanceTrackerTest, IntervalsOutsideTheirBoundsAreClampedAtFullWidth) {
  struct Case {
    Value value;
    int32_t sampling;
    int32_t publish;
  };
  const Case cases[] = {
      {Value(int32_t{0}), 1, 1},
      {Value(int32_t{-5}), 1, 1},
      // Neither wraps when narrowed to 32 bits, nor is taken as unsigned.
      {Value(int64_t{1} << 40), 3600, 86400},
      {Value(int64_t{-(int64_t{1} << 40)}), 1, 1},
      {Value(uint32_t{4294967295u}), 3600, 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sampling * 100000 + c.publish);
    Set("PerformanceTracker/SamplingInterval", c.value);
    Set("PerformanceTracker/PublishInterval", c.value);
    PerformanceMonitorMacos monitor(m_settings, m_group, m_lib);
    EXPECT_EQ(monitor.GetSamplingInterval(), c.sampling);
    EXPECT_EQ(monitor.GetPublishInterval(), c.publish);
    ASSERT_EQ(monitor.Start(), TlmStatus::Success);
    EXPECT_EQ(m_lib->TakeCalls(),
              std::vector<std::string>{"register resource consumer " +
                                       std::to_string(c.sampling) + " " +
                                       std::to_string(c.publish)});
    monitor.Stop();
    m_lib->TakeCalls();
  }
}

TEST_F(PerformanceTrackerTest, TheConstructorReadsAndLogsTheDefaults) {
  auto tracker = std::make_shared<PerformanceTrackerMacos>(
      kTracker, m_settings, m_group, nullptr, nullptr, nullptr, Monitor());
  EXPECT_EQ(tracker->GetTopConsumerCount(), 10u);
  EXPECT_EQ(tracker->GetSession0TopConsumerCount(), 10u);
  EXPECT_TRUE(m_sink->Contains("Using the SingleSession Desktop configuration for PerformanceTracker."));
  EXPECT_TRUE(m_sink->Contains("topCounsumerCount: 10, session0TopConsumerCount: 10, "
                               "samplingInterval: 10s, publishInterval: 300s"));
}

TEST_F(PerformanceTrackerTest, EveryEntryOfAReportBecomesOneEventInItsOrder) {
  CreateAndSubscribe();
  EXPECT_EQ(m_lib->TakeCalls(), std::vector<std::string>{"register resource consumer 10 300"});
  struct Case {
    uint32_t count;
    size_t raised;
  };
  // 60 claims more than the array holds: the 50 it has are taken.
  for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{60, 50}}) {
    SCOPED_TRACE(c.count);
    auto record = std::make_unique<resource_consumer_event_t>();
    record->app_resource_consumer_count = c.count;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < std::min<uint32_t>(c.count, 50); ++i) {
      names.push_back("App" + std::to_string(i) + ".app");
    }
    for (size_t i = 0; i < names.size(); ++i) {
      record->app_resource_consumer[i] = Entry(names[i].c_str(), static_cast<float>(i));
    }
    record->device_resource_consumer.cpu_usage_percent = 99.0f;
    const size_t before = m_sink->Count("Raised process performance event.");
    m_monitor->HandleResourceConsumerEvent(record.get());
    EXPECT_EQ(m_sink->Count("Raised process performance event."), before + 1);
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), c.raised);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]->GetEventName(), "app_resource_consumption");
      EXPECT_EQ(PropertyText(*events[i], "name"), names[i]);
      EXPECT_EQ(PropertyText(*events[i], "version"), "");
      EXPECT_EQ(PropertyText(*events[i], "is_loaded_from_tw"), "<none>");
      EXPECT_FALSE(events[i]->GetEventId());
      EXPECT_EQ(events[i]->GetData()->GetEventDesc()->m_category, "resource_consumption");
    }
  }
  EXPECT_TRUE(m_sink->Contains("A resource report counts 60 applications, more than its 50: took 50."));
}

TEST_F(PerformanceTrackerTest, AnEntrysValuesAreRoundedWidenedOrCopied) {
  CreateAndSubscribe();
  resource_consumer_event_t record{};
  record.app_resource_consumer_count = 2;
  app_resource_consumer_t& a = record.app_resource_consumer[0];
  a = Entry("Foo.app", 12.345f, 4);
  a.memory_usage_percent = 0.004f;
  a.disk_io_bytes_sec = 9007199254740993ull;
  a.network_interface_bytes_sec = 1500;
  a.gpu_usage0 = 0.1f;
  app_resource_consumer_t& b = record.app_resource_consumer[1];
  b = Entry(nullptr, -0.125f, 0xFFFFFFFFu);
  b.user = nullptr;
  b.memory_usage_percent = 12.344f;
  m_monitor->HandleResourceConsumerEvent(&record);
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  const TrackerEvent& first = *events[0];
  EXPECT_EQ(PropertyText(first, "process_count"), "4");
  EXPECT_EQ(PropertyText(first, "user"), "ada");
  EXPECT_EQ(PropertyText(first, "processor_usage_percentage"), "12.350000381469727");
  EXPECT_EQ(PropertyText(first, "memory_usage_percentage"), "0");
  EXPECT_EQ(PropertyText(first, "disk_io_bytes_sec"), "9007199254740992");
  EXPECT_EQ(PropertyText(first, "network_interface_bytes_sec"), "1500");
  EXPECT_EQ(PropertyText(first, "gpu_usage0"), "0.10000000149011612");
  const TrackerEvent& second = *events[1];
  EXPECT_EQ(PropertyText(second, "name"), "");
  EXPECT_EQ(PropertyText(second, "user"), "");
  EXPECT_EQ(PropertyText(second, "process_count"), "-1");
  EXPECT_EQ(PropertyText(second, "processor_usage_percentage"), "-0.12999999523162842");
  EXPECT_EQ(PropertyText(second, "memory_usage_percentage"), "12.34000015258789");
}

TEST_F(PerformanceTrackerTest, AStopUnregistersAndAStartRegistersAgain) {
  CreateAndSubscribe();
  Unsubscribe();
  resource_consumer_event_t record{};
  record.app_resource_consumer_count = 1;
  record.app_resource_consumer[0] = Entry("Foo.app");
  m_monitor->HandleResourceConsumerEvent(&record);
  EXPECT_TRUE(TakeEvents().empty());
  Subscribe();
  EXPECT_EQ(m_lib->TakeCalls(),
            (std::vector<std::string>{"register resource consumer 10 300",
                                      "unregister resource consumer",
                                      "register resource consumer 10 300"}));
  m_monitor->HandleResourceConsumerEvent(&record);
  EXPECT_EQ(TakeEvents().size(), 1u);
}

TEST_F(PerformanceTrackerTest, AStopReturnsWhileAHandlerWaitsForTheTrackersMutex) {
  // Connected first, so the tracker's handler is the next one of the emission.
  auto first = Monitor()->SubscribeProcessPerfEvent([this](resource_consumer_event_t*) {
    auto tracker = std::static_pointer_cast<StopWaitsTracker>(m_tracker);
    if (tracker && tracker->holdStop) {
      ASSERT_TRUE(WaitFor([&] { return tracker->stopEntered.load(); }));
      tracker->emitting = true;
    }
  });
  CreateAndSubscribe<StopWaitsTracker>();
  auto tracker = std::static_pointer_cast<StopWaitsTracker>(m_tracker);
  tracker->holdStop = true;
  resource_consumer_event_t record{};
  record.app_resource_consumer_count = 1;
  record.app_resource_consumer[0] = Entry("Foo.app");
  std::thread native([&] { m_monitor->HandleResourceConsumerEvent(&record); });
  Unsubscribe();
  native.join();
  EXPECT_TRUE(m_sink->Contains("Stopped the performance tracker."));
}

}  // namespace
}  // namespace telemetry::testing
