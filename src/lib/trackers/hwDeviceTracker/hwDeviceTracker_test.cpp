#include "trackers/hwDeviceTracker/hwDeviceTracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "iokit/Control.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/manualTimerExecutor.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/hwDeviceTracker/hwDeviceRegistryFixture.h"
#include "trackers/hwDeviceTracker/hwDeviceTrackerMacos.h"

namespace telemetry {

// What the tests look at inside the tracker.
struct HWDeviceTrackerTestPeer {
  static HWDeviceTracker::DeviceMap& Tracked(HWDeviceTracker& t) { return t.m_trackedDevices; }
  static HWDeviceTracker::DeviceMap& Deleted(HWDeviceTracker& t) { return t.m_deletedDevices; }
  static bool& Changed(HWDeviceTracker& t) { return t.m_cacheChanged; }
  static std::mutex& Mutex(HWDeviceTracker& t) { return t.m_mutex; }
  static TrackerState& State(HWDeviceTracker& t) { return t.m_state; }
  static std::set<quelt::PlatformString> PresentUsb(macos::HWDeviceTrackerMacos& t) {
    return {t.m_presentUsbDeviceInstanceIds.begin(), t.m_presentUsbDeviceInstanceIds.end()};
  }
};

namespace testing {
namespace {

using namespace std::chrono_literals;
using quelt::config::Key;
using quelt::config::Value;
using Peer = HWDeviceTrackerTestPeer;
namespace control = platform::iokit::control;

constexpr int64_t kSecond = 1'000'000'000;
const char* const kTracker = "HWDeviceTracker";

// An analytics property of a data event as text, "<none>" without a value.
std::string Prop(const std::shared_ptr<TrackerEvent>& event, std::string_view name) {
  for (const EventProperty& property : event->GetProperties()) {
    if (property.m_name == name) {
      const EventData& data = *event->GetData();
      return property.m_hasValue(data) ? std::string(property.m_toString(data)) : "<none>";
    }
  }
  return "<no such property>";
}

std::shared_ptr<HWDevice> Record(const std::string& id, bool present,
                                 std::optional<TlmTimePoint> removed) {
  auto device = std::make_shared<macos::HWDeviceMacos>();
  device->m_deviceId = id;
  device->m_deviceInstanceId = "instance-" + id;
  device->m_busType = "USB";
  device->m_deviceName = "name-" + id;
  device->m_isPresent = present;
  device->m_lastRemovalTime = removed;
  return device;
}

TlmTimePoint SecondsAgo(int64_t seconds) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
         std::chrono::seconds(seconds);
}

class HWDeviceTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::Reset();
    control::SetSysRoot("");
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
  }
  void TearDown() override {
    m_forwarder.reset();
    m_register->Stop();
    m_tracker.reset();
    control::Reset();
    EXPECT_EQ(control::OutstandingReferences(), 0u);
  }

  void Set(const char* key, Value value) {
    ASSERT_TRUE(m_settings->WriteValue(Key(key, '/'), std::move(value)));
  }
  std::string CacheFolder() const { return m_root.Under(HWDeviceTracker::kDefaultCacheFolder); }
  std::string CacheFile() const { return CacheFolder() + "/hardware-devices.json"; }

