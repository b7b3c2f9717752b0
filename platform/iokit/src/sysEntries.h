// Registry entries read from a folder laid out like Linux's /sys.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

namespace platform::iokit {

struct SysEntry {
  std::vector<std::string> classes;
  CFDictionaryRef properties = nullptr;  // owned by the description
  int parentIndex = -1;                  // an earlier entry of the same list, or -1
  std::string path;
};

// One "IOMedia" entry per block device under <root>/block and per partition of it, a device
// before its partitions; devices in name order. Properties: "BSD Name", "Whole", "Leaf",
// "Removable", "Ejectable" (removable media, devices on a USB bus, loop and RAM disks) and
// "Size" in bytes. Devices of size 0 are left out.
std::vector<SysEntry> DescribeMedia(const std::string& root);

// One "IOBlockStorageDriver" entry per block device under <root>/block (the devices of
// DescribeMedia, in the same order), with "IOClass" and the cumulative "Statistics" of
// <device>/stat: "Operations (Read)", "Bytes (Read)", "Total Time (Read)" in nanoseconds, and
// the same three for writing.
std::vector<SysEntry> DescribeBlockStorageDrivers(const std::string& root);

// One "IOPCIDevice" entry per device under <root>/bus/pci/devices, in the order of their folders
// in the device tree, a bridge before what lies behind it (its child in the service plane).
// Properties as the platform keeps them: "vendor-id", "device-id", "subsystem-vendor-id",
// "subsystem-id", "revision-id" and "class-code" as 4 bytes of data in little-endian order,
// "IOName" (text) and "name" (the same, as zero-terminated data): "display" for display
// controllers, "pci-bridge" for bridges, else "pci<vendor>,<device>" in lower-case hex; and
// "pcidebug", the text "<bus>:<device>:<function>".
std::vector<SysEntry> DescribePCIDevices(const std::string& root);

// One "AppleSmartBattery" entry per power supply of type "Battery" under
// <root>/class/power_supply, in name order. Capacities in mAh (mWh for a battery that counts
// energy): "AppleRawCurrentCapacity", "AppleRawMaxCapacity", "DesignCapacity"; "CurrentCapacity"
// (percent) with "MaxCapacity" 100; "CycleCount"; "Voltage" (mV); "IsCharging" and
// "FullyCharged"; "Serial" (the battery's serial number, or its kernel name when it reports
// none), "Manufacturer" and "DeviceName" (text). A figure the kernel does not report is left out.
std::vector<SysEntry> DescribeBatteries(const std::string& root);

// The /sys entries that a search for this class can find (each kind whose class or one of its
// bases it is), kinds in the order above; other searches do not read /sys. Parent indices
// refer to the returned list.
std::vector<SysEntry> DescribeForClass(const std::string& root, const std::string& className);

// The entry at a registry path: only "IODeviceTree:/", the platform root, with "manufacturer"
// (data, zero-terminated), "model" (data, zero-terminated) and "IOPlatformSerialNumber" (text)
// from <root>/class/dmi/id where those files can be read. Empty for any other path.
std::vector<SysEntry> DescribePath(const std::string& root, const std::string& path);

}  // namespace platform::iokit
