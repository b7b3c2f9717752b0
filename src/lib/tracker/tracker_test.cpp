#include "tracker/tracker.h"

#include <gtest/gtest.h>

#include <deque>

#include "tracker/trackerTestFakes.h"

namespace telemetry::testing {
namespace {

// Stands in for the tracker register: requests are kept while the forwarder holds its lock and
// handed to the tracker, in order, by `Pump` on the test thread.
class InlineRegister {
 public:
  explicit InlineRegister(std::shared_ptr<FakeTracker> tracker) : m_tracker(std::move(tracker)) {}

  std::shared_ptr<FakeForwarder> MakeForwarder(const char* name,
                                               std::shared_ptr<quelt::log::Logger> logger = {}) {
    auto forwarder = std::make_shared<FakeForwarder>(
        [this](const PlatformString&, const Forwarder::EventSubcriptionList&, SubscribeOrigin) {
          return m_validateStatus;
        },
        [this](std::shared_ptr<Forwarder> f, const PlatformString&,
               const Forwarder::EventSubcriptionList& subs) {
          m_forwarded.push_back(subs);
          m_pending.push_back(
              [this, f, subs] { m_statuses.push_back(m_tracker->Subscribe(f, subs)); });
          return TlmStatus::Success;
        },
        [this](std::shared_ptr<Forwarder> f, const PlatformString&,
               const Forwarder::EventSubcriptionList& subs) {
          m_unsubscribed.push_back(subs);
          m_pending.push_back(
              [this, f, subs] { m_statuses.push_back(m_tracker->Unsubscribe(f, subs)); });
        },
        name, std::move(logger));
    EXPECT_EQ(forwarder->Start(), TlmStatus::Success);
    return forwarder;
  }

  void Pump() {
    while (!m_pending.empty()) {
      auto next = std::move(m_pending.front());
      m_pending.pop_front();
      next();
    }
  }

  std::shared_ptr<FakeTracker> m_tracker;
  TlmStatus m_validateStatus = TlmStatus::Success;
  std::deque<std::function<void()>> m_pending;
  std::vector<Forwarder::EventSubcriptionList> m_forwarded;
  std::vector<Forwarder::EventSubcriptionList> m_unsubscribed;
  std::vector<TlmStatus> m_statuses;
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_tracker->Init(), TlmStatus::Success); }

  std::shared_ptr<DeviceData> Device(const char* name) {
    return m_tracker->MakeEventData<DeviceData>(name, 7);
  }
  std::shared_ptr<LaunchData> Launch() { return m_tracker->MakeEventData<LaunchData>("Safari"); }

  std::shared_ptr<FakeTracker> m_tracker = std::make_shared<FakeTracker>();
  InlineRegister m_register{m_tracker};
};

struct FlagsCase {
  uint32_t flags;
  std::vector<std::string> onSubscribe;
  bool receivesDelta;
};

