/*
 * Runs the shared network tracker against a fake platform part and a manual clock, checking
 * parameters, report queueing, gathering, stopping and address lookup. `Create` registers a
 * `FakeNetTracker`, which stays unstarted until the first subscription. That start copies the
 * test's adapters into the tracker and schedules the report queue, so adapters must be prepared
 * before `Subscribe`. From then on `RaiseNotif` queues a report, `Advance` moves the clock until
 * its timer fires, and `ProcessNotifs` records the pass for the test to read. `NetTrackerTestPeer`
 * reads and sets the tracker's private state under the tracker's own mutexes.
 */
#include "trackers/netTracker/netTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/netTracker/netAdapterTesting.h"
#include "trackers/netTracker/netTrackerData.h"

namespace telemetry {

// What the tests look at inside the tracker.
struct NetTrackerTestPeer {
  struct Report {
    _NetPhysicalAddress physAddr;
    NetNotifTypeFlags flags;
    NetTracker::TimePoint due;
  };
  // Copies the queue under the notification mutex, so a test can compare the result without
  // holding a lock that `RaiseNotif` or the handler may need.
  static std::vector<Report> Queue(NetTracker& t) {
    std::lock_guard lock(t.m_notifMutex);
    std::vector<Report> reports;
    for (const auto& r : t.m_notifReports) {
      reports.push_back({r.m_physAddr, r.m_flags, r.m_due});
    }
    return reports;
  }
  static NetNotifTaskState State(NetTracker& t) {
    std::lock_guard lock(t.m_notifMutex);
    return t.m_notifState;
  }
  static std::mutex& Mutex(NetTracker& t) { return t.m_mutex; }
  // Hands out a reference and takes no lock: the caller holds `Mutex()` for as long as it uses the
  // list.
  static NetTracker::AdapterList& Adapters(NetTracker& t) { return t.m_adapters; }
  // Takes the tracker mutex itself. A test must have released `Mutex()` before calling this or
  // `SetNextRefresh`, because a `std::mutex` cannot be locked twice by one thread.
  static void ReschedGather(NetTracker& t) {
    std::lock_guard lock(t.m_mutex);
    t.ReschedGatherTask();
  }
  static void SetNextRefresh(NetTracker& t, NetTracker::TimePoint time) {
    std::lock_guard lock(t.m_mutex);
    t.m_nextRefreshTime = time;
  }
};

namespace testing {
namespace {

using namespace std::chrono_literals;
using quelt::config::Key;
using quelt::config::Value;
using Peer = NetTrackerTestPeer;

// The manual executor counts in nanoseconds, so `5 * kSecond` is five seconds of its time.
constexpr int64_t kSecond = 1'000'000'000;
// Serves as the register's name for the tracker and as the key of the subscription map. The
// setting keys in the tests start with the same word.
const char* const kTracker = "NetTracker";

// A platform part whose adapters and processing the test controls. Its clock is the manual
// executor's, so report delays and timers agree.
class FakeNetTracker : public NetTracker {
 public:
  // `executor` is passed on without a move because `m_clock` is initialised from it after the base
  // class.
  FakeNetTracker(const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
                 std::shared_ptr<quelt::log::LoggerGroup> loggers,
                 std::shared_ptr<ManualTimerExecutor> executor)
      : NetTracker(name, std::move(settings), std::move(loggers), executor),
        m_clock(executor),
        m_base(Clock::now()) {}

