// The network tracker over the enumeration of fake platform utilities and a recording
// forwarder, with delays of a few tenths of a second: when reports fall due, how changes merge,
// and which records they give in which order.
#include "NetworkEvents/netTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/testLog.h"
#include "NetworkEvents/networkFakes.h"

namespace {

using namespace Pelmora;
using namespace std::chrono_literals;
using Pelmora::testing::FakeLock;
using Pelmora::testing::FakeMutex;
using Pelmora::testing::FakeNetworkPlatform;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

constexpr double kConnectDelay = 0.3;
constexpr double kStatsDelay = 0.1;
constexpr double kLong = 3600;  // a period that never comes within a test

// "adapter en0", "connected en0", ... with the time each came.
class RecordingForwarder : public IEventForwarder {
 public:
  struct Record {
    std::string text;
    Clock::time_point at;
  };

  void createNetAdapterEvent(NetAdapter& a) override { add("adapter " + a.bsdName); }
  void createNetConnectedEvent(NetAdapter& a) override { add("connected " + a.bsdName); }
  void createNetDisconnectedEvent(NetAdapter& a) override { add("disconnected " + a.bsdName); }
  void createNetReconfigEvent(NetAdapter& a) override { add("reconfigured " + a.bsdName); }
  void createNetStatsEvent(NetAdapter& a) override { add("statistics " + a.bsdName); }
  void stop() override {
    std::lock_guard lock(m_mutex);
    ++m_stops;
  }
  int stops() {
    std::lock_guard lock(m_mutex);
    return m_stops;
  }

  // Waits until `count` records came (at most 10 seconds); the records so far.
  std::vector<Record> waitFor(size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 10s, [&] { return m_records.size() >= count; });
    return m_records;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> texts;
    for (const Record& record : m_records) {
      texts.push_back(record.text);
    }
    return texts;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
  }

 private:
  // Kept also after stop: the tracker must not call after its stop.
  void add(std::string text) {
    std::lock_guard lock(m_mutex);
    m_records.push_back({std::move(text), Clock::now()});
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Record> m_records;
  int m_stops = 0;
};

double Since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class NetworkEventsTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeLock lock(FakeMutex());
    m_platform.interfaces->list = {
        {"en0", NetAdapterType::Ethernet, "Ethernet", "02:00:00:00:00:01"},
        {"en1", NetAdapterType::Wireless, "Wi-Fi", "02:00:00:00:00:02"}};
    SetConnected("en0", true);
  }
  void TearDown() override {
    if (m_tracker) {
      m_tracker->stop();
    }
  }

  // Called with FakeMutex() held.
  void SetConnected(const std::string& name, bool connected) {
    m_platform.ip->linkActive[name] = connected;
    m_platform.ip->props[name] =
        IpProp{true, {connected ? "10.0.0.2" : "169.254.0.2"}, false, {}, connected};
  }

  void Start(double refreshPeriod = kLong, double statsPeriod = kLong) {
    m_tracker = std::make_shared<NetTracker>(m_forwarder, m_utils, refreshPeriod, statsPeriod,
                                             kConnectDelay, kStatsDelay);
    m_started = Clock::now();
    m_tracker->start();
  }

  // A change as the watcher tells it, on the test's thread.
  void Notify(const std::string& name, NetNotifTypeFlag kind) {
    INetEventWatcher::Handler handler;
    {
      FakeLock lock(FakeMutex());
      handler = m_platform.watcher->handler;
    }
    ASSERT_TRUE(handler);
    handler(name, kind);
  }

  // Starts and waits for the first records of the two adapters.
  void StartAndSettle() {
    Start();
    m_forwarder->waitFor(3);
    EXPECT_THAT(m_forwarder->texts(),
                ::testing::UnorderedElementsAre("adapter en0", "connected en0", "adapter en1"));
    m_forwarder->clear();
  }

  FakeNetworkPlatform m_platform;
  std::shared_ptr<NetAdapterUtils> m_utils = std::make_shared<NetAdapterUtils>(m_platform.utils());
  std::shared_ptr<RecordingForwarder> m_forwarder = std::make_shared<RecordingForwarder>();
  std::shared_ptr<NetTracker> m_tracker;
  Clock::time_point m_started;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(NetworkEventsTrackerTest, AtTheStartEveryAdapterIsDescribedAConnectDelayLaterConnectedOnesToo) {
  Start();
  const auto records = m_forwarder->waitFor(3);
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> en0;
  for (const auto& record : records) {
    EXPECT_GE(Since(m_started, record.at), kConnectDelay) << record.text;
    if (record.text.back() == '0') {
      en0.push_back(record.text);
    }
  }
  EXPECT_THAT(en0, ElementsAre("adapter en0", "connected en0")) << "the description first";
  EXPECT_THAT(m_log.lines(),
              ::testing::Contains("debug: Schedule notification processing, remaining 0.32"));
}