TEST_F(TrackerTest, AnswersASubscriptionAccordingToItsFlags) {
  const FlagsCase cases[] = {
      {2,
       {"SubscribeStart", "StateSync Device v1 Api", "StateSync Device v1 Api",
        "SubscribeComplete"},
       false},
      {8, {"SubscribeStart", "SubscribeComplete"}, true},
      {10,
       {"SubscribeStart", "StateSync Device v1 Api", "StateSync Device v1 Api",
        "SubscribeComplete"},
       true},
      // Resync on a new subscription asks for the state as well.
      {12,
       {"SubscribeStart", "StateSync Device v1 Api", "StateSync Device v1 Api",
        "SubscribeComplete"},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto forwarder = m_register.MakeForwarder(fmt::format("F{}", n++).c_str());
    ASSERT_EQ(forwarder->Subscribe("FakeTracker", Sub("Device", c.flags)), TlmStatus::Success);
    m_register.Pump();
    EXPECT_EQ(forwarder->Texts(), c.onSubscribe) << c.flags;
    forwarder->ClearReceived();

    m_tracker->RaiseEvent(Device("disk2"));
    std::vector<std::string> expected;
    if (c.receivesDelta) {
      expected.push_back("Delta Device v1 Api");
    }
    EXPECT_EQ(forwarder->Texts(), expected) << c.flags;
  }
}

TEST_F(TrackerTest, StateItemsFollowTheRequestOfTheirOwnEvent) {
  auto forwarder = m_register.MakeForwarder("F");
  // The state items are devices; the request asks for the state of Launch only.
  ASSERT_EQ(forwarder->Subscribe("FakeTracker", {Sub("Launch", 10), Sub("Device", 8, 2)}),
            TlmStatus::Success);
  m_register.Pump();
  EXPECT_EQ(forwarder->Texts(), (std::vector<std::string>{"SubscribeStart", "SubscribeComplete"}));
  forwarder->ClearReceived();
  m_tracker->RaiseEvent(Device("disk2"));
  m_tracker->RaiseEvent(Launch());
  EXPECT_EQ(forwarder->Texts(),
            (std::vector<std::string>{"Delta Device v2 Api", "Delta Launch v1 Api"}));
}

TEST_F(TrackerTest, ResubscribingTogglesTheStateFlag) {
  auto forwarder = m_register.MakeForwarder("F");
  auto flagsOf = [&](size_t i) { return m_register.m_forwarded.at(i).at(0).m_flags.value(); };
  auto stored = [&] {
    return forwarder->GetSubscription("FakeTracker", "Device")->m_flags.value();
  };

  ASSERT_EQ(forwarder->Subscribe("FakeTracker", Sub("Device", 10)), TlmStatus::Success);
  EXPECT_EQ(flagsOf(0), 10u);
  // The same request again: no second snapshot, and the table keeps the toggled flags.
  ASSERT_EQ(forwarder->Subscribe("FakeTracker", Sub("Device", 10)), TlmStatus::Success);
  EXPECT_EQ(flagsOf(1), 8u);
  EXPECT_EQ(stored(), 8u);
  m_register.Pump();
  EXPECT_EQ(forwarder->Texts(),
            (std::vector<std::string>{"SubscribeStart", "StateSync Device v1 Api",
                                      "StateSync Device v1 Api", "SubscribeComplete",
                                      "SubscribeStart", "SubscribeComplete"}));

  auto other = m_register.MakeForwarder("G");
  ASSERT_EQ(other->Subscribe("FakeTracker", Sub("Device", 8)), TlmStatus::Success);
  EXPECT_EQ(flagsOf(2), 8u);
  // Delta only, again: this time the state is sent.
  ASSERT_EQ(other->Subscribe("FakeTracker", Sub("Device", 8)), TlmStatus::Success);
  EXPECT_EQ(flagsOf(3), 10u);
  EXPECT_EQ(other->GetSubscription("FakeTracker", "Device")->m_flags.value(), 10u);
  // With the resync flag the state is always asked for.
  ASSERT_EQ(other->Subscribe("FakeTracker", Sub("Device", 12)), TlmStatus::Success);
  EXPECT_EQ(flagsOf(4), 14u);
  ASSERT_EQ(other->Subscribe("FakeTracker", Sub("Device", 14)), TlmStatus::Success);
  EXPECT_EQ(flagsOf(5), 14u);
  EXPECT_EQ(other->GetSubscription("FakeTracker", "Device")->m_flags.value(), 14u);
  // A new event in an existing entry: resync still sets the state flag.
  ASSERT_EQ(other->Subscribe("FakeTracker", Sub("Launch", 4)), TlmStatus::Success);
  EXPECT_EQ(flagsOf(6), 6u);
}

TEST_F(TrackerTest, ForwardersOfOneVersionAndTableShareOneEvent) {
  auto a = m_register.MakeForwarder("A");
  auto b = m_register.MakeForwarder("B");
  auto c = m_register.MakeForwarder("C");
  auto d = m_register.MakeForwarder("D");
  auto e = m_register.MakeForwarder("E");
  a->Subscribe("FakeTracker", Sub("Device", 8, 1));
  b->Subscribe("FakeTracker", Sub("Device", 8, 1));
  c->Subscribe("FakeTracker", Sub("Device", 8, 2));
  d->Subscribe("FakeTracker", Sub("Device", 8, 1, PropertiesDescType::Quorv));
  e->Subscribe("FakeTracker", Sub("Launch", 8, 1));
  m_register.Pump();
  for (auto& f : {a, b, c, d, e}) {
    f->ClearReceived();
  }
  auto device = Device("disk9");
  _TlmUuid id{42, 0, 0, {}};
  m_tracker->RaiseEvent(device, id);
  auto ra = a->TakeReceived();
  auto rb = b->TakeReceived();
  auto rc = c->TakeReceived();
  auto rd = d->TakeReceived();
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  ASSERT_EQ(rc.size(), 1u);
  ASSERT_EQ(rd.size(), 1u);
  EXPECT_TRUE(e->TakeReceived().empty());
  EXPECT_EQ(ra[0].m_event, rb[0].m_event);
  EXPECT_NE(ra[0].m_event, rc[0].m_event);
  EXPECT_NE(ra[0].m_event, rd[0].m_event);
  EXPECT_EQ(rc[0].m_event->GetVersion(), 2u);
  EXPECT_EQ(rd[0].m_event->GetPropertiesDescType(), PropertiesDescType::Quorv);
  EXPECT_EQ(ra[0].m_event->GetData(), device);
  EXPECT_EQ(rc[0].m_event->GetData(), device);
  EXPECT_EQ(ra[0].m_event->GetEventId(), id);
  EXPECT_EQ(ra[0].m_event->GetEventType(), TlmEventType::Delta);
}

TEST_F(TrackerTest, StartsWithTheFirstSubscriberAndStopsAfterTheLast) {
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Stopped);
  auto a = m_register.MakeForwarder("A");
  auto b = m_register.MakeForwarder("B");
  a->Subscribe("FakeTracker", {Sub("Device", 8), Sub("Launch", 8)});
  m_register.Pump();
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Started);
  b->Subscribe("FakeTracker", Sub("Device", 8));
  a->Subscribe("FakeTracker", Sub("Launch", 10));
  m_register.Pump();
  EXPECT_EQ(m_tracker->m_starts, 1);

  // A keeps Launch: still listed.
  a->Unsubscribe("FakeTracker", "Device");
  b->Unsubscribe("FakeTracker", "Device");
  m_register.Pump();
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Started);
  EXPECT_EQ(m_tracker->m_stops, 0);
  a->Unsubscribe("FakeTracker", "Launch");
  m_register.Pump();
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Stopped);
  EXPECT_EQ(m_tracker->m_stops, 1);
  for (TlmStatus status : m_register.m_statuses) {
    EXPECT_EQ(status, TlmStatus::Success);
  }

  // A new subscription starts it again.
  b->Subscribe("FakeTracker", Sub("Device", 8));
  m_register.Pump();
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Started);
  EXPECT_EQ(m_tracker->m_starts, 2);
  // Unsubscribing while no longer listed, or while stopped, is refused.
  EXPECT_EQ(m_tracker->Unsubscribe(a, {Sub("Device", 0)}), TlmStatus::NotFound);
  b->Stop();
  m_register.Pump();
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Stopped);
  EXPECT_EQ(m_tracker->Unsubscribe(b, {Sub("Device", 0)}), TlmStatus::InvalidState);
}

