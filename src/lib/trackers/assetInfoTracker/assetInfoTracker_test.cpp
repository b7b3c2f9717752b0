/*
 * Runs the asset tracker against a settable fake of the system information and checks the events
 * that reach a fake forwarder and the lines that reach a log sink. The fixture works in steps: its
 * constructor starts the register, Create adds tracker and forwarder, and Start subscribes and
 * waits for the first refresh. A test then changes a fact or the interval, triggers a refresh and
 * drains the result with TakeEvents. The fake can also hold a reading halfway, which lets a test
 * place a stop in the middle of a refresh.
 */
#include "trackers/assetInfoTracker/assetInfoTracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "testSupport/captureSink.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry::testing {
namespace {

using quelt::config::Key;
using quelt::config::Value;

// The machine's facts as a test sets them.
class FakeSystemInfo : public SystemInfo {
 public:
  using SystemInfo::SystemInfo;

  // An empty optional makes the matching getter return Unexpected, which is how a test lets one
  // reading fail. Processor, memory and architecture are plain values because their getters have
  // no way to fail.
  struct Facts {
    std::optional<std::string> timeZone = "UTC";
    std::optional<DiskInfo> disk = DiskInfo{50000.0, 40.0};
    std::string processor = "Cpu 1";
    uint64_t memory = 8ull << 30;
    std::string arch = "arm64";
    std::optional<BiosInfo> bios = BiosInfo{"fw 1", std::chrono::system_clock::time_point::min()};
  };
  // Replaces all facts at once. A test that changes one fact starts from Get, so that the others
  // keep their values.
  void Set(Facts facts) {
    std::lock_guard lock(m_factsMutex);
    m_facts = std::move(facts);
  }
  Facts Get() {
    std::lock_guard lock(m_factsMutex);
    return m_facts;
  }

  // Makes the next readings wait in GetTimezone until Release.
  void Hold() {
    std::lock_guard lock(m_factsMutex);
    m_hold = true;
  }
  void Release() {
    {
      // The flag changes under the mutex so that a reading between its check and its sleep cannot
      // miss the wake-up. The inner block ends before notify_all, so a woken reading does not run
      // into a lock still held here.
      std::lock_guard lock(m_factsMutex);
      m_hold = false;
    }
    m_released.notify_all();
  }
  // True only for a reading the hold has stopped: without a hold, GetTimezone raises and lowers
  // the counter under one lock, so the step is never seen from outside.
  bool Waiting() {
    std::lock_guard lock(m_factsMutex);
    return m_waiting > 0;
  }

  quelt::expected<quelt::PlatformString, TlmStatus> GetTimezone() override {
    {
      // This lock has to end with the block, since Get below locks the same mutex and std::mutex
      // must not be locked twice by one thread.
      std::unique_lock lock(m_factsMutex);
      ++m_waiting;
      m_released.wait(lock, [this] { return !m_hold; });
      --m_waiting;
    }
    // The copy is taken after the wait, so a held reading reports the facts as they are at its
    // release.
    auto f = Get();
    if (!f.timeZone)
      return quelt::unexpected<TlmStatus>(TlmStatus::Unexpected);
    return quelt::PlatformString(*f.timeZone);
  }
  quelt::expected<DiskInfo, TlmStatus> GetDiskInfo() override {
    auto f = Get();
    if (!f.disk)
      return quelt::unexpected<TlmStatus>(TlmStatus::Unexpected);
    return *f.disk;
  }
  quelt::expected<BiosInfo, TlmStatus> GetBiosInfo() override {
    auto f = Get();
    if (!f.bios)
      return quelt::unexpected<TlmStatus>(TlmStatus::Unexpected);
    return *f.bios;
  }
  quelt::PlatformString GetProcessorVersion() const override {
    std::lock_guard lock(m_factsMutex);
    return m_facts.processor;
  }
  uint64_t GetPhysicalMemorySize() const override {
    std::lock_guard lock(m_factsMutex);
    return m_facts.memory;
  }
  quelt::PlatformString GetSystemArch() const override {
    std::lock_guard lock(m_factsMutex);
    return m_facts.arch;
  }