  void Create() {
    ASSERT_EQ(m_register->CreateTracker<macos::HWDeviceTrackerMacos>(kTracker, m_settings, m_group,
                                                                     m_executor),
              TlmStatus::Success);
    m_tracker =
        std::dynamic_pointer_cast<macos::HWDeviceTrackerMacos>(m_register->GetTracker(kTracker));
    ASSERT_TRUE(m_tracker);
  }
  // Subscribes a forwarder to "device_hardware" (analytics table) and waits for the state.
  void Subscribe(uint32_t flags = 10) {
    if (!m_forwarder) {
      auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
      ASSERT_TRUE(forwarder);
      m_forwarder = *forwarder;
    }
    const size_t listening = m_sink->Count("Listening for device change notifications");
    ASSERT_EQ(m_forwarder->Subscribe(
                  kTracker, Sub("device_hardware", flags, 1, PropertiesDescType::Quorv)),
              TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return Count("SubscribeComplete") > 0; })) << Dump();
    // The worker is ready for devices that come and go.
    ASSERT_TRUE(WaitFor([&] {
      return m_sink->Count("Listening for device change notifications") > listening;
    }));
  }
  void Unsubscribe() {
    ASSERT_EQ(m_forwarder->Unsubscribe(kTracker, "device_hardware"), TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
  }
  size_t Count(const std::string& type) {
    size_t count = 0;
    for (const std::string& text : m_forwarder->Texts()) {
      count += text.rfind(type, 0) == 0 ? 1 : 0;
    }
    return count;
  }
  // The data events received since the last call.
  std::vector<std::shared_ptr<TrackerEvent>> Take() {
    std::vector<std::shared_ptr<TrackerEvent>> events;
    for (const Received& received : m_forwarder->TakeReceived()) {
      if (received.m_event->IsDataEvent()) {
        events.push_back(received.m_event);
      }
    }
    return events;
  }
  // Waits for `n` data events and takes them.
  std::vector<std::shared_ptr<TrackerEvent>> TakeAtLeast(size_t n) {
    std::vector<std::shared_ptr<TrackerEvent>> events;
    WaitFor([&] {
      for (auto& event : Take()) {
        events.push_back(std::move(event));
      }
      return events.size() >= n;
    });
    return events;
  }
  // Each event as "<instance id>|<type>|<present>|<entity state>", in a set.
  static std::multiset<std::string> Describe(const std::vector<std::shared_ptr<TrackerEvent>>& events) {
    std::multiset<std::string> texts;
    for (const auto& event : events) {
      texts.insert(Prop(event, "platform_device_id") + "|" + Prop(event, "hardware_type") + "|" +
                   Prop(event, "is_present") + "|" +
                   std::string(ToString(event->GetData()->GetEntityState())));
    }
    return texts;
  }
  std::string Dump() const {
    std::string text;
    for (const std::string& line : m_sink->Texts()) {
      text += line + "\n";
    }
    return text;
  }
  // The device-level ids of the present USB records (a handler may still run after its events).
  std::set<quelt::PlatformString> PresentUsb() {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    return Peer::PresentUsb(*m_tracker);
  }
  // Runs a refresh as the timer does.
  void Refresh() {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    m_tracker->UpdateDeviceInventory();
  }

  TestRoot m_root;
  std::shared_ptr<ManualTimerExecutor> m_executor = std::make_shared<ManualTimerExecutor>();
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::shared_ptr<macos::HWDeviceTrackerMacos> m_tracker;
};

using Fixture = RegistryFixture;