TEST_F(TrackerTest, UnsubscribingAnswersWithTheStateOfEventsStillSubscribed) {
  auto forwarder = m_register.MakeForwarder("F");
  forwarder->Subscribe("FakeTracker", {Sub("Device", 8), Sub("Launch", 8)});
  m_register.Pump();
  forwarder->ClearReceived();
  forwarder->Unsubscribe("FakeTracker", "Launch");
  m_register.Pump();
  EXPECT_EQ(forwarder->Texts(),
            (std::vector<std::string>{"UnsubscribeStart", "StateSync Device v1 Api",
                                      "StateSync Device v1 Api", "UnsubscribeComplete"}));
  forwarder->ClearReceived();
  forwarder->Unsubscribe("FakeTracker", "Device");
  m_register.Pump();
  EXPECT_EQ(forwarder->Texts(),
            (std::vector<std::string>{"UnsubscribeStart", "UnsubscribeComplete"}));
}

TEST_F(TrackerTest, AFailedStartRefusesTheSubscriptionAndStopsAgain) {
  m_tracker->m_startStatus = TlmStatus::NotSupported;
  auto forwarder = m_register.MakeForwarder("F");
  forwarder->Subscribe("FakeTracker", Sub("Device", 10));
  m_register.Pump();
  ASSERT_EQ(m_register.m_statuses.size(), 1u);
  EXPECT_EQ(m_register.m_statuses[0], TlmStatus::NotSupported);
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Stopped);
  EXPECT_EQ(m_tracker->m_stops, 1);
  EXPECT_TRUE(forwarder->Texts().empty());
  // Not listed: raising reaches nobody.
  m_tracker->RaiseEvent(Device("disk2"));
  EXPECT_TRUE(forwarder->Texts().empty());

  m_tracker->m_startStatus = TlmStatus::Success;
  forwarder->Subscribe("FakeTracker", Sub("Device", 8));
  m_register.Pump();
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Started);
}