  // The base part starts first, and a failure there leaves the adapter list and the queue handler
  // untouched. Scheduling with an empty queue leaves the state at `Idle`, which the tests check
  // after subscribing.
  TlmStatus OnStart() override {
    const TlmStatus status = NetTracker::OnStart();
    if (status == TlmStatus::Success) {
      EnumerateAdapters();
      ReschedNotifReportsQueueHandler(Now(), nullptr);
    }
    return status;
  }
  // Copies each adapter, so a change the test makes to its own object after the start does not
  // reach the tracker. The list is appended to, not replaced; `OnStop` empties it, and a second
  // start therefore does not double the adapters.
  TlmStatus EnumerateAdapters() override {
    for (const auto& adapter : m_platformAdapters) {
      m_adapters.push_back(std::make_shared<FakeNetAdapter>(*adapter));
    }
    return TlmStatus::Success;
  }
  void OnStop(Lock& lock) override {
    NetTracker::OnStop(lock);
    m_adapters.clear();
  }
  // Records the pass before it waits, which lets `WaitForPasses` return while the pass is still
  // running. The wait gives up `m_passMutex`, so the test can still call `Passes` or `HoldPasses`.
  // Handing `due` back comes last, after its addresses have been copied into the record.
  void ProcessNotifs(NetNotifTypeFlags allFlags, NotifReportList& due,
                     NotifReportList& requeue) override {
    std::unique_lock lock(m_passMutex);
    Pass pass{allFlags, {}};
    for (const auto& report : due) {
      pass.addresses.push_back(report.m_physAddr);
    }
    m_passes.push_back(pass);
    m_passChanged.notify_all();
    m_passChanged.wait(lock, [&] { return !m_holdPasses; });
    if (m_requeueOnce) {
      m_requeueOnce = false;
      requeue = std::move(due);
    }
  }
  // Counts calls only; the counter is atomic because the test reads it without a lock.
  void RefreshWirelessNetworks(bool) override { ++m_refreshes; }
  // Adds the executor's elapsed nanoseconds to `m_base`: with the executor at 5,000,000,000 this
  // is `m_base` plus 5 seconds. Once the executor is gone it falls back to `m_base`.
  TimePoint Now() const override {
    if (auto clock = m_clock.lock()) {
      return m_base + std::chrono::nanoseconds(clock->Now());
    }
    return m_base;
  }

  struct Pass {
    NetNotifTypeFlags flags;
    std::vector<_NetPhysicalAddress> addresses;
  };
  std::vector<Pass> Passes() {
    std::lock_guard lock(m_passMutex);
    return m_passes;
  }
  // The notification wakes a pass that is already waiting; changing the flag alone would leave it
  // blocked.
  void HoldPasses(bool hold) {
    std::lock_guard lock(m_passMutex);
    m_holdPasses = hold;
    m_passChanged.notify_all();
  }
  // Waits up to ten seconds of real time, not of the manual clock, and returns false on timeout.
  // `count` is the total since the tracker was created, so the second pass is awaited with 2.
  bool WaitForPasses(size_t count) {
    std::unique_lock lock(m_passMutex);
    return m_passChanged.wait_for(lock, 10s, [&] { return m_passes.size() >= count; });
  }

  // Read when the tracker starts; filling it later has no effect until another start.
  std::vector<std::shared_ptr<FakeNetAdapter>> m_platformAdapters;
  std::atomic<int> m_refreshes{0};
  // Set before the clock is advanced. The next pass clears it, so one pass hands its reports back
  // and later ones do not.
  bool m_requeueOnce = false;