TEST_F(HWDeviceTrackerTest, TheFirstStartReportsEachInterfaceAndEachPCIFunctionItKeeps) {
  // A composite device: one record per interface, typed by the interface's class.
  const auto composite = Fixture::AddUSBDevice({});
  Fixture::AddInterface(composite, 0, 0x03);
  Fixture::AddInterface(composite, 1, 0x01);
  Fixture::AddInterface(composite, 2, 0x0E);
  // A hub, and a device without interfaces: nothing.
  const auto hub = Fixture::AddUSBDevice({.product = 0x1111, .deviceClass = 0x09});
  Fixture::AddInterface(hub, 0, 0x09);
  Fixture::AddUSBDevice({.product = 0x2222});
  // Two units of one model: the second goes by its location.
  for (const uint32_t location : {0x14200000u, 0x14300000u}) {
    Fixture::AddInterface(Fixture::AddUSBDevice({.product = 0x0250, .location = location}), 0,
                          0x03);
  }
  // PCI: a bridge and a serial-bus controller are left out; two network controllers of one
  // model both stay, the second by its bus location.
  Fixture::AddPCIFunction(0x8086, 0x1901, 0x060400, "pci-bridge", "0:1:0");
  Fixture::AddPCIFunction(0x8086, 0xa36d, 0x0C0330, "pci8086,a36d", "0:20:0");
  Fixture::AddPCIFunction(0x8086, 0x3e9b, 0x030000, "display", "0:2:0");
  Fixture::AddPCIFunction(0x8086, 0x15b7, 0x020000, "pci8086,15b7", "0:31:6");
  Fixture::AddPCIFunction(0x8086, 0x15b7, 0x020000, "pci8086,15b7", "1:0:0");
  Create();
  Subscribe();

  EXPECT_EQ(Count("StateSync"), 8u);
  const auto state = Take();
  EXPECT_EQ(Describe(state), (std::multiset<std::string>{
                                 "05ac-8290-0100-03-00|HID (Human Interface Device)|true|Active",
                                 "05ac-8290-0100-03-01|Audio|true|Active",
                                 "05ac-8290-0100-03-02|Video|true|Active",
                                 "05ac-0250-0100-03-00|HID (Human Interface Device)|true|Active",
                                 "05ac-0250-0100-143000-00|HID (Human Interface Device)|true|Active",
                                 "8086-3e9b-0300|Display Controller|true|Active",
                                 "8086-15b7-0200|Network Controller|true|Active",
                                 "8086-15b7-0200-1:0:0|Network Controller|true|Active",
                             }));
  for (const auto& event : state) {
    EXPECT_EQ(Prop(event, "hardware_id"),
              macos::DeviceEntityMacos::GetDeviceIdByInstanceId(Prop(event, "platform_device_id")));
    if (Prop(event, "platform_device_id") == "05ac-8290-0100-03-00") {
      EXPECT_EQ(Prop(event, "hardware_name"), "USB Receiver-HID (Human Interface Device)");
      EXPECT_EQ(Prop(event, "hardware_manufacturer"), "Apple Inc.");
      EXPECT_EQ(Prop(event, "bus_type"), "USB");
      EXPECT_EQ(Prop(event, "last_removal_time"), "<none>");
    }
    if (Prop(event, "platform_device_id") == "8086-3e9b-0300") {
      EXPECT_EQ(Prop(event, "hardware_name"), "display");
    }
  }
  // The three interfaces share their device's id, and it is known as present.
  EXPECT_EQ(PresentUsb(),
            (std::set<quelt::PlatformString>{"05ac-8290-0100-03-", "05ac-0250-0100-03-",
                                             "05ac-0250-0100-143000-"}));
  EXPECT_TRUE(m_sink->Contains("There is no cache file, path: " + CacheFile())) << Dump();
}

TEST_F(HWDeviceTrackerTest, StateItemsFollowTheFlagAndTheInventory) {
  Create();
  // Nothing known: no items, with the flag too.
  Subscribe(10);
  EXPECT_EQ(Count("StateSync"), 0u);
  Unsubscribe();
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    Peer::Tracked(*m_tracker)["t"] = Record("t", false, SecondsAgo(10));
    auto deletedOnly = Record("d", false, SecondsAgo(10));
    deletedOnly->m_activeState = EntityActiveState::Inactive;
    Peer::Deleted(*m_tracker)["d"] = deletedOnly;
    // Deleted, but tracked again: the tracked record wins.
    Peer::Deleted(*m_tracker)["t"] = Record("t", false, SecondsAgo(10));
  }
  m_forwarder->ClearReceived();
  Subscribe(8);
  EXPECT_EQ(Count("StateSync"), 0u);
  Unsubscribe();
  m_forwarder->ClearReceived();
  // The file lists both as tracked (it holds no active state): kept out of the next start.
  std::filesystem::remove(CacheFile());
  Subscribe(10);
  const auto state = Take();
  ASSERT_EQ(state.size(), 2u);
  std::map<std::string, std::string> seen;
  for (const auto& event : state) {
    seen[Prop(event, "hardware_id")] =
        Prop(event, "platform_device_id") + "|" + Prop(event, "is_present");
  }
  // A record that is Inactive is always sent by its id only.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"t", "instance-t|false"}, {"d", "|<none>"}}));
}