 private:
  // Mutable because the const getters lock it too. It guards the hold flag, the counter and the
  // facts.
  mutable std::mutex m_factsMutex;
  std::condition_variable m_released;
  bool m_hold = false;
  int m_waiting = 0;
  Facts m_facts;
};

// Looks the row up in the table that belongs to the event's own version and table type. An unknown
// name gives a visible "<missing>", which differs from the empty text of a row without value.
std::string Text(const TrackerEvent& event, const std::string& name) {
  const EventData& data = *event.GetData();
  for (const auto& p : data.GetPropertiesDesc(event.GetVersion(), event.GetPropertiesDescType())) {
    if (p.m_name == name) {
      return p.m_toString(data);
    }
  }
  return "<missing>";
}

class AssetInfoTrackerTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
  // used in a constructor.
  AssetInfoTrackerTest() { EXPECT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success); }
  ~AssetInfoTrackerTest() override {
    m_forwarder.reset();
    m_register->Stop();
  }
  void Set(const char* key, int value) {
    ASSERT_TRUE(m_settings->WriteValue(Key(key, '/'), Value(value)));
  }
  // Leaves the tracker without a subscription, so that a test can still pick its flags in Start.
  // The static cast holds because the register made an AssetInfoTracker under this very name.
  void Create() {
    ASSERT_EQ(m_register->CreateTracker<AssetInfoTracker>("AssetInfoTracker", m_settings, m_group,
                                                          std::shared_ptr<SystemInfo>(m_system)),
              TlmStatus::Success);
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
    m_tracker =
        std::static_pointer_cast<AssetInfoTracker>(m_register->GetTracker("AssetInfoTracker"));
  }
  // Subscribes with the delta flag (8) and waits for the first refresh.
  void Start(uint32_t flags = 8) {
    ASSERT_EQ(m_forwarder->Subscribe("AssetInfoTracker", Sub("asset_info", flags)),
              TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return m_forwarder->Texts().size() >= 3; }))
        << m_forwarder->Texts().size();
  }
  // Empties the forwarder and keeps only data events; whatever else had arrived is dropped.
  // Calling it before an action therefore makes the next result belong to that action alone.
  std::vector<std::shared_ptr<TrackerEvent>> TakeEvents() {
    std::vector<std::shared_ptr<TrackerEvent>> events;
    for (auto& received : m_forwarder->TakeReceived()) {
      if (received.m_event->IsDataEvent()) {
        events.push_back(received.m_event);
      }
    }
    return events;
  }

  // The order of these members matters: the group is built from the sink, and the fake system
  // information from the settings and the group, so each must stand below what it uses.
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<FakeSystemInfo> m_system = std::make_shared<FakeSystemInfo>(m_settings, m_group);
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<AssetInfoTracker> m_tracker;
};

TEST(AssetInfoDataTest, TheTablesKeyAndFirmwareDate) {
  AssetInfoData data;
  // Rows are compared by index, so their order is checked as well. The firmware date is at index
  // 4, which the date checks here and in the refresh test rely on.
  const std::vector<std::pair<std::string, uint32_t>> rows = {
      {"time_zone", 10},
      {"logicaldisk_free_space_mbytes", 14},
      {"logicaldisk_free_space_percentage", 14},
      {"bios_version", 10},
      {"bios_timestamp", 16},
      {"processor", 10},
      {"physical_memory_bytes", 12},
      {"system_type", 10}};
  for (bool quorv : {false, true}) {
    const PropertyList& list =
        quorv ? data.GetQuorvPropertiesDesc(1) : data.GetApiPropertiesDesc(1);
    ASSERT_EQ(list.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].first);
      EXPECT_EQ(list[i].m_name, rows[i].first);
      EXPECT_EQ(list[i].m_quorvFieldType,
                quorv ? std::optional<uint32_t>(rows[i].second) : std::nullopt);
      EXPECT_EQ(list[i].m_quorvIdentity, quorv ? std::optional<bool>(false) : std::nullopt);
    }
    EXPECT_EQ(data.GetKeyType(1, quorv ? PropertiesDescType::Quorv : PropertiesDescType::Api),
              EventKeyType::Text);
    EXPECT_EQ(std::get<quelt::PlatformString>(data.GetKey(1, PropertiesDescType::Api)), "single");
  }
  EXPECT_THROW(data.GetApiPropertiesDesc(2), std::out_of_range);
  // An unknown firmware date has no value.
  const EventProperty& date = data.GetApiPropertiesDesc(1)[4];
  EXPECT_FALSE(date.m_hasValue(data));
  EXPECT_EQ(date.m_toString(data), "");
  EXPECT_TRUE(date.m_toStringArray(data).empty());
  EXPECT_EQ(date.m_hash(data), 0u);
  // One million microseconds is one second after the epoch. The hash is that same count, while a
  // date without value hashes to 0.
  data.m_biosTimestamp = TlmTimePoint(std::chrono::microseconds(1'000'000));
  EXPECT_EQ(date.m_toString(data), "1970-01-01 00:00:01.000000");
  EXPECT_EQ(date.m_hash(data), 1'000'000u);

  // Free space changes from 1024 MB on; the percentage is not compared.
  AssetInfoData a, b;
  // 2023.9 - 1000 = 1023.9 still counts as equal, although the percentages differ too; 2024.0 -
  // 1000 = 1024 is the first difference that counts.
  a.m_freeSpaceMBytes = 1000.0;
  b.m_freeSpaceMBytes = 2023.9;
  b.m_freeSpacePercentage = 99;
  EXPECT_TRUE(a.Equals(b));
  b.m_freeSpaceMBytes = 2024.0;
  EXPECT_FALSE(a.Equals(b));
  // Ordered comparisons with NaN are false, so a plain "moved by at least 1024" test would take
  // the two for equal. This pins down that NaN counts as a change.
  b.m_freeSpaceMBytes = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(a.Equals(b));
}

