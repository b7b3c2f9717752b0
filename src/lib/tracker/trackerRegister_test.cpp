#include "tracker/trackerRegister.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "tracker/trackerTestFakes.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

// A tracker whose subscriptions can be held up at a gate, to line requests up behind them.
class GatedTracker : public FakeTracker {
 public:
  using FakeTracker::FakeTracker;

  void OnSubscribeForwarder(const ForwarderPtr& forwarder, const EventSubcriptionList& subs,
                            StateList& state) override {
    FakeTracker::OnSubscribeForwarder(forwarder, subs, state);
    std::unique_lock<std::mutex> lock(m_gateMutex);
    ++m_entered;
    m_gateChanged.notify_all();
    m_gateChanged.wait(lock, [this] { return m_open; });
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_gateMutex);
    ASSERT_TRUE(m_gateChanged.wait_for(lock, 10s, [&] { return m_entered >= n; }));
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_open = true;
    m_gateChanged.notify_all();
  }

 private:
  std::mutex m_gateMutex;
  std::condition_variable m_gateChanged;
  int m_entered = 0;
  bool m_open = false;
};

// "Twice" names one event in two descriptors: the first offers one API version, the second two.
class TwiceTracker : public FakeTracker {
 public:
  static inline const EventDescriptorList s_twiceDesc = {
      MakeEventDescriptor<LaunchData>("Twice", EventKind::Event, "apps"),
      MakeEventDescriptor<DeviceData>("Twice", EventKind::SnapshotEntity, "devices"),
  };
  using FakeTracker::FakeTracker;
  const EventDescriptorList& GetEventsDesc() const override { return s_twiceDesc; }
};

// A tracker class whose factory makes nothing.
class NullTracker : public FakeTracker {
 public:
  using FakeTracker::FakeTracker;
  static std::shared_ptr<NullTracker> Make(const PlatformString&) { return nullptr; }
};

class TrackerRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_register->Start(nullptr, nullptr), TlmStatus::Success);
    ASSERT_EQ(m_register->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::Success);
    m_tracker = std::static_pointer_cast<FakeTracker>(m_register->GetTracker("FakeTracker"));
    ASSERT_NE(m_tracker, nullptr);
  }
  void TearDown() override {
    if (m_register->GetState() == TrackerState::Started) {
      m_register->Stop();
    }
  }

  std::shared_ptr<FakeForwarder> Forwarder(const char* name) {
    auto created = m_register->CreateForwarder<FakeForwarder>(name);
    EXPECT_TRUE(created);
    return created ? *created : nullptr;
  }

  std::shared_ptr<TrackerRegister> m_register = TrackerRegister::GetInstance();
  std::shared_ptr<FakeTracker> m_tracker;
};

TEST_F(TrackerRegisterTest, StartStopAndLookUps) {
  EXPECT_EQ(m_register->GetState(), TrackerState::Started);
  EXPECT_EQ(m_register->Start(nullptr, nullptr), TlmStatus::InvalidState);
  auto forwarder = Forwarder("F");
  EXPECT_EQ(m_register->GetForwarder("F"), forwarder);
  EXPECT_EQ(m_register->GetForwarder("f"), nullptr);
  EXPECT_EQ(m_register->GetTracker("faketracker"), nullptr);
  ASSERT_EQ(m_register->CreateTracker<FakeTracker>("Another"), TlmStatus::Success);
  auto trackers = m_register->GetTrackers();
  ASSERT_EQ(trackers.size(), 2u);
  EXPECT_EQ(trackers[0]->GetName(), "Another");
  EXPECT_EQ(trackers[1]->GetName(), "FakeTracker");

  ASSERT_EQ(m_register->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_register->Stop(), TlmStatus::InvalidState);
  EXPECT_EQ(m_register->GetTracker("FakeTracker"), nullptr);
  EXPECT_TRUE(m_register->GetTrackers().empty());
  EXPECT_EQ(m_register->GetForwarder("F"), nullptr);
  EXPECT_EQ(m_register->CreateTracker<FakeTracker>("X"), TlmStatus::InvalidState);
  EXPECT_EQ(m_register->CreateForwarder<FakeForwarder>("G").error(), TlmStatus::InvalidState);

  // Started again, it is empty.
  ASSERT_EQ(m_register->Start(nullptr, nullptr), TlmStatus::Success);
  EXPECT_TRUE(m_register->GetTrackers().empty());
}