TEST_F(HWDeviceTrackerTest, DevicesThatComeAndGoWhileItRunsAreReportedAtOnce) {
  const auto first = Fixture::AddUSBDevice({.location = 0x14100000});
  Fixture::AddInterface(first, 0, 0x03);
  Fixture::AddInterface(first, 1, 0x03);
  Create();
  Subscribe();
  ASSERT_EQ(Take().size(), 2u);

  // A second unit of the same model arrives: by its location, as the first is present.
  const auto second = Fixture::AddUSBDevice({.location = 0x14200000});
  Fixture::AddInterface(second, 0, 0x03);
  Fixture::AddInterface(second, 1, 0x03);
  EXPECT_EQ(Describe(TakeAtLeast(2)),
            (std::multiset<std::string>{"05ac-8290-0100-142000-00|HID (Human Interface Device)|true|Active",
                                        "05ac-8290-0100-142000-01|HID (Human Interface Device)|true|Active"}));
  EXPECT_EQ(PresentUsb().size(), 2u);

  // It goes: its two records only, each with the time it went.
  control::RemoveEntry(second);
  const auto gone = TakeAtLeast(2);
  EXPECT_EQ(Describe(gone),
            (std::multiset<std::string>{"05ac-8290-0100-142000-00|HID (Human Interface Device)|false|Active",
                                        "05ac-8290-0100-142000-01|HID (Human Interface Device)|false|Active"}));
  for (const auto& event : gone) {
    EXPECT_NE(Prop(event, "last_removal_time"), "<none>");
  }
  EXPECT_EQ(PresentUsb(), (std::set<quelt::PlatformString>{"05ac-8290-0100-03-"}));

  // A hub comes and goes unreported, though its going marks the cache; a skipped PCI class is
  // not reported, a display controller is.
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    Peer::Changed(*m_tracker) = false;
  }
  const auto hub = Fixture::AddUSBDevice({.product = 0x1111, .deviceClass = 0x09});
  Fixture::AddInterface(hub, 0, 0x09);
  control::RemoveEntry(hub);
  Fixture::AddPCIFunction(0x8086, 0x1901, 0x060400, "pci-bridge", "0:1:0");
  const auto display = Fixture::AddPCIFunction(0x10de, 0x1c82, 0x030000, "display", "1:0:0");
  EXPECT_EQ(Describe(TakeAtLeast(1)),
            (std::multiset<std::string>{"10de-1c82-0300|Display Controller|true|Active"}));
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    EXPECT_TRUE(Peer::Changed(*m_tracker));
  }
  control::RemoveEntry(display);
  EXPECT_EQ(Describe(TakeAtLeast(1)),
            (std::multiset<std::string>{"10de-1c82-0300|Display Controller|false|Active"}));

  // The first unit goes: found by its serial form.
  control::RemoveEntry(first);
  EXPECT_EQ(TakeAtLeast(2).size(), 2u);
  EXPECT_TRUE(PresentUsb().empty());
  EXPECT_TRUE(Take().empty());
}

