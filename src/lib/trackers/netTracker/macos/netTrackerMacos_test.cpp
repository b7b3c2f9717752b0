// The macOS network tracker with a reader and a watcher that the test drives, on a manual clock.
#include "trackers/netTracker/macos/netTrackerMacos.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/netTracker/macos/fakeAgentManager.h"
#include "trackers/netTracker/netAdapterTesting.h"
#include "trackers/netTracker/netTrackerData.h"

namespace telemetry::macos {
namespace {

using namespace std::chrono_literals;
using testing::CaptureSink;
using testing::FakeForwarder;
using testing::Mac;
using testing::ManualTimerExecutor;
using testing::Sub;
using testing::WaitFor;

// The manual clock counts in nanoseconds, so one second is 1'000'000'000 of them. `Change`
// multiplies its wait by this: 29 becomes 29'000'000'000.
constexpr int64_t kSecond = 1'000'000'000;
const char* const kTracker = "NetTracker";

// The machine's interfaces as the test sets them; every read copies from them.
class FakeReader : public INetTrackerUtils {
 public:
  // Stores a copy under the interface name and overwrites an earlier one. A test that alters its
  // own adapter afterwards has to call this again before the tracker can read the new values.
  void Set(const NetAdapterMacos& adapter) {
    std::lock_guard lock(m_mutex);
    m_system[adapter.m_interfaceName] = adapter;
  }
  // From here on `GetAdapter` returns null for the interface and the update calls return false.
  // Removing an unknown name does nothing.
  void Remove(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_system.erase(name);
  }

  // Hands out new objects in name order, since the map is sorted. The tracker may change what it
  // gets without changing the simulated machine.
  std::vector<std::shared_ptr<NetAdapterMacos>> GetAdapters() override {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<NetAdapterMacos>> all;
    for (const auto& [name, adapter] : m_system) {
      all.push_back(std::make_shared<NetAdapterMacos>(adapter));
    }
    return all;
  }
  // Looks for the permanent address, not the network one, and returns null when no interface has
  // it. If two had the same address, the first by name would win.
  std::shared_ptr<NetAdapterMacos> GetAdapter(const _NetPhysicalAddress& address) override {
    std::lock_guard lock(m_mutex);
    for (const auto& [name, adapter] : m_system) {
      if (adapter.m_permanentPhysAddr == address) {
        return std::make_shared<NetAdapterMacos>(adapter);
      }
    }
    return nullptr;
  }
  // Each update call copies just its own group of fields and leaves the rest of `adapter` as it
  // was. For an unknown name it returns false before it writes anything.
  bool UpdateDeviceInfo(NetAdapterMacos& adapter, const quelt::PlatformString& name) override {
    const NetAdapterMacos* found = Find(name);
    if (!found) {
      return false;
    }
    adapter.m_interfaceName = found->m_interfaceName;
    adapter.m_type = found->m_type;
    adapter.m_status = found->m_status;
    adapter.m_permanentPhysAddr = found->m_permanentPhysAddr;
    adapter.m_networkPhysAddr = found->m_networkPhysAddr;
    adapter.m_description = found->m_description;
    return true;
  }
  // The connected flag travels with the IP facts here. A test that changes only `m_connected`
  // therefore reaches the tracker's adapter through this call and not through `UpdateDeviceInfo`.
  bool UpdateIpProperties(NetAdapterMacos& adapter, const quelt::PlatformString& name) override {
    const NetAdapterMacos* found = Find(name);
    if (!found) {
      return false;
    }
    adapter.m_ipv4Enabled = found->m_ipv4Enabled;
    adapter.m_ipv6Enabled = found->m_ipv6Enabled;
    adapter.m_ipv4Addresses = found->m_ipv4Addresses;
    adapter.m_ipv6Addresses = found->m_ipv6Addresses;
    adapter.m_connected = found->m_connected;
    return true;
  }
  // Fills the network name and the channel only. The signal strength comes from
  // `UpdateDot11StatsProperties`, so a test can change one without the other.
  bool UpdateDot11BasicProperties(NetAdapterMacos& adapter,
                                  const quelt::PlatformString& name) override {
    const NetAdapterMacos* found = Find(name);
    if (!found) {
      return false;
    }
    adapter.m_dot11Ssid = found->m_dot11Ssid;
    adapter.m_dot11Channel = found->m_dot11Channel;
    return true;
  }
  bool UpdateDot11StatsProperties(NetAdapterMacos& adapter,
                                  const quelt::PlatformString& name) override {
    const NetAdapterMacos* found = Find(name);
    if (!found) {
      return false;
    }
    adapter.m_dot11Rssi = found->m_dot11Rssi;
    return true;
  }
  // Tells only whether the interface exists and writes no counters, so tests on this reader can
  // count statistics events but cannot check their values.
  bool UpdateNetStatsProperties(NetAdapterMacos&, const quelt::PlatformString& name) override {
    return Find(name) != nullptr;
  }
  bool IsInterfaceConnected(const quelt::PlatformString& name) override {
    const NetAdapterMacos* found = Find(name);
    return found && found->m_connected;
  }
  // Ignored: the Wi-Fi facts of this reader come from the map, whatever monitor the tracker passes
  // on.
  void SetUserSessionMonitor(std::shared_ptr<NetUserSessionMonitor>) override {}