TEST_F(TrackerRegisterTest, CreationFailures) {
  EXPECT_EQ(m_register->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::AlreadyExists);
  EXPECT_EQ(m_register->GetTracker("FakeTracker"), m_tracker);
  EXPECT_EQ(m_register->CreateTracker<NullTracker>("Null"), TlmStatus::OutOfMemory);

  auto failing = std::make_shared<FakeTracker>("Failing");
  failing->m_initStatus = TlmStatus::NotSupported;
  struct FailingTracker : FakeTracker {
    using FakeTracker::FakeTracker;
    TlmStatus OnInit() override { return TlmStatus::NotSupported; }
  };
  EXPECT_EQ(m_register->CreateTracker<FailingTracker>("Failing"), TlmStatus::NotSupported);
  EXPECT_EQ(m_register->GetTracker("Failing"), nullptr);

  auto forwarder = Forwarder("F");
  EXPECT_EQ(m_register->CreateForwarder<FakeForwarder>("F").error(), TlmStatus::AlreadyExists);
  EXPECT_EQ(m_register->GetForwarder("F"), forwarder);

  struct FailingForwarder : FakeForwarder {
    using FakeForwarder::FakeForwarder;
    TlmStatus OnStart() override { return TlmStatus::FileSystemError; }
  };
  // The base reports a failed OnStart as InvalidState; the forwarder is taken out again.
  EXPECT_EQ(m_register->CreateForwarder<FailingForwarder>("Bad").error(), TlmStatus::InvalidState);
  EXPECT_EQ(m_register->GetForwarder("Bad"), nullptr);
}

struct ValidateCase {
  const char* tracker;
  std::vector<Forwarder::EventSubcription> subs;
  TlmStatus expected;
};

TEST_F(TrackerRegisterTest, ValidatesTrackersEventsVersionsAndParameters) {
  ASSERT_EQ(m_register->CreateTracker<TwiceTracker>("Twice"), TlmStatus::Success);
  const ValidateCase cases[] = {
      {"FakeTracker", {}, TlmStatus::Success},
      {"Missing", {Sub("Device", 8)}, TlmStatus::NotFound},
      {"FakeTracker", {Sub("Nothing", 8)}, TlmStatus::NotFound},
      {"FakeTracker", {Sub("device", 8)}, TlmStatus::NotFound},
      {"FakeTracker", {Sub("Device", 8, 0)}, TlmStatus::NotFound},
      {"FakeTracker", {Sub("Device", 8, 2)}, TlmStatus::Success},
      {"FakeTracker", {Sub("Device", 8, 3)}, TlmStatus::NotFound},
      {"FakeTracker", {Sub("Device", 8, 1, PropertiesDescType::Quorv)}, TlmStatus::Success},
      {"FakeTracker", {Sub("Device", 8, 2, PropertiesDescType::Quorv)}, TlmStatus::NotFound},
      {"FakeTracker", {Sub("Launch", 8, 1, PropertiesDescType::Quorv)}, TlmStatus::NotFound},
      {"FakeTracker", {Sub("Launch", 8), Sub("Device", 8, 9)}, TlmStatus::NotFound},
      {"FakeTracker",
       {Sub("Device", 8, 1, PropertiesDescType::Api, "refuse")},
       TlmStatus::InvalidParam},
      // Either descriptor of an event may offer the version.
      {"Twice", {Sub("Twice", 8, 2)}, TlmStatus::Success},
      {"Twice", {Sub("Twice", 8, 3)}, TlmStatus::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m_register->SubscribeValidate(c.tracker, c.subs), c.expected)
        << c.tracker << " " << (c.subs.empty() ? "" : c.subs[0].m_eventName);
  }
  EXPECT_EQ(m_register->GetMaxEventVersion("FakeTracker", "Device", PropertiesDescType::Api), 2u);
  EXPECT_EQ(m_register->GetMaxEventVersion("FakeTracker", "Launch", PropertiesDescType::Quorv), 0u);
  EXPECT_EQ(m_register->GetMaxEventVersion("Missing", "Device", PropertiesDescType::Api), 0u);
  EXPECT_EQ(m_register->GetMaxEventVersion("FakeTracker", "Nothing", PropertiesDescType::Api), 0u);

  // A forwarder sees the register's answer.
  auto forwarder = Forwarder("F");
  EXPECT_EQ(forwarder->Subscribe("FakeTracker", Sub("Device", 8, 3)), TlmStatus::NotFound);
  EXPECT_EQ(forwarder->Subscribe("Missing", Sub("Device", 8)), TlmStatus::NotFound);
  EXPECT_EQ(forwarder->GetSubscriptionCount("Missing"), 0u);

  m_register->Stop();
  EXPECT_EQ(m_register->SubscribeValidate("FakeTracker", {Sub("Device", 8)}),
            TlmStatus::InvalidState);
  EXPECT_EQ(m_register->Subscribe(forwarder, "FakeTracker", {Sub("Device", 8)}),
            TlmStatus::InvalidState);
}