TEST_F(HWDeviceTrackerTest, ARefreshMarksDeletesRevivesAndForgets) {
  Create();
  Subscribe();
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    auto& tracked = Peer::Tracked(*m_tracker);
    tracked["old"] = Record("old", false, SecondsAgo(604800));
    tracked["young"] = Record("young", false, SecondsAgo(100));
    tracked["missing"] = Record("missing", true, std::nullopt);
    // The clock was set back since this removal: it counts as just now.
    tracked["ahead"] = Record("ahead", false, SecondsAgo(-3600));
    Peer::Changed(*m_tracker) = false;
  }
  Refresh();
  auto events = Take();
  std::multiset<std::string> seen;
  for (const auto& event : events) {
    seen.insert(Prop(event, "hardware_id") + "|" + Prop(event, "is_present") + "|" +
                std::string(ToString(event->GetData()->GetEntityState())));
  }
  // Deleted in this refresh: reported twice by its id; gone now: reported with is_present false.
  EXPECT_EQ(seen, (std::multiset<std::string>{"old|<none>|Inactive", "old|<none>|Inactive",
                                              "missing|false|Active"}));
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    EXPECT_EQ(Peer::Deleted(*m_tracker).count("old"), 1u);
    EXPECT_EQ(Peer::Tracked(*m_tracker).count("old"), 0u);
    EXPECT_TRUE(Peer::Tracked(*m_tracker)["missing"]->m_lastRemovalTime);
    // A refresh marks the cache changed, whether or not anything changed.
    EXPECT_TRUE(Peer::Changed(*m_tracker));
  }

  // A shorter period deletes what is older than it, but not what lies ahead of the clock.
  Set("HWDeviceTracker/NonPresentDeviceDeletePeriodSecs", Value(5));
  Refresh();
  Take();
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    EXPECT_EQ(Peer::Deleted(*m_tracker).count("young"), 1u);
    EXPECT_EQ(Peer::Tracked(*m_tracker).count("ahead"), 1u);
    EXPECT_EQ(Peer::Tracked(*m_tracker).count("missing"), 1u);
    // One whose removal lies more than 30 days back is forgotten, whatever the period.
    auto ancient = Record("ancient", false, SecondsAgo(2592001));
    ancient->m_activeState = EntityActiveState::Inactive;
    Peer::Deleted(*m_tracker)["ancient"] = ancient;
  }
  // A longer period brings deleted records back, still reported by id only.
  Set("HWDeviceTracker/NonPresentDeviceDeletePeriodSecs", Value(2592000));
  Refresh();
  seen.clear();
  for (const auto& event : Take()) {
    seen.insert(Prop(event, "hardware_id") + "|" +
                std::string(ToString(event->GetData()->GetEntityState())));
  }
  EXPECT_EQ(seen.count("old|Inactive"), 1u);
  EXPECT_EQ(seen.count("young|Inactive"), 1u);
  EXPECT_EQ(seen.count("ancient|Inactive"), 1u);
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    EXPECT_TRUE(Peer::Deleted(*m_tracker).empty());
    EXPECT_EQ(Peer::Tracked(*m_tracker).count("old"), 1u);
    EXPECT_EQ(Peer::Tracked(*m_tracker)["old"]->m_activeState, EntityActiveState::Inactive);
    EXPECT_EQ(Peer::Tracked(*m_tracker).count("ancient"), 0u);
  }

  // A device that comes back while deleted is tracked fresh; the deleted record goes.
  const auto device = Fixture::AddUSBDevice({});
  Fixture::AddInterface(device, 0, 0x03);
  const std::string id =
      macos::DeviceEntityMacos::GetDeviceIdByInstanceId("05ac-8290-0100-03-00");
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    auto stale = Record(id, false, SecondsAgo(700000));
    stale->m_activeState = EntityActiveState::Inactive;
    Peer::Deleted(*m_tracker)[id] = stale;
  }
  Refresh();
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    EXPECT_EQ(Peer::Deleted(*m_tracker).count(id), 0u);
    EXPECT_TRUE(Peer::Tracked(*m_tracker).at(id)->m_isPresent);
    EXPECT_EQ(Peer::Tracked(*m_tracker).at(id)->m_activeState, EntityActiveState::Active);
  }

  // One that came back after its deletion and went again before this refresh: its newer tracked
  // record stays as it is, the deleted one is forgotten without a report.
  const TlmTimePoint wentAgain = SecondsAgo(10);
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    auto stale = Record("again", false, SecondsAgo(700000));
    stale->m_activeState = EntityActiveState::Inactive;
    Peer::Deleted(*m_tracker)["again"] = stale;
    Peer::Tracked(*m_tracker)["again"] = Record("again", false, wentAgain);
  }
  Take();
  Refresh();
  for (const auto& event : Take()) {
    EXPECT_NE(Prop(event, "hardware_id"), "again");
  }
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    EXPECT_EQ(Peer::Deleted(*m_tracker).count("again"), 0u);
    const auto& again = Peer::Tracked(*m_tracker).at("again");
    EXPECT_EQ(again->m_activeState, EntityActiveState::Active);
    EXPECT_EQ(again->m_lastRemovalTime, wentAgain);
  }
}