TEST_F(AssetInfoTrackerTest, TheIntervalIsClampedIntoItsBounds) {
  struct Case {
    std::optional<int> value;
    const char* line;
  };
  // The unset case has to come first, because the settings outlive a round and a value once
  // written stays for the rounds after it.
  for (const Case& c : {Case{std::nullopt, "Starting refresh timer, interval: 18000"},
                        Case{30, "Starting refresh timer, interval: 60"},
                        Case{100000, "Starting refresh timer, interval: 86400"}}) {
    SCOPED_TRACE(c.line);
    if (c.value) {
      Set("AssetInfoTracker/RefreshIntervalSec", *c.value);
    }
    // Driven by hand without the register, and new in each round, so that each start reads the
    // option afresh.
    AssetInfoTracker tracker("Asset", m_settings, m_group, m_system);
    ASSERT_EQ(tracker.Init(), TlmStatus::Success);
    EXPECT_EQ(tracker.OnStart(), TlmStatus::Success);
    EXPECT_TRUE(m_sink->Contains(c.line));
    // OnStop expects a held lock that it can release while it waits. No other thread uses this
    // tracker's lock here, so a local mutex serves.
    std::mutex mutex;
    Tracker::Lock lock(mutex);
    tracker.OnStop(lock);
  }
}

TEST_F(AssetInfoTrackerTest, ARefreshCarriesTheStoredDiskValuesUntilTheyMoveBy1024Megabytes) {
  Create();
  Start();
  auto first = TakeEvents();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Text(*first[0], "logicaldisk_free_space_mbytes"), "50000");
  EXPECT_EQ(first[0]->GetData()->GetKey(1, PropertiesDescType::Api),
            EventKey(quelt::PlatformString("single")));
  // The firmware date the system information does not know is reported without value.
  for (auto type : {PropertiesDescType::Api, PropertiesDescType::Quorv}) {
    const EventData& data = *first[0]->GetData();
    const EventProperty& date = data.GetPropertiesDesc(1, type)[4];
    ASSERT_EQ(date.m_name, "bios_timestamp");
    EXPECT_FALSE(date.m_hasValue(data));
    EXPECT_EQ(date.m_toString(data), "");
    EXPECT_TRUE(date.m_toStringArray(data).empty());
    EXPECT_EQ(date.m_hash(data), 0u);
  }

  using Clock = std::chrono::system_clock;
  const Clock::time_point unknown = Clock::time_point::min();
  // 1970 has 365 days, so this is midnight of 1 January 1971.
  const Clock::time_point released = Clock::time_point(std::chrono::hours(24 * 365));
  struct Case {
    const char* what;
    double freeSpace;
    double percent;
    std::string processor;
    Clock::time_point biosDate;
    const char* expectedSpace;
    const char* expectedPercent;
    const char* expectedDate;
  };
  // The cases form one sequence and cannot be reordered, as each compares with the snapshot the
  // earlier ones left. The stored 50000 survives 48976.1 (1023.9 less) and 49500 (500 less), then
  // gives way to 48976.0 (exactly 1024 less). After that 48976.5 is only 0.5 away and is taken
  // over because the firmware date changed.
  const Case cases[] = {
      {"1023.9 MB less keeps the stored values", 48976.1, 30.0, "Cpu 1", unknown, "50000", "40",
       ""},
      {"the percentage alone changes nothing", 50000.0, 10.0, "Cpu 1", unknown, "50000", "40", ""},
      {"a step below 1024 MB", 49500.0, 30.0, "Cpu 1", unknown, "50000", "40", ""},
      {"steps add up against the stored value: 1024 MB replaces it", 48976.0, 29.0, "Cpu 1",
       unknown, "48976", "29", ""},
      {"a firmware date is carried with the disk values", 48976.5, 28.0, "Cpu 1", released,
       "48976.5", "28", "1971-01-01 00:00:00.000000"},
      {"a date that is unknown again has no value", 48976.5, 28.0, "Cpu 1", unknown, "48976.5",
       "28", ""},
      {"a new processor is carried with any free space", 48975.0, 27.0, "Cpu 2", unknown, "48975",
       "27", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from the current facts keeps the time zone, memory and architecture constant, so
    // only the case's own values can make the snapshots differ.
    auto facts = m_system->Get();
    facts.disk = DiskInfo{c.freeSpace, c.percent};
    facts.processor = c.processor;
    facts.bios = BiosInfo{"fw 1", c.biosDate};
    m_system->Set(facts);
    // Runs the refresh in the test's own thread, so its event can be taken right after the call,
    // without waiting for the timer.
    m_tracker->RaiseAssetInfoEvent();
    const auto events = TakeEvents();
    // One event is expected even when nothing changed: an equal reading keeps the stored values
    // but is still raised.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Text(*events[0], "logicaldisk_free_space_mbytes"), c.expectedSpace);
    EXPECT_EQ(Text(*events[0], "logicaldisk_free_space_percentage"), c.expectedPercent);
    EXPECT_EQ(Text(*events[0], "processor"), c.processor);
    EXPECT_EQ(Text(*events[0], "bios_timestamp"), c.expectedDate);
  }

  // A failed reading raises nothing.
  auto facts = m_system->Get();
  // One fact that cannot be read is enough to drop the whole refresh.
  facts.bios.reset();
  m_system->Set(facts);
  m_tracker->RaiseAssetInfoEvent();
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(m_sink->Contains("Failed to get asset info data"));
}

