// Registry entries read from a folder laid out like Linux's /sys.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::iokit {

// A sysfs attribute (at most 4 KiB) without its trailing white space; nothing when it cannot be
// read. The same as a whole decimal number.
std::optional<std::string> ReadAttribute(const std::filesystem::path& path);
std::optional<int64_t> ReadNumber(const std::filesystem::path& path);
// The names of a folder's entries, in name order; empty when it cannot be listed.
std::vector<std::string> FolderNames(const std::filesystem::path& folder);

struct SysEntry {
  std::vector<std::string> classes;
  CFDictionaryRef properties = nullptr;  // owned by the description
  int parentIndex = -1;                  // an earlier entry of the same list, or -1
  std::string path;
  // For the kinds that stay registered between queries (SysKind): what names the entry from one
  // reading of /sys to the next, "<kind>:<folder name>"; empty for the others.
  std::string key;
  // When parentIndex is -1: the key of a registered entry of such a kind that is the parent.
  std::string parentKey = {};
  // A network interface's BSD name: the control interface may give it another parent.
  std::string interfaceName = {};
};

// The kinds of /sys entries that stay registered between queries and are compared with /sys at
// each (see IOKitLib.h, rule 7).
enum class SysKind { pci, usb };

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
// "pcidebug", the text "<bus>:<device>:<function>". Beside them, since /sys holds only the
// numbers: "IOVendor" and "IOModel" (texts), the vendor's and the device's names in the PCI id
// database at `pciIds` (pciIds.h), "Unknown" for a name it does not give.
std::vector<SysEntry> DescribePCIDevices(const std::string& root, const std::string& pciIds);

// One "IOUSBDevice" entry per device under <root>/bus/usb/devices (root hubs included) and,
// after each, one "IOUSBInterface" entry per interface of its active configuration, the device
// its parent in the service plane; a device behind a hub has the hub as its parent. In the order
// of their folders in the device tree. Properties as the platform keeps them: "idVendor",
// "idProduct", "bcdDevice", "bDeviceClass", "bDeviceSubClass", "bDeviceProtocol",
// "iManufacturer", "iProduct", "iSerialNumber" (the string-descriptor indices, from the device
// descriptor), "USB Address" and "locationID" (the bus number in the top byte, then one hub
// port per nibble), all numbers; "USB Vendor Name", "USB Product Name", "USB Serial Number"
// and their "kUSB...String" twins, texts, when the device has them. An interface has
// "bInterfaceNumber", "bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol",
// "bAlternateSetting" and "bNumEndpoints" (numbers) and "USB Interface Name" when it has one.
// A device without vendor and product ids, or an interface whose device is not listed, is left
// out.
std::vector<SysEntry> DescribeUSBDevices(const std::string& root);

// One "AppleSmartBattery" entry per power supply of type "Battery" under
// <root>/class/power_supply, in name order. Capacities in mAh (mWh for a battery that counts
// energy): "AppleRawCurrentCapacity", "AppleRawMaxCapacity", "DesignCapacity"; "CurrentCapacity"
// (percent) with "MaxCapacity" 100; "CycleCount"; "Voltage" (mV); "IsCharging" and
// "FullyCharged"; "Serial" (the battery's serial number, or its kernel name when it reports
// none), "Manufacturer" and "DeviceName" (text). A figure the kernel does not report is left out.
std::vector<SysEntry> DescribeBatteries(const std::string& root);

// One "IOEthernetInterface" entry per link of Ethernet type (wired or wireless) under
// <root>/class/net, in name order, with "BSD Name" and "IOMACAddress" (6 bytes of data). A link
// with a device has an "IOEthernetController" parent, whose parent is the device's registered
// entry: its USB interface ("usb:<folder>") or its PCI function ("pci:<folder>"). Virtual links
// have no parent. The controller of a PCI function has the function's "IOVendor" and "IOModel"
// (as a driver names its controller); one of a USB device has neither.
std::vector<SysEntry> DescribeNetworkInterfaces(const std::string& root,
                                                const std::string& pciIds);

// The /sys entries made anew for each query that a search for this class can find (each kind
// whose class or one of its bases it is: media, block-storage drivers, batteries, network
// interfaces), kinds in the order above; other searches do not read /sys. Parent indices refer
// to the returned list.
std::vector<SysEntry> DescribeForClass(const std::string& root, const std::string& className,
                                       const std::string& pciIds);

// The kinds of SysKind that a search for this class can find, or whose entries the entries it
// finds have as parents (network interfaces: PCI functions and USB interfaces).
std::vector<SysKind> SysKindsForClass(const std::string& className);
// The entries of one such kind, each with its key (PCI functions, or USB devices and their
// interfaces); parent indices refer to the returned list.
std::vector<SysEntry> DescribeKind(const std::string& root, SysKind kind,
                                   const std::string& pciIds);
// "pci:" or "usb:", the start of the keys of a kind.
const char* SysKindPrefix(SysKind kind);

// The entry at a registry path: only "IODeviceTree:/", the platform root, with "manufacturer"
// (data, zero-terminated), "model" (data, zero-terminated) and "IOPlatformSerialNumber" (text)
// from <root>/class/dmi/id where those files can be read. Empty for any other path.
std::vector<SysEntry> DescribePath(const std::string& root, const std::string& path);

}  // namespace platform::iokit
