#include <IOKit/IOMessage.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "config/testStorage.h"
#include "testSupport/captureSink.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/displayEventTracker/displayEventData.h"
#include "trackers/displayEventTracker/displayEventTrackerMacos.h"

namespace telemetry::testing {
namespace {

using macos::DisplayEventTrackerMacos;
using macos::IOPwrEvent;
using macos::IOPwrMonitor;
using macos::IWSMonitor;
using quelt::config::testing::TestStorage;
using std::chrono::microseconds;

const TlmTimePoint kTime = TlmTimePoint(microseconds(1'700'000'000'123'456));

class FakeWSMonitor : public IWSMonitor {
 public:
  void Start() override {}
  void Stop() override {}
  quelt::SignalConnection Subscribe(Handler handler) override {
    return m_signal.Connect(std::move(handler));
  }
  void Post(const char* name, TlmTimePoint time = kTime) const {
    m_signal.Emit(WSEvent(time, name, nullptr, -1));
  }
};

class FakeUsers : public macos::UserUtils {
 public:
  quelt::PlatformString ConsoleUserName() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_console;
  }
  void SetConsole(const std::string& user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_console = user;
  }

 private:
  std::mutex m_mutex;
  std::string m_console = "ada";
};

// A power monitor whose handlers, once entered, wait until the tracker's stop has begun (with
// the tracker's mutex held) before they go on.
class LatePowerMonitor : public IOPwrMonitor {
 public:
  LatePowerMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& group,
                   std::shared_ptr<CaptureSink> sink)
      : IOPwrMonitor(group), m_sink(std::move(sink)) {}
  quelt::SignalConnection Subscribe(Handler handler) override {
    return IOPwrMonitor::Subscribe([this, handler](const IOPwrEvent& event) {
      if (holdUntilStop) {
        entered = true;
        EXPECT_TRUE(WaitFor([&] { return m_sink->Contains("Enter OnStop()"); }));
      }
      handler(event);
    });
  }
  std::atomic<bool> holdUntilStop{false};
  std::atomic<bool> entered{false};

 private:
  std::shared_ptr<CaptureSink> m_sink;
};

std::string Text(const EventData& data, const PropertyList& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.m_name == name) {
      return p.m_toString(data);
    }
  }
  return "<missing>";
}

const EventProperty* Find(const PropertyList& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.m_name == name) {
      return &p;
    }
  }
  return nullptr;
}