 private:
  const NetAdapterMacos* Find(const quelt::PlatformString& name) {
    std::lock_guard lock(m_mutex);
    auto found = m_system.find(name);
    return found == m_system.end() ? nullptr : &found->second;
  }

  // Guards the map, and is not recursive: `Find` locks it itself, so a method that already holds
  // it must not call `Find`.
  std::mutex m_mutex;
  std::map<std::string, NetAdapterMacos> m_system;
};

// A watcher without a thread of its own: changes come only from `Emit`. Being started and running
// are two separate flags, so that a test can have a watcher that was started but does not run.
class FakeWatcher : public INetEventWatcher {
 public:
  void Start() override { m_started = true; }
  void Stop() override { m_started = false; }
  bool Running() override { return m_started && m_canRun; }
  quelt::SignalConnection SubscribeNetEvent(Handler handler) override {
    return m_signal.Connect(std::move(handler));
  }
  void Emit(const std::string& name, _NetPhysicalAddress address, NetNotifTypeFlag type) {
    m_signal.Emit(NetEvent{name, address, type});
  }

  // Atomic because tests read or poll it while the tracker may start or stop the watcher on
  // another thread.
  std::atomic<bool> m_started{false};
  // Set to false before the tracker starts, it keeps `Running` false even after `Start`, so the
  // tracker uses up its whole wait for the watcher.
  std::atomic<bool> m_canRun{true};

 private:
  quelt::Signal<const NetEvent&> m_signal;
};

// The tracker on the manual executor's clock. The extra argument keeps the register from
// making it through NetTrackerMacos::Make.
class ClockedTracker : public NetTrackerMacos {
 public:
  // `executor` is passed to the base as a copy, not moved as the others are: the base is
  // initialised before the members, and `m_clock` still needs the pointer afterwards.
  ClockedTracker(const quelt::PlatformString& name,
                 std::shared_ptr<quelt::config::Storage> settings,
                 std::shared_ptr<quelt::log::LoggerGroup> loggers,
                 std::shared_ptr<INetTrackerUtils> reader,
                 std::shared_ptr<INetEventWatcher> watcher,
                 std::shared_ptr<ManualTimerExecutor> executor, int)
      : NetTrackerMacos(name, std::move(settings), std::move(loggers), std::move(reader),
                        std::move(watcher), executor),
        m_clock(executor),
        m_base(Clock::now()) {}
  // The real time of construction plus what the manual clock shows: after an advance of 5 seconds
  // this is `m_base` plus 5 seconds, however long the test really took. Once the executor is gone,
  // time stays at `m_base`.
  TimePoint Now() const override {
    auto clock = m_clock.lock();
    return clock ? m_base + std::chrono::nanoseconds(clock->Now()) : m_base;
  }