 private:
  // Does not keep the executor alive, hence the `lock()` in `Now`.
  std::weak_ptr<ManualTimerExecutor> m_clock;
  TimePoint m_base;
  std::mutex m_passMutex;
  std::condition_variable m_passChanged;
  bool m_holdPasses = false;
  std::vector<Pass> m_passes;
};

std::shared_ptr<FakeNetAdapter> Adapter(uint8_t last, bool connected) {
  auto adapter = std::make_shared<FakeNetAdapter>();
  // A non-zero status makes the adapter count as identified. Tests set it to 0 to get one that is
  // left out of state events and statistics.
  adapter->m_status = 1;
  adapter->m_type = NetAdapterIfMibType::Ethernet;
  adapter->m_description = fmt::format("en{}", last);
  adapter->m_permanentPhysAddr = Mac({0x00, 0x11, 0x22, 0x33, 0x44, last});
  adapter->m_networkPhysAddr = adapter->m_permanentPhysAddr;
  adapter->m_connected = connected;
  adapter->m_ipv4Enabled = connected;
  if (connected) {
    adapter->m_ipv4Addresses = {Ipv4(10, 0, 0, last, 24)};
    adapter->m_ipv6Addresses = {Ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, 3)};
  }
  return adapter;
}

class NetTrackerTest : public ::testing::Test {
 protected:
  // The register has to be running before a tracker or forwarder is created in it. The capture
  // sink joins the group here, which is how log texts become countable.
  void SetUp() override {
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  // A held pass is released first, since a stop waits for a running pass and would otherwise not
  // end. The tracker pointer is null when a test never got as far as creating one.
  void TearDown() override {
    if (m_tracker) {
      m_tracker->HoldPasses(false);
    }
    m_forwarder.reset();
    m_register->Stop();
    m_tracker.reset();
  }

  void Set(const char* key, Value value) {
    ASSERT_TRUE(m_settings->WriteValue(Key(key, '/'), std::move(value)));
  }
  // The register creates and owns the tracker under its name, so the fake is fetched back and cast
  // to reach its controls. Setting the adapters after creation is early enough, because they are
  // read at the start.
  void Create(std::vector<std::shared_ptr<FakeNetAdapter>> adapters = {}) {
    ASSERT_EQ(m_register->CreateTracker<FakeNetTracker>(kTracker, m_settings, m_group, m_executor),
              TlmStatus::Success);
    m_tracker = std::dynamic_pointer_cast<FakeNetTracker>(m_register->GetTracker(kTracker));
    ASSERT_TRUE(m_tracker);
    m_tracker->m_platformAdapters = std::move(adapters);
  }
  // Creates the forwarder on first use and reuses it afterwards. `Success` means that the request
  // was completed within two real seconds; it says nothing about whether a single subscription was
  // accepted.
  TlmStatus Subscribe(std::vector<Forwarder::EventSubcription> subscriptions) {
    if (!m_forwarder) {
      auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
      EXPECT_TRUE(forwarder);
      m_forwarder = *forwarder;
    }
    Forwarder::SubscriptionMap request;
    request[kTracker] = std::move(subscriptions);
    // Taken before the request, so an earlier completion cannot satisfy the wait: a second call
    // finds 1 and waits for 2.
    const size_t before = Count("SubscribeComplete");
    m_forwarder->LockedSubscribe(request);
    if (!WaitFor([&] { return Count("SubscribeComplete") > before; }, 2s)) {
      return TlmStatus::Timeout;
    }
    return TlmStatus::Success;
  }
  // Counts texts that begin with `type`; `rfind` with position 0 looks at the start alone.
  // "StateSync" thus matches "StateSync net_event_l2_connected v1 Api". A forwarder must exist.
  size_t Count(const std::string& type) {
    size_t count = 0;
    for (const std::string& text : m_forwarder->Texts()) {
      count += text.rfind(type, 0) == 0 ? 1 : 0;
    }
    return count;
  }
  // Seconds of the manual clock from now.
  void Advance(int64_t seconds) { m_executor->Advance(m_executor->Now() + seconds * kSecond); }
  NetTracker::TimePoint Now() { return m_tracker->Now(); }

  std::shared_ptr<ManualTimerExecutor> m_executor = std::make_shared<ManualTimerExecutor>();
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<FakeNetTracker> m_tracker;
};

// Puts the same strings through the parser and through `SubscribeValidate`, which must agree:
// whatever the parser turns down is `InvalidParam` for the statistics event.
TEST_F(NetTrackerTest, StatisticsParametersAreCheckedWhole) {
  Create();
  struct Case {
    const char* params;
    bool accepted;
    int64_t seconds;
  };
  // JSON that does not carry the key, even an array, is accepted and yields the default of 600
  // seconds. A given value must be a whole number from 6 to 7200, both ends included; 10.5, "60"
  // and `true` are refused, not converted.
  const std::vector<Case> cases = {
      {"{}", true, 600},
      {"[1]", true, 600},
      {R"({"other": 1})", true, 600},
      {R"({"sample_interval_seconds": 6})", true, 6},
      {R"({"sample_interval_seconds": 7200})", true, 7200},
      {R"({"sample_interval_seconds": 5})", false, 0},
      {R"({"sample_interval_seconds": 7201})", false, 0},
      {R"({"sample_interval_seconds": -10})", false, 0},
      {R"({"sample_interval_seconds": 10.5})", false, 0},
      {R"({"sample_interval_seconds": "60"})", false, 0},
      {R"({"sample_interval_seconds": true})", false, 0},
      // 2^32 + 6 would be 6 once cut to 32 bits.
      {R"({"sample_interval_seconds": 4294967302})", false, 0},
      {R"({"sample_interval_seconds": 18446744073709551615})", false, 0},
      {"", false, 0},
      {"{", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::chrono::nanoseconds interval{};
    EXPECT_EQ(m_tracker->ParseStatEventParams(c.params, interval), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(interval, std::chrono::seconds(c.seconds));
    }
    const TlmStatus expected = c.accepted ? TlmStatus::Success : TlmStatus::InvalidParam;
    EXPECT_EQ(m_tracker->SubscribeValidate(Sub("net_event_l2_statistics", 8, 1,
                                               PropertiesDescType::Api, c.params),
                                           SubscribeOrigin::Asked),
              expected);
    // Other events take no parameters of this kind.
    EXPECT_EQ(m_tracker->SubscribeValidate(
                  Sub("net_event_l2_connected", 8, 1, PropertiesDescType::Api, c.params),
                  SubscribeOrigin::Asked),
              TlmStatus::Success);
  }
  // The parser's own error text follows this message, so it is matched in part, while the two
  // below are matched whole.
  EXPECT_GT(m_sink->CountContaining("Invalid event param, string is not valid JSON, error:"), 0u);
  EXPECT_GT(m_sink->Count("Invalid event param, sample_interval_seconds out of range"), 0u);
  EXPECT_GT(m_sink->Count("Invalid event param, sample_interval_seconds is not a number"), 0u);

  // The option replaces the 600-second default, and the tracker picks it up although it was
  // created before the change.
  Set("NetTracker/StatsIntervalSecs", Value(int64_t{60}));
  std::chrono::nanoseconds interval{};
  EXPECT_TRUE(m_tracker->ParseStatEventParams("{}", interval));
  EXPECT_EQ(interval, 60s);
}

// Covers the delays: 5 seconds for a property change or statistics, 30 for a connection change.
// Reports of one address share an entry, and entries keep the order in which their addresses first
// appeared.
TEST_F(NetTrackerTest, ReportsOfOneAdapterMergeAndRestartOnANewKindOfChange) {
  Create();
  // Initialised but not started: reports are only queued.
  const auto a = Mac({1, 2, 3, 4, 5, 6});
  const auto b = Mac({1, 2, 3, 4, 5, 7});
  const auto c = Mac({1, 2, 3, 4, 5, 8});
  const auto d = Mac({1, 2, 3, 4, 5, 9});
  const auto t0 = Now();
  m_tracker->RaiseNotif(a, NetNotifTypeFlag::PropertyChange, nullptr);
  m_tracker->RaiseNotif(b, NetNotifTypeFlag::ConnectionChange, nullptr);
  m_tracker->RaiseNotif(c, NetNotifTypeFlag::ConnectionChange, nullptr);
  m_tracker->RaiseNotif(d, NetNotifTypeFlag::StatsGather, nullptr);
  Advance(3);
  // A connection change is new to `a`, so its delay starts again from here: 3 + 30 = 33 seconds.
  m_tracker->RaiseNotif(a, NetNotifTypeFlag::ConnectionChange, nullptr);
  // The merged entry of `b` keeps the longer delay. It moves to 3 + 30 = 33 seconds and not to 3 +
  // 5 = 8, even though the new change is the quicker kind.
  m_tracker->RaiseNotif(b, NetNotifTypeFlag::PropertyChange, nullptr);
  m_tracker->RaiseNotif(c, NetNotifTypeFlag::ConnectionChange, nullptr);
  m_tracker->RaiseNotif(d, NetNotifTypeFlag::PropertyChange | NetNotifTypeFlag::Refresh, nullptr);

  const auto queue = Peer::Queue(*m_tracker);
  ASSERT_EQ(queue.size(), 4u);
  const auto both = NetNotifTypeFlag::PropertyChange | NetNotifTypeFlag::ConnectionChange;
  EXPECT_EQ(queue[0].flags, both);
  EXPECT_EQ(queue[0].due, t0 + 33s);
  EXPECT_EQ(queue[1].flags, both);
  EXPECT_EQ(queue[1].due, t0 + 33s);
  // A repeat restarts nothing.
  EXPECT_EQ(queue[2].due, t0 + 30s);
  // A property change joins a pending statistics report without moving it.
  EXPECT_EQ(queue[3].flags, NetNotifTypeFlag::StatsGather | NetNotifTypeFlag::PropertyChange |
                                NetNotifTypeFlags(NetNotifTypeFlag::Refresh));
  EXPECT_EQ(queue[3].due, t0 + 5s);
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Initialized);
}

// Merging the two would lose their order: a removal followed by an addition is a different story
// from one entry carrying both flags.
TEST_F(NetTrackerTest, AnAdditionNeverMergesWithAPendingRemoval) {
  Create();
  const auto a = Mac({1, 2, 3, 4, 5, 6});
  m_tracker->RaiseNotif(a, NetNotifTypeFlag::DeviceRemoved, nullptr);
  m_tracker->RaiseNotif(a, NetNotifTypeFlag::DeviceAdded, nullptr);
  m_tracker->RaiseNotif(a, NetNotifTypeFlag::PropertyChange, nullptr);
  const auto queue = Peer::Queue(*m_tracker);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].flags, NetNotifTypeFlags(NetNotifTypeFlag::DeviceRemoved));
  // The newest report of the adapter takes the later change.
  EXPECT_EQ(queue[1].flags, NetNotifTypeFlag::DeviceAdded | NetNotifTypeFlag::PropertyChange);
}

// On the manual clock, the property change raised at 0 is due at 5 and the connection change
// raised at 2 is due at 32. The steps stop at 4, where nothing may have run, then at 5 and at 5 +
// 27 = 32.
TEST_F(NetTrackerTest, DueReportsReachThePlatformOnceTheirDelayHasPassed) {
  const auto wired = Adapter(1, true);
  Create({wired});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_connected", 8)}), TlmStatus::Success);
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Idle);