TEST(Tracker, InitOnceAndOnlyFromInitial) {
  auto [logger, sink] = CaptureLogger("telemetry::FakeTracker");
  auto failing = std::make_shared<FakeTracker>("Failing", logger);
  failing->m_initStatus = TlmStatus::NotFound;
  EXPECT_EQ(failing->Init(), TlmStatus::NotFound);
  EXPECT_EQ(failing->GetState(), TrackerState::Initial);
  EXPECT_TRUE(
      sink->Contains("Failed to initialize tracker: Failing, state: Initial, status: NotFound"));
  // An uninitialised tracker refuses subscriptions.
  EXPECT_EQ(
      failing->Subscribe(std::make_shared<FakeForwarder>(nullptr, nullptr, nullptr, "F", nullptr),
                         {Sub("Device", 8)}),
      TlmStatus::InvalidState);

  auto tracker = std::make_shared<FakeTracker>("T", logger);
  EXPECT_EQ(tracker->Init(), TlmStatus::Success);
  EXPECT_EQ(tracker->Init(), TlmStatus::InvalidState);
  EXPECT_EQ(tracker->GetState(), TrackerState::Stopped);
}

TEST_F(TrackerTest, RaisingToOneForwarderFollowsItsOwnSubscription) {
  auto forwarder = m_register.MakeForwarder("F");
  forwarder->Subscribe("FakeTracker", {Sub("Device", 2, 2), Sub("Launch", 8)});
  m_register.Pump();
  forwarder->ClearReceived();
  m_tracker->RaiseEvent(forwarder, Device("disk3"));
  m_tracker->RaiseEvent(forwarder, Launch());
  EXPECT_EQ(forwarder->Texts(), std::vector<std::string>{"Delta Launch v1 Api"});
}

TEST_F(TrackerTest, DataOfAnUnlistedClassIsNotMade) {
  auto [logger, sink] = CaptureLogger("telemetry::FakeTracker");
  auto tracker = std::make_shared<FakeTracker>("T", logger);
  EXPECT_EQ(tracker->MakeEventData<StrayData>(), nullptr);
  EXPECT_EQ(sink->Lines(quelt::log::Level::Error).size(), 1u);
  tracker->RaiseEvent(nullptr);  // delivers nothing, and does not fail

  auto device = m_tracker->MakeEventData<DeviceData>("disk0", 3);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetTrackerName(), "FakeTracker");
  EXPECT_EQ(device->GetEventDesc(), &FakeTracker::s_eventsDesc[0]);
  // A prepared object is copied.
  auto copy = m_tracker->MakeEventData<DeviceData>(*device);
  EXPECT_EQ(copy->m_pid, 3u);
  EXPECT_NE(copy, device);
}

TEST_F(TrackerTest, AStoppedForwarderDropsEvents) {
  auto [logger, sink] = CaptureLogger("telemetry::FakeForwarder");
  auto forwarder = m_register.MakeForwarder("F", logger);
  forwarder->Subscribe("FakeTracker", Sub("Device", 8));
  m_register.Pump();
  forwarder->ClearReceived();
  auto event = std::make_shared<TrackerEvent>(TlmEventType::Delta, 1, PropertiesDescType::Api,
                                              Device("disk5"));
  ASSERT_EQ(forwarder->Stop(), TlmStatus::Success);
  forwarder->RaiseEvent(event);
  forwarder->RaiseEvent(std::vector<std::shared_ptr<TrackerEvent>>{event});
  EXPECT_TRUE(forwarder->Texts().empty());
  EXPECT_TRUE(sink->Contains("Forwarder already stopped while raising event, forwarder: F."));
}

}  // namespace
}  // namespace telemetry::testing