 private:
  // Weak, so this member does not keep the executor alive; `Now` has to lock it on each call and
  // handle the empty case.
  std::weak_ptr<ManualTimerExecutor> m_clock;
  TimePoint m_base;
};

NetAdapterMacos Interface(const std::string& name, uint8_t last, bool connected) {
  NetAdapterMacos adapter;
  adapter.m_interfaceName = name;
  adapter.m_type = NetAdapterIfMibType::Ethernet;
  adapter.m_status = 1;
  adapter.m_description = "Ethernet " + name;
  adapter.m_permanentPhysAddr = Mac({0x02, 0, 0, 0, 0, last});
  adapter.m_networkPhysAddr = adapter.m_permanentPhysAddr;
  adapter.m_ipv4Enabled = true;
  adapter.m_connected = connected;
  // An interface that is not connected has IPv4 enabled but no address. A test that later sets
  // only `m_connected` thus gets a connection with otherwise unchanged properties.
  if (connected) {
    adapter.m_ipv4Addresses = {testing::Ipv4(10, 0, 0, last, 24)};
  }
  return adapter;
}

class NetTrackerMacosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group must exist before the register starts with it. It writes to `m_sink`, where the
    // tests count log messages.
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  // The register stops while `m_tracker` still holds the tracker, and that reference goes last.
  // `Stop` must bear a second call, since the statistics test has already stopped the register by
  // itself.
  void TearDown() override {
    m_forwarder.reset();
    m_register->Stop();
    m_tracker.reset();
  }
  void Create() {
    // Makes the tracker but does not start it; the first subscription does that. Tests use the
    // time between to set a session monitor or a shorter watcher wait. A failed assertion leaves
    // only this helper, and the test body goes on.
    ASSERT_EQ(m_register->CreateTracker<ClockedTracker>(kTracker, m_settings, m_group, m_reader,
                                                        m_watcher, m_executor, 0),
              TlmStatus::Success);
    m_tracker = std::dynamic_pointer_cast<ClockedTracker>(m_register->GetTracker(kTracker));
    ASSERT_TRUE(m_tracker);
  }
  // Subscribes to every event with the delta flag, the snapshot with the state flag too.
  void Subscribe() {
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
    Forwarder::SubscriptionMap request;
    request[kTracker] = {Sub("device_network_adapter", 8 | 2), Sub("net_event_l2_connected", 8),
                         Sub("net_event_l2_reconfigured", 8), Sub("net_event_l2_disconnected", 8)};
    m_forwarder->LockedSubscribe(request);
    // The subscription completes later than the call returns. Without this wait a test could emit
    // a change before the tracker is connected to the watcher, and the change would be lost.
    ASSERT_TRUE(WaitFor([&] { return Count("SubscribeComplete") > 0; }));
  }
  size_t Count(const std::string& prefix) {
    size_t count = 0;
    for (const std::string& text : m_forwarder->Texts()) {
      // `rfind` with position 0 can match only at the start of the text, so this is a prefix test.
      count += text.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
  }
  // The events' names after the subscription's own, and forgets them.
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> names;
    for (const testing::Received& received : m_forwarder->TakeReceived()) {
      // Leaves out state syncs and the subscription's own messages, and keeps the order of
      // arrival, which the tests compare.
      if (received.m_event->IsDataEvent() && received.m_text.rfind("Delta", 0) == 0) {
        names.push_back(std::string(received.m_event->GetEventName()));
      }
    }
    return names;
  }
  // The change reaches the report queue and, after its delay, the processing.
  void Change(const std::string& name, NetNotifTypeFlag type, int64_t waitSeconds,
              _NetPhysicalAddress address = {}) {
    m_watcher->Emit(name, address, type);
    // `Advance` takes an absolute time, hence the addition of `Now`. The wait must cover the delay
    // of the change's type: the tests use 30 seconds for a connection change and 5 for a property
    // change.
    m_executor->Advance(m_executor->Now() + waitSeconds * kSecond);
    m_executor->Settle();
  }