  // Belongs to no adapter in the list, yet its report is queued and delivered like the other: the
  // queue goes by address alone.
  const auto other = Mac({9, 9, 9, 9, 9, 9});
  m_tracker->RaiseNotif(wired->m_permanentPhysAddr, NetNotifTypeFlag::PropertyChange, nullptr);
  Advance(2);
  m_tracker->RaiseNotif(other, NetNotifTypeFlag::ConnectionChange, nullptr);
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Pending);
  Advance(2);
  EXPECT_TRUE(m_tracker->Passes().empty());
  Advance(1);
  ASSERT_TRUE(m_tracker->WaitForPasses(1));
  auto passes = m_tracker->Passes();
  EXPECT_EQ(passes[0].flags, NetNotifTypeFlags(NetNotifTypeFlag::PropertyChange));
  ASSERT_EQ(passes[0].addresses.size(), 1u);
  EXPECT_EQ(passes[0].addresses[0], wired->m_permanentPhysAddr);
  // The connection change waits for its own 30 seconds.
  EXPECT_EQ(Peer::Queue(*m_tracker).size(), 1u);
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Pending);
  Advance(27);
  ASSERT_TRUE(m_tracker->WaitForPasses(2));
  passes = m_tracker->Passes();
  EXPECT_EQ(passes[1].flags, NetNotifTypeFlags(NetNotifTypeFlag::ConnectionChange));
  EXPECT_TRUE(Peer::Queue(*m_tracker).empty());
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Idle);
}