TEST_F(AssetInfoTrackerTest, AStateSubscriberGetsTheStoredSnapshotAndAFailedReadingFailsTheStart) {
  Create();
  // Delta and state flags: the state item, then the first refresh.
  Start(8 | 2);
  const auto events = TakeEvents();
  // Start waits for a number of texts, not for a certain event, so the refresh may still be on its
  // way; only the first event is looked at.
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(Text(*events[0], "time_zone"), "UTC");

  AssetInfoTracker tracker("Broken", m_settings, m_group, m_system);
  ASSERT_EQ(tracker.Init(), TlmStatus::Success);
  auto facts = m_system->Get();
  // Taken away after Init has succeeded, so the failure can only come from the reading in OnStart.
  facts.timeZone.reset();
  m_system->Set(facts);
  EXPECT_EQ(tracker.OnStart(), TlmStatus::Unexpected);
  EXPECT_TRUE(m_sink->Contains("Failed to start Asset Info Tracker"));
}

TEST_F(AssetInfoTrackerTest, ChangingTheIntervalWhileStartedRefreshesAtOnce) {
  Create();
  Start();
  TakeEvents();
  // The next regular tick would be 120 seconds off, far beyond this test, so the event that
  // arrives comes from the change itself.
  Set("AssetInfoTracker/RefreshIntervalSec", 120);
  ASSERT_TRUE(WaitFor([&] { return m_sink->Contains("Reschedule refresh timer, interval: 120"); }));
  ASSERT_TRUE(WaitFor([&] { return !m_forwarder->Texts().empty(); }));
  EXPECT_EQ(TakeEvents().size(), 1u);
}

TEST_F(AssetInfoTrackerTest, AStopReturnsWhileARefreshWaitsForTheTrackersMutex) {
  Create();
  Start();
  TakeEvents();
  // A refresh at once, held in its reading until the stop waits for it.
  m_system->Hold();
  Set("AssetInfoTracker/RefreshIntervalSec", 120);
  // The stop must not begin before the refresh is inside its reading, or there would be nothing
  // for it to wait for.
  ASSERT_TRUE(WaitFor([&] { return m_system->Waiting(); }));
  // Ending the only subscription stops the tracker. The call returns while the stop is still
  // pending, since the refresh is let go by this same thread further down.
  m_forwarder->Unsubscribe("AssetInfoTracker", std::vector<quelt::PlatformString>{"asset_info"});
  ASSERT_TRUE(WaitFor([&] { return m_sink->Contains("Waiting for refresh timer to stop"); }));
  m_system->Release();
  // If OnStop kept the mutex while waiting, the released refresh would block on it, each would
  // wait for the other, and this state would not be reached.
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  // The refresh found the tracker stopping and raised nothing.
  EXPECT_TRUE(TakeEvents().empty());
}

}  // namespace
}  // namespace telemetry::testing
