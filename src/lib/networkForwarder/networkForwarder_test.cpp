// The network forwarder in a real tracker register, beside a fake "NetTracker" that serves the
// network tracker's descriptors and raises layer-2 events of adapters that the test brings up
// and down.
#include "networkForwarder/networkForwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/waitFor.h"
#include "tracker/tracker.h"
#include "tracker/trackerRegister.h"
#include "trackers/netTracker/netAdapterTesting.h"
#include "trackers/netTracker/netTracker.h"
#include "trackers/netTracker/netTrackerData.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
using quelt::PlatformString;
using quelt::log::Level;

// Serves the network tracker's events; adapters are named by one byte of their address.
class FakeNetTracker : public Tracker {
 public:
  explicit FakeNetTracker(const PlatformString& name) : Tracker(name, nullptr) {}

  const EventDescriptorList& GetEventsDesc() const override { return NetTracker::s_eventsDesc; }
  TlmStatus OnInit() override { return TlmStatus::Success; }
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
  // One "connected" state item per adapter that is up.
  void OnSubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList&,
                            StateList& state) override {
    std::lock_guard lock(m_adaptersMutex);
    for (const auto& [id, adapter] : m_up) {
      state.push_back(MakeEventData<NetL2Connected>(*adapter));
    }
    ++m_subscribes;
  }
  void OnUnsubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList&,
                              StateList&) override {
    ++m_unsubscribes;
  }

  void Up(uint8_t id) {
    auto adapter = Adapter(id);
    {
      std::lock_guard lock(m_adaptersMutex);
      m_up[id] = adapter;
    }
    RaiseEvent(MakeEventData<NetL2Connected>(*adapter));
  }
  void Down(uint8_t id) {
    {
      std::lock_guard lock(m_adaptersMutex);
      m_up.erase(id);
    }
    RaiseEvent(MakeEventData<NetL2Disconnected>(*Adapter(id)));
  }
  // The tracker raises "connected" again for an adapter that stays up.
  void ConnectedAgain(uint8_t id) { RaiseEvent(MakeEventData<NetL2Connected>(*Adapter(id))); }

  static std::shared_ptr<FakeNetAdapter> Adapter(uint8_t id) {
    auto adapter = std::make_shared<FakeNetAdapter>();
    adapter->m_type = NetAdapterIfMibType::Ethernet;
    adapter->m_description = "en" + std::to_string(id);
    adapter->m_networkPhysAddr = Mac({0x02, 0, 0, 0, 0, id});
    return adapter;
  }

  std::atomic<int> m_subscribes{0};
  std::atomic<int> m_unsubscribes{0};

 private:
  std::mutex m_adaptersMutex;
  std::map<uint8_t, std::shared_ptr<FakeNetAdapter>> m_up;
};

// What one subscriber heard, in order.
class Listener {
 public:
  NetworkForwarder::StatusCallback Callback() {
    return [this](bool connected) {
      std::lock_guard lock(m_mutex);
      m_heard.push_back(connected);
    };
  }
  std::vector<bool> Heard() {
    std::lock_guard lock(m_mutex);
    return m_heard;
  }
  // The values once there are `count` of them (or after a bounded wait).
  std::vector<bool> WaitHeard(size_t count) {
    WaitFor([&] { return Heard().size() >= count; });
    return Heard();
  }

 private:
  std::mutex m_mutex;
  std::vector<bool> m_heard;
};

class NetworkForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_group = quelt::log::CreateLoggerGroup(Level::Trace, {}, {}, {}, {m_sink});
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  void TearDown() override {
    m_forwarder.reset();
    m_register->Stop();
  }

  void CreateTracker() {
    ASSERT_EQ(m_register->CreateTracker<FakeNetTracker>("NetTracker"), TlmStatus::Success);
    m_tracker = std::static_pointer_cast<FakeNetTracker>(m_register->GetTracker("NetTracker"));
  }
  void CreateForwarder() {
    auto created =
        m_register->CreateForwarder<NetworkForwarder>("NetworkForwarder", m_settings, m_group);
    ASSERT_TRUE(created);
    m_forwarder = *created;
  }
  // Subscribes and waits until the tracker has answered the subscription it caused.
  quelt::SignalConnection Subscribe(Listener& listener, int trackerSubscriptions = 1) {
    auto connection = m_forwarder->SubscribeNetworkStatus(listener.Callback());
    EXPECT_TRUE(WaitFor([&] { return m_tracker->m_subscribes >= trackerSubscriptions; }));
    return connection;
  }
  size_t Count(const std::string& text, Level level) {
    size_t count = 0;
    for (const auto& line : m_sink->Lines(level)) {
      count += line == text ? 1 : 0;
    }
    return count;
  }

  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeNetTracker> m_tracker;
  std::shared_ptr<NetworkForwarder> m_forwarder;
};

using Transitions = std::vector<bool>;

TEST_F(NetworkForwarderTest, TwoAdaptersUpAtSubscriptionGiveOneConnectedAndTheLastOneDownIsHeard) {
  CreateTracker();
  CreateForwarder();
  m_tracker->Up(1);
  m_tracker->Up(2);
  Listener listener;
  auto connection = Subscribe(listener);
  EXPECT_EQ(listener.WaitHeard(1), Transitions{true});
  EXPECT_TRUE(m_forwarder->IsNetworkConnected());

  m_tracker->Down(1);
  EXPECT_TRUE(m_forwarder->IsNetworkConnected());
  m_tracker->Down(2);
  EXPECT_FALSE(m_forwarder->IsNetworkConnected());
  // At 0, and for an adapter that was never counted: nothing.
  m_tracker->Down(2);
  m_tracker->Down(7);
  m_tracker->Up(1);
  // Had anything come in between, it would stand before this last "connected".
  EXPECT_EQ(listener.WaitHeard(3), (Transitions{true, false, true}));

  EXPECT_EQ(Count("Subscribe network status change.", Level::Info), 1u);
  EXPECT_EQ(Count("Notify network status change to connected.", Level::Info), 2u);
  EXPECT_EQ(Count("Notify network status change to disconnected.", Level::Info), 1u);
  EXPECT_EQ(Count("Received event, tracker: NetTracker, event: net_event_l2_connected. "
                  "Current count: 1",
                  Level::Debug),
            1u);
  EXPECT_EQ(m_forwarder->UnSubscribeNetworkStatus(connection), TlmStatus::Success);
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(Count("UnSubscribe network status change", Level::Info), 1u);
}

TEST_F(NetworkForwarderTest, AnAdapterIsCountedOnceHoweverOftenItIsReportedConnected) {
  CreateTracker();
  CreateForwarder();
  Listener listener;
  auto connection = Subscribe(listener);
  m_tracker->Up(1);
  m_tracker->ConnectedAgain(1);
  m_tracker->ConnectedAgain(1);
  m_tracker->Down(1);
  EXPECT_EQ(listener.WaitHeard(2), (Transitions{true, false}));
  EXPECT_FALSE(m_forwarder->IsNetworkConnected());
  m_forwarder->UnSubscribeNetworkStatus(connection);
}

TEST_F(NetworkForwarderTest, EventsOtherThanConnectionChangesAreIgnored) {
  CreateTracker();
  CreateForwarder();
  Listener listener;
  auto connection = Subscribe(listener);
  const auto adapter = FakeNetTracker::Adapter(1);
  const std::shared_ptr<TrackerEvent> others[] = {
      std::make_shared<TrackerEvent>(TlmEventType::Delta, 1, PropertiesDescType::Api,
                                     m_tracker->MakeEventData<NetL2Reconfigured>(*adapter)),
      std::make_shared<TrackerEvent>(TlmEventType::SubscribeStart, PlatformString("NetTracker")),
      std::make_shared<TrackerEvent>(TlmEventType::SubscribeComplete, PlatformString("NetTracker")),
  };
  for (const auto& event : others) {
    m_forwarder->RaiseEvent(event);
    EXPECT_FALSE(m_forwarder->IsNetworkConnected()) << static_cast<int>(event->GetEventType());
  }
  m_tracker->Up(2);
  EXPECT_EQ(listener.WaitHeard(1), Transitions{true});
  m_forwarder->RaiseEvent(std::make_shared<TrackerEvent>(
      TlmEventType::Delta, 1, PropertiesDescType::Api,
      m_tracker->MakeEventData<NetL2Reconfigured>(*FakeNetTracker::Adapter(2))));
  EXPECT_TRUE(m_forwarder->IsNetworkConnected());
  m_forwarder->UnSubscribeNetworkStatus(connection);
}

