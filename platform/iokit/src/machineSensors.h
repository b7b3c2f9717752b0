// The machine's temperature sensors, read from a folder laid out like Linux's /sys, for the
// machine feed "sensors" of the SMC and HID stand-ins (iokit/Control.h).
//
// Contract:
//  1. ReadMachineSensors lists every temp<N>_input of the hwmon devices under
//     <root>/class/hwmon, devices in the order of their numbers and inputs by number, named
//     "<device's name> <label>" (the label from temp<N>_label, else "temp<N>"); then the temp
//     of every thermal zone under <root>/class/thermal, zones by number, named by the zone's
//     type. Degrees Celsius are the kernel's millidegrees over 1000.
//  2. A sensor that cannot be read now (asleep, gone, a driver error) or that gives no whole
//     number is left out: no sensor, no list. At most kMaxSensorFolders devices and zones and
//     kMaxInputs inputs a device are read, each file within 4 KiB.
//  3. CPUDieSensor names the processor's die (or package) sensor of a list, by its device and
//     label: Intel's "coretemp" "Package id <n>" (the lowest), then AMD's "k10temp" or
//     "zenpower" "Tdie", then their "Tctl", then the thermal zone "x86_pkg_temp", then a
//     "cpu_thermal" or "cpu-thermal" device or zone (ARM boards). None when there is none.
//  4. MachineSMCKeys gives the controller's keys that stand for the list: "TC0D" (the CPU die,
//     type "sp78") from CPUDieSensor; no keys without one.
//  5. Pure functions of the files; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "smcUserClient.h"

namespace platform::iokit {

// The switch of the feed (feeds/MachineFeeds.h).
inline constexpr const char* kSensorsFeed = "sensors";

inline constexpr size_t kMaxSensorFolders = 256;
inline constexpr size_t kMaxInputs = 64;

struct MachineSensor {
  std::string device;  // the hwmon device's name, or the thermal zone's type
  std::string label;   // the input's label, "temp<N>" without one; empty for a thermal zone
  bool thermalZone = false;
  double celsius = 0;

  // What the sensor is called: "<device> <label>", or the zone's type.
  std::string Name() const { return thermalZone ? device : device + " " + label; }
};

std::vector<MachineSensor> ReadMachineSensors(const std::string& root);
std::optional<MachineSensor> CPUDieSensor(const std::vector<MachineSensor>& sensors);
SMCKeys MachineSMCKeys(const std::vector<MachineSensor>& sensors);

// The folder that stands for /sys now (registry.cpp; control::SetSysRoot).
std::string CurrentSysRoot();

// The controller's "sp78" form of `celsius`: a signed number of 1/256 degrees, most significant
// byte first, within what 16 bits hold.
std::vector<uint8_t> SP78Bytes(double celsius);

}  // namespace platform::iokit
