#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "iokit/Control.h"
#include "testSupport/testRoot.h"

namespace {

using platform::iokit::control::EntrySpec;
namespace control = platform::iokit::control;

EntrySpec Spec(std::vector<std::string> classes, CFDictionaryRef properties,
               io_registry_entry_t parent = IO_OBJECT_NULL, std::string path = {}) {
  EntrySpec entry;
  entry.classes = std::move(classes);
  entry.properties = properties;
  entry.parent = parent;
  entry.path = std::move(path);
  return entry;
}

class IOKitRegistry : public ::testing::Test {
 protected:
  void SetUp() override { control::Reset(); }
  void TearDown() override {
    EXPECT_EQ(control::OutstandingReferences(), 0u);
    control::Reset();
  }
};

CFDictionaryRef MakeProperties(const std::map<std::string, std::string>& values) {
  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [key, value] : values) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(properties, k, v);
    CFRelease(k);
    CFRelease(v);
  }
  return properties;
}

std::string StringProperty(io_registry_entry_t entry, const char* key) {
  CFMutableDictionaryRef properties = nullptr;
  if (IORegistryEntryCreateCFProperties(entry, &properties, nullptr, 0) != kIOReturnSuccess) {
    return "<no properties>";
  }
  std::string text = "<missing>";
  const void* value = CFDictionaryGetValue(properties, __CFStringMakeConstantString(key));
  if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
    text = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  } else if (value != nullptr && CFGetTypeID(value) == CFDataGetTypeID()) {
    const auto data = static_cast<CFDataRef>(value);
    text.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                static_cast<size_t>(CFDataGetLength(data)));
  } else if (value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID()) {
    text = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
  } else if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID()) {
    int64_t number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
    text = std::to_string(number);
  }
  CFRelease(properties);
  return text;
}

// Names of the entries a class matches, by their "name" (or "BSD Name") property.
std::vector<std::string> Match(const char* className, const char* key = "name") {
  io_iterator_t iterator = IO_OBJECT_NULL;
  EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className),
                                         &iterator),
            kIOReturnSuccess);
  std::vector<std::string> names;
  while (io_object_t entry = IOIteratorNext(iterator)) {
    names.push_back(StringProperty(entry, key));
    IOObjectRelease(entry);
  }
  IOObjectRelease(iterator);
  return names;
}

TEST_F(IOKitRegistry, MatchesEveryClassAnEntryDerivesFromInRegistrationOrder) {
  control::SetSysRoot("");
  CFDictionaryRef first = MakeProperties({{"name", "en0"}});
  CFDictionaryRef second = MakeProperties({{"name", "en1"}});
  CFDictionaryRef other = MakeProperties({{"name", "usb"}});
  control::AddEntry(Spec({"IOEthernetInterface", "IONetworkInterface", "IOService"}, first));
  control::AddEntry(Spec({"IOUSBHostDevice", "IOService"}, other));
  control::AddEntry(Spec({"IO80211Interface", "IONetworkInterface", "IOService"}, second));
  CFRelease(first);
  CFRelease(second);
  CFRelease(other);

  EXPECT_EQ(Match("IONetworkInterface"), (std::vector<std::string>{"en0", "en1"}));
  EXPECT_EQ(Match("IOEthernetInterface"), (std::vector<std::string>{"en0"}));
  EXPECT_EQ(Match("IOService").size(), 3u);
  EXPECT_TRUE(Match("IOMedia").empty());

  io_iterator_t iterator = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOUSBHostDevice"),
                                         &iterator),
            kIOReturnSuccess);
  const io_object_t usb = IOIteratorNext(iterator);
  EXPECT_TRUE(IOObjectConformsTo(usb, "IOService"));
  EXPECT_TRUE(IOObjectConformsTo(usb, "IOUSBHostDevice"));
  EXPECT_FALSE(IOObjectConformsTo(usb, "IONetworkInterface"));
  EXPECT_FALSE(IOObjectConformsTo(iterator, "IOService"));
  IOObjectRelease(usb);
  IOObjectRelease(iterator);
}

TEST_F(IOKitRegistry, ParentsInTheServicePlaneUpToTheTop) {
  control::SetSysRoot("");
  CFDictionaryRef p1 = MakeProperties({{"name", "controller"}});
  CFDictionaryRef p2 = MakeProperties({{"name", "interface"}});
  const io_registry_entry_t controller = control::AddEntry(Spec({"IOPCIDevice"}, p1));
  const io_registry_entry_t interface =
      control::AddEntry(Spec({"IONetworkInterface"}, p2, controller));
  CFRelease(p1);
  CFRelease(p2);

  io_registry_entry_t parent = IO_OBJECT_NULL;
  ASSERT_EQ(IORegistryEntryGetParentEntry(interface, kIOServicePlane, &parent), kIOReturnSuccess);
  EXPECT_EQ(parent, controller);
  EXPECT_EQ(StringProperty(parent, "name"), "controller");
  io_registry_entry_t top = IO_OBJECT_NULL;
  EXPECT_EQ(IORegistryEntryGetParentEntry(parent, kIOServicePlane, &top), kIOReturnNoDevice);
  EXPECT_EQ(top, IO_OBJECT_NULL);
  EXPECT_EQ(IORegistryEntryGetParentEntry(interface, kIODeviceTreePlane, &top),
            kIOReturnBadArgument);
  IOObjectRelease(parent);
}

TEST_F(IOKitRegistry, RemovedEntryStaysReadableWhileReferenced) {
  control::SetSysRoot("");
  CFDictionaryRef p = MakeProperties({{"name", "gone"}});
  const io_registry_entry_t entry = control::AddEntry(Spec({"IOMedia"}, p, IO_OBJECT_NULL, "X:/"));
  CFRelease(p);
  io_registry_entry_t held = IORegistryEntryFromPath(kIOMainPortDefault, "X:/");
  ASSERT_EQ(held, entry);
  control::RemoveEntry(entry);
  EXPECT_EQ(StringProperty(held, "name"), "gone");
  EXPECT_TRUE(Match("IOMedia").empty());
  EXPECT_EQ(IORegistryEntryFromPath(kIOMainPortDefault, "X:/"), IO_OBJECT_NULL);
  EXPECT_EQ(IOObjectRelease(held), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(held), kIOReturnBadArgument);
}

TEST_F(IOKitRegistry, FailedMatchingAndBadArguments) {
  control::SetMatchingFails(true);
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
  control::SetSysRoot(sys);

  EXPECT_EQ(Match("IOMedia", "BSD Name"),
            (std::vector<std::string>{"loop1", "sda", "sda1", "sda2", "sdb"}));

  struct Expected {
    std::string name, whole, leaf, removable, ejectable, size;
  };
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

  const io_registry_entry_t platformRoot =
      IORegistryEntryFromPath(kIOMainPortDefault, "IODeviceTree:/");
  ASSERT_NE(platformRoot, IO_OBJECT_NULL);
  EXPECT_EQ(StringProperty(platformRoot, "manufacturer"), std::string("Maker Inc.\0", 11));
  EXPECT_EQ(StringProperty(platformRoot, "IOPlatformSerialNumber"), "C02XYZ");
  EXPECT_EQ(StringProperty(platformRoot, "model"), "<missing>");
  IOObjectRelease(platformRoot);
}

}  // namespace