TEST_F(NetworkForwarderTest, LaterSubscribersShareTheTrackerSubscriptionAndTheLastOneEndsIt) {
  CreateTracker();
  CreateForwarder();
  Listener first;
  auto firstConnection = Subscribe(first);
  m_tracker->Up(1);
  EXPECT_EQ(first.WaitHeard(1), Transitions{true});

  // The second hears nothing of the status it joined in, and reads it.
  Listener second;
  auto secondConnection = m_forwarder->SubscribeNetworkStatus(second.Callback());
  EXPECT_TRUE(m_forwarder->IsNetworkConnected());
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("NetTracker"), 2u);
  m_tracker->Up(2);
  m_tracker->Down(1);
  m_tracker->Down(2);
  EXPECT_EQ(first.WaitHeard(2), (Transitions{true, false}));
  EXPECT_EQ(second.WaitHeard(1), Transitions{false});
  m_tracker->Up(2);
  EXPECT_EQ(second.WaitHeard(2), (Transitions{false, true}));

  // The last one to leave ends the tracker subscription and forgets the adapters, silently.
  m_forwarder->UnSubscribeNetworkStatus(firstConnection);
  EXPECT_TRUE(m_forwarder->IsNetworkConnected());
  m_forwarder->UnSubscribeNetworkStatus(secondConnection);
  EXPECT_FALSE(m_forwarder->IsNetworkConnected());
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("NetTracker"), 0u);
  ASSERT_TRUE(WaitFor([&] { return m_tracker->m_unsubscribes == 1; }));
  // The register's queue is in order: the second subscriber made no subscription of its own.
  EXPECT_EQ(m_tracker->m_subscribes, 1);
  EXPECT_EQ(Count("Notify network status change to disconnected.", Level::Info), 1u);

  // A new first subscriber starts again from the tracker's state.
  m_tracker->Up(3);
  Listener third;
  auto thirdConnection = Subscribe(third, 2);
  EXPECT_EQ(third.WaitHeard(1), Transitions{true});
  m_forwarder->UnSubscribeNetworkStatus(thirdConnection);
  EXPECT_EQ(first.Heard(), (Transitions{true, false, true}));
}

TEST_F(NetworkForwarderTest, AnUnbalancedUnsubscribeWarnsAndLeavesTheCountsAlone) {
  CreateTracker();
  CreateForwarder();
  quelt::SignalConnection none;
  EXPECT_EQ(m_forwarder->UnSubscribeNetworkStatus(none), TlmStatus::Success);
  Listener listener;
  auto connection = Subscribe(listener);
  m_forwarder->UnSubscribeNetworkStatus(connection);
  m_forwarder->UnSubscribeNetworkStatus(connection);
  EXPECT_EQ(Count("UnSubscribe network status change without a subscription", Level::Warn), 2u);

  // Had the count wrapped, this subscriber would not subscribe to the tracker.
  m_tracker->Up(1);
  Listener later;
  auto laterConnection = Subscribe(later, 2);
  EXPECT_EQ(later.WaitHeard(1), Transitions{true});
  m_forwarder->UnSubscribeNetworkStatus(laterConnection);
  EXPECT_TRUE(WaitFor([&] { return m_tracker->m_unsubscribes == 2; }));
}