TEST(DisplayEventDataTest, TablesListTheirPropertiesWithTheirMarks) {
  struct Row {
    const char* name;
    uint32_t code;
    bool optional;
    bool duration;
    const std::type_info* inner;
    const std::type_info* element;
  };
  const std::vector<Row> screen = {
      {"user", 10, false, false, &typeid(char), &typeid(void)},
      {"domain", 10, true, false, &typeid(quelt::PlatformString), &typeid(char)},
      {"event_status", 10, false, false, &typeid(void), &typeid(void)},
  };
  const std::vector<Row> power = {
      {"duration_millis", 12, false, true, &typeid(void), &typeid(void)},
      {"event_status", 10, false, false, &typeid(void), &typeid(void)},
  };
  const ScreenSaverOn on;
  const ScreenSaverOff off;
  const Sleep sleep;
  const Wake wake;
  const std::vector<std::pair<const EventData*, const std::vector<Row>*>> classes = {
      {&on, &screen}, {&off, &screen}, {&sleep, &power}, {&wake, &power}};
  for (const auto& [data, rows] : classes) {
    SCOPED_TRACE(data->GetTypeId().name());
    ASSERT_EQ(data->GetApiPropertyDescsCount(), 1u);
    ASSERT_EQ(data->GetQuorvPropertyDescsCount(), 1u);
    for (bool quorv : {false, true}) {
      const PropertyList& list =
          quorv ? data->GetQuorvPropertiesDesc(1) : data->GetApiPropertiesDesc(1);
      ASSERT_EQ(list.size(), rows->size());
      for (size_t i = 0; i < list.size(); ++i) {
        const EventProperty& p = list[i];
        const Row& row = (*rows)[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(p.m_name, row.name);
        EXPECT_EQ(p.m_isOptional, row.optional);
        EXPECT_EQ(p.m_isDuration, row.duration);
        EXPECT_FALSE(p.m_isContainer);
        EXPECT_FALSE(p.m_isBoolean);
        EXPECT_FALSE(p.m_isArithmetic);
        EXPECT_EQ(*p.m_innerType, *row.inner);
        EXPECT_EQ(*p.m_elementType, *row.element);
        EXPECT_TRUE(p.m_isSupported(*data));
        if (quorv) {
          EXPECT_EQ(p.m_quorvFieldType, row.code);
          EXPECT_EQ(p.m_quorvIdentity, false);
        } else {
          EXPECT_FALSE(p.m_quorvFieldType);
          EXPECT_FALSE(p.m_quorvIdentity);
        }
      }
    }
    EXPECT_THROW(data->GetApiPropertiesDesc(0), std::out_of_range);
    EXPECT_THROW(data->GetApiPropertiesDesc(2), std::out_of_range);
    EXPECT_THROW(data->GetQuorvPropertiesDesc(2), std::out_of_range);
  }
}

TEST(DisplayEventDataTest, ValuesHaveTheirTextsListsAndHashes) {
  ScreenSaverOn on;
  on.m_user = "ada";
  on.SetEventStatus(EventStatus::Complete);
  const PropertyList& screen = on.GetApiPropertiesDesc(1);
  const EventProperty* domain = Find(screen, "domain");
  ASSERT_TRUE(domain);
  EXPECT_FALSE(domain->m_hasValue(on));
  EXPECT_EQ(domain->m_toString(on), "");
  EXPECT_TRUE(domain->m_toStringArray(on).empty());
  EXPECT_EQ(domain->m_hash(on), 0u);
  EXPECT_TRUE(Find(screen, "user")->m_hasValue(on));
  EXPECT_EQ(Find(screen, "user")->m_toStringArray(on), std::vector<quelt::PlatformString>{"ada"});
  EXPECT_EQ(Find(screen, "user")->m_hash(on), TlmHash(std::string_view("ada")));
  EXPECT_EQ(Text(on, screen, "event_status"), "complete");
  EXPECT_EQ(Find(screen, "event_status")->m_hash(on), 1u);

  Wake wake;
  wake.m_durationMillis = std::chrono::milliseconds(1500);
  const PropertyList& power = wake.GetQuorvPropertiesDesc(1);
  EXPECT_EQ(Text(wake, power, "duration_millis"), "1500");
  EXPECT_EQ(Find(power, "duration_millis")->m_hash(wake), 1500u);
  EXPECT_EQ(Find(power, "duration_millis")->m_toStringArray(wake),
            std::vector<quelt::PlatformString>{"1500"});
}

class DisplayEventTrackerTest : public ::testing::Test {
 protected:
  DisplayEventTrackerTest() {
    EXPECT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  ~DisplayEventTrackerTest() override {
    m_forwarder.reset();
    m_register->Stop();
  }

  void CreateAndSubscribe(std::shared_ptr<IOPwrMonitor> power) {
    m_power = std::move(power);
    ASSERT_EQ(m_register->CreateTracker<DisplayEventTrackerMacos>(
                  "DisplayEventTracker", m_settings, m_group, m_ws, m_power, m_users),
              TlmStatus::Success);
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
    m_tracker = m_register->GetTracker("DisplayEventTracker");
    Subscribe();
  }
  void Subscribe() {
    const size_t before = m_sink->Count("Exit OnStart()");
    ASSERT_EQ(m_forwarder->Subscribe("DisplayEventTracker",
                                     {Sub("Screen Saver On", 8), Sub("Screen Saver Off", 8),
                                      Sub("Sleep", 8), Sub("Wake", 8, 1, PropertiesDescType::Quorv)}),
              TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return m_sink->Count("Exit OnStart()") > before; }));
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Started; }));
  }
  void Unsubscribe() {
    m_forwarder->Unsubscribe("DisplayEventTracker",
                             std::vector<quelt::PlatformString>{"Screen Saver On", "Screen Saver Off",
                                                                "Sleep", "Wake"});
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
  static std::string PropertyText(const TrackerEvent& event, const std::string& name) {
    const EventData& data = *event.GetData();
    return Text(data, data.GetPropertiesDesc(event.GetVersion(), event.GetPropertiesDescType()),
                name);
  }

  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
  std::shared_ptr<TestStorage> m_settings = std::make_shared<TestStorage>("config.ini");
  std::shared_ptr<FakeWSMonitor> m_ws = std::make_shared<FakeWSMonitor>();
  std::shared_ptr<IOPwrMonitor> m_power;
  std::shared_ptr<FakeUsers> m_users = std::make_shared<FakeUsers>();
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<Tracker> m_tracker;
};