  std::shared_ptr<ManualTimerExecutor> m_executor = std::make_shared<ManualTimerExecutor>();
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  // The tracker shares the reader and the watcher with the fixture, so a test can change the
  // machine and report the change while the tracker runs.
  std::shared_ptr<FakeReader> m_reader = std::make_shared<FakeReader>();
  std::shared_ptr<FakeWatcher> m_watcher = std::make_shared<FakeWatcher>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<ClockedTracker> m_tracker;
};

TEST_F(NetTrackerMacosTest, AnAddedInterfaceIsReportedAfterTheConnectionDelay) {
  m_reader->Set(Interface("en0", 1, true));
  Create();
  Subscribe();
  EXPECT_EQ(Count("StateSync device_network_adapter"), 1u);
  EXPECT_TRUE(m_watcher->m_started);
  TakeEvents();

  NetAdapterMacos en1 = Interface("en1", 2, true);
  m_reader->Set(en1);
  // The address is needed because en1 is not tracked yet and its name alone would not resolve. At
  // 29 seconds the 30-second delay is one second short, so nothing may have been raised.
  Change("en1", NetNotifTypeFlag::ConnectionChange, 29, en1.m_permanentPhysAddr);
  EXPECT_TRUE(TakeEvents().empty());
  m_executor->Advance(m_executor->Now() + 1 * kSecond);
  m_executor->Settle();
  const std::vector<testing::Received> received = m_forwarder->TakeReceived();
  ASSERT_EQ(received.size(), 2u);
  // The adapter is announced before its connection, so a receiver knows the adapter that the
  // second event is about.
  EXPECT_EQ(received[0].m_event->GetEventName(), "device_network_adapter");
  EXPECT_EQ(received[1].m_event->GetEventName(), "net_event_l2_connected");
  const auto* connected = dynamic_cast<const NetL2Connected*>(received[1].m_event->GetData().get());
  ASSERT_NE(connected, nullptr);
  EXPECT_FALSE(connected->m_l2ConnectionBreadcrumb.IsNil());

  // A pass of only connection changes reads the link of an interface that is still there: an
  // unchanged one raises nothing, a lost carrier the loss and its return the connection; one
  // whose interface went raises the loss, as it was connected.
  Change("en1", NetNotifTypeFlag::ConnectionChange, 30, en1.m_permanentPhysAddr);
  EXPECT_TRUE(TakeEvents().empty());
  NetAdapterMacos unplugged = en1;
  // The IPv4 address stays in place: the loss must follow from the link alone.
  unplugged.m_connected = false;
  m_reader->Set(unplugged);
  Change("en1", NetNotifTypeFlag::ConnectionChange, 30, en1.m_permanentPhysAddr);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_disconnected"}));
  m_reader->Set(en1);
  Change("en1", NetNotifTypeFlag::ConnectionChange, 30, en1.m_permanentPhysAddr);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_connected"}));
  m_reader->Remove("en1");
  // The interface is gone from the reader, so the tracker can know of the earlier connection only
  // from its own adapter.
  Change("en1", NetNotifTypeFlag::ConnectionChange, 30, en1.m_permanentPhysAddr);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_disconnected"}));
  // A change without an address for a name that is not tracked is dropped.
  Change("en9", NetNotifTypeFlag::ConnectionChange, 30);
  EXPECT_TRUE(TakeEvents().empty());
  // Exactly one message in the whole test also shows that none of the earlier changes was dropped
  // for want of an address.
  EXPECT_EQ(m_sink->CountContaining("No PhysAddr"), 1u);
}

TEST_F(NetTrackerMacosTest, PropertyChangesConnectReconfigureAndDisconnect) {
  NetAdapterMacos en0 = Interface("en0", 1, false);
  en0.m_type = NetAdapterIfMibType::Wireless;
  en0.m_dot11Ssid = "Home";
  m_reader->Set(en0);
  Create();
  Subscribe();
  TakeEvents();

  // Connected with the very properties it had: connected from now on, so its loss is told.
  en0.m_connected = true;
  m_reader->Set(en0);
  // No address is passed here: en0 has been tracked since the start, so its name is enough to
  // resolve it.
  Change("en0", NetNotifTypeFlag::PropertyChange, 5);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_connected"}));
  en0.m_connected = false;
  m_reader->Set(en0);
  Change("en0", NetNotifTypeFlag::PropertyChange, 5);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_disconnected"}));

  // Connected with an address; a new address is a reconfiguration; the same once more is not.
  en0.m_connected = true;
  en0.m_ipv4Addresses = {testing::Ipv4(10, 0, 0, 1, 24)};
  m_reader->Set(en0);
  Change("en0", NetNotifTypeFlag::PropertyChange, 5);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_connected"}));
  en0.m_ipv4Addresses.push_back(testing::Ipv4(10, 0, 0, 2, 24));
  m_reader->Set(en0);
  Change("en0", NetNotifTypeFlag::PropertyChange, 5);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_reconfigured"}));
  // The reader still returns the same facts, so the re-read finds nothing to report.
  Change("en0", NetNotifTypeFlag::PropertyChange, 5);
  EXPECT_TRUE(TakeEvents().empty());
  // Only the signal changes, or the name's letter case: no reconfiguration; the name does.
  en0.m_dot11Rssi = -40;
  en0.m_dot11Ssid = "HOME";
  m_reader->Set(en0);
  Change("en0", NetNotifTypeFlag::PropertyChange, 5);
  EXPECT_TRUE(TakeEvents().empty());
  en0.m_dot11Ssid = "Other";
  m_reader->Set(en0);
  Change("en0", NetNotifTypeFlag::PropertyChange, 5);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_reconfigured"}));
}

TEST_F(NetTrackerMacosTest, NewHardwareUnderATrackedNameReplacesTheOldAdapter) {
  NetAdapterMacos old = Interface("en0", 1, true);
  m_reader->Set(old);
  Create();
  Subscribe();
  TakeEvents();

  // Same name, but the physical address now ends in 7 instead of 1. The IPv4 address changes with
  // it to 10.0.0.7.
  NetAdapterMacos replaced = Interface("en0", 7, true);
  m_reader->Set(replaced);
  Change("en0", NetNotifTypeFlag::ConnectionChange, 30, replaced.m_permanentPhysAddr);
  const std::vector<testing::Received> received = m_forwarder->TakeReceived();
  ASSERT_EQ(received.size(), 3u);
  // The old adapter's loss has to come first; the other way round, two adapters would be known
  // under one name for a moment.
  EXPECT_EQ(received[0].m_event->GetEventName(), "net_event_l2_disconnected");
  EXPECT_EQ(received[1].m_event->GetEventName(), "device_network_adapter");
  EXPECT_EQ(received[2].m_event->GetEventName(), "net_event_l2_connected");
  const auto* adapter =
      dynamic_cast<const NetDeviceAdapterData*>(received[1].m_event->GetData().get());
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->m_physicalAddress, replaced.m_permanentPhysAddr);