TEST_F(NetworkForwarderTest, WithoutTheNetworkTrackerEachFirstSubscriptionWarnsOnce) {
  CreateForwarder();
  const std::string warning =
      "Failed to subscribe to NetTracker, status: NotFound; the network status stays "
      "disconnected";
  Listener a;
  Listener b;
  auto first = m_forwarder->SubscribeNetworkStatus(a.Callback());
  auto second = m_forwarder->SubscribeNetworkStatus(b.Callback());
  EXPECT_EQ(Count(warning, Level::Warn), 1u);
  EXPECT_FALSE(m_forwarder->IsNetworkConnected());
  m_forwarder->UnSubscribeNetworkStatus(first);
  m_forwarder->UnSubscribeNetworkStatus(second);
  auto again = m_forwarder->SubscribeNetworkStatus(a.Callback());
  EXPECT_EQ(Count(warning, Level::Warn), 2u);
  m_forwarder->UnSubscribeNetworkStatus(again);
}

TEST_F(NetworkForwarderTest, ManyFastTransitionsAreHeardInOrderAndTheLastMatchesTheStatus) {
  CreateTracker();
  CreateForwarder();
  Listener listener;
  auto connection = Subscribe(listener);
  constexpr size_t kTransitions = 10000;
  std::thread raiser([&] {
    for (size_t i = 0; i < kTransitions / 2; ++i) {
      m_tracker->Up(1);
      m_tracker->Down(1);
    }
    m_tracker->Up(1);
  });
  raiser.join();
  const Transitions heard = listener.WaitHeard(kTransitions + 1);
  ASSERT_EQ(heard.size(), kTransitions + 1);
  for (size_t i = 0; i < heard.size(); ++i) {
    ASSERT_EQ(heard[i], i % 2 == 0) << i;
  }
  EXPECT_EQ(heard.back(), m_forwarder->IsNetworkConnected());
  m_forwarder->UnSubscribeNetworkStatus(connection);
}

TEST_F(NetworkForwarderTest, ACallbackThatReadsTheStatusDoesNotBlockAnUnsubscribe) {
  CreateTracker();
  CreateForwarder();
  std::promise<void> entered;
  std::atomic<bool> unsubscribing{false};
  std::atomic<bool> read{false};
  auto connection = m_forwarder->SubscribeNetworkStatus([&](bool) {
    entered.set_value();
    WaitFor([&] { return unsubscribing.load(); });
    // Whatever it reads: the unsubscribe forgets the adapters meanwhile.
    (void)m_forwarder->IsNetworkConnected();
    read = true;
  });
  m_tracker->Up(1);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto unsubscribed = std::async(std::launch::async, [&] {
    unsubscribing = true;
    return m_forwarder->UnSubscribeNetworkStatus(connection);
  });
  ASSERT_EQ(unsubscribed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(unsubscribed.get(), TlmStatus::Success);
  EXPECT_TRUE(read);
}

TEST_F(NetworkForwarderTest, StopWaitsForPendingNotificationsAndDestructionIsLogged) {
  CreateTracker();
  CreateForwarder();
  Listener listener;
  auto connection = Subscribe(listener);
  // The tracker's hook has answered the subscription; the forwarder may still be on its way
  // into the tracker's list: the burst below starts once a change is heard.
  m_tracker->Up(1);
  ASSERT_TRUE(WaitFor([&] { return listener.Heard().size() == 1; }));
  m_tracker->Down(1);
  ASSERT_TRUE(WaitFor([&] { return listener.Heard().size() == 2; }));
  for (int i = 0; i < 100; ++i) {
    m_tracker->Up(1);
    m_tracker->Down(1);
  }
  ASSERT_EQ(m_forwarder->Stop(), TlmStatus::Success);
  EXPECT_EQ(listener.Heard().size(), 202u);
  m_forwarder->UnSubscribeNetworkStatus(connection);
  ASSERT_EQ(m_register->RemoveForwarder("NetworkForwarder"), TlmStatus::Success);
  m_register->Stop();
  m_forwarder.reset();
  // The register lets go of it on the shared executor.
  EXPECT_TRUE(WaitFor([&] { return Count("NetworkForwarder is destroyed", Level::Debug) == 1; }));
}

}  // namespace
}  // namespace telemetry::testing
