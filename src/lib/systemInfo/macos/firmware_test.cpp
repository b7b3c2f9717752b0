#include <gtest/gtest.h>

#include "systemInfo/macos/systemInfoProviders.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

TEST(Firmware, VersionFromTheHardwareReport) {
  struct Case {
    const char* name;
    const char* output;
    const char* version;
  };
  const Case cases[] = {
      {"firmware version",
       R"({"SPHardwareDataType":[{"boot_rom_version":"old","system_firmware_version":"10151.121.1"}]})",
       "10151.121.1"},
      {"only the boot ROM", R"({"SPHardwareDataType":[{"boot_rom_version":"476.0.0.0.0"}]})",
       "476.0.0.0.0"},
      {"firmware version not text",
       R"({"SPHardwareDataType":[{"system_firmware_version":7,"boot_rom_version":"b"}]})", "b"},
      {"neither", R"({"SPHardwareDataType":[{"machine_model":"Mac14,2"}]})", "Unknown"},
      {"empty array", R"({"SPHardwareDataType":[]})", "Unknown"},
      {"array of text", R"({"SPHardwareDataType":["x"]})", "Unknown"},
      {"not an array", R"({"SPHardwareDataType":{"boot_rom_version":"b"}})", "Unknown"},
      {"other report", R"({"SPDisplaysDataType":[]})", "Unknown"},
      {"top level array", R"([{"SPHardwareDataType":[]}])", "Unknown"},
      {"not JSON", "Hardware:\n  Boot ROM Version: 1\n", "Unknown"},
      {"cut short", R"({"SPHardwareDataType":[{"boot_rom_version":"b")", "Unknown"},
      {"empty", "", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFirmwareVersion(c.output), c.version) << c.name;
  }
}

TEST(Firmware, RunsTheProfilerAtItsFixedPath) {
  testing::TestRoot root;
  const std::string tool = root.Under(kSystemProfilerPath);
  const std::string argsFile = root.Path() + "/args";
  EXPECT_EQ(GetFirmwareVersion(), "Unknown");  // no tool

  testing::WriteScript(tool, "echo \"$@\" > '" + argsFile +
                                 "'\n"
                                 "echo '{\"SPHardwareDataType\":[{\"boot_rom_version\":\"1.2\"}]}'");
  EXPECT_EQ(GetFirmwareVersion(), "1.2");
  EXPECT_EQ(testing::ReadFile(argsFile), "SPHardwareDataType -json -detailLevel full\n");

  testing::WriteScript(tool,
                       "echo '{\"SPHardwareDataType\":[{\"boot_rom_version\":\"1.2\"}]}'\nexit 1");
  EXPECT_EQ(GetFirmwareVersion(), "Unknown");
  testing::WriteScript(tool, "kill -TERM $$");
  EXPECT_EQ(GetFirmwareVersion(), "Unknown");
}

}  // namespace
}  // namespace telemetry::macos