TEST_F(DisplayEventTrackerTest, EachNotificationBecomesOneEventWithItsOwnTime) {
  CreateAndSubscribe(std::make_shared<IOPwrMonitor>(m_group));
  struct Case {
    const char* what;
    std::function<void()> post;
    const char* event;  // nullptr: nothing raised
    const char* property;
    const char* value;
  };
  const Case cases[] = {
      {"screen saver start", [&] { m_ws->Post(IWSMonitor::s_screenSaverStartEventName); },
       "Screen Saver On", "user", "ada"},
      {"screen saver stop", [&] { m_ws->Post(IWSMonitor::s_screenSaverStopEventName); },
       "Screen Saver Off", "user", "ada"},
      {"nobody at the console",
       [&] {
         m_users->SetConsole("");
         m_ws->Post(IWSMonitor::s_screenSaverStartEventName);
         m_users->SetConsole("ada");
       },
       "Screen Saver On", "user", ""},
      {"another case of the name",
       [&] { m_ws->Post("com.vasqd.skimbel.screensaver.didstart"); }, nullptr, nullptr, nullptr},
      {"an activation", [&] { m_ws->Post(IWSMonitor::s_appActivateEventName); }, nullptr, nullptr,
       nullptr},
      {"sleep of 1999 us",
       [&] { m_power->Publish(kIOMessageSystemWillSleep, kTime, microseconds(1999)); }, "Sleep",
       "duration_millis", "1"},
      {"sleep of 999 us",
       [&] { m_power->Publish(kIOMessageSystemWillSleep, kTime, microseconds(999)); }, "Sleep",
       "duration_millis", "0"},
      {"sleep of 0 us", [&] { m_power->Publish(kIOMessageSystemWillSleep, kTime, microseconds(0)); },
       "Sleep", "duration_millis", "0"},
      {"wake of 2.5 s",
       [&] { m_power->Publish(kIOMessageSystemHasPoweredOn, kTime, microseconds(2'500'000)); },
       "Wake", "duration_millis", "2500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.post();
    const auto events = TakeEvents();
    if (!c.event) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const TrackerEvent& event = *events[0];
    EXPECT_EQ(event.GetEventName(), c.event);
    EXPECT_EQ(PropertyText(event, c.property), c.value);
    EXPECT_EQ(PropertyText(event, "event_status"), "complete");
    const EventData& data = *event.GetData();
    EXPECT_EQ(data.GetTriggerTime(), kTime);
    EXPECT_EQ(data.GetTrackerName(), "DisplayEventTracker");
    ASSERT_TRUE(data.GetEventDesc());
    EXPECT_EQ(data.GetEventDesc()->m_category, "display");
    EXPECT_FALSE(event.GetEventId());
  }

  // Nothing is de-duplicated.
  m_ws->Post(IWSMonitor::s_screenSaverStartEventName);
  m_ws->Post(IWSMonitor::s_screenSaverStartEventName);
  EXPECT_EQ(TakeEvents().size(), 2u);
}

TEST_F(DisplayEventTrackerTest, NothingIsRaisedWhileStoppedAndAStartConnectsAgain) {
  CreateAndSubscribe(std::make_shared<IOPwrMonitor>(m_group));
  Unsubscribe();
  m_ws->Post(IWSMonitor::s_screenSaverStartEventName);
  m_power->Publish(kIOMessageSystemWillSleep, kTime, microseconds(5));
  EXPECT_TRUE(TakeEvents().empty());
  // Called directly while stopped, a raise is refused and said so.
  auto tracker = std::static_pointer_cast<DisplayEventTrackerMacos>(m_tracker);
  tracker->OnSystemWakeUp(IOPwrEvent{2, kTime, microseconds(1)});
  tracker->OnScreenSaverStop(IWSMonitor::WSEvent(kTime, "x", nullptr, -1));
  EXPECT_TRUE(m_sink->Contains("Ignoring System WakeUp event. Invalid tracker state 1"));
  EXPECT_TRUE(m_sink->Contains("Ignoring ScreenSaverStop event. Invalid tracker state 1"));
  EXPECT_TRUE(TakeEvents().empty());

  Subscribe();
  m_ws->Post(IWSMonitor::s_screenSaverStopEventName);
  m_power->Publish(kIOMessageSystemWillSleep, kTime, microseconds(5));
  EXPECT_EQ(TakeEvents().size(), 2u);
}

TEST_F(DisplayEventTrackerTest, EveryEventOffersOneVersionOfEachTable) {
  CreateAndSubscribe(std::make_shared<IOPwrMonitor>(m_group));
  for (const char* event : {"Screen Saver On", "Screen Saver Off", "Sleep", "Wake"}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(m_register->GetMaxEventVersion("DisplayEventTracker", event, PropertiesDescType::Api),
              1u);
    EXPECT_EQ(
        m_register->GetMaxEventVersion("DisplayEventTracker", event, PropertiesDescType::Quorv), 1u);
    EXPECT_EQ(m_register->SubscribeValidate("DisplayEventTracker", {Sub(event, 8, 2)}),
              TlmStatus::NotFound);
  }
}

TEST_F(DisplayEventTrackerTest, AStopReturnsWhileAHandlerWaitsForTheTrackersMutex) {
  auto power = std::make_shared<LatePowerMonitor>(m_group, m_sink);
  CreateAndSubscribe(power);
  power->holdUntilStop = true;
  std::thread notification(
      [&] { power->Publish(kIOMessageSystemWillSleep, kTime, microseconds(1000)); });
  ASSERT_TRUE(WaitFor([&] { return power->entered.load(); }));
  Unsubscribe();
  notification.join();
  // The handler found the tracker stopping and raised nothing.
  EXPECT_TRUE(m_sink->Contains("Ignoring System Sleep event. Invalid tracker state 4"));
  EXPECT_TRUE(TakeEvents().empty());
}

}  // namespace
}  // namespace telemetry::testing