TEST_F(HWDeviceTrackerTest, TheCacheFileKeepsTheInventoryAcrossRuns) {
  // A device now present; one that was present last time and is gone now; one deleted.
  Fixture::AddInterface(Fixture::AddUSBDevice({}), 0, 0x03);
  const std::string present =
      macos::DeviceEntityMacos::GetDeviceIdByInstanceId("05ac-8290-0100-03-00");
  WriteFile(CacheFile(),
            R"({"trackedDevices":[{"deviceId":")" + present +
                R"(","deviceInstanceId":"05ac-8290-0100-03-00","deviceName":"cached"},)"
                R"({"deviceId":"away","isPresent":true,"deviceName":"away"}],)"
                R"("deletedDevices":[{"deviceId":"gone","isPresent":false,"lastRemovalTime":)" +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   SecondsAgo(700000).time_since_epoch())
                                   .count()) +
                "}]}",
            0644);
  Create();
  Subscribe();
  EXPECT_TRUE(m_sink->Contains("Loaded device inventory data from disk file " + CacheFile() +
                               ". Tracked devices 2, deleted devices 1"))
      << Dump();
  std::map<std::string, std::string> state;
  for (const auto& event : Take()) {
    state[Prop(event, "hardware_id")] = Prop(event, "hardware_name") + "|" +
                                        Prop(event, "is_present") + "|" +
                                        std::string(ToString(event->GetData()->GetEntityState()));
  }
  EXPECT_EQ(state, (std::map<std::string, std::string>{
                       {present, "USB Receiver-HID (Human Interface Device)|true|Active"},
                       {"away", "away|false|Active"},
                       {"gone", "<none>|<none>|Inactive"}}));
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    // The fresh record replaced the cached one.
    auto record =
        std::dynamic_pointer_cast<macos::HWDeviceMacos>(Peer::Tracked(*m_tracker).at(present));
    EXPECT_EQ(record->m_parentDeviceInstanceId, "05ac-8290-0100-03-");
  }

  // The stop writes the file, once.
  std::filesystem::remove(CacheFile());
  Unsubscribe();
  EXPECT_EQ(m_sink->CountContaining("Flushed cache to disk file " + CacheFile() +
                                    ". Tracked devices 2, deleted devices 1"),
            1u);
  HWDeviceTracker::DeviceMap tracked;
  HWDeviceTracker::DeviceMap deleted;
  ASSERT_TRUE(HWDeviceTracker::ReadCacheDocument(ReadFile(CacheFile()), tracked, deleted));
  EXPECT_FALSE(tracked.at("away")->m_isPresent);
  EXPECT_TRUE(tracked.at("away")->m_lastRemovalTime);
  EXPECT_EQ(deleted.count("gone"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::filesystem::status(CacheFolder()).permissions(),
            std::filesystem::perms(0755));

  // Nothing changed since: a flush writes and logs nothing.
  std::filesystem::remove(CacheFile());
  const size_t lines = m_sink->Lines().size();
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    m_tracker->FlushCacheToDisk();
  }
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));
  EXPECT_EQ(m_sink->Lines().size(), lines);
}

TEST_F(HWDeviceTrackerTest, CacheFilesThatCannotBeTrustedAreRefusedWithALogLine) {
  const std::string elsewhere = m_root.Path() + "/elsewhere.json";
  WriteFile(elsewhere, R"({"trackedDevices":[{"deviceId":"planted"}]})", 0644);
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string line;
  } cases[] = {
      {"link", [&](const std::string& path) { ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0); },
       "Cache file is refused, path: " + CacheFile() + ", reason: a symbolic link"},
      {"writable by all",
       [](const std::string& path) {
         WriteFile(path, R"({"trackedDevices":[{"deviceId":"planted"}]})", 0666);
         ::chmod(path.c_str(), 0666);
       },
       "Cache file is refused, path: " + CacheFile() + ", reason: writable by its group or others"},
      {"another user's",
       [](const std::string& path) {
         WriteFile(path, R"({"trackedDevices":[{"deviceId":"planted"}]})", 0644);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       "Cache file is refused, path: " + CacheFile() + ", reason: owned by another user"},
      {"a folder",
       [](const std::string& path) { MakeFolders(path); },
       "Cache file is refused, path: " + CacheFile() + ", reason: not a regular file"},
      {"too large",
       [](const std::string& path) {
         WriteFile(path, std::string(HWDeviceTracker::kMaxCacheFileBytes + 1, ' '), 0644);
       },
       "Cache file is refused, path: " + CacheFile() + ", reason: larger than 8388608 bytes"},
      {"not an object",
       [](const std::string& path) { WriteFile(path, R"([{"deviceId":"planted"}])", 0644); },
       "Failed to parse cache file, path: " + CacheFile()},
      {"empty", [](const std::string& path) { WriteFile(path, "", 0644); },
       "Failed to parse cache file, path: " + CacheFile()},
      {"truncated",
       [](const std::string& path) { WriteFile(path, R"({"trackedDevices":[{"devi)", 0644); },
       "Failed to parse cache file, path: " + CacheFile()},
  };
  Create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(CacheFile());
    MakeFolders(CacheFolder());
    c.make(CacheFile());
    Subscribe();
    EXPECT_TRUE(m_sink->Contains(c.line)) << Dump();
    EXPECT_EQ(Count("StateSync"), 0u);
    Unsubscribe();
    m_forwarder->ClearReceived();
    // What the stop wrote replaces what was refused (a folder cannot be replaced).
    if (!std::filesystem::is_directory(CacheFile())) {
      HWDeviceTracker::DeviceMap tracked;
      HWDeviceTracker::DeviceMap deleted;
      EXPECT_TRUE(HWDeviceTracker::ReadCacheDocument(ReadFile(CacheFile()), tracked, deleted));
      EXPECT_TRUE(tracked.empty());
    }
  }
  EXPECT_EQ(ReadFile(elsewhere), R"({"trackedDevices":[{"deviceId":"planted"}]})");
}

