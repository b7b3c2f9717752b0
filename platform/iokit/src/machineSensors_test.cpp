/*
 * Checks the reading of sensors, the choice of the die sensor and the encoding of its temperature.
 * The first test lays out a small tree in a temporary folder with AddHwmon and AddZone and
 * compares the list as text made by Described. The other two build their sensors in memory, so
 * they need no files.
 */
#include "machineSensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testSupport/testRoot.h"

namespace platform::iokit {
namespace {

using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
namespace fs = std::filesystem;

// A hwmon device as the kernel lays it out: its folder in the device tree, linked from
// class/hwmon, with "name" and the inputs' files.
void AddHwmon(const std::string& sys, const std::string& device, const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string folder = sys + "/devices/platform/" + device + "/hwmon/" + device;
  // An empty `name` leaves the file out, which makes the reader fall back to the folder's own
  // name.
  if (!name.empty()) {
    WriteFile(folder + "/name", name + "\n");
  }
  for (const auto& [file, text] : files) {
    WriteFile(folder + "/" + file, text);
  }
  // The link's parent folder has to exist before the link is made. create_symlink throws if the
  // link is already there, so a device can be added only once per root.
  fs::create_directories(sys + "/class/hwmon");
  fs::create_symlink(folder, sys + "/class/hwmon/" + device);
}

// An empty `temp` writes only the type, giving a zone that exists but has no reading.
void AddZone(const std::string& sys, int zone, const std::string& type, const std::string& temp) {
  const std::string folder = sys + "/class/thermal/thermal_zone" + std::to_string(zone);
  WriteFile(folder + "/type", type + "\n");
  if (!temp.empty()) {
    WriteFile(folder + "/temp", temp + "\n");
  }
}

std::vector<std::string> Described(const std::vector<MachineSensor>& sensors) {
  std::vector<std::string> described;
  for (const MachineSensor& sensor : sensors) {
    // std::to_string prints six decimals, hence expected texts such as "52.000000".
    described.push_back(sensor.Name() + "=" + std::to_string(sensor.celsius));
  }
  return described;
}

TEST(MachineSensors, HwmonInputsByLabelThenThermalZonesByType) {
  TestRoot root;
  const std::string sys = root.Path() + "/sys";
  // Only temp1, temp2 and temp10 have a usable reading. temp5 has a label but no input,
  // "temp_input" has no number, and temp6 has only a file with another suffix. temp10 has no label
  // and is named by its number.
  AddHwmon(sys, "hwmon0", "coretemp",
           {{"temp1_input", "52000\n"},
            {"temp1_label", "Package id 0\n"},
            {"temp10_input", "30500\n"},
            {"temp2_input", "49500\n"},
            {"temp2_label", "Core 0\n"},
            {"temp3_input", "n/a\n"},  // a driver's error text: left out
            {"temp4_input", ""},       // nothing to read: left out
            {"temp5_label", "Core 3\n"},
            {"temp_input", "1000\n"},
            {"temp6_crit", "100000\n"}});
  // hwmon10 is added before hwmon2 and also sorts before it as text, so the expected order holds
  // only if devices are compared as numbers.
  AddHwmon(sys, "hwmon10", "nvme", {{"temp1_input", "38850\n"}, {"temp1_label", "Composite\n"}});
  AddHwmon(sys, "hwmon2", "", {{"temp1_input", "-5000\n"}});
  AddZone(sys, 1, "x86_pkg_temp", "53000");
  AddZone(sys, 0, "acpitz", "27800");
  AddZone(sys, 2, "iwlwifi_1", "");  // no reading while the radio is off
  // An entry beside the zones whose name lacks their prefix must not be listed.
  WriteFile(sys + "/class/thermal/cooling_device0/type", "Processor\n");

  EXPECT_EQ(Described(ReadMachineSensors(sys)),
            (std::vector<std::string>{"coretemp Package id 0=52.000000", "coretemp Core 0=49.500000",
                                      "coretemp temp10=30.500000", "hwmon2 temp1=-5.000000",
                                      "nvme Composite=38.850000", "acpitz=27.800000",
                                      "x86_pkg_temp=53.000000"}));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(ReadMachineSensors(root.Path() + "/nothing").empty());
}

TEST(MachineSensors, TheCPUDieSensorIsChosenByItsDeviceAndLabel) {
  struct Case {
    const char* name;
    std::vector<MachineSensor> sensors;
    std::string die;  // empty: none
  };
  const MachineSensor package1{"coretemp", "Package id 1", false, 61};
  const MachineSensor package0{"coretemp", "Package id 0", false, 60};
  // The hottest sensor here, yet it must never be chosen: the choice goes by device and label, not
  // by temperature.
  const MachineSensor core{"coretemp", "Core 0", false, 70};
  const MachineSensor tctl{"k10temp", "Tctl", false, 55};
  const MachineSensor tdie{"k10temp", "Tdie", false, 45};
  const MachineSensor zenTdie{"zenpower", "Tdie", false, 44};
  const MachineSensor pkgZone{"x86_pkg_temp", "", true, 58};
  const MachineSensor armZone{"cpu-thermal", "", true, 42};
  const MachineSensor armHwmon{"cpu_thermal", "temp1", false, 43};
  const MachineSensor board{"acpitz", "", true, 30};
  const MachineSensor nvme{"nvme", "Composite", false, 39};
  // The first case lists package 1 before package 0 and expects package 1, since CPUDieSensor
  // takes the first match in list order and does not compare the numbers. In the AMD case the list
  // order is against the expected result, so the order of the rules decides.
  const std::vector<Case> cases = {
      {"Intel: the first package, not a core", {core, package1, package0, pkgZone},
       "coretemp Package id 1"},
      {"AMD: Tdie before Tctl", {tctl, tdie}, "k10temp Tdie"},
      {"AMD: Tctl alone", {board, tctl}, "k10temp Tctl"},
      {"zenpower", {zenTdie}, "zenpower Tdie"},
      {"the package zone without coretemp", {board, pkgZone}, "x86_pkg_temp"},
      {"an ARM board's zone", {board, armZone}, "cpu-thermal"},
      {"an ARM board's hwmon", {armHwmon}, "cpu_thermal temp1"},
      {"no processor sensor", {board, nvme, core}, ""},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto die = CPUDieSensor(c.sensors);
    EXPECT_EQ(die ? die->Name() : "", c.die);
    // The same list must give one key exactly when it has a die sensor, and none otherwise.
    const SMCKeys keys = MachineSMCKeys(c.sensors);
    EXPECT_EQ(keys.size(), c.die.empty() ? 0u : 1u);
  }
}

TEST(MachineSensors, TheControllersFormHoldsDegreesIn256ths) {
  struct Case {
    double celsius;
    std::vector<uint8_t> bytes;
  };
  // 47.5 * 256 is 12160, or 0x2F80. 0.001 gives 0.256 and rounds to zero. 200 and -200 lie beyond
  // what 16 bits hold and end at the largest and smallest values, 0x7FFF and 0x8000.
  const std::vector<Case> cases = {
      {47.5, {0x2F, 0x80}}, {52, {0x34, 0x00}}, {0, {0, 0}},          {-1, {0xFF, 0x00}},
      {0.001, {0, 0}},      {200, {0x7F, 0xFF}}, {-200, {0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.celsius);
    EXPECT_EQ(SP78Bytes(c.celsius), c.bytes);
  }
  // Follows one reading through the choice and the encoding together, down to the key, its type
  // and its bytes.
  const SMCKeys keys = MachineSMCKeys({{"coretemp", "Package id 0", false, 47.5}});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, 0x54433044u);  // "TC0D"
  EXPECT_EQ(keys.begin()->second.type, 0x73703738u);  // "sp78"
  EXPECT_EQ(keys.begin()->second.bytes, (std::vector<uint8_t>{0x2F, 0x80}));
}

}  // namespace
}  // namespace platform::iokit