// The first report arms the timer for 30 seconds ahead. The second is due after 5, so the timer
// must move forward or that report would be 25 seconds late.
TEST_F(NetTrackerTest, AnEarlierReportBringsTheTimerForward) {
  Create({Adapter(1, true)});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_connected", 8)}), TlmStatus::Success);
  m_tracker->RaiseNotif(Mac({1}), NetNotifTypeFlag::ConnectionChange, nullptr);
  m_tracker->RaiseNotif(Mac({2}), NetNotifTypeFlag::PropertyChange, nullptr);
  ASSERT_TRUE(m_executor->NextDue());
  EXPECT_EQ(m_executor->NextDue(), m_executor->Now() + 5 * kSecond);
  // A report handed back by the platform is queued again.
  m_tracker->m_requeueOnce = true;
  Advance(5);
  ASSERT_TRUE(m_tracker->WaitForPasses(1));
  // `WaitForPasses` returns once the pass is recorded, which is before the report has been handed
  // back. The executor has to settle before the queue is read.
  m_executor->Settle();
  const auto queue = Peer::Queue(*m_tracker);
  // The connection change, due at 30 seconds, never left the queue, so the returned report stands
  // behind it.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1].physAddr, Mac({2}));
}

// The events are grouped by adapter, not by event type. `b` is not connected and yields its device
// event alone; `unknown` is connected but has status 0 and yields nothing.
TEST_F(NetTrackerTest, NewSubscriberGetsEachAdapterBeforeItsConnection) {
  const auto a = Adapter(1, true);
  const auto b = Adapter(2, false);
  const auto unknown = Adapter(3, true);
  unknown->m_status = 0;
  Create({a, b, unknown});
  ASSERT_EQ(Subscribe({Sub("device_network_adapter", 10), Sub("net_event_l2_connected", 10)}),
            TlmStatus::Success);
  EXPECT_EQ(m_forwarder->Texts(),
            (std::vector<std::string>{"SubscribeStart",
                                      "StateSync device_network_adapter v1 Api",
                                      "StateSync net_event_l2_connected v1 Api",
                                      "StateSync device_network_adapter v1 Api",
                                      "SubscribeComplete"}));
  // Entry 0 is "SubscribeStart", so the device events of `a` and `b` are entries 1 and 3, and the
  // casts below rely on that order.
  const auto received = m_forwarder->TakeReceived();
  const auto& first = static_cast<const NetDeviceAdapterData&>(*received[1].m_event->GetData());
  EXPECT_EQ(first.m_physicalAddress, a->m_permanentPhysAddr);
  const auto& third = static_cast<const NetDeviceAdapterData&>(*received[3].m_event->GetData());
  EXPECT_EQ(third.m_physicalAddress, b->m_permanentPhysAddr);
}

