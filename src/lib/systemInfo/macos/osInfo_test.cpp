#include <gtest/gtest.h>

#include "macos/utils/cfRef.h"
#include "systemInfo/macos/sysUtils.h"
#include "systemInfo/macos/systemInfoProviders.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

std::string VersionPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
         entries + "</dict>\n</plist>\n";
}

TEST(OSInfo, NameAndVersionFromTheSystemVersionFile) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    OSInfo expected;
  };
  const std::vector<Case> cases = {
      {"no file", "", {"", "", "0", "0"}},
      {"three parts",
       VersionPlist("<key>ProductName</key><string>macOS</string>\n"
                    "<key>ProductVersion</key><string>14.5.1</string>\n"
                    "<key>ProductBuildVersion</key><string>23F79</string>\n"),
       {"macOS", "14.5.1", "14", "5"}},
      {"major only",
       VersionPlist("<key>ProductName</key><string>macOS</string>"
                    "<key>ProductVersion</key><string>14</string>"),
       {"macOS", "14", "14", "0"}},
      {"no version", VersionPlist("<key>ProductName</key><string>macOS</string>"),
       {"macOS", "", "0", "0"}},
      {"version not text", VersionPlist("<key>ProductVersion</key><integer>14</integer>"),
       {"", "", "0", "0"}},
      {"not a property list", "ProductVersion=14.5\n", {"", "", "0", "0"}},
      {"not a dictionary",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", {"", "", "0", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRoot root;
    if (!c.content.empty()) {
      testing::WriteFile(root.Under(kSystemVersionPath), c.content);
    }
    const OSInfo info = GetOSInfo();
    EXPECT_EQ(info.name, c.expected.name);
    EXPECT_EQ(info.version, c.expected.version);
    EXPECT_EQ(info.major, c.expected.major);
    EXPECT_EQ(info.minor, c.expected.minor);
  }
}

TEST(OSInfo, BinaryPropertyListToo) {
  testing::TestRoot root;
  CFRef<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(dictionary.Get(), CFSTR("ProductName"), CFSTR("macOS"));
  CFDictionarySetValue(dictionary.Get(), CFSTR("ProductVersion"), CFSTR("13.6.7"));
  CFRef<CFDataRef> data(CFPropertyListCreateData(nullptr, dictionary.Get(),
                                                 kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  ASSERT_TRUE(data);
  testing::WriteFile(root.Under(kSystemVersionPath),
                     std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.Get())),
                                 static_cast<size_t>(CFDataGetLength(data.Get()))));
  const OSInfo info = GetOSInfo();
  EXPECT_EQ(info.version, "13.6.7");
  EXPECT_EQ(info.minor, "6");
  EXPECT_EQ(SysUtils::GetOSVersion(), (OSVersion{13, 6, 7}));
}

TEST(SysUtils, VersionNumbers) {
  struct Case {
    const char* text;
    OSVersion version;
  };
  const Case cases[] = {
      {"14.5.1", {14, 5, 1}}, {"14", {14, 0, 0}},        {"14.5", {14, 5, 0}},
      {"", {0, 0, 0}},        {"beta", {0, 0, 0}},       {"15.0b3", {15, 0, 0}},
      {"14..2", {14, 0, 2}},  {"99999999999.1", {0, 1, 0}}, {"10.15.7.1", {10, 15, 7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SysUtils::ParseOSVersion(c.text), c.version) << c.text;
  }
}

TEST(SysUtils, NoVersionFileGivesZeros) {
  testing::TestRoot root;
  EXPECT_EQ(SysUtils::GetOSVersion(), (OSVersion{0, 0, 0}));
}

}  // namespace
}  // namespace telemetry::macos