TEST_F(TrackerRegisterTest, DeliversThroughTheTrackerQueue) {
  auto forwarder = Forwarder("F");
  ASSERT_EQ(forwarder->Subscribe("FakeTracker", Sub("Device", 10)), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return forwarder->Texts().size() == 4; }));
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Started);
  m_tracker->RaiseEvent(m_tracker->MakeEventData<DeviceData>("disk7", 1));
  EXPECT_EQ(forwarder->Texts().back(), "Delta Device v1 Api");

  EXPECT_EQ(m_register->Subscribe(forwarder, "Missing", {Sub("Device", 8)}), TlmStatus::NotFound);
  m_register->Unsubscribe(forwarder, "Missing", {Sub("Device", 8)});

  forwarder->Unsubscribe("FakeTracker", "Device");
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
}

TEST_F(TrackerRegisterTest, RequestsForOneTrackerKeepTheirOrder) {
  ASSERT_EQ(m_register->CreateTracker<GatedTracker>("Gated"), TlmStatus::Success);
  auto gated = std::static_pointer_cast<GatedTracker>(m_register->GetTracker("Gated"));
  auto a = Forwarder("A");
  auto b = Forwarder("B");
  auto c = Forwarder("C");
  ASSERT_EQ(a->Subscribe("Gated", Sub("Device", 8)), TlmStatus::Success);
  gated->WaitEntered(1);
  // While the first request is being handled, the next ones line up behind it.
  ASSERT_EQ(b->Subscribe("Gated", Sub("Device", 8, 2)), TlmStatus::Success);
  ASSERT_EQ(c->Subscribe("Gated", Sub("Launch", 8)), TlmStatus::Success);
  ASSERT_EQ(a->Subscribe("Gated", Sub("Launch", 2)), TlmStatus::Success);

  // Another tracker's queue is not held up by the slow one.
  auto other = Forwarder("Other");
  ASSERT_EQ(other->Subscribe("FakeTracker", Sub("Device", 8)), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return other->Texts().size() == 2; }));

  gated->Open();
  ASSERT_TRUE(WaitFor([&] { return gated->Requests().size() == 4; }));
  auto requests = gated->Requests();
  EXPECT_EQ(requests[0][0].m_eventName, "Device");
  EXPECT_EQ(requests[0][0].m_version, 1u);
  EXPECT_EQ(requests[1][0].m_version, 2u);
  EXPECT_EQ(requests[2][0].m_eventName, "Launch");
  EXPECT_EQ(requests[3][0].m_flags.value(), 2u);
  ASSERT_TRUE(WaitFor([&] { return a->Texts().size() == 4; }));
  EXPECT_EQ(a->Texts()[2], "SubscribeStart");
}