TEST_F(NetTrackerTest, AVersionBeyondTheTablesIsRefused) {
  Create({Adapter(1, true)});
  // The forwarder is made by hand because its own `Subscribe` returns the verdict on one
  // subscription, which the fixture's helper does not report.
  auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
  ASSERT_TRUE(forwarder);
  m_forwarder = *forwarder;
  EXPECT_NE(m_forwarder->Subscribe(kTracker, Sub("net_event_l2_reconfigured", 8, 2)),
            TlmStatus::Success);
  EXPECT_NE(m_forwarder->Subscribe(kTracker, Sub("net_event_l2_statistics", 8, 1,
                                                 PropertiesDescType::Api,
                                                 R"({"sample_interval_seconds": 5})")),
            TlmStatus::Success);
  // The same event in version 1 is accepted, which shows that the refusal above was about the
  // version and not the event's name.
  EXPECT_EQ(m_forwarder->Subscribe(kTracker, Sub("net_event_l2_reconfigured", 8, 1)),
            TlmStatus::Success);
}

// Both adapters are connected, so the status of 0 is the sole reason why the second gets no
// accumulator. The accumulator carries the interval from the subscription, 60 seconds, and is tied
// to the subscribing forwarder.
TEST_F(NetTrackerTest, StatisticsSubscribersGetAnAccumulatorOnEveryIdentifiedAdapter) {
  const auto a = Adapter(1, true);
  const auto b = Adapter(2, true);
  b->m_status = 0;
  Create({a, b});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_statistics", 8, 1, PropertiesDescType::Quorv,
                           R"({"sample_interval_seconds": 60})")}),
            TlmStatus::Success);
  {
    // Held for this block alone: the unsubscribe further down leads to a stop, which needs the
    // same mutex.
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    const auto& adapters = Peer::Adapters(*m_tracker);
    ASSERT_EQ(adapters.size(), 2u);
    ASSERT_EQ(adapters[0]->m_forwarderStats.size(), 1u);
    EXPECT_EQ(adapters[0]->m_forwarderStats[0].first.get(), m_forwarder.get());
    EXPECT_EQ(adapters[0]->m_forwarderStats[0].second.m_gatherPeriod, 60s);
    EXPECT_TRUE(adapters[1]->m_forwarderStats.empty());
  }
  // The gather timer waits for the accumulator (about a minute), not the refresh.
  ASSERT_TRUE(m_executor->NextDue());
  // A window instead of one value: the period is 60 seconds, with one second of slack above and
  // ten below.
  EXPECT_LE(*m_executor->NextDue() - m_executor->Now(), 61 * kSecond);
  EXPECT_GT(*m_executor->NextDue() - m_executor->Now(), 50 * kSecond);

  // This was the last subscription, so the tracker stops. The stop may finish after the call has
  // returned, hence the wait.
  ASSERT_EQ(m_forwarder->Unsubscribe(kTracker, "net_event_l2_statistics"), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
}

