#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "iokit/Control.h"
#include "macos/utils/cfRef.h"
#include "systemInfo/macos/systemInfoProviders.h"
#include "systemconfiguration/Control.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

namespace iokit = platform::iokit::control;

CFRef<CFMutableDictionaryRef> NewDictionary() {
  return CFRef<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

void SetData(CFMutableDictionaryRef dictionary, CFStringRef key, std::string_view bytes) {
  CFRef<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                     static_cast<CFIndex>(bytes.size())));
  CFDictionarySetValue(dictionary, key, data.Get());
}

void SetNumber(CFMutableDictionaryRef dictionary, CFStringRef key, int64_t value) {
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
  CFDictionarySetValue(dictionary, key, number.Get());
}

TEST(DictionaryReaders, ValuesOfTheRightTypeOnly) {
  auto d = NewDictionary();
  CFDictionarySetValue(d.Get(), CFSTR("text"), CFSTR("Grüße"));
  SetData(d.Get(), CFSTR("data"), std::string("Apple Inc.\0junk", 15));
  SetData(d.Get(), CFSTR("bad data"), "\xff\xfe");
  SetData(d.Get(), CFSTR("empty data"), "");
  SetNumber(d.Get(), CFSTR("number"), 500107862016);
  CFDictionarySetValue(d.Get(), CFSTR("yes"), kCFBooleanTrue);
  CFDictionarySetValue(d.Get(), CFSTR("no"), kCFBooleanFalse);

  EXPECT_EQ(GetStringFromCFDictionary(d.Get(), CFSTR("text")), "Grüße");
  EXPECT_EQ(GetStringFromCFDictionary(d.Get(), CFSTR("data")), "");
  EXPECT_EQ(GetStringFromCFDictionary(d.Get(), CFSTR("missing")), "");
  EXPECT_EQ(GetStringWithDataFromCFDictionary(d.Get(), CFSTR("data")), "Apple Inc.");
  EXPECT_EQ(GetStringWithDataFromCFDictionary(d.Get(), CFSTR("bad data")), "");
  EXPECT_EQ(GetStringWithDataFromCFDictionary(d.Get(), CFSTR("empty data")), "");
  EXPECT_EQ(GetStringWithDataFromCFDictionary(d.Get(), CFSTR("text")), "");
  EXPECT_EQ(GetInt64FromCFDictionary(d.Get(), CFSTR("number")), 500107862016);
  EXPECT_EQ(GetInt64FromCFDictionary(d.Get(), CFSTR("text")), 0);
  EXPECT_TRUE(GetBoolFromCFDictionary(d.Get(), CFSTR("yes")));
  EXPECT_FALSE(GetBoolFromCFDictionary(d.Get(), CFSTR("no")));
  EXPECT_FALSE(GetBoolFromCFDictionary(d.Get(), CFSTR("number")));
  EXPECT_EQ(GetStringFromCFDictionary(nullptr, CFSTR("text")), "");
}

class RegistryProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    iokit::Reset();
    iokit::SetSysRoot("");
  }
  void TearDown() override {
    EXPECT_EQ(iokit::OutstandingReferences(), 0u);
    iokit::Reset();
  }
};

TEST_F(RegistryProviders, HardwareFactsFromThePlatformRoot) {
  const HardwareInfo none = DeviceInfoProvider::GetHardwareInfo();
  EXPECT_EQ(none.processor, "");
  EXPECT_EQ(none.model, "");
  EXPECT_EQ(none.manufacturer, "");
  EXPECT_EQ(none.serialNumber, "");

  auto properties = NewDictionary();
  SetData(properties.Get(), CFSTR("manufacturer"), std::string("Apple Inc.\0", 11));
  CFDictionarySetValue(properties.Get(), CFSTR("IOPlatformSerialNumber"), CFSTR("C02ABC123"));
  iokit::EntrySpec root;
  root.classes = {"IOPlatformExpertDevice"};
  root.properties = properties.Get();
  root.path = "IODeviceTree:/";
  iokit::AddEntry(root);

  const HardwareInfo info = DeviceInfoProvider::GetHardwareInfo();
  EXPECT_EQ(info.manufacturer, "Apple Inc.");
  EXPECT_EQ(info.serialNumber, "C02ABC123");
  const auto processor = DeviceInfoProvider::GetCPUName();
  EXPECT_EQ(info.processor, processor ? *processor : "");
  const auto model = DeviceInfoProvider::GetDeviceModel();
  EXPECT_EQ(info.model, model ? *model : "");
}

TEST_F(RegistryProviders, MediaByBsdNameLaterEntriesWin) {
  auto add = [](const char* name, int64_t size, bool whole, const char* group) {
    auto properties = NewDictionary();
    CFRef<CFStringRef> bsd(CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
    CFDictionarySetValue(properties.Get(), CFSTR("BSD Name"), bsd.Get());
    SetNumber(properties.Get(), CFSTR("Size"), size);
    CFDictionarySetValue(properties.Get(), CFSTR("Whole"), whole ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(properties.Get(), CFSTR("Ejectable"), kCFBooleanFalse);
    if (group != nullptr) {
      CFRef<CFStringRef> text(CFStringCreateWithCString(nullptr, group, kCFStringEncodingUTF8));
      CFDictionarySetValue(properties.Get(), CFSTR("VolGroupMntFromName"), text.Get());
    }
    iokit::EntrySpec entry;
    entry.classes = {"IOMedia"};
    entry.properties = properties.Get();
    iokit::AddEntry(entry);
  };
  add("disk3", 100, true, nullptr);
  add("disk3s1", 10, false, "/dev/disk3s5");
  add("disk3", 200, true, nullptr);
  const MediaMap media = MediaDeviceInfoProvider::GetMediaDeviceInfo();
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media.at("disk3").size, 200);
  EXPECT_TRUE(media.at("disk3").whole);
  EXPECT_FALSE(media.at("disk3s1").whole);
  EXPECT_EQ(media.at("disk3s1").volumeGroupMountedFrom, "/dev/disk3s5");
  EXPECT_FALSE(media.at("disk3s1").removable);

  iokit::SetMatchingFails(true);
  EXPECT_TRUE(MediaDeviceInfoProvider::GetMediaDeviceInfo().empty());
}

TEST(HostFacts, ComputerNameFromTheDynamicStore) {
  namespace sc = platform::systemconfiguration::control;
  sc::SetComputerName("Ada's Mac");
  EXPECT_EQ(GetComputerName(), "Ada's Mac");
  sc::SetComputerName("");
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(GetComputerName(), host);
  sc::Reset();
}

TEST(HostFacts, TimeZoneAbbreviationAndTimestamp) {
  const char* previous = getenv("TZ");
  const std::string saved = previous ? previous : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(GetTimezone(), "UTC");
  setenv("TZ", "XYZ-3", 1);
  tzset();
  EXPECT_EQ(GetTimezone(), "XYZ");
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t stamp = std::stoll(GetCurrentTimestamp());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace telemetry::macos