TEST_F(TrackerRegisterTest, StopStopsForwardersThenTrackersBeforeItReturns) {
  ASSERT_EQ(m_register->CreateTracker<FakeTracker>("Second"), TlmStatus::Success);
  auto second = std::static_pointer_cast<FakeTracker>(m_register->GetTracker("Second"));
  auto a = Forwarder("A");
  auto b = Forwarder("B");
  a->Subscribe("FakeTracker", {Sub("Device", 8), Sub("Launch", 8)});
  b->Subscribe("FakeTracker", Sub("Device", 10));
  b->Subscribe("Second", Sub("Launch", 8));
  ASSERT_TRUE(WaitFor([&] {
    return m_tracker->GetState() == TrackerState::Started &&
           second->GetState() == TrackerState::Started && b->Texts().size() == 6;
  }));

  ASSERT_EQ(m_register->Stop(), TlmStatus::Success);
  EXPECT_EQ(a->m_stops, 1);
  EXPECT_EQ(b->m_stops, 1);
  EXPECT_EQ(a->GetState(), ForwarderState::Stopped);
  // Every unsubscription reached its tracker, which stopped when its last subscriber left.
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Stopped);
  EXPECT_EQ(m_tracker->m_stops, 1);
  EXPECT_EQ(second->GetState(), TrackerState::Stopped);
  EXPECT_EQ(second->m_stops, 1);
  EXPECT_EQ(m_register->GetState(), TrackerState::Initial);
}

TEST_F(TrackerRegisterTest, RemoveForwarderStopsItOnTheExecutor) {
  EXPECT_EQ(m_register->RemoveForwarder("Nobody"), TlmStatus::Unexpected);
  auto forwarder = Forwarder("F");
  forwarder->Subscribe("FakeTracker", Sub("Device", 8));
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Started; }));
  EXPECT_EQ(m_register->RemoveForwarder("F"), TlmStatus::Success);
  EXPECT_EQ(m_register->GetForwarder("F"), nullptr);
  ASSERT_TRUE(WaitFor([&] { return forwarder->m_stops == 1; }));
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
}

TEST_F(TrackerRegisterTest, ATrackerThatThrowsDoesNotStallItsQueue) {
  struct ThrowingTracker : FakeTracker {
    using FakeTracker::FakeTracker;
    TlmStatus OnStart() override { throw std::runtime_error("boom"); }
  };
  auto sink = std::make_shared<CaptureSink>();
  TrackerRegister::s_logger->AddSink(sink);
  ASSERT_EQ(m_register->CreateTracker<ThrowingTracker>("Throwing"), TlmStatus::Success);
  auto forwarder = Forwarder("F");
  ASSERT_EQ(forwarder->Subscribe("Throwing", Sub("Device", 8)), TlmStatus::Success);
  ASSERT_TRUE(WaitFor(
      [&] { return sink->Contains("Tracker operation failed, tracker: Throwing, error: boom"); }));
  // The queue is free again: later requests are taken, and the stop drains it.
  ASSERT_EQ(forwarder->Subscribe("Throwing", Sub("Launch", 8)), TlmStatus::Success);
  EXPECT_EQ(m_register->Stop(), TlmStatus::Success);
  TrackerRegister::s_logger->RemoveSink(sink);
}

TEST(TrackerControl, ADrainingControlDropsRequests) {
  auto tracker = std::make_shared<FakeTracker>();
  ASSERT_EQ(tracker->Init(), TlmStatus::Success);
  TrackerRegister::TrackerControl control(tracker);
  auto forwarder = std::make_shared<FakeForwarder>(nullptr, nullptr, nullptr, "F", nullptr);
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  using Result = TrackerRegister::TrackerControl::QueueResult;
  EXPECT_EQ(control.Subscribe(forwarder, {Sub("Device", 8)}), Result::Schedule);
  EXPECT_EQ(control.Subscribe(forwarder, {Sub("Launch", 8)}), Result::Schedule);
  control.ProcessQueue();
  EXPECT_EQ(tracker->Requests().size(), 2u);
  control.Drain();
  EXPECT_EQ(control.Subscribe(forwarder, {Sub("Device", 8)}), Result::Dropped);
  EXPECT_EQ(control.Unsubscribe(forwarder, {Sub("Device", 8)}), Result::Dropped);
  control.ProcessQueue();
  EXPECT_EQ(tracker->Requests().size(), 2u);
}

