// The hardware-device tracker in the running daemon: USB and PCI devices given to its IOKit
// stand-in through the control socket, reported to a client of orskapi and to the analytics
// agent's database, and kept in the cache file "hardware-devices.json".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"
#include "testSupport/daemonSetup.h"

namespace telemetry::testing {
namespace {

using Json = nlohmann::json;

const std::string kClient = ORSKAPI_EVENTS_PATH;
const char* const kListening = "Listening for device change notifications";

class HWDevicesTest : public DaemonTest {
 protected:
  HWDevicesTest() {
    // Only what the control socket gives: none of this machine's own devices.
    WriteStartLines(m_root.Path(), {R"({"kind":"iokit.sysRoot","root":""})"});
  }

  void Connect() {
    m_control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
    ASSERT_TRUE(m_control);
  }
  // Registers an entry and returns its handle.
  uint32_t Add(const std::string& classes, const std::string& properties, uint32_t parent = 0) {
    std::string request = R"({"kind":"iokit.entry","classes":)" + classes +
                          R"(,"properties":)" + properties;
    if (parent != 0) {
      request += R"(,"parent":)" + std::to_string(parent);
    }
    const Json reply = Json::parse(m_control->Request(request + "}"), nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
    return reply.is_object() ? reply.value("entry", 0u) : 0u;
  }
  // A USB device of one model at a location, with interfaces of these classes.
  uint32_t AddUSBDevice(uint32_t location, const std::vector<int>& interfaceClasses) {
    const uint32_t device =
        Add(R"(["IOUSBDevice","IOUSBNub","IOService"])",
            R"({"idVendor":1452,"idProduct":33424,"bcdDevice":256,"iSerialNumber":0,)"
            R"("bDeviceClass":0,"kUSBProductString":"USB Receiver","kUSBVendorString":"Apple",)"
            R"("locationID":)" +
                std::to_string(location) + "}");
    for (size_t i = 0; i < interfaceClasses.size(); ++i) {
      Add(R"(["IOUSBInterface","IOUSBNub","IOService"])",
          R"({"bInterfaceNumber":)" + std::to_string(i) + R"(,"bInterfaceClass":)" +
              std::to_string(interfaceClasses[i]) + "}",
          device);
    }
    return device;
  }
  void Remove(uint32_t entry) {
    EXPECT_EQ(m_control->Request(R"({"kind":"iokit.remove","entry":)" + std::to_string(entry) + "}"),
              R"({"ok":true})");
  }
  std::string CacheFile() const {
    return m_root.Under("/var/quillane/kv7orsk/cache/trackers/hardware-devices.json");
  }

  std::unique_ptr<ControlClient> m_control;
};

TEST_F(HWDevicesTest, AClientGetsEachDeviceThenItsComingsAndGoingsAndTheStopKeepsThem) {
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed, {"-c", ConfigFolder()}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  Connect();
  // A receiver with two interfaces and a display controller: three devices to report.
  AddUSBDevice(0x14100000, {3, 3});
  Add(R"(["IOPCIDevice","IOService"])",
      R"({"vendor-id":{"$data":"86800000"},"device-id":{"$data":"9b3e0000"},)"
      R"("class-code":{"$data":"00000300"},"IOName":"display"})");

  // Two markers, three snapshots, and the two changes below.
  ChildProcess client(kClient, {"-n", "7", "HWDeviceTracker", "device_hardware"}, Environment());
  ASSERT_TRUE(client.WaitForOutput("SubscribeComplete HWDeviceTracker")) << client.Output();
  ASSERT_TRUE(daemon.WaitForOutput(kListening)) << daemon.Output();
  size_t snapshots = 0;
  for (const std::string& line : client.OutputLines()) {
    snapshots += line.rfind("StateSync HWDeviceTracker device_hardware ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(snapshots, 3u) << client.Output();

  // A second receiver arrives at once; then it goes.
  const uint32_t second = AddUSBDevice(0x14200000, {3});
  ASSERT_TRUE(WaitForLines(client, "Delta HWDeviceTracker device_hardware", 1)) << daemon.Output();
  Remove(second);
  ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output();
  const auto lines = client.OutputLines();
  ASSERT_EQ(lines.size(), 7u) << client.Output();
  EXPECT_EQ(lines.front(), "SubscribeStart HWDeviceTracker");
  EXPECT_EQ(lines[4], "SubscribeComplete HWDeviceTracker");
  EXPECT_EQ(lines[6].rfind("Delta HWDeviceTracker device_hardware ", 0), 0u);

  // The client's going stopped the tracker, which wrote what it knows.
  ASSERT_TRUE(daemon.WaitForOutput("Flushed cache to disk file " + CacheFile() +
                                   ". Tracked devices 4, deleted devices 0"))
      << daemon.Output();
  const Json cache = Json::parse(ReadFile(CacheFile()), nullptr, false);
  ASSERT_TRUE(cache.is_object()) << ReadFile(CacheFile());
  std::vector<std::string> records;
  for (const Json& device : cache["trackedDevices"]) {
    records.push_back(device.value("deviceInstanceId", "") + "|" +
                      (device.value("isPresent", true) ? "present" : "gone") + "|" +
                      (device.contains("lastRemovalTime") ? "stamped" : "-"));
  }
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"05ac-8290-0100-141000-00|present|-",
                                               "05ac-8290-0100-141000-01|present|-",
                                               "05ac-8290-0100-142000-00|gone|stamped",
                                               "8086-3e9b-0300|present|-"}));
  EXPECT_EQ(cache["deletedDevices"], Json::array());
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST_F(HWDevicesTest, TheAnalyticsDatabaseGetsADeviceAndItsRemoval) {
  const std::string database = MakeAgent(m_root.Path());
  // The machine's assets stay out of the rows.
  ChildProcess daemon(kDaemon, {"-c", ConfigFolder("[AssetInfoTracker]\nEnabled = false\n")},
                      Environment());
  // The loopback forwarder subscribes to every tracker once it has its database.
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput(kListening)) << daemon.Output();
  Connect();
  const uint32_t device = AddUSBDevice(0x14100000, {3});
  ASSERT_TRUE(WaitForRows(database, 1)) << daemon.Output();
  Remove(device);
  ASSERT_TRUE(WaitForRows(database, 2)) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();

  std::vector<std::string> seen;
  for (const auto& [key, value] : ReadLogRows(database)) {
    const Json record = Json::parse(value, nullptr, false);
    ASSERT_TRUE(record.is_object()) << value;
    EXPECT_EQ(record.value("event_type", ""), "device_hardware");
    EXPECT_FALSE(record.contains("event_name"));  // a snapshot entity, not an event
    seen.push_back(record.value("platform_device_id", "") + "|" +
                   record.value("hardware_name", "") + "|" + record.value("is_present", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "05ac-8290-0100-141000-00|USB Receiver-HID (Human Interface Device)|true",
                      "05ac-8290-0100-141000-00|USB Receiver-HID (Human Interface Device)|false"}));
}

}  // namespace
}  // namespace telemetry::testing