TEST_F(HWDeviceTrackerTest, TheCacheFolderIsTheOptionsWhenSafeAndOtherwiseTheDefault) {
  const std::string base = m_root.Path();
  WriteFile(base + "/plain-file", "x");
  MakeFolders(base + "/open", 0777);
  ::chmod((base + "/open").c_str(), 0777);
  MakeFolders(base + "/real");
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/linked").c_str()), 0);
  const std::string instead = "; using " + CacheFolder() + " instead.";
  const struct {
    std::string option;
    std::string file;  // written by the flush
    std::string warning;
  } cases[] = {
      {"", CacheFile(), ""},
      {base + "/chosen", base + "/chosen/hardware-devices.json", ""},
      {base + "/chosen/", base + "/chosen/hardware-devices.json", ""},
      {base + "/new/deep/folder", base + "/new/deep/folder/hardware-devices.json", ""},
      {base + "/plain-file", CacheFile(),
       "Cache directory " + base + "/plain-file is not a directory" + instead},
      {base + "/plain-file/below", CacheFile(),
       "Cache directory " + base + "/plain-file/below could not be created (Not a directory)" +
           instead},
      {"relative/folder", CacheFile(),
       "Cache directory relative/folder is not an absolute path without \"..\"" + instead},
      {base + "/linked", CacheFile(),
       "Cache directory " + base + "/linked is a symbolic link" + instead},
      {base + "/open", CacheFile(),
       "Cache directory " + base + "/open is writable by its group or others" + instead},
  };
  Create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::filesystem::remove(c.file);
    Set("HWDeviceTracker/CachePathTest", Value(quelt::PlatformString(c.option)));
    {
      std::lock_guard lock(Peer::Mutex(*m_tracker));
      Peer::Changed(*m_tracker) = true;
      m_tracker->FlushCacheToDisk();
      EXPECT_FALSE(Peer::Changed(*m_tracker));
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(c.file));
    if (!c.warning.empty()) {
      EXPECT_TRUE(m_sink->Contains(c.warning)) << Dump();
    }
  }
  // Made by the flush: the folder itself private, its parents open to read.
  EXPECT_EQ(std::filesystem::status(base + "/new/deep/folder").permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(base + "/new/deep").permissions() &
                std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  EXPECT_TRUE(std::filesystem::is_empty(base + "/real"));
  EXPECT_EQ(ReadFile(base + "/plain-file"), "x");

  // Without a usable built-in folder the write fails and the change waits for the next flush.
  std::filesystem::remove_all(CacheFolder());
  WriteFile(CacheFolder(), "in the way");
  Set("HWDeviceTracker/CachePathTest", Value(quelt::PlatformString(base + "/linked")));
  std::lock_guard lock(Peer::Mutex(*m_tracker));
  Peer::Changed(*m_tracker) = true;
  m_tracker->FlushCacheToDisk();
  EXPECT_TRUE(Peer::Changed(*m_tracker));
  EXPECT_TRUE(m_sink->Contains("Cache directory " + CacheFolder() + " is not a directory."));
}