// Makes the refresh and both accumulators overdue, then lets one pulse serve them together. Both
// adapters are identified and so have an accumulator, which the indexing at the end depends on.
TEST_F(NetTrackerTest, GatherPulseQueuesStatisticsAndTheRefresh) {
  const auto a = Adapter(1, true);
  const auto b = Adapter(2, false);
  Create({a, b});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_statistics", 8, 1, PropertiesDescType::Api,
                           R"({"sample_interval_seconds": 6})")}),
            TlmStatus::Success);
  // Stands outside the block below because it locks the tracker mutex itself.
  Peer::SetNextRefresh(*m_tracker, Now() - 1s);
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    for (auto& adapter : Peer::Adapters(*m_tracker)) {
      for (auto& [forwarder, stats] : adapter->m_forwarderStats) {
        stats.m_nextGatherTime = NetAdapter::Clock::now() - 1s;
      }
    }
  }
  // Past due: the next pulse is 5 seconds away.
  Peer::ReschedGather(*m_tracker);
  EXPECT_EQ(m_executor->NextDue(), m_executor->Now() + 5 * kSecond);
  Advance(5);
  // The queue handler has its own delay: a statistics report raised by the pulse is due 5 seconds
  // later, so it is still in the queue when the test looks.
  m_executor->Settle();
  EXPECT_EQ(m_tracker->m_refreshes, 1);
  const auto queue = Peer::Queue(*m_tracker);
  // Only the connected adapter is gathered.
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].physAddr, a->m_permanentPhysAddr);
  EXPECT_EQ(queue[0].flags, NetNotifTypeFlag::StatsGather | NetNotifTypeFlag::Refresh);
  // Guards the adapter list up to the end of the test body and is released before `TearDown` stops
  // the register.
  std::lock_guard lock(Peer::Mutex(*m_tracker));
  const auto& adapters = Peer::Adapters(*m_tracker);
  EXPECT_TRUE(adapters[0]->m_forwarderStats[0].second.m_gatherDue);
  EXPECT_FALSE(adapters[1]->m_forwarderStats[0].second.m_gatherDue);
}

// A stop discards what was queued, and reports raised afterwards are dropped. This differs from a
// tracker that has not started yet, which keeps them.
TEST_F(NetTrackerTest, NotificationsStopWithTheTracker) {
  const auto a = Adapter(1, true);
  Create({a});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_connected", 8)}), TlmStatus::Success);
  m_tracker->RaiseNotif(a->m_permanentPhysAddr, NetNotifTypeFlag::PropertyChange, nullptr);
  ASSERT_EQ(m_forwarder->Unsubscribe(kTracker, "net_event_l2_connected"), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Stopped);
  EXPECT_TRUE(Peer::Queue(*m_tracker).empty());
  m_tracker->RaiseNotif(a->m_permanentPhysAddr, NetNotifTypeFlag::PropertyChange, nullptr);
  EXPECT_TRUE(Peer::Queue(*m_tracker).empty());
  // Well past the 5 seconds of the discarded report; a timer left armed would show up as a pass.
  Advance(60);
  m_executor->Settle();
  EXPECT_TRUE(m_tracker->Passes().empty());
}