TEST(TrackerRegisterCallbacks, AnswerInvalidStateOnceTheRegisterIsGone) {
  auto reg = std::make_shared<TrackerRegister>();
  ASSERT_EQ(reg->Start(nullptr, nullptr), TlmStatus::Success);
  ASSERT_EQ(reg->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::Success);
  auto created = reg->CreateForwarder<FakeForwarder>("F");
  ASSERT_TRUE(created);
  std::shared_ptr<FakeForwarder> forwarder = *created;
  ASSERT_EQ(reg->Stop(), TlmStatus::Success);
  reg.reset();
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  EXPECT_EQ(forwarder->Subscribe("FakeTracker", Sub("Device", 8)), TlmStatus::InvalidState);
  EXPECT_EQ(forwarder->Stop(), TlmStatus::Success);
}

// ---- Bulk and analytics subscriptions of the forwarder base ----

std::map<std::string, std::vector<std::string>> Describe(const Forwarder::SubscriptionMap& table) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [tracker, records] : table) {
    for (const auto& r : records) {
      out[tracker].push_back(fmt::format("{} f{} v{} {} {}", r.m_eventName, r.m_flags.value(),
                                         r.m_version, r.m_propertiesDescType, r.m_config));
    }
  }
  return out;
}

TEST_F(TrackerRegisterTest, SubscribeAllTakesEveryEventWithThatTable) {
  ASSERT_EQ(m_register->CreateTracker<TwiceTracker>("Twice"), TlmStatus::Success);
  auto forwarder = Forwarder("F");
  forwarder->LockedSubscribeAll(PropertiesDescType::Quorv);
  auto table = Describe(forwarder->Table());
  EXPECT_EQ(table["FakeTracker"], std::vector<std::string>{"Device f10 v1 Quorv {}"});
  // The first "Twice" has no analytics table, the second has one version.
  EXPECT_EQ(table["Twice"], std::vector<std::string>{"Twice f10 v1 Quorv {}"});

  auto api = Forwarder("G");
  api->LockedSubscribeAll(PropertiesDescType::Api);
  EXPECT_EQ(Describe(api->Table())["FakeTracker"],
            (std::vector<std::string>{"Device f10 v2 Api {}", "Launch f10 v1 Api {}"}));
  ASSERT_TRUE(WaitFor([&] { return api->Texts().size() >= 4; }));
}

// "Device" takes no subscription without parameters, as trackers of measurements do.
class ParameterTracker : public FakeTracker {
 public:
  using FakeTracker::FakeTracker;
  TlmStatus SubscribeValidate(const Forwarder::EventSubcription& subscription,
                              SubscribeOrigin origin) override {
    m_origins.push_back(origin);
    return subscription.m_config == "{}" ? TlmStatus::InvalidParam : TlmStatus::Success;
  }
  std::vector<SubscribeOrigin> m_origins;  // the register's lock serialises the checks
};

