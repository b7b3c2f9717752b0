#include "systemInfo/macos/linuxFacts.h"

#include <gtest/gtest.h>

namespace telemetry::macos::linux {
namespace {

TEST(LinuxFacts, ProcessorNameFromCpuInfo) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> processor;
  };
  const Case cases[] = {
      {"x86",
       "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
       "\nprocessor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"older ARM", "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\n",
       "ARMv7 Processor rev 4 (v7l)"},
      {"MIPS", "system type\t\t: X\nprocessor\t\t: 0\ncpu model\t\t: MIPS 24Kc V7.4\n",
       "MIPS 24Kc V7.4"},
      {"ARM64 without a name", "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n",
       std::nullopt},
      {"empty value", "model name\t: \n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessorNameFromCpuInfo(c.text), c.processor) << c.name;
  }
}

TEST(LinuxFacts, AttributesLoseTrailingSpaceAndZeros) {
  EXPECT_EQ(TrimAttribute("Standard PC (Q35 + ICH9, 2009)\n"), "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(TrimAttribute(std::string("Raspberry Pi 4\0", 15)), "Raspberry Pi 4");
  EXPECT_EQ(TrimAttribute(" \n"), "");
}

}  // namespace
}  // namespace telemetry::macos::linux