TEST_F(NetworkEventsTrackerTest, ThreeFlapsOfALinkGiveOneReportHandledOnceForTheStateFoundThen) {
  StartAndSettle();
  const auto first = Clock::now();
  for (bool up : {false, true, false}) {
    {
      FakeLock lock(FakeMutex());
      SetConnected("en0", up);
    }
    Notify("en0", NetNotifTypeFlag::ConnectionChange);
  }
  const auto records = m_forwarder->waitFor(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "disconnected en0");
  int raised = 0;
  const auto lines = m_log.lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "debug: Raise notification report for en0 with flags 20") {
      ++raised;
      // Each raise ends with the count of pending reports: one for the three.
      size_t count = i + 1;
      while (count < lines.size() && lines[count].rfind("debug: Notifications: ", 0) != 0) {
        ++count;
      }
      ASSERT_LT(count, lines.size());
      EXPECT_EQ(lines[count].rfind("debug: Notifications: reports: 1, due: ", 0), 0u)
          << lines[count];
    }
  }
  EXPECT_EQ(raised, 3);
  EXPECT_GE(Since(first, records[0].at), kConnectDelay);
  EXPECT_LT(Since(first, records[0].at), kConnectDelay + 0.25)
      << "later flaps carry no new kind and do not push the report back";

  // A flap that ends where it began gives no record at all.
  m_forwarder->clear();
  {
    FakeLock lock(FakeMutex());
    SetConnected("en0", true);
  }
  Notify("en0", NetNotifTypeFlag::ConnectionChange);
  m_forwarder->waitFor(1);
  m_forwarder->clear();
  Notify("en0", NetNotifTypeFlag::ConnectionChange);
  Notify("en0", NetNotifTypeFlag::ConnectionChange);
  // A later change of another adapter, handled after the flap's report, closes the window.
  {
    FakeLock lock(FakeMutex());
    SetConnected("en1", true);
  }
  Notify("en1", NetNotifTypeFlag::ConnectionChange);
  EXPECT_THAT(m_forwarder->waitFor(1).back().text, "connected en1");
  EXPECT_THAT(m_forwarder->texts(), ElementsAre("connected en1"));
}

TEST_F(NetworkEventsTrackerTest, APropertyChangeRestartsTheWaitAndGivesAReconfiguredRecord) {
  StartAndSettle();
  const auto first = Clock::now();
  Notify("en0", NetNotifTypeFlag::ConnectionChange);
  std::this_thread::sleep_for(150ms);  // the second change must come later than the first
  {
    FakeLock lock(FakeMutex());
    m_platform.ip->props["en0"]->v4Ips = {"10.0.0.2", "10.0.0.3"};
  }
  const auto second = Clock::now();
  Notify("en0", NetNotifTypeFlag::PropertyChange);
  const auto records = m_forwarder->waitFor(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "reconfigured en0");
  EXPECT_GE(Since(second, records[0].at), kConnectDelay) << "the period restarted";
  EXPECT_GE(Since(first, records[0].at), kConnectDelay + 0.15);
}

TEST_F(NetworkEventsTrackerTest, ChangesOfAdaptersThatAreNotTrackedAreIgnored) {
  StartAndSettle();
  Notify("bridge0", NetNotifTypeFlag::PropertyChange);
  Notify("en1", NetNotifTypeFlag::Refresh);  // not a kind the watcher gives: dropped
  {
    FakeLock lock(FakeMutex());
    m_platform.ip->props["en0"]->v4Ips = {"10.0.0.9"};
  }
  Notify("en0", NetNotifTypeFlag::PropertyChange);
  m_forwarder->waitFor(1);
  EXPECT_THAT(m_forwarder->texts(), ElementsAre("reconfigured en0"));
}