TEST_F(TrackerRegisterTest, BulkAndConfiguredSubscriptionsReachATrackerOnlyWhenItAcceptsThem) {
  auto sink = std::make_shared<CaptureSink>();
  TrackerRegister::s_logger->AddSink(sink);
  TrackerRegister::s_logger->SetLevel(quelt::log::Level::Debug);
  ASSERT_EQ(m_register->CreateTracker<ParameterTracker>("Measures"), TlmStatus::Success);
  auto measures = std::static_pointer_cast<ParameterTracker>(m_register->GetTracker("Measures"));
  auto forwarder = Forwarder("F");

  // The bulk's empty configuration is only proposed: left out, quietly, and never sent.
  forwarder->LockedSubscribeAll(PropertiesDescType::Quorv);
  auto table = Describe(forwarder->Table());
  EXPECT_EQ(table.count("Measures"), 0u);
  EXPECT_EQ(table["FakeTracker"], std::vector<std::string>{"Device f10 v1 Quorv {}"});
  EXPECT_EQ(measures->m_origins, std::vector<SubscribeOrigin>{SubscribeOrigin::Proposed});
  EXPECT_TRUE(sink->Lines(quelt::log::Level::Warn).empty());
  EXPECT_TRUE(sink->Contains("Subscribe validation failed, invalid event params, tracker: Measures"));

  // A configuration is asked for: refused with a warning, and a later refusal keeps the
  // subscription that was accepted.
  forwarder->LockedConfigSubscribe("Measures", "Device", "{}");
  EXPECT_EQ(Describe(forwarder->Table()).count("Measures"), 0u);
  EXPECT_EQ(sink->Lines(quelt::log::Level::Warn).size(), 1u);
  forwarder->LockedConfigSubscribe("Measures", "Device", "{\"interval\":5}");
  forwarder->LockedConfigSubscribe("Measures", "Device", "{}");
  EXPECT_EQ(Describe(forwarder->Table())["Measures"],
            std::vector<std::string>{"Device f10 v1 Quorv {\"interval\":5}"});
  EXPECT_EQ(measures->m_origins.back(), SubscribeOrigin::Asked);

  // What reached the tracker, and started it, is the accepted subscription alone.
  ASSERT_TRUE(WaitFor([&] { return !measures->Requests().empty(); }));
  ASSERT_EQ(measures->Requests().front().size(), 1u);
  EXPECT_EQ(measures->Requests().front().front().m_config, "{\"interval\":5}");
  EXPECT_EQ(measures->m_starts, 1);
  TrackerRegister::s_logger->RemoveSink(sink);
  TrackerRegister::s_logger->SetLevel(quelt::log::Level::Info);
}

TEST_F(TrackerRegisterTest, ResyncRequestsOnlyAnalyticsSnapshots) {
  auto forwarder = Forwarder("F");
  forwarder->LockedSubscribe(
      {{"FakeTracker", {Sub("Device", 8, 1, PropertiesDescType::Quorv), Sub("Launch", 8, 1)}}});
  ASSERT_TRUE(WaitFor([&] { return forwarder->Texts().size() == 2; }));
  forwarder->ClearReceived();
  forwarder->LockedResync();
  EXPECT_EQ(Describe(forwarder->Table())["FakeTracker"],
            (std::vector<std::string>{"Device f14 v1 Quorv {}", "Launch f8 v1 Api {}"}));
  // The tracker answers with its state again.
  ASSERT_TRUE(WaitFor([&] { return forwarder->Texts().size() == 4; }));
  EXPECT_EQ(forwarder->Texts()[1], "StateSync Device v1 Quorv");
}

TEST_F(TrackerRegisterTest, ConfigSubscriptionsOfTheAnalyticsTable) {
  auto [logger, sink] = CaptureLogger("telemetry::FakeForwarder");
  auto created = m_register->CreateForwarder<FakeForwarder>("F", logger);
  ASSERT_TRUE(created);
  auto forwarder = *created;
  forwarder->LockedConfigSubscribe("Missing", "Device", "{}");
  EXPECT_TRUE(sink->Contains("Not found tracker Missing"));
  forwarder->LockedConfigSubscribe("FakeTracker", "Nothing", "{}");
  // "Launch" has no analytics table: nothing to subscribe to.
  forwarder->LockedConfigSubscribe("FakeTracker", "Launch", "{}");
  EXPECT_TRUE(forwarder->Table().empty());

  forwarder->LockedConfigSubscribe("FakeTracker", "Device", "{\"interval\":5}");
  EXPECT_EQ(Describe(forwarder->Table())["FakeTracker"],
            std::vector<std::string>{"Device f10 v1 Quorv {\"interval\":5}"});
  forwarder->ConfigUnsubscribe("FakeTracker", "Device");
  EXPECT_TRUE(forwarder->Table().empty());

  forwarder->LockedConfigSubscribe("FakeTracker", "Device", "{}");
  ASSERT_EQ(forwarder->Stop(), TlmStatus::Success);
  forwarder->ConfigUnsubscribe("FakeTracker", "Device");
  EXPECT_TRUE(sink->Contains("Forwarder is not started."));
}

}  // namespace
}  // namespace telemetry::testing