  // The new one is the tracked one: its loss is told, the old address is not known any more.
  m_reader->Remove("en0");
  // The old address matches no tracked adapter, and the reader has no interface with it either, so
  // there is nothing to remove or add.
  Change("en0", NetNotifTypeFlag::ConnectionChange, 30, old.m_permanentPhysAddr);
  EXPECT_TRUE(TakeEvents().empty());
  Change("en0", NetNotifTypeFlag::ConnectionChange, 30, replaced.m_permanentPhysAddr);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"net_event_l2_disconnected"}));
}

TEST_F(NetTrackerMacosTest, StatisticsReachOnlyTheForwarderWhoseSamplerIsDue) {
  m_reader->Set(Interface("en0", 1, true));
  Create();
  auto subscribe = [&](const char* name, int seconds) {
    auto forwarder = m_register->CreateForwarder<FakeForwarder>(name);
    // `EXPECT` and not `ASSERT`, which cannot be used in a function that returns a value.
    EXPECT_TRUE(forwarder);
    Forwarder::SubscriptionMap request;
    // Doubled braces stand for single ones in the format string: for 6 seconds the text is
    // {"sample_interval_seconds": 6}.
    request[kTracker] = {Sub("net_event_l2_statistics", 8, 1, PropertiesDescType::Api,
                             fmt::format(R"({{"sample_interval_seconds": {}}})", seconds))};
    (*forwarder)->LockedSubscribe(request);
    EXPECT_TRUE(WaitFor([&] {
      for (const std::string& text : (*forwarder)->Texts()) {
        if (text.rfind("SubscribeComplete", 0) == 0) {
          return true;
        }
      }
      return false;
    }));
    return *forwarder;
  };
  auto statistics = [](FakeForwarder& forwarder) {
    size_t count = 0;
    for (const std::string& text : forwarder.Texts()) {
      count += text.rfind("Delta net_event_l2_statistics", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  const auto often = subscribe("Often", 6);
  const auto seldom = subscribe("Seldom", 600);
  // The six-second sampler comes due at the second gather pulse; its report waits five seconds.
  for (int second = 0; second < 20; ++second) {
    // Goes in steps of one second and settles after each, so that work set off in one second is
    // done before the clock moves on.
    m_executor->Advance(m_executor->Now() + kSecond);
    m_executor->Settle();
  }
  EXPECT_EQ(statistics(*often), 1u);
  // A 600-second sampler cannot come due within 20 seconds. A report here would mean that one
  // forwarder's sampler also feeds the other.
  EXPECT_EQ(statistics(*seldom), 0u);
  // Stops the register while the local pointers still hold both forwarders; the fixture's own
  // forwarder is not used in this test.
  m_register->Stop();
}

TEST(NetAdapterMacosTest, TheSsidAndDescriptionCompareWithoutCaseButWhole) {
  NetAdapterMacos a;
  a.m_description = "Wi-Fi";
  a.m_dot11Ssid = "Office";
  NetAdapterMacos b = a;
  b.m_description = "WI-FI";
  b.m_dot11Ssid = "OFFICE";
  EXPECT_TRUE(a.EqualConnectionProps(b));
  // An SSID is bytes: one that differs only after a zero byte is another network.
  a.m_dot11Ssid = std::string("ab\0c", 4);
  // The length of 4 is needed: without it the constructor would stop at the zero byte, both names
  // would be "ab", and they would compare equal.
  b.m_dot11Ssid = std::string("ab\0d", 4);
  EXPECT_FALSE(a.EqualConnectionProps(b));
  // Letter case is ignored after the zero byte as well.
  b.m_dot11Ssid = std::string("AB\0C", 4);
  EXPECT_TRUE(a.EqualConnectionProps(b));
}

// An agent manager with no console user: its wait for the session monitor lasts until the test
// ends it.
class AbsentAgentManager : public testing::FakeAgentManager {
 public:
  // Returns Timeout whether the test ended the wait or the 30 seconds ran out. The limit keeps a
  // test that failed before `End` from hanging for good.
  TlmStatus WaitForSessionMonitorReady() override {
    std::unique_lock lock(m_gateMutex);
    m_waiting = true;
    // Both sides wait on one condition variable for different flags, so all waiters are woken and
    // each checks its own flag. The wait below releases the mutex, which lets `WaitUntilWaiting`
    // and `End` take it.
    m_gateChanged.notify_all();
    m_gateChanged.wait_for(lock, 30s, [this] { return m_ended; });
    return TlmStatus::Timeout;
  }
  // Returns at once if the wait has already begun, since the flag is never reset, and false if it
  // has not begun within 10 seconds.
  bool WaitUntilWaiting() {
    std::unique_lock lock(m_gateMutex);
    return m_gateChanged.wait_for(lock, 10s, [this] { return m_waiting; });
  }
  void End() {
    std::lock_guard lock(m_gateMutex);
    m_ended = true;
    m_gateChanged.notify_all();
  }

 private:
  std::mutex m_gateMutex;
  std::condition_variable m_gateChanged;
  bool m_waiting = false;
  bool m_ended = false;
};

TEST_F(NetTrackerMacosTest, TheWaitForTheSessionMonitorHoldsNoLockOfTheLookUps) {
  m_reader->Set(Interface("en0", 1, true));
  Create();
  auto manager = std::make_shared<AbsentAgentManager>();
  // Must come between the creation and the subscription, because the subscription starts the
  // tracker and with it the wait.
  m_tracker->SetUserSessionMonitor(manager);
  auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
  ASSERT_TRUE(forwarder);
  m_forwarder = *forwarder;
  m_forwarder->LockedSubscribe({{kTracker, {Sub("net_event_l2_connected", 8 | 2)}}});
  // Makes sure that the start is really held up in the wait; otherwise the look-up could succeed
  // merely by running before it.
  ASSERT_TRUE(manager->WaitUntilWaiting());

  // The latency tracker's look-up answers at once, not when the wait is over.
  auto lookUp = std::async(std::launch::async, [this] {
    return m_tracker->GetNetAdapterBasicInfoByIpv4(testing::Ipv4(10, 0, 0, 1, 24));
  });
  // `End` has not been called yet, so the wait is still on. A look-up that needed a lock held
  // during it would not be ready within 5 seconds. Its result is not checked, as the adapters are
  // not enumerated yet.
  EXPECT_EQ(lookUp.wait_for(5s), std::future_status::ready);
  manager->End();
  ASSERT_TRUE(WaitFor([&] { return Count("SubscribeComplete") > 0; }));
  // The start goes on after the failed wait: the timeout is logged, and the connected adapter
  // still reaches the subscriber as state.
  EXPECT_EQ(Count("StateSync net_event_l2_connected"), 1u);
  EXPECT_EQ(m_sink->Count("Failed to wait for session monitor ready with error Timeout"), 1u);
  // Found once the start has enumerated the adapters.
  EXPECT_TRUE(m_tracker->GetNetAdapterBasicInfoByIpv4(testing::Ipv4(10, 0, 0, 1, 24)));
  lookUp.wait();
}

TEST_F(NetTrackerMacosTest, AWatcherThatNeverRunsFailsTheStartInBoundedTime) {
  m_watcher->m_canRun = false;
  Create();
  // Replaces the standard 5 seconds, so that the failing start takes a fifth of a second.
  m_tracker->SetWatcherStartWaitForTesting(200ms);
  auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
  ASSERT_TRUE(forwarder);
  m_forwarder = *forwarder;
  Forwarder::SubscriptionMap request;
  request[kTracker] = {Sub("device_network_adapter", 8)};
  m_forwarder->LockedSubscribe(request);
  // The log message has to be awaited first. `m_started` is also false before the start, so the
  // check below would pass at once if it stood alone.
  ASSERT_TRUE(WaitFor(
      [&] { return m_sink->CountContaining("The network change watcher did not start") == 1; },
      10s));
  // The start had set the flag; it falls again only when the tracker stops the watcher after the
  // failure.
  ASSERT_TRUE(WaitFor([&] { return !m_watcher->m_started; }));
  EXPECT_NE(m_tracker->GetState(), TrackerState::Started);
}

}  // namespace
}  // namespace telemetry::macos