TEST_F(NetworkEventsTrackerTest, AnAdapterGoneFromTheEnumerationIsForgottenWithADisconnectedRecord) {
  StartAndSettle();
  {
    FakeLock lock(FakeMutex());
    m_platform.interfaces->list.erase(m_platform.interfaces->list.begin());
  }
  // A refresh report finds the name gone and forgets the adapter at once.
  Notify("en0", NetNotifTypeFlag::ConnectionChange);
  m_forwarder->waitFor(1);
  EXPECT_THAT(m_forwarder->texts(), ElementsAre("disconnected en0"));
  // Back: set up again, a connect delay after the addition.
  m_forwarder->clear();
  {
    FakeLock lock(FakeMutex());
    m_platform.interfaces->list.push_back(
        {"en0", NetAdapterType::Ethernet, "Ethernet", "02:00:00:00:00:01"});
  }
  Notify("en0", NetNotifTypeFlag::DeviceAdded);
  m_forwarder->waitFor(2);
  EXPECT_THAT(m_forwarder->texts(), ElementsAre("adapter en0", "connected en0"));
}

TEST_F(NetworkEventsTrackerTest, AnotherHardwareAddressUnderTheSameNameIsAnotherDevice) {
  StartAndSettle();
  {
    FakeLock lock(FakeMutex());
    m_platform.interfaces->list[0].physAddr = "02:00:00:00:00:99";
  }
  Notify("en0", NetNotifTypeFlag::ConnectionChange);
  const auto records = m_forwarder->waitFor(3);
  EXPECT_THAT(m_forwarder->texts(),
              ElementsAre("disconnected en0", "adapter en0", "connected en0"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_GE(Since(records[0].at, records[1].at), kConnectDelay - 0.05)
      << "set up when its own addition falls due";
}

TEST_F(NetworkEventsTrackerTest, StatisticsOfConnectedAdaptersEveryPeriodAndOfAllAtTheRefresh) {
  {
    FakeLock lock(FakeMutex());
    m_platform.stats->props["en0"] = StatsProp{1000, 1000, 10, 20};
    m_platform.dot11->stats["en1"] = Dot11StatsProps{-60, 80, 300};
  }
  // Gathers every 0.2 s; the refresh (every 0.5 s) also reports the disconnected Wi-Fi adapter,
  // whose sample taken in its model update gives it a statistics record a connect delay later.
  Start(0.5, 0.2);
  m_forwarder->waitFor(3);
  const auto records = m_forwarder->waitFor(7);
  std::vector<std::string> statistics;
  for (const auto& record : records) {
    if (record.text.rfind("statistics", 0) == 0) {
      statistics.push_back(record.text);
    }
  }
  EXPECT_THAT(statistics, ::testing::Contains("statistics en0"));
  EXPECT_THAT(statistics, ::testing::Contains("statistics en1"));
  m_tracker->stop();
  EXPECT_EQ(m_forwarder->stops(), 1);
  const size_t stopped = m_forwarder->texts().size();
  std::this_thread::sleep_for(500ms);  // two gathers and a report would fall within this
  EXPECT_EQ(m_forwarder->texts().size(), stopped) << "nothing after stop";
  m_tracker.reset();
}

TEST_F(NetworkEventsTrackerTest, StopWithReportsPendingDeliversNothingMoreAndNoDisconnectedRecords) {
  StartAndSettle();
  Notify("en0", NetNotifTypeFlag::ConnectionChange);
  Notify("en1", NetNotifTypeFlag::DeviceRemoved);
  const auto before = Clock::now();
  m_tracker->stop();
  EXPECT_LT(Since(before, Clock::now()), 1.0);
  {
    FakeLock lock(FakeMutex());
    EXPECT_EQ(m_platform.watcher->stops, 1);
    EXPECT_FALSE(m_platform.watcher->handler) << "the watcher dropped the tracker";
  }
  EXPECT_EQ(m_forwarder->stops(), 1);
  // Both reports would fall due within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(int(kConnectDelay * 1000 * 2)));
  EXPECT_TRUE(m_forwarder->texts().empty());
  m_tracker.reset();
}

}  // namespace
