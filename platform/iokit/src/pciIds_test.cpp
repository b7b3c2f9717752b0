// The PCI id database's names, from small id files of the test's own.
#include "pciIds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testSupport/testRoot.h"

namespace platform::iokit {
namespace {

using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

// Two vendors, a subsystem line and the classes that follow the vendors.
const char* const kDatabase =
    "# comment 8086  Not a vendor\n"
    "\n"
    "10ec  Realtek Semiconductor Co., Ltd.\n"
    "\t8168  RTL8111/8168/8411 PCI Express Gigabit Ethernet Controller \r\n"
    "\t\t1043 8554  P8P67 and other motherboards\n"
    "8086  Intel Corporation\n"
    "\t15b7  Ethernet Connection (2) I219-LM\n"
    "\t1901  Xeon E3-1200 v5/E3-1500 v5/6th Gen Core Processor PCIe Controller (x16)\n"
    "\tzzzz  Not an id\n"
    "C 02  Network controller\n"
    "\t00  Ethernet controller\n"
    "0002  After the classes\n";

std::string Describe(const PciNames& names) {
  return names.vendor.value_or("<none>") + " | " + names.device.value_or("<none>");
}

TEST(PciIds, NamesOfVendorsAndDevices) {
  TestRoot root;
  const std::string path = root.Path() + "/pci.ids";
  WriteFile(path, kDatabase);
  const std::set<PciId> ids = {{0x8086, 0x15b7}, {0x10ec, 0x8168}, {0x8086, 0x9999},
                               {0x1043, 0x8554}, {0x0002, 0x0000}};
  const auto names = LookUpPciNames(path, ids);
  struct Case {
    PciId id;
    const char* expected;
  };
  const Case cases[] = {
      {{0x8086, 0x15b7}, "Intel Corporation | Ethernet Connection (2) I219-LM"},
      // Trailing blanks and the carriage return are no part of the name.
      {{0x10ec, 0x8168},
       "Realtek Semiconductor Co., Ltd. | RTL8111/8168/8411 PCI Express Gigabit Ethernet "
       "Controller"},
      {{0x8086, 0x9999}, "Intel Corporation | <none>"},
      // A subsystem is no vendor, nor is anything after the classes.
      {{0x1043, 0x8554}, "<none> | <none>"},
      {{0x0002, 0x0000}, "<none> | <none>"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(names.count(c.id), 1u);
    EXPECT_EQ(Describe(names.at(c.id)), c.expected) << std::hex << c.id.first << ":" << c.id.second;
  }
}

TEST(PciIds, AChangedFileIsReadAgainAndAMissingOneNamesNothing) {
  TestRoot root;
  const std::string path = root.Path() + "/pci.ids";
  WriteFile(path, "8086  Intel Corporation\n\t15b7  Old name\n");
  EXPECT_EQ(Describe(LookUpPciNames(path, {{0x8086, 0x15b7}}).at({0x8086, 0x15b7})),
            "Intel Corporation | Old name");
  // Another file in its place (a package upgrade renames a new one over it).
  WriteFile(path + ".new", "8086  Intel Corp.\n\t15b7  I219-LM\n");
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(Describe(LookUpPciNames(path, {{0x8086, 0x15b7}}).at({0x8086, 0x15b7})),
            "Intel Corp. | I219-LM");
  std::filesystem::remove(path);
  EXPECT_EQ(Describe(LookUpPciNames(path, {{0x8086, 0x15b7}}).at({0x8086, 0x15b7})),
            "<none> | <none>");
}

TEST(PciIds, ANameIsBoundedAndMustBeText) {
  TestRoot root;
  const std::string path = root.Path() + "/pci.ids";
  // 255 bytes, then a character of two bytes across the bound.
  const std::string longName = std::string(255, 'a') + "\xc3\xa9" + "tail";
  WriteFile(path, "1234  " + longName + "\n\tabcd  bad \xff\xfe name\n");
  const auto names = LookUpPciNames(path, {{0x1234, 0xabcd}});
  const PciNames& found = names.at({0x1234, 0xabcd});
  EXPECT_EQ(found.vendor, std::string(255, 'a'));
  EXPECT_EQ(found.device, std::nullopt);
}

}  // namespace
}  // namespace platform::iokit
