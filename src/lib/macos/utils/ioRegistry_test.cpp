#include "macos/utils/ioRegistry.h"

#include <gtest/gtest.h>

#include <string>

#include "iokit/Control.h"
#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"

namespace telemetry::macos {
namespace {

namespace control = platform::iokit::control;

std::string Name(CFDictionaryRef properties) {
  return GetStringFromCFString(
      static_cast<CFStringRef>(CFDictionaryGetValue(properties, CFSTR("name"))));
}

class IORegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::Reset();
    control::SetSysRoot("");
  }
  void TearDown() override {
    EXPECT_EQ(control::OutstandingReferences(), 0u) << "a registry object was not released";
    control::Reset();
  }

  io_registry_entry_t Add(std::vector<std::string> classes, const char* name,
                          io_registry_entry_t parent = IO_OBJECT_NULL, std::string path = {}) {
    CFRef<CFMutableDictionaryRef> properties(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFRef<CFStringRef> text(CreateCFStringFromString(name));
    CFDictionarySetValue(properties.Get(), CFSTR("name"), text.Get());
    control::EntrySpec entry;
    entry.classes = std::move(classes);
    entry.properties = properties.Get();
    entry.parent = parent;
    entry.path = std::move(path);
    return control::AddEntry(entry);
  }
};

TEST_F(IORegistryTest, FirstAcceptedServiceOfAClass) {
  Add({"IOEthernetInterface", "IONetworkInterface"}, "en0");
  Add({"IO80211Interface", "IONetworkInterface"}, "en1");
  Add({"IO80211Interface", "IONetworkInterface"}, "en2");
  IORegistry registry;
  int asked = 0;
  auto item = registry.searchFor("IONetworkInterface", [&](io_registry_entry_t, CFDictionaryRef p) {
    ++asked;
    return Name(p) != "en0";
  });
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Name(item->GetProperties()), "en1");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(registry.searchFor("IONetworkInterface", [](auto, auto) { return false; }), nullptr);
  EXPECT_EQ(registry.searchFor("IOUSBHostDevice", [](auto, auto) { return true; }), nullptr);
  control::SetMatchingFails(true);
  EXPECT_EQ(registry.searchFor("IONetworkInterface", [](auto, auto) { return true; }), nullptr);
}

TEST_F(IORegistryTest, NearestAcceptedAncestor) {
  const auto bus = Add({"IOPCIBridge"}, "bridge");
  const auto device = Add({"IOPCIDevice"}, "device", bus);
  const auto controller = Add({"IOEthernetController"}, "controller", device);
  const auto interface = Add({"IOEthernetInterface"}, "en0", controller);
  IORegistry registry;
  std::vector<std::string> visited;
  auto item = registry.searchForParent(interface, [&](io_registry_entry_t, CFDictionaryRef p) {
    visited.push_back(Name(p));
    return Name(p) == "device" || Name(p) == "bridge";
  });
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetEntry(), device);
  EXPECT_EQ(visited, (std::vector<std::string>{"controller", "device"}));
  EXPECT_EQ(registry.searchForParent(interface, [](auto, auto) { return false; }), nullptr);
  EXPECT_EQ(registry.searchForParent(bus, [](auto, auto) { return true; }), nullptr);
}

TEST_F(IORegistryTest, ConvertersSeeEachEntrysProperties) {
  Add({"IOMedia"}, "disk0");
  Add({"IOMedia"}, "disk1");
  Add({"IOPlatformExpertDevice"}, "root", IO_OBJECT_NULL, "IODeviceTree:/");
  EXPECT_EQ(IORegistry::SearchIORegistry("IOMedia", Name),
            (std::vector<std::string>{"disk0", "disk1"}));
  EXPECT_EQ(IORegistry::FetchFromIORegistryPath("IODeviceTree:/", Name), "root");
  EXPECT_EQ(IORegistry::FetchFromIORegistryPath("IOService:/none", Name), "");
  control::SetMatchingFails(true);
  EXPECT_TRUE(IORegistry::SearchIORegistry("IOMedia", Name).empty());
}

}  // namespace
}  // namespace telemetry::macos