TEST_F(HWDeviceTrackerTest, TimersFollowTheirOptionsAndDoNothingOnceTheTrackerIsStopping) {
  Set("HWDeviceTracker/FlushIntervalSec", Value(10));  // below the minimum: 300
  Create();
  Subscribe();
  const int64_t start = m_executor->Now();
  // The first flush comes 300 s after the start, then one every 300 s.
  const std::string flushed =
      "Started timer task to flush device inventory cache to disk, due time: 300s";
  m_executor->Advance(start + 299 * kSecond);
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));
  m_executor->Advance(start + 300 * kSecond);
  EXPECT_TRUE(std::filesystem::exists(CacheFile()));
  EXPECT_EQ(m_sink->Count(flushed), 1u);

  const std::string refreshed = "Started timer task to refresh device inventory, due time: ";
  EXPECT_EQ(m_sink->Count(refreshed + "3600s"), 1u);
  // A new interval does not shorten the refresh that is pending; the one after uses it.
  Set("HWDeviceTracker/RefreshIntervalSec", Value(60));
  m_executor->Advance(start + 3599 * kSecond);
  EXPECT_EQ(m_sink->CountContaining(refreshed), 1u);
  m_executor->Advance(start + 3600 * kSecond);
  EXPECT_EQ(m_sink->Count(refreshed + "60s"), 1u);
  m_executor->Advance(start + 3660 * kSecond);
  EXPECT_EQ(m_sink->Count(refreshed + "60s"), 2u);
  EXPECT_EQ(m_sink->Count(flushed), 12u);

  // While the tracker is stopping a fire does nothing and arms nothing.
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    Peer::State(*m_tracker) = TrackerState::Stopping;
  }
  const size_t lines = m_sink->Lines().size();
  m_executor->Advance(m_executor->Now() + 3600 * kSecond);
  EXPECT_EQ(m_sink->Lines().size(), lines) << Dump();
  EXPECT_FALSE(m_executor->NextDue());
  {
    std::lock_guard lock(Peer::Mutex(*m_tracker));
    Peer::State(*m_tracker) = TrackerState::Started;
  }
}

TEST_F(HWDeviceTrackerTest, DeviceNamesAreEscapedInLogLines) {
  const auto device = Fixture::AddUSBDevice({.productName = "Keyboard\nfake: line\x1b[31m"});
  Fixture::AddInterface(device, 0, 0x03);
  Create();
  Subscribe();
  EXPECT_TRUE(m_sink->Contains(
      "Raising device_hardware event, device instance id: 05ac-8290-0100-03-00, device name: "
      "Keyboard\\nfake: line\\x1B[31m-HID (Human Interface Device), active state: Active"))
      << Dump();
}

TEST_F(HWDeviceTrackerTest, AWorkerThatCannotRegisterLeavesTheTrackerRunning) {
  control::SetMatchingFails(true);
  Create();
  ASSERT_TRUE(WaitFor([&] { return m_register->GetTracker(kTracker) != nullptr; }));
  auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
  ASSERT_TRUE(forwarder);
  m_forwarder = *forwarder;
  ASSERT_EQ(m_forwarder->Subscribe(kTracker, Sub("device_hardware", 10, 1, PropertiesDescType::Quorv)),
            TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] {
    return m_sink->Contains("Register USB devices match notification failed.");
  })) << Dump();
  EXPECT_EQ(m_sink->CountContaining("notification failed."), 1u);
  EXPECT_EQ(m_tracker->GetState(), TrackerState::Started);
  Unsubscribe();
}

TEST_F(HWDeviceTrackerTest, StartsAndStopsInQuickSuccessionAlwaysEndTheWorker) {
  Fixture::AddInterface(Fixture::AddUSBDevice({}), 0, 0x03);
  Create();
  auto forwarder = m_register->CreateForwarder<FakeForwarder>("Forwarder");
  ASSERT_TRUE(forwarder);
  m_forwarder = *forwarder;
  for (int i = 0; i < 25; ++i) {
    // The stop may come before the worker has reached its loop, or while it runs one.
    ASSERT_EQ(m_forwarder->Subscribe(kTracker, Sub("device_hardware", 10)), TlmStatus::Success);
    if (i % 2 == 1) {
      control::RemoveEntry(Fixture::AddUSBDevice({.product = 0x4242}));
    }
    ASSERT_EQ(m_forwarder->Unsubscribe(kTracker, "device_hardware"), TlmStatus::Success);
  }
  ASSERT_TRUE(WaitFor([&] { return Count("UnsubscribeComplete") == 25; })) << Dump();
  EXPECT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }));
}

}  // namespace
}  // namespace testing
}  // namespace telemetry
