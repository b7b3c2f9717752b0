/*
 * Exercises the registry through the public IOKit calls, as a client would, after filling it
 * through the control interface or from a temporary /sys tree. The tests share one process-wide
 * registry, so the fixture resets it around each of them and checks that the handles they took
 * were given back. Small helpers turn a search or a property into plain strings, and the tests
 * compare lists of those strings. A search brings the /sys kinds up to date, so a tree and its
 * root path must be in place before the first search that relies on them.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "iokit/Control.h"
#include "iokit/HIDEventSystem.h"
#include "sysFixture.h"
#include "testSupport/testRoot.h"

namespace {

using platform::iokit::control::EntrySpec;
namespace control = platform::iokit::control;

// The caller keeps its own reference to `properties` and must hold it until AddEntry has run; the
// tests release it just after that call.
EntrySpec Spec(std::vector<std::string> classes, CFDictionaryRef properties,
               io_registry_entry_t parent = IO_OBJECT_NULL, std::string path = {}) {
  EntrySpec entry;
  entry.classes = std::move(classes);
  entry.properties = properties;
  entry.parent = parent;
  entry.path = std::move(path);
  return entry;
}

// The outstanding count is read before Reset, so it reflects what the test itself left behind: a
// handle from a search, a path lookup or an open connection that was not released fails the test
// here.
class IOKitRegistry : public ::testing::Test {
 protected:
  void SetUp() override { control::Reset(); }
  void TearDown() override {
    EXPECT_EQ(control::OutstandingReferences(), 0u);
    control::Reset();
  }
};

// Returns a dictionary the caller owns and must release. An empty map gives an empty dictionary,
// not null.
CFDictionaryRef MakeProperties(const std::map<std::string, std::string>& values) {
  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [key, value] : values) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(properties, k, v);
    // The dictionary's type callbacks retained the key and the value when they were set, so the
    // references from their creation have to be dropped or both would leak.
    CFRelease(k);
    CFRelease(v);
  }
  return properties;
}

// Flattens a property of several possible types to text, so that expectations can be lists of
// strings. The markers differ: "<no properties>" means the call failed, for example on a dead
// handle, while "<missing>" means the key is absent or its type is not one handled below.
std::string StringProperty(io_registry_entry_t entry, const char* key) {
  CFMutableDictionaryRef properties = nullptr;
  if (IORegistryEntryCreateCFProperties(entry, &properties, nullptr, 0) != kIOReturnSuccess) {
    return "<no properties>";
  }
  std::string text = "<missing>";
  // The value is borrowed from `properties`, which is why the dictionary is released only after
  // the text has been built. The constant string made for the key is not released.
  const void* value = CFDictionaryGetValue(properties, __CFStringMakeConstantString(key));
  if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
    text = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  } else if (value != nullptr && CFGetTypeID(value) == CFDataGetTypeID()) {
    const auto data = static_cast<CFDataRef>(value);
    // The length comes from the data, not from a terminator, so a trailing zero byte stays in the
    // text. "Maker Inc." kept as data with its zero gives 11 characters, and expectations must
    // spell that zero out.
    text.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                static_cast<size_t>(CFDataGetLength(data)));
  } else if (value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID()) {
    text = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
  } else if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID()) {
    int64_t number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
    text = std::to_string(number);
  } else if (value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID()) {
    // "key=value,..." of a dictionary of numbers, in key order.
    std::map<std::string, int64_t> numbers;
    // A CFDictionary promises no order, so the pairs are gathered in a sorted map first. The
    // lambda captures nothing, because it has to convert to a C callback; the map reaches it
    // through the context pointer.
    CFDictionaryApplyFunction(
        static_cast<CFDictionaryRef>(value),
        [](const void* key, const void* number, void* context) {
          int64_t n = 0;
          CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &n);
          (*static_cast<std::map<std::string, int64_t>*>(context))[CFStringGetCStringPtr(
              static_cast<CFStringRef>(key), kCFStringEncodingUTF8)] = n;
        },
        &numbers);
    // Drops the "<missing>" marker, so that a dictionary that is present but empty reads as "" and
    // can be told from an absent one.
    text.clear();
    for (const auto& [name, number] : numbers) {
      text += (text.empty() ? "" : ",") + name + "=" + std::to_string(number);
    }
  }
  CFRelease(properties);
  return text;
}

// Names of the entries a class matches, by their "name" (or "BSD Name") property.
std::vector<std::string> Match(const char* className, const char* key = "name") {
  // The search consumes the matching dictionary, so nothing releases it here. The iterator and the
  // entries it hands out each carry a reference, and the fixture would report any that is kept.
  io_iterator_t iterator = IO_OBJECT_NULL;
  EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className),
                                         &iterator),
            kIOReturnSuccess);
  std::vector<std::string> names;
  // The iterator returns IO_OBJECT_NULL, which is zero, at its end, and that stops the loop.
  while (io_object_t entry = IOIteratorNext(iterator)) {
    names.push_back(StringProperty(entry, key));
    IOObjectRelease(entry);
  }
  IOObjectRelease(iterator);
  return names;
}

TEST_F(IOKitRegistry, MatchesEveryClassAnEntryDerivesFromInRegistrationOrder) {
  // With an empty root nothing is described from /sys, so the counts below come from the three
  // added entries alone.
  control::SetSysRoot("");
  CFDictionaryRef first = MakeProperties({{"name", "en0"}});
  CFDictionaryRef second = MakeProperties({{"name", "en1"}});
  CFDictionaryRef other = MakeProperties({{"name", "usb"}});
  control::AddEntry(Spec({"IOEthernetInterface", "IONetworkInterface", "IOService"}, first));
  control::AddEntry(Spec({"IOUSBHostDevice", "IOService"}, other));
  // Added after the USB device on purpose: the search for network interfaces must skip the entry
  // in between and still give en0 before en1.
  control::AddEntry(Spec({"IO80211Interface", "IONetworkInterface", "IOService"}, second));
  CFRelease(first);
  CFRelease(second);
  CFRelease(other);

  EXPECT_EQ(Match("IONetworkInterface"), (std::vector<std::string>{"en0", "en1"}));
  EXPECT_EQ(Match("IOEthernetInterface"), (std::vector<std::string>{"en0"}));
  EXPECT_EQ(Match("IOService").size(), 3u);
  // A class no entry has is a successful search with an empty iterator, not an error.
  EXPECT_TRUE(Match("IOMedia").empty());

  io_iterator_t iterator = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOUSBHostDevice"),
                                         &iterator),
            kIOReturnSuccess);
  const io_object_t usb = IOIteratorNext(iterator);
  EXPECT_TRUE(IOObjectConformsTo(usb, "IOService"));
  EXPECT_TRUE(IOObjectConformsTo(usb, "IOUSBHostDevice"));
  EXPECT_FALSE(IOObjectConformsTo(usb, "IONetworkInterface"));
  // An iterator is a handle of the same type as an entry, but it derives from no service class.
  EXPECT_FALSE(IOObjectConformsTo(iterator, "IOService"));
  IOObjectRelease(usb);
  IOObjectRelease(iterator);
}

TEST_F(IOKitRegistry, ParentsInTheServicePlaneUpToTheTop) {
  control::SetSysRoot("");
  CFDictionaryRef p1 = MakeProperties({{"name", "controller"}});
  CFDictionaryRef p2 = MakeProperties({{"name", "interface"}});
  // The parent has to be added first, because the child names it by id. AddEntry's id carries no
  // reference for the caller, so neither id is released in this test.
  const io_registry_entry_t controller = control::AddEntry(Spec({"IOPCIDevice"}, p1));
  const io_registry_entry_t interface =
      control::AddEntry(Spec({"IONetworkInterface"}, p2, controller));
  CFRelease(p1);
  CFRelease(p2);

  io_registry_entry_t parent = IO_OBJECT_NULL;
  ASSERT_EQ(IORegistryEntryGetParentEntry(interface, kIOServicePlane, &parent), kIOReturnSuccess);
  // The handle has the same id that AddEntry returned, but the call took a reference on it, which
  // is released at the end.
  EXPECT_EQ(parent, controller);
  EXPECT_EQ(StringProperty(parent, "name"), "controller");
  io_registry_entry_t top = IO_OBJECT_NULL;
  // An entry without a parent ends the walk with kIOReturnNoDevice. NetworkInterfaces below relies
  // on that failure to stop climbing.
  EXPECT_EQ(IORegistryEntryGetParentEntry(parent, kIOServicePlane, &top), kIOReturnNoDevice);
  EXPECT_EQ(top, IO_OBJECT_NULL);
  // This entry does have a parent in the service plane, so the failure can come only from the
  // plane that was asked for.
  EXPECT_EQ(IORegistryEntryGetParentEntry(interface, kIODeviceTreePlane, &top),
            kIOReturnBadArgument);
  IOObjectRelease(parent);
}

TEST_F(IOKitRegistry, RemovedEntryStaysReadableWhileReferenced) {
  control::SetSysRoot("");
  CFDictionaryRef p = MakeProperties({{"name", "gone"}});
  const io_registry_entry_t entry = control::AddEntry(Spec({"IOMedia"}, p, IO_OBJECT_NULL, "X:/"));
  CFRelease(p);
  // The lookup by path finds the registered entry and takes one external reference. That reference
  // is what keeps the entry readable once it has been removed.
  io_registry_entry_t held = IORegistryEntryFromPath(kIOMainPortDefault, "X:/");
  ASSERT_EQ(held, entry);
  control::RemoveEntry(entry);
  EXPECT_EQ(StringProperty(held, "name"), "gone");
  EXPECT_TRUE(Match("IOMedia").empty());
  // The object still exists because `held` refers to it, but the lookup passes over entries that
  // are not registered. With an empty root there is no /sys to describe the path from either, so
  // the result is null.
  EXPECT_EQ(IORegistryEntryFromPath(kIOMainPortDefault, "X:/"), IO_OBJECT_NULL);
  EXPECT_EQ(IOObjectRelease(held), kIOReturnSuccess);
  // The release before this one dropped the last reference and with it the object, so the same id
  // no longer names anything.
  EXPECT_EQ(IOObjectRelease(held), kIOReturnBadArgument);
}

TEST_F(IOKitRegistry, FailedMatchingAndBadArguments) {
  control::SetMatchingFails(true);
  // A value that is not null, so that the check after the call shows the failed search cleared it
  // rather than left it alone.
  io_iterator_t iterator = 42;
  EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOMedia"),
                                         &iterator),
            kIOReturnError);
  EXPECT_EQ(iterator, IO_OBJECT_NULL);
  control::SetMatchingFails(false);
  EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, nullptr, &iterator),
            kIOReturnBadArgument);
  EXPECT_EQ(IOServiceMatching(nullptr), nullptr);
  CFMutableDictionaryRef properties = nullptr;
  EXPECT_EQ(IORegistryEntryCreateCFProperties(12345, &properties, nullptr, 0),
            kIOReturnBadArgument);
  EXPECT_EQ(properties, nullptr);
  EXPECT_EQ(IORegistryEntryFromPath(kIOMainPortDefault, "Nowhere:/"), IO_OBJECT_NULL);
}

TEST_F(IOKitRegistry, MediaAndPlatformRootComeFromSys) {
  telemetry::testing::TestRoot root;
  const std::string sys = root.Path() + "/sys";
  using telemetry::testing::WriteFile;
  // Block sizes in /sys count units of 512 bytes, whatever the device's own sector size.
  WriteFile(sys + "/block/sda/size", "2000\n");
  WriteFile(sys + "/block/sda/removable", "0\n");
  WriteFile(sys + "/block/sda/sda1/partition", "1\n");
  WriteFile(sys + "/block/sda/sda1/size", "1000\n");
  WriteFile(sys + "/block/sda/sda2/partition", "2\n");
  WriteFile(sys + "/block/sda/sda2/size", "900\n");
  WriteFile(sys + "/block/sdb/size", "64\n");
  WriteFile(sys + "/block/sdb/removable", "1\n");
  WriteFile(sys + "/block/loop0/size", "0\n");
  WriteFile(sys + "/block/loop1/size", "8\n");
  WriteFile(sys + "/class/dmi/id/sys_vendor", "Maker Inc.\n");
  WriteFile(sys + "/class/dmi/id/product_serial", "C02XYZ\n");
  // Setting the root only stores the path; the tree is read when a search needs it. The files
  // could be written later, but not after the first search that expects them.
  control::SetSysRoot(sys);

  // loop0 is left out because its size is 0, while loop1 with 8 units is listed. A disk comes
  // before its partitions, which the parent lookup below needs.
  EXPECT_EQ(Match("IOMedia", "BSD Name"),
            (std::vector<std::string>{"loop1", "sda", "sda1", "sda2", "sdb"}));

  struct Expected {
    std::string name, whole, leaf, removable, ejectable, size;
  };
  // Sizes are the /sys figures times 512: 8 gives 4096, 2000 gives 1024000 and 900 gives 460800. A
  // disk is a leaf only when it has no partitions, so sda is not one and sdb is. loop1 is
  // ejectable although it has no `removable` file.
  const std::vector<Expected> expected = {
      {"loop1", "true", "true", "false", "true", "4096"},
      {"sda", "true", "false", "false", "false", "1024000"},
      {"sda1", "false", "true", "false", "false", "512000"},
      {"sda2", "false", "true", "false", "false", "460800"},
      {"sdb", "true", "true", "true", "true", "32768"},
  };
  io_iterator_t iterator = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOMedia"),
                                         &iterator),
            kIOReturnSuccess);
  size_t index = 0;
  while (io_object_t entry = IOIteratorNext(iterator)) {
    // Stops before reading past the table if there are too many entries. Too few are caught by
    // comparing the index with the table's size after the loop.
    ASSERT_LT(index, expected.size());
    const Expected& e = expected[index++];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(StringProperty(entry, "Whole"), e.whole);
    EXPECT_EQ(StringProperty(entry, "Leaf"), e.leaf);
    EXPECT_EQ(StringProperty(entry, "Removable"), e.removable);
    EXPECT_EQ(StringProperty(entry, "Ejectable"), e.ejectable);
    EXPECT_EQ(StringProperty(entry, "Size"), e.size);
    if (e.name == "sda1") {
      io_registry_entry_t parent = IO_OBJECT_NULL;
      ASSERT_EQ(IORegistryEntryGetParentEntry(entry, kIOServicePlane, &parent), kIOReturnSuccess);
      EXPECT_EQ(StringProperty(parent, "BSD Name"), "sda");
      IOObjectRelease(parent);
    }
    IOObjectRelease(entry);
  }
  IOObjectRelease(iterator);
  EXPECT_EQ(index, expected.size());

  // The lookup prefers a registered entry with this path and otherwise describes one from /sys
  // without registering it. In both cases the handle carries one reference, which is released
  // below.
  const io_registry_entry_t platformRoot =
      IORegistryEntryFromPath(kIOMainPortDefault, "IODeviceTree:/");
  ASSERT_NE(platformRoot, IO_OBJECT_NULL);
  // The length of 11 is needed: a plain literal would end at the zero byte and compare as 10
  // characters. The serial number has no such zero.
  EXPECT_EQ(StringProperty(platformRoot, "manufacturer"), std::string("Maker Inc.\0", 11));
  EXPECT_EQ(StringProperty(platformRoot, "IOPlatformSerialNumber"), "C02XYZ");
  // The tree holds files for the vendor and the serial number but none for the model, so the
  // property is left out instead of being empty.
  EXPECT_EQ(StringProperty(platformRoot, "model"), "<missing>");
  IOObjectRelease(platformRoot);
}

// The 4 bytes of a data property as a little-endian number; -1 when it is not such data.
int64_t DataNumber(io_registry_entry_t entry, const char* key) {
  CFMutableDictionaryRef properties = nullptr;
  IORegistryEntryCreateCFProperties(entry, &properties, nullptr, 0);
  const void* value = CFDictionaryGetValue(properties, __CFStringMakeConstantString(key));
  int64_t number = -1;
  if (value != nullptr && CFGetTypeID(value) == CFDataGetTypeID() &&
      CFDataGetLength(static_cast<CFDataRef>(value)) == 4) {
    const UInt8* bytes = CFDataGetBytePtr(static_cast<CFDataRef>(value));
    // The lowest byte comes first: de 10 00 00 gives 0xde | 0x10 << 8, or 0x10de. The top byte is
    // widened before its shift, because a value of 0x80 or more shifted by 24 would not fit a
    // signed 32-bit int.
    number = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (int64_t{bytes[3]} << 24);
  }
  CFRelease(properties);
  return number;
}

TEST_F(IOKitRegistry, DriversPCIDevicesAndBatteriesComeFromSys) {
  telemetry::testing::TestRoot root;
  const std::string sys = root.Path() + "/sys";
  using telemetry::testing::WriteFile;
  WriteFile(sys + "/block/vda/size", "2000\n");
  // The fields are reads, merged reads, sectors read and milliseconds reading, then the same four
  // for writes. The merged counts, 10 and 20, appear nowhere in the expected statistics.
  WriteFile(sys + "/block/vda/stat",
            "    4000     10   96000   2500     700    20   14000   9000   0  100  200  0 0 0 0\n");
  WriteFile(sys + "/block/vdb/size", "64\n");
  // A line that cannot be parsed must still give a driver entry, whose statistics are then an
  // empty dictionary.
  WriteFile(sys + "/block/vdb/stat", "garbage\n");
  // A bridge with a display controller behind it, and a network controller.
  const std::string devices = sys + "/devices/pci0000:00";
  // Builds one PCI function. The real folder may lie inside a bridge's folder, while the bus
  // directory lists the functions flat, as links. In this tree only that nesting says that the
  // display is behind the bridge.
  auto pci = [&](const std::string& folder, const char* vendor, const char* device,
                 const char* classCode) {
    WriteFile(folder + "/vendor", std::string(vendor) + "\n");
    WriteFile(folder + "/device", std::string(device) + "\n");
    WriteFile(folder + "/class", std::string(classCode) + "\n");
    WriteFile(folder + "/revision", "0x02\n");
    telemetry::testing::MakeFolders(sys + "/bus/pci/devices");
    // The link's name is the last component alone: a folder ending in "/0000:00:01.0/0000:01:00.0"
    // is listed as "0000:01:00.0".
    const std::string name = folder.substr(folder.find_last_of('/') + 1);
    // An ASSERT inside a lambda returns from the lambda only, so the test would record the failure
    // and carry on.
    ASSERT_EQ(::symlink(folder.c_str(), (sys + "/bus/pci/devices/" + name).c_str()), 0);
  };
  pci(devices + "/0000:00:01.0", "0x8086", "0x1901", "0x060400");
  pci(devices + "/0000:00:01.0/0000:01:00.0", "0x10de", "0x1c82", "0x030000");
  pci(devices + "/0000:00:1f.6", "0x8086", "0x15b7", "0x020000");
  // The id database names two of the three.
  WriteFile(root.Path() + "/pci.ids",
            "10de  NVIDIA Corporation\n\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
            "8086  Intel Corporation\n\t15b7  Ethernet Connection (2) I219-LM\n");
  control::SetPciIdsPath(root.Path() + "/pci.ids");
  // A supply that is not a battery, which must not appear in the battery list.
  WriteFile(sys + "/class/power_supply/AC/type", "Mains\n");
  WriteFile(sys + "/class/power_supply/BAT0/type", "Battery\n");
  WriteFile(sys + "/class/power_supply/BAT0/charge_now", "4990000\n");
  WriteFile(sys + "/class/power_supply/BAT0/charge_full", "5500000\n");
  WriteFile(sys + "/class/power_supply/BAT0/status", "Discharging\n");
  WriteFile(sys + "/class/power_supply/BAT0/serial_number", "F5D0123\n");
  WriteFile(sys + "/class/power_supply/BAT1/type", "Battery\n");
  // This battery gives energy instead of charge and has no full figure and no serial number, so it
  // covers the fallbacks.
  WriteFile(sys + "/class/power_supply/BAT1/energy_now", "41000000\n");
  WriteFile(sys + "/class/power_supply/BAT1/status", "Charging\n");
  control::SetSysRoot(sys);

  io_iterator_t iterator = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault,
                                         IOServiceMatching("IOBlockStorageDriver"), &iterator),
            kIOReturnSuccess);
  std::vector<std::string> statistics;
  while (io_object_t entry = IOIteratorNext(iterator)) {
    EXPECT_EQ(StringProperty(entry, "IOClass"), "IOBlockStorageDriver");
    statistics.push_back(StringProperty(entry, "Statistics"));
    IOObjectRelease(entry);
  }
  IOObjectRelease(iterator);
  // Sectors times 512 give bytes: 96000 becomes 49152000 and 14000 becomes 7168000. Milliseconds
  // become nanoseconds: 2500 gives 2500000000 and 9000 gives 9000000000. The second driver, with
  // the unreadable line, has an empty dictionary.
  EXPECT_EQ(statistics,
            (std::vector<std::string>{"Bytes (Read)=49152000,Bytes (Write)=7168000,"
                                      "Operations (Read)=4000,Operations (Write)=700,"
                                      "Total Time (Read)=2500000000,"
                                      "Total Time (Write)=9000000000",
                                      ""}));

  // PCI functions in device-tree order, the bridge before the display behind it.
  EXPECT_EQ(Match("IOPCIDevice", "IOName"),
            (std::vector<std::string>{"pci-bridge", "display", "pci8086,15b7"}));
  // The folder names are hexadecimal and this property is decimal: in 0000:00:1f.6 the device 1f
  // becomes 31, giving "0:31:6".
  EXPECT_EQ(Match("IOPCIDevice", "pcidebug"), (std::vector<std::string>{"0:1:0", "1:0:0", "0:31:6"}));
  EXPECT_EQ(Match("IOPCIDevice", "IOVendor"),
            (std::vector<std::string>{"Intel Corporation", "NVIDIA Corporation",
                                      "Intel Corporation"}));
  // The bridge's vendor is in the id file but its device 1901 is not, so it has a vendor name and
  // the model "Unknown".
  EXPECT_EQ(Match("IOPCIDevice", "IOModel"),
            (std::vector<std::string>{"Unknown", "GP107 [GeForce GTX 1050 Ti]",
                                      "Ethernet Connection (2) I219-LM"}));
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOPCIDevice"),
                                         &iterator),
            kIOReturnSuccess);
  // The first match is the bridge, which is not wanted and is released at once. The second is the
  // display, whose own reference keeps it usable after the iterator is released.
  IOObjectRelease(IOIteratorNext(iterator));
  const io_object_t display = IOIteratorNext(iterator);
  IOObjectRelease(iterator);
  EXPECT_EQ(DataNumber(display, "vendor-id"), 0x10de);
  EXPECT_EQ(DataNumber(display, "device-id"), 0x1c82);
  EXPECT_EQ(DataNumber(display, "class-code"), 0x030000);
  EXPECT_EQ(DataNumber(display, "revision-id"), 2);
  // The name is held as data with its terminating zero, so 8 bytes are expected for a word of 7
  // letters.
  EXPECT_EQ(StringProperty(display, "name"), std::string("display\0", 8));
  io_registry_entry_t bridge = IO_OBJECT_NULL;
  ASSERT_EQ(IORegistryEntryGetParentEntry(display, kIOServicePlane, &bridge), kIOReturnSuccess);
  EXPECT_EQ(StringProperty(bridge, "IOName"), "pci-bridge");
  IOObjectRelease(bridge);
  IOObjectRelease(display);

  struct Battery {
    std::string serial, current, charging;
  };
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault,
                                         IOServiceMatching("AppleSmartBattery"), &iterator),
            kIOReturnSuccess);
  std::vector<std::string> batteries;
  while (io_object_t entry = IOIteratorNext(iterator)) {
    batteries.push_back(StringProperty(entry, "Serial") + "|" +
                        StringProperty(entry, "AppleRawCurrentCapacity") + "|" +
                        StringProperty(entry, "AppleRawMaxCapacity") + "|" +
                        StringProperty(entry, "IsCharging"));
    IOObjectRelease(entry);
  }
  IOObjectRelease(iterator);
  // The /sys figures are divided by 1000: 4990000 gives 4990, and the energy of 41000000 gives
  // 41000 in the same property. Without a serial number the supply's folder name, BAT1, takes its
  // place; without a full figure the property is absent.
  EXPECT_EQ(batteries, (std::vector<std::string>{"F5D0123|4990|5500|false",
                                                 "BAT1|41000|<missing>|true"}));
  // Each kind only for the searches that can find it.
  EXPECT_TRUE(Match("IOMedia", "IOName").size() == 2u);
  // Two media, two storage drivers, three PCI functions and two batteries, nine in all; the mains
  // supply adds none.
  EXPECT_EQ(Match("IOService", "IOName").size(), 2u + 2u + 3u + 2u);
}

// One call into the controller through its own connection, as a client of the platform makes it.
struct SMCRecord {
  // Both directions use this 80-byte layout: the key at 0, the data size at 28, the data type at
  // 32, the status at 40, the command at 42 and the data from 48. The zero initializer matters,
  // since CallSMC fills in only three of the input's fields.
  uint8_t bytes[80] = {};
};

// Command 9 asks for a key's size and type, and command 5 for its bytes, of which `dataSize` are
// wanted. The return value says whether the call was carried out; whether the key exists is told
// by the status byte in `output`.
kern_return_t CallSMC(io_connect_t connection, uint32_t key, uint8_t command, uint32_t dataSize,
                      SMCRecord& output) {
  SMCRecord input;
  std::memcpy(input.bytes, &key, 4);
  std::memcpy(input.bytes + 28, &dataSize, 4);
  input.bytes[42] = command;
  // Tells the call how much room the output has. It must cover the whole record, as a smaller size
  // is refused.
  size_t size = sizeof(output.bytes);
  return IOConnectCallStructMethod(connection, 2, input.bytes, sizeof(input.bytes), output.bytes,
                                   &size);
}

// Packs a name with its first character in the top byte, as the registry does for its own table:
// "TC0D" becomes 0x54433044. The array type takes only four characters and the terminator, so a
// name of another length does not compile.
constexpr uint32_t Key(const char (&name)[5]) {
  return (uint32_t{static_cast<uint8_t>(name[0])} << 24) | (static_cast<uint8_t>(name[1]) << 16) |
         (static_cast<uint8_t>(name[2]) << 8) | static_cast<uint8_t>(name[3]);
}

TEST_F(IOKitRegistry, SystemManagementControllerAnswersTheKeysItWasGiven) {
  control::SetSysRoot("");
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC")),
            IO_OBJECT_NULL);
  // A key of three characters, then a type of three. Both are refused before the registry is
  // touched, so there is still no controller after these two calls.
  EXPECT_FALSE(control::SetSMC(std::map<std::string, control::SMCKey>{{"TC0", {"sp78", {1}}}}));
  EXPECT_FALSE(control::SetSMC(std::map<std::string, control::SMCKey>{{"TC0D", {"sp7", {1}}}}));
  ASSERT_TRUE(control::SetSMC(
      std::map<std::string, control::SMCKey>{{"TC0D", {"sp78", {0x2F, 0x80}}}}));

  const io_service_t smc =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  ASSERT_NE(smc, IO_OBJECT_NULL);
  io_connect_t connection = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceOpen(smc, mach_task_self(), 1, &connection), kIOReturnSuccess);
  // The open connection holds its own reference to the service, so the handle from the search is
  // not needed any longer.
  IOObjectRelease(smc);

  SMCRecord output;
  // Having a connection is not enough: struct calls are refused until selector 0 has opened the
  // client on it.
  EXPECT_EQ(CallSMC(connection, Key("TC0D"), 9, 0, output), kIOReturnNotOpen);
  ASSERT_EQ(IOConnectCallMethod(connection, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr),
            kIOReturnSuccess);
  ASSERT_EQ(CallSMC(connection, Key("TC0D"), 9, 0, output), kIOReturnSuccess);
  uint32_t dataSize = 0;
  uint32_t dataType = 0;
  std::memcpy(&dataSize, output.bytes + 28, 4);
  std::memcpy(&dataType, output.bytes + 32, 4);
  // Status 0 means that the key was found. The size and type beside it are what a client needs
  // before it asks for the bytes.
  EXPECT_EQ(output.bytes[40], 0);
  EXPECT_EQ(dataSize, 2u);
  EXPECT_EQ(dataType, Key("sp78"));

  ASSERT_EQ(CallSMC(connection, Key("TC0D"), 5, 2, output), kIOReturnSuccess);
  EXPECT_EQ(output.bytes[40], 0);
  EXPECT_EQ(output.bytes[48], 0x2F);
  EXPECT_EQ(output.bytes[49], 0x80);
  // `output` still holds 0x80 at byte 49 from the call before, so a zero here shows that the reply
  // overwrites the record and does not only fill in the one byte asked for.
  ASSERT_EQ(CallSMC(connection, Key("TC0D"), 5, 1, output), kIOReturnSuccess);
  EXPECT_EQ(output.bytes[49], 0) << "only the bytes asked for";

  ASSERT_EQ(CallSMC(connection, Key("XXXX"), 9, 0, output), kIOReturnSuccess);
  // A key the controller lacks is not a failed call: the call succeeds and the status byte holds
  // 132.
  EXPECT_EQ(output.bytes[40], 132);
  ASSERT_EQ(CallSMC(connection, Key("XXXX"), 5, 2, output), kIOReturnSuccess);
  EXPECT_EQ(output.bytes[40], 132);
  // Half of the 80-byte record, so the call must refuse it instead of writing past the room it was
  // given.
  size_t small = 40;
  EXPECT_EQ(IOConnectCallStructMethod(connection, 2, output.bytes, 80, output.bytes, &small),
            kIOReturnBadArgument);

  EXPECT_EQ(IOConnectCallMethod(connection, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr),
            kIOReturnSuccess);
  // Selector 1 closes the client but leaves the connection alive, so the answer is that it is not
  // open, not that the argument is bad.
  EXPECT_EQ(CallSMC(connection, Key("TC0D"), 5, 2, output), kIOReturnNotOpen);
  EXPECT_EQ(control::OutstandingReferences(), 1u) << "the open connection";
  EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
  // The first close dropped the only reference, so the id is unknown by now. It is no power
  // connection either, which is the other place a close looks.
  EXPECT_EQ(IOServiceClose(connection), kIOReturnBadArgument);

  // Other services have no user client; without keys the controller is gone.
  CFDictionaryRef p = MakeProperties({{"name", "gpu"}});
  const io_registry_entry_t other = control::AddEntry(Spec({"IOAccelerator"}, p));
  CFRelease(p);
  // The entry is a valid one, so the refusal is for its kind. `connection` still held the old id,
  // and the call clears it before it checks the service.
  EXPECT_EQ(IOServiceOpen(other, mach_task_self(), 0, &connection), kIOReturnUnsupported);
  EXPECT_EQ(connection, IO_OBJECT_NULL);
  // No value at all takes the controller away. An empty map would count as given, and an entry
  // without keys would stay.
  ASSERT_TRUE(control::SetSMC(std::nullopt));
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC")),
            IO_OBJECT_NULL);
}

TEST_F(IOKitRegistry, HIDClientsListTheTemperatureServicesOfTheirCreation) {
  IOHIDEventSystemClientRef empty = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
  ASSERT_NE(empty, nullptr);
  CFArrayRef none = IOHIDEventSystemClientCopyServices(empty);
  ASSERT_NE(none, nullptr);
  // A client without services lists an empty array, not null, so callers can count it without a
  // check.
  EXPECT_EQ(CFArrayGetCount(none), 0);
  CFRelease(none);
  CFRelease(empty);

  // One service with both a name and a temperature, one without a name and one without a
  // temperature.
  control::SetHIDServices({{"pACC MTR Temp Sensor1", 48.25}, {std::nullopt, 30.0}, {"PMU", {}}});
  IOHIDEventSystemClientRef client = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
  // The list is emptied after the client was made and before it is asked. Three services are still
  // expected, so a client must keep the list as it was at its creation.
  control::SetHIDServices({});
  CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
  // The copied array outlives the client; the services in it are borrowed from the array and go
  // with it.
  CFRelease(client);
  ASSERT_EQ(CFArrayGetCount(services), 3);
  std::vector<std::string> seen;
  for (CFIndex i = 0; i < CFArrayGetCount(services); ++i) {
    auto service = (IOHIDServiceClientRef)CFArrayGetValueAtIndex(services, i);
    std::string text;
    CFTypeRef product = IOHIDServiceClientCopyProperty(service, CFSTR("Product"));
    if (product != nullptr) {
      text = CFStringGetCStringPtr(static_cast<CFStringRef>(product), kCFStringEncodingUTF8);
      CFRelease(product);
    }
    EXPECT_EQ(IOHIDServiceClientCopyProperty(service, CFSTR("temperature")), nullptr);
    // Only event type 15 is answered, and type 3 gives null. The field read below is 0xF0000,
    // which is 15 shifted left by 16; its neighbour 0xF0001 reads as 0.
    EXPECT_EQ(IOHIDServiceClientCopyEvent(service, 3, 0, 0), nullptr);
    if (IOHIDEventRef event = IOHIDServiceClientCopyEvent(service, 15, 0, 0)) {
      text += "=" + std::to_string(IOHIDEventGetFloatValue(event, 0xF0000));
      EXPECT_EQ(IOHIDEventGetFloatValue(event, 0xF0001), 0.0);
      CFRelease(event);
    }
    seen.push_back(text);
  }
  CFRelease(services);
  // std::to_string prints six decimals. The nameless service begins with "=", and the one without
  // a temperature has no "=" at all.
  EXPECT_EQ(seen, (std::vector<std::string>{"pACC MTR Temp Sensor1=48.250000", "=30.000000",
                                            "PMU"}));
}

// The bytes of `key` read as a client of the platform reads one: a search, a connection of its
// own, its info, then its bytes. Empty when there is no controller; "132" when it lacks the key.
std::string ReadSMCKey(uint32_t key) {
  const io_service_t smc =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  // Nothing was taken yet, so this path has nothing to release.
  if (smc == IO_OBJECT_NULL) {
    return "";
  }
  io_connect_t connection = IO_OBJECT_NULL;
  EXPECT_EQ(IOServiceOpen(smc, mach_task_self(), 1, &connection), kIOReturnSuccess);
  // Must come after the open, which needs the entry; from then on the connection keeps it alive.
  IOObjectRelease(smc);
  EXPECT_EQ(IOConnectCallMethod(connection, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr),
            kIOReturnSuccess);
  SMCRecord output;
  EXPECT_EQ(CallSMC(connection, key, 9, 0, output), kIOReturnSuccess);
  std::string text;
  if (output.bytes[40] != 0) {
    text = std::to_string(output.bytes[40]);
  } else {
    uint32_t size = 0;
    // The size is copied out before the next call, since that call reuses `output`.
    std::memcpy(&size, output.bytes + 28, 4);
    EXPECT_EQ(CallSMC(connection, key, 5, size, output), kIOReturnSuccess);
    // The data starts at byte 48 of 80, which leaves room for 32 bytes. That is also the most the
    // control interface accepts for a key.
    for (uint32_t i = 0; i < size; ++i) {
      text += (i > 0 ? " " : "") + std::to_string(output.bytes[48 + i]);
    }
  }
  IOConnectCallMethod(connection, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  // The connection counts as an outstanding reference until it is closed, so leaving this out
  // would fail the fixture's check.
  IOServiceClose(connection);
  return text;
}

// The products and temperatures a HID client lists.
std::vector<std::string> HIDSensors() {
  // Meant for lists in which the services have both a product and a temperature, as in the test
  // below. A list with gaps needs the null checks of the test above.
  IOHIDEventSystemClientRef client = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
  CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
  CFRelease(client);
  std::vector<std::string> seen;
  for (CFIndex i = 0; i < CFArrayGetCount(services); ++i) {
    auto service = (IOHIDServiceClientRef)CFArrayGetValueAtIndex(services, i);
    CFTypeRef product = IOHIDServiceClientCopyProperty(service, CFSTR("Product"));
    IOHIDEventRef event = IOHIDServiceClientCopyEvent(service, 15, 0, 0);
    seen.push_back(std::string(CFStringGetCStringPtr(static_cast<CFStringRef>(product),
                                                     kCFStringEncodingUTF8)) +
                   "=" + std::to_string(IOHIDEventGetFloatValue(event, 0xF0000)));
    CFRelease(product);
    CFRelease(event);
  }
  CFRelease(services);
  return seen;
}

TEST_F(IOKitRegistry, WithTheSensorsFeedTheControllerAndTheHIDClientsStandForTheMachine) {
  telemetry::testing::TestRoot root;
  const std::string sys = root.Path() + "/sys";
  const std::string package = sys + "/class/hwmon/hwmon0/temp1_input";
  telemetry::testing::WriteFile(sys + "/class/hwmon/hwmon0/name", "coretemp\n");
  telemetry::testing::WriteFile(package, "52000\n");
  telemetry::testing::WriteFile(sys + "/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  telemetry::testing::WriteFile(sys + "/class/thermal/thermal_zone0/type", "acpitz\n");
  telemetry::testing::WriteFile(sys + "/class/thermal/thermal_zone0/temp", "27800\n");
  control::SetSysRoot(sys);
  control::SetHIDServices({{"PMU tcal", 90.0}});

  // Off, the machine is not looked at.
  setenv("TLM_MACHINE_FEEDS", "none", 1);
  // The tree already holds a processor sensor, so the empty answer is due to the feed being off,
  // not to missing data.
  EXPECT_EQ(ReadSMCKey(Key("TC0D")), "");
  EXPECT_EQ(HIDSensors(), (std::vector<std::string>{"PMU tcal=90.000000"}));

  setenv("TLM_MACHINE_FEEDS", "sensors", 1);
  // The value is in 256ths of a degree over two bytes: 52000 thousandths are 52 degrees, so the
  // bytes are 52 and 0.
  EXPECT_EQ(ReadSMCKey(Key("TC0D")), "52 0");
  // The controller exists but this key is not among those made from the sensors, hence the status
  // 132 and not the empty text.
  EXPECT_EQ(ReadSMCKey(Key("TC0C")), "132");
  // Services from the control interface come first and the machine's follow. A labelled sensor is
  // named by its chip and label, a thermal zone by its type alone; 27800 reads as 27.8.
  EXPECT_EQ(HIDSensors(), (std::vector<std::string>{"PMU tcal=90.000000",
                                                    "coretemp Package id 0=52.000000",
                                                    "acpitz=27.800000"}));
  // Each reading is of its moment.
  telemetry::testing::WriteFile(package, "61250\n");
  // Only the file changed. The search that begins each read refreshes the keys, so 61.25 degrees
  // gives 61 and 0.25 * 256 = 64.
  EXPECT_EQ(ReadSMCKey(Key("TC0D")), "61 64");

  // The control interface's keys, while it gives some, take the machine's place.
  ASSERT_TRUE(control::SetSMC(std::map<std::string, control::SMCKey>{{"TCXC", {"sp78", {1, 2}}}}));
  // Given keys replace the machine's and are not merged with them, so the sensor's key is now
  // unknown.
  EXPECT_EQ(ReadSMCKey(Key("TC0D")), "132");
  EXPECT_EQ(ReadSMCKey(Key("TCXC")), "1 2");
  ASSERT_TRUE(control::SetSMC(std::nullopt));
  // With the given keys withdrawn, the next search reads the sensors again, without any other call
  // to switch back.
  EXPECT_EQ(ReadSMCKey(Key("TC0D")), "61 64");

  // Without a processor sensor there is no controller; without any sensor, no HID service.
  ::unlink(package.c_str());
  // The thermal zone is still there, but it yields no controller key. With an empty table the
  // entry is taken away, so the search itself finds nothing.
  EXPECT_EQ(ReadSMCKey(Key("TC0D")), "");
  control::SetSysRoot(root.Path() + "/empty");
  EXPECT_EQ(HIDSensors(), (std::vector<std::string>{"PMU tcal=90.000000"}));
  // The environment belongs to the process, so the feed is switched off for the tests that run
  // after this one.
  setenv("TLM_MACHINE_FEEDS", "none", 1);
}

// The children (or parents) of an entry in the service plane, by one property each.
std::vector<std::string> Family(io_registry_entry_t entry, bool children, const char* key) {
  // Stays null if the plane or the entry is refused, in which case the check fails and the list
  // comes back empty.
  io_iterator_t iterator = IO_OBJECT_NULL;
  const kern_return_t result =
      children ? IORegistryEntryGetChildIterator(entry, kIOServicePlane, &iterator)
               : IORegistryEntryGetParentIterator(entry, kIOServicePlane, &iterator);
  EXPECT_EQ(result, kIOReturnSuccess);
  std::vector<std::string> values;
  while (io_object_t member = IOIteratorNext(iterator)) {
    values.push_back(StringProperty(member, key));
    IOObjectRelease(member);
  }
  IOObjectRelease(iterator);
  return values;
}

TEST_F(IOKitRegistry, USBDevicesAndTheirInterfacesComeFromSysAndStayBetweenQueries) {
  telemetry::testing::TestRoot root;
  platform::iokit::testing::SysFixture sys(root.Path() + "/sys");
  const std::string hub = "pci0000:00/0000:00:14.0/usb20";
  // The -1 and 0 to 3 before the texts are the serial number indexes. The entry shows them as
  // iSerialNumber, with 0 for the mouse, whose -1 stands for having no descriptors file.
  sys.AddUSBDevice({"usb20", hub, "1d6b", "0003", "0601", "09", 20, 1, "0", 1, "Linux", "xHCI",
                    "0000:00:14.0"});
  sys.AddUSBInterface("20-0", hub, 0, "09");
  // A receiver with two interfaces, and a hub with a device behind its port 4 that has neither
  // a descriptors file nor a serial number.
  sys.AddUSBDevice({"20-1", hub + "/20-1", "05ac", "8290", "0100", "00", 20, 2, "1", 3,
                    "Apple Inc.", "USB Receiver", "C0FFEE"});
  sys.AddUSBInterface("20-1", hub + "/20-1", 0, "03");
  sys.AddUSBInterface("20-1", hub + "/20-1", 1, "01");
  sys.AddUSBDevice({"20-2", hub + "/20-2", "05e3", "0610", "9223", "09", 20, 3, "2", 0, "", "", ""});
  sys.AddUSBDevice({"20-2.4", hub + "/20-2/20-2.4", "046d", "c077", "7200", "00", 20, 4, "2.4", -1,
                    "", "Mouse", ""});
  sys.AddUSBInterface("20-2.4", hub + "/20-2/20-2.4", 0, "03");
  // An interface whose device is not listed is left out.
  sys.Write(sys.Root() + "/devices/stray/9-9:1.0/bInterfaceNumber", "00");
  // The link is listed on the bus, but no device 9-9 was added, so the interface has nothing to
  // belong to.
  ASSERT_EQ(::symlink((sys.Root() + "/devices/stray/9-9:1.0").c_str(),
                      (sys.Root() + "/bus/usb/devices/9-9:1.0").c_str()),
            0);
  control::SetSysRoot(sys.Root());

  // Devices in device-tree order; numbers as the platform keeps them.
  EXPECT_EQ(Match("IOUSBDevice", "idProduct"),
            (std::vector<std::string>{"3", "33424", "1552", "49271"}));
  // The bus number fills the top byte, 20 being 0x14, and each port on the way down takes the next
  // four bits. Port path "2.4" thus gives 0x14240000, and the root hub, with path "0", gives
  // 0x14000000.
  EXPECT_EQ(Match("IOUSBDevice", "locationID"),
            (std::vector<std::string>{std::to_string(0x14000000), std::to_string(0x14100000),
                                      std::to_string(0x14200000), std::to_string(0x14240000)}));
  EXPECT_EQ(Match("IOUSBDevice", "iSerialNumber"),
            (std::vector<std::string>{"1", "3", "0", "0"}));
  // An empty text in the fixture leaves the property out, which is why the hub reads as missing
  // rather than as "".
  EXPECT_EQ(Match("IOUSBDevice", "kUSBProductString"),
            (std::vector<std::string>{"xHCI", "USB Receiver", "<missing>", "Mouse"}));
  EXPECT_EQ(Match("IOUSBDevice", "USB Vendor Name"),
            (std::vector<std::string>{"Linux", "Apple Inc.", "<missing>", "<missing>"}));
  EXPECT_EQ(Match("IOUSBInterface", "bInterfaceClass"),
            (std::vector<std::string>{"9", "3", "1", "3"}));
  // Four devices and four interfaces share this class; the stray interface would make it nine.
  EXPECT_EQ(Match("IOUSBNub").size(), 8u);

  io_iterator_t iterator = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOUSBDevice"),
                                         &iterator),
            kIOReturnSuccess);
  std::vector<io_object_t> devices;
  while (io_object_t device = IOIteratorNext(iterator)) {
    // The handles are kept past the iterator, because the last part of the test needs them after
    // the devices are gone.
    devices.push_back(device);
  }
  IOObjectRelease(iterator);
  ASSERT_EQ(devices.size(), 4u);
  const io_object_t receiver = devices[1];
  EXPECT_EQ(Family(receiver, true, "bInterfaceNumber"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(Family(receiver, false, "idProduct"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(Family(devices[3], false, "idProduct"), (std::vector<std::string>{"1552"}));
  // The root hub's folder lies below a PCI path, yet it has no parent entry in this tree.
  EXPECT_TRUE(Family(devices[0], false, "idProduct").empty());
  // The hub's children are its device and its own interfaces, if any; never what is not USB.
  EXPECT_EQ(Family(devices[2], true, "idProduct"), (std::vector<std::string>{"49271"}));
  io_iterator_t none = 7;
  EXPECT_EQ(IORegistryEntryGetChildIterator(receiver, kIODeviceTreePlane, &none),
            kIOReturnBadArgument);
  EXPECT_EQ(none, IO_OBJECT_NULL);
  EXPECT_EQ(IORegistryEntryGetParentIterator(99999, kIOServicePlane, &none), kIOReturnBadArgument);

  // The same entries at the next query; a device whose folder went away is gone, and so are its
  // interfaces, while a handle held on it stays readable.
  const io_object_t again =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOUSBDevice"));
  // An entry whose classes, properties and parent are unchanged keeps its id from one query to the
  // next, so a client can compare handles.
  EXPECT_EQ(again, devices[0]);
  // The second search took its own reference to the same id, so two releases are due.
  IOObjectRelease(again);
  IOObjectRelease(devices[0]);
  // The interface goes before its device, because its folder lies inside the device's.
  sys.Remove("usb", "20-2.4:1.0", hub + "/20-2/20-2.4/20-2.4:1.0");
  sys.Remove("usb", "20-2.4", hub + "/20-2/20-2.4");
  EXPECT_EQ(Match("IOUSBDevice", "idProduct"), (std::vector<std::string>{"3", "33424", "1552"}));
  EXPECT_EQ(Match("IOUSBInterface").size(), 3u);
  // The removed device is no longer registered and no search finds it, but the handle taken
  // earlier still reads its properties.
  EXPECT_EQ(StringProperty(devices[3], "kUSBProductString"), "Mouse");
  EXPECT_TRUE(Family(devices[2], true, "idProduct").empty());
  // Starts at 1, as the first handle was released above.
  for (size_t i = 1; i < devices.size(); ++i) {
    IOObjectRelease(devices[i]);
  }
  // Switched off, the /sys entries go at the next query.
  control::SetSysRoot("");
  // An empty root describes nothing, and the update then terminates what was registered of the
  // kinds it covers.
  EXPECT_TRUE(Match("IOUSBNub").empty());
}

}  // namespace

namespace {

// The BSD name, MAC bytes and ancestors of each network interface entry:
// "en0 02:..:01 < IOEthernetController < IOUSBHostDevice(product,vendor)".
std::vector<std::string> NetworkInterfaces() {
  io_iterator_t iterator = IO_OBJECT_NULL;
  EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault,
                                         IOServiceMatching("IOEthernetInterface"), &iterator),
            kIOReturnSuccess);
  std::vector<std::string> found;
  while (io_object_t entry = IOIteratorNext(iterator)) {
    std::string text = StringProperty(entry, "BSD Name");
    const std::string mac = StringProperty(entry, "IOMACAddress");
    for (size_t i = 0; mac != "<missing>" && i < mac.size(); ++i) {
      char hex[4];
      // The longest piece is a separator and two digits, which with the terminator fills the 4
      // bytes. The cast to unsigned keeps a byte such as 0xff from being widened as a negative
      // number and printed with extra digits.
      std::snprintf(hex, sizeof(hex), i == 0 ? " %02x" : ":%02x",
                    static_cast<unsigned char>(mac[i]));
      text += hex;
    }
    // `current` starts as the borrowed `entry` and later holds ancestors that the walk itself
    // owns. The comparisons with `entry` below keep the two apart.
    io_registry_entry_t current = entry;
    io_registry_entry_t parent = IO_OBJECT_NULL;
    // Climbs until an entry has no parent, so the text lists the nearest ancestor first.
    while (IORegistryEntryGetParentEntry(current, kIOServicePlane, &parent) == kIOReturnSuccess) {
      if (IOObjectConformsTo(parent, "IOEthernetController")) {
        text += " < controller";
        const std::string model = StringProperty(parent, "IOModel");
        if (model != "<missing>") {
          text += "(" + model + ")";
        }
      } else if (IOObjectConformsTo(parent, "IOUSBHostDevice")) {
        text += " < usb(" + StringProperty(parent, "kUSBProductString") + "," +
                StringProperty(parent, "kUSBVendorString") + ")";
      } else {
        text += " < other";
      }
      if (current != entry) {
        // The child is released only once its parent has been fetched from it. `entry` is skipped,
        // since it is released once at the end of the outer loop.
        IOObjectRelease(current);
      }
      current = parent;
    }
    if (current != entry) {
      // The topmost ancestor is still held when the climb ends. For an interface without parents
      // nothing was taken, and this is skipped.
      IOObjectRelease(current);
    }
    IOObjectRelease(entry);
    found.push_back(text);
  }
  IOObjectRelease(iterator);
  return found;
}

}  // namespace

TEST_F(IOKitRegistry, NetworkInterfacesComeFromSysAndTheirParentsFromTheControl) {
  telemetry::testing::TestRoot root;
  platform::iokit::testing::SysFixture sys(root.Path() + "/sys");
  using telemetry::testing::WriteFile;
  const std::string usbFolder = "pci0000:00/0000:00:14.0/usb1/1-2";
  sys.AddUSBDevice({.name = "1-2",
                    .folder = usbFolder,
                    .vendor = "0bda",
                    .product = "8153",
                    .release = "3100",
                    .devicePath = "2",
                    .manufacturerText = "Realtek",
                    .productText = "USB 10/100/1000 LAN",
                    .serialText = ""});
  sys.AddUSBInterface("1-2", usbFolder, 0, "ff");
  sys.AddPCIFunction("0000:00:1f.6", "0x8086", "0x15b7", "0x020000");
  // Links to the USB interface's folder and not to the device's, so one more level, shown as
  // "other", is expected between the controller and the USB device.
  const std::string usb = sys.Root() + "/devices/" + usbFolder + "/1-2:1.0";
  const std::string pci = sys.Root() + "/devices/pci0000:00/0000:00:1f.6";
  auto link = [&](const std::string& name, const char* type, const char* address,
                  const std::string& device) {
    const std::string folder = sys.Root() + "/class/net/" + name;
    WriteFile(folder + "/type", std::string(type) + "\n");
    WriteFile(folder + "/address", std::string(address) + "\n");
    // An empty `device` makes a virtual link: without the link to a device there is no controller
    // from /sys.
    if (!device.empty()) {
      ASSERT_EQ(::symlink(device.c_str(), (folder + "/device").c_str()), 0);
    }
  };
  link("eno1", "1", "02:00:00:00:00:01", pci);
  link("enx1", "1", "02:00:00:00:00:02", usb);
  // The loopback and the tunnel have types other than 1, Ethernet, and must not be listed.
  link("lo", "772", "00:00:00:00:00:00", "");
  link("tun0", "65534", "", "");
  link("veth0", "1", "02:00:00:00:00:03", "");
  // An address of three bytes instead of six. The interface is still listed, but without a MAC
  // address.
  link("bad0", "1", "02:00:00", "");
  control::SetSysRoot(sys.Root());
  WriteFile(root.Path() + "/pci.ids", "8086  Intel Corporation\n\t15b7  I219-LM\n");
  control::SetPciIdsPath(root.Path() + "/pci.ids");

  // The controllers' parents are the devices' registered entries: a PCI function, or a USB
  // interface below its device. A PCI card's controller is named from the id database, a USB
  // adapter's by its device.
  EXPECT_EQ(NetworkInterfaces(),
            (std::vector<std::string>{"bad0", "eno1 02:00:00:00:00:01 < controller(I219-LM) < other",
                                      "enx1 02:00:00:00:00:02 < controller < other < usb(USB "
                                      "10/100/1000 LAN,Realtek)",
                                      "veth0 02:00:00:00:00:03"}));
  EXPECT_EQ(Match("IOUSBHostDevice", "kUSBVendorString"), std::vector<std::string>{"Realtek"});

  // A controller given for the virtual link, with a USB device above it.
  CFDictionaryRef deviceProperties =
      MakeProperties({{"USB Product Name", "Thunderbolt Ethernet"}, {"USB Vendor Name", "Maker"}});
  const io_registry_entry_t device =
      control::AddEntry(Spec({"IOUSBHostDevice", "IOService"}, deviceProperties));
  CFDictionaryRef controllerProperties = MakeProperties({{"IOModel", "Gigabit"}});
  const io_registry_entry_t controller =
      control::AddEntry(Spec({"IOEthernetController", "IOService"}, controllerProperties, device));
  CFRelease(deviceProperties);
  CFRelease(controllerProperties);
  // An id that names no entry is refused, so it cannot be recorded as a parent.
  EXPECT_FALSE(control::SetInterfaceParent("veth0", 0x7fffffff));
  ASSERT_TRUE(control::SetInterfaceParent("veth0", controller));
  // veth0 sorts last, so back() picks it. The USB names read as missing because this device was
  // given "USB Product Name" and "USB Vendor Name", not the two keys the helper asks for.
  EXPECT_EQ(NetworkInterfaces().back(),
            "veth0 02:00:00:00:00:03 < controller(Gigabit) < usb(<missing>,<missing>)");
  control::RemoveEntry(controller);
  // A given parent is used only while it is registered, so once it is removed the link is
  // described without one, and the USB device above goes with it.
  EXPECT_EQ(NetworkInterfaces().back(), "veth0 02:00:00:00:00:03") << "the parent is gone";
  ASSERT_TRUE(control::SetInterfaceParent("veth0", device));
  // Null is accepted and withdraws the parent set just before, although that device is still
  // registered.
  EXPECT_TRUE(control::SetInterfaceParent("veth0", IO_OBJECT_NULL));
  EXPECT_EQ(NetworkInterfaces().back(), "veth0 02:00:00:00:00:03");
}