// Stops the tracker in the middle of a pass. The handler must be allowed to finish, and must then
// notice the stop instead of going back to waiting for reports.
TEST_F(NetTrackerTest, AStopWaitsForTheNotificationPassThatRuns) {
  const auto a = Adapter(1, true);
  Create({a});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_connected", 8)}), TlmStatus::Success);
  m_tracker->HoldPasses(true);
  m_tracker->RaiseNotif(a->m_permanentPhysAddr, NetNotifTypeFlag::PropertyChange, nullptr);
  // Runs on a second thread, since the pass it triggers blocks until `HoldPasses(false)` further
  // down; this thread has to stay free to get there.
  auto fire = std::async(std::launch::async, [&] { Advance(5); });
  ASSERT_TRUE(m_tracker->WaitForPasses(1));
  ASSERT_EQ(m_forwarder->Unsubscribe(kTracker, "net_event_l2_connected"), TlmStatus::Success);
  // The pass holds the tracker mutex: the stop waits for it, and the handler is still running.
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Running);
  // Must return although the pass holds the tracker mutex: this same thread ends the pass one step
  // later, so waiting for that mutex here would hang the test.
  m_tracker->RaiseNotif(a->m_permanentPhysAddr, NetNotifTypeFlag::PropertyChange, nullptr);
  m_tracker->HoldPasses(false);
  // Joins the thread that advances the clock, so the handler is no longer held when the stop is
  // awaited.
  fire.get();
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  // The handler ended without arming its timer again, and what was queued meanwhile is gone.
  EXPECT_EQ(Peer::State(*m_tracker), NetNotifTaskState::Stopped);
  EXPECT_TRUE(Peer::Queue(*m_tracker).empty());
  EXPECT_FALSE(m_executor->NextDue());
}

TEST_F(NetTrackerTest, AdaptersAreFoundByTheirAddresses) {
  const auto a = Adapter(1, true);
  const auto b = Adapter(2, true);
  // Set before the start copies the adapter. The value 7 later proves that the IPv6 lookup found
  // `a` and that the breadcrumb is part of the returned information.
  a->m_l2ConnectionBreadcrumb.Data1 = 7;
  Create({a, b});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_connected", 8)}), TlmStatus::Success);
  const auto byV4 = m_tracker->GetNetAdapterBasicInfoByIpv4(Ipv4(10, 0, 0, 2, 0));
  ASSERT_TRUE(byV4);
  EXPECT_EQ(byV4->m_description, "en2");
  EXPECT_EQ(byV4->m_physicalAddress, b->m_permanentPhysAddr);
  EXPECT_EQ(byV4->m_type, NetAdapterIfMibType::Ethernet);
  // The scope of an IPv6 address takes no part.
  const auto byV6 = m_tracker->GetNetAdapterBasicInfoByIpv6(
      Ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9));
  ASSERT_TRUE(byV6);
  EXPECT_EQ(byV6->m_l2ConnectionBreadcrumb.Data1, 7u);
  EXPECT_FALSE(m_tracker->GetNetAdapterBasicInfoByIpv4(Ipv4(10, 0, 0, 3)));
  EXPECT_FALSE(m_tracker->GetNetAdapterBasicInfoByIpv6(Ipv6({0x20, 0x01})));
}

// The bias is a static of `NetAdapter`, shared by the whole process and not tied to this tracker.
// The value set before creation is in place once the subscription completes; later changes are
// waited for.
TEST_F(NetTrackerTest, TheSignalBiasFollowsItsOption) {
  Set("NetTracker/SignalQualityToRssiBias", Value(int64_t{10}));
  Create({Adapter(1, true)});
  ASSERT_EQ(Subscribe({Sub("net_event_l2_connected", 8)}), TlmStatus::Success);
  EXPECT_EQ(NetAdapter::s_dot11SignalRssiBias.load(), 10.0);
  Set("NetTracker/SignalQualityToRssiBias", Value(int64_t{40}));
  // Clamped to its maximum and applied at once.
  EXPECT_TRUE(WaitFor([] { return NetAdapter::s_dot11SignalRssiBias.load() == 20.0; }));
  // Zero is a valid setting and is taken as it is, not replaced by a default.
  Set("NetTracker/SignalQualityToRssiBias", Value(int64_t{0}));
  EXPECT_TRUE(WaitFor([] { return NetAdapter::s_dot11SignalRssiBias.load() == 0.0; }));
}

}  // namespace
}  // namespace testing
}  // namespace telemetry
