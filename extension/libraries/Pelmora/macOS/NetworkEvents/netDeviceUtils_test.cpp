// An adapter's model and maker from the registry stand-in, and the sweeps of the interface table.
#include "NetworkEvents/netDeviceUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iokit/Control.h>

#include <map>

#include "Common/testLog.h"

namespace {

using namespace Pelmora;
using ::testing::Contains;
namespace iokit = platform::iokit::control;

// Builds an entry's property dictionary. The caller owns the returned reference and has to release
// it. The type callbacks retain each key and value, so the strings stay valid in the dictionary
// after k and v go out of scope.
CFDictionaryRef Properties(const std::map<std::string, std::string>& values) {
  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [key, value] : values) {
    CFRef<CFStringRef> k = makeCFString(key);
    CFRef<CFStringRef> v = makeCFString(value);
    CFDictionarySetValue(properties, k.get(), v.get());
  }
  return properties;
}

io_registry_entry_t Entry(std::vector<std::string> classes,
                          const std::map<std::string, std::string>& values,
                          io_registry_entry_t parent = IO_OBJECT_NULL) {
  iokit::EntrySpec spec;
  spec.classes = std::move(classes);
  spec.properties = Properties(values);
  spec.parent = parent;
  const io_registry_entry_t entry = iokit::AddEntry(spec);
  CFRelease(spec.properties);
  return entry;
}

class NetDeviceInfoUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iokit::Reset();
    iokit::SetSysRoot("");
  }
  void TearDown() override { iokit::Reset(); }
  // An interface entry of that BSD name under the given parent.
  void Interface(const std::string& name, io_registry_entry_t parent,
                 std::map<std::string, std::string> own = {}) {
    own["BSD Name"] = name;
    Entry({"IOEthernetInterface", "IOService"}, own, parent);
  }

  Pelmora::testing::UnifiedLogCapture m_log;
};

// Each interface covers one rule of the climb to its ancestors. en0 and en1 end at the
// controller's own IOModel; en2, en3 and en6 have a controller without a model, so the USB device
// above it decides.
TEST_F(NetDeviceInfoUtilsTest, TheFirstControllerWithAModelOrUSBDeviceWithAProductAbove) {
  const auto controller = [](std::map<std::string, std::string> values,
                             io_registry_entry_t parent = IO_OBJECT_NULL) {
    return Entry({"IOEthernetController", "IOService"}, values, parent);
  };
  const auto usb = [](std::map<std::string, std::string> values) {
    return Entry({"IOUSBHostDevice", "IOService"}, values);
  };
  Interface("en0", controller({{"IOModel", "I210"}, {"IOVendor", "Intel"}}));
  Interface("en1", controller({{"IOModel", "Built-in"}}));
  // Both product keys are present and kUSBProductString wins; en3 has only "USB Product Name",
  // which then serves.
  Interface("en2", controller({}, usb({{"kUSBProductString", "USB 10/100/1000 LAN"},
                                       {"kUSBVendorString", "Realtek"},
                                       {"USB Product Name", "older name"}})));
  Interface("en3", controller({}, usb({{"USB Product Name", "Dock"}})));
  // en4's parent has a model but not the controller class, and en5 has a model only on the
  // interface entry itself: neither counts. Nor does en6's vendor without a product.
  Interface("en4", Entry({"IOService"}, {{"IOModel", "not a controller"}}));
  Interface("en5", IO_OBJECT_NULL, {{"IOModel", "its own entry"}});
  Interface("en6", controller({}, usb({{"kUSBVendorString", "no product"}})));

  {
    // The block ends the utility's life before the references are counted, so handles that its
    // destructor releases are not taken for leaks.
    NetDeviceInfoUtils utils(std::make_shared<IORegistry>());
    EXPECT_FALSE(utils.getDevicePropByIORegistry("en0")) << "nothing read yet";
    EXPECT_THAT(m_log.lines(), Contains("debug: Did not to get IOEthernetInterfaces"));
    utils.refreshIORegistryData();
    struct Case {
      const char* name;
      std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"en0", std::pair<std::string, std::string>{"I210", "Intel"}},
        {"en1", std::pair<std::string, std::string>{"Built-in", ""}},
        {"en2", std::pair<std::string, std::string>{"USB 10/100/1000 LAN", "Realtek"}},
        {"en3", std::pair<std::string, std::string>{"Dock", ""}},
        {"en4", std::nullopt},
        {"en5", std::nullopt},
        {"en6", std::nullopt},
        {"en9", std::nullopt},
    };
    for (int round = 0; round < 2; ++round) {  // the same answers from the same read
      for (const Case& c : cases) {
        const auto found = utils.getDevicePropByIORegistry(c.name);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
        if (found) {
          EXPECT_EQ(found->model, c.expected->first) << c.name;
          EXPECT_EQ(found->manufacturer, c.expected->second) << c.name;
        }
      }
    }
    // One refresh over data already read, then one whose search fails. en0 was answered before, so
    // getting none now shows that a failed refresh drops the old data.
    utils.refreshIORegistryData();
    iokit::SetMatchingFails(true);
    utils.refreshIORegistryData();
    EXPECT_FALSE(utils.getDevicePropByIORegistry("en0")) << "a failed search reads nothing";
  }
  EXPECT_EQ(iokit::OutstandingReferences(), 0u) << "every handle handed out is released";
}

TEST(NetStatsUtils, OneSweepServesEveryAdapterOnce) {
  int sweeps = 0;
  bool countFails = false;
  // The key is the row number; the row holds name, link rate, received and sent bytes. Row 3 is
  // left out to put a failing row between en0 and en1.
  std::map<uint32_t, system::InterfaceRow> table = {
      {1, {"lo", 0, 10, 10}}, {2, {"en0", 1000000000, 5000, 6000}}, {4, {"en1", 0, 7, 8}}};
  // Captures by reference, so later changes to `table` and `countFails` show in the next sweep.
  NetStatsUtils stats([&]() -> quelt::expected<system::InterfaceTable, int> {
    ++sweeps;
    if (countFails) {
      return quelt::unexpected(EPERM);
    }
    system::InterfaceTable rows;
    for (uint32_t row = 1; row <= 4; ++row) {
      auto found = table.find(row);
      if (found == table.end()) {
        rows.emplace_back(quelt::unexpected(ENXIO));
      } else {
        rows.emplace_back(found->second);
      }
    }
    return rows;
  });
  Pelmora::testing::UnifiedLogCapture log;
  const auto en0 = stats.getStatsProp("en0");
  ASSERT_TRUE(en0);
  EXPECT_EQ(en0->rxLinkRate, 1000000000u);
  EXPECT_EQ(en0->txLinkRate, 1000000000u);
  EXPECT_EQ(en0->ibytes, 5000u);
  EXPECT_EQ(en0->obytes, 6000u);
  // Served from the sweep that en0's request caused, hence still one sweep below.
  EXPECT_EQ(stats.getStatsProp("en1")->obytes, 8u) << "the row after the failed one";
  EXPECT_EQ(sweeps, 1);
  EXPECT_THAT(log.lines(), Contains("error: Error: Failed to get interface data of row 3"));
  table[2].receivedBytes = 9000;
  EXPECT_EQ(stats.getStatsProp("en0")->ibytes, 9000u);
  EXPECT_EQ(sweeps, 2) << "asking again sweeps again";
  countFails = true;
  // en7 is unknown, so asking for it sweeps, and that sweep fails. lo was read by the last good
  // sweep but never asked for; if the failure kept old entries, its row would still be served.
  EXPECT_FALSE(stats.getStatsProp("en7"));
  EXPECT_FALSE(stats.getStatsProp("lo")) << "a failed sweep leaves no entries";
  EXPECT_THAT(log.lines(), Contains("error: Error: Failed to get interface count"));
}

// The tracker's passes, each a list of the adapters whose reports it handles: whatever the
// merged changes make of them, every figure handed out is of a sweep of its own pass.
TEST(NetStatsUtils, EveryPassTakesItsFiguresFromAReadingOfItsOwn) {
  int sweeps = 0;
  // Each sweep counts up the bytes, so that a figure tells the sweep it came from.
  NetStatsUtils stats([&]() -> quelt::expected<system::InterfaceTable, int> {
    ++sweeps;
    const auto bytes = static_cast<uint64_t>(sweeps) * 1000;
    // Sweep 3 gives en0 3000 bytes and en1 3001; divided by 1000, both yield 3.
    return system::InterfaceTable{system::InterfaceRow{"en0", 0, bytes, bytes},
                                  system::InterfaceRow{"en1", 0, bytes + 1, bytes + 1}};
  });
  const std::vector<std::vector<std::string>> passes = {
      {"en0", "en1"},         // both due: one sweep
      {"en0"},                // en1's report waits for a merged property change
      {"en1"},                // its report on its own: not the reading en0's pass left
      {"en1", "en0"},         // the other order
      {"en0"}, {"en0"},       // one adapter only, twice
      {"en1", "en1", "en0"},  // an adapter handled twice in one pass
      {"en1"},
  };
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    // Has to precede the pass's requests. The second pass asks only for en0, and its sweep leaves
    // an unused reading of en1 that the third pass must not be given.
    stats.startPass();
    const int firstSweepOfPass = sweeps + 1;
    for (const std::string& name : passes[pass]) {
      const auto figures = stats.getStatsProp(name);
      ASSERT_TRUE(figures) << "pass " << pass << " " << name;
      // At least, not equal: an adapter asked for twice in one pass may cause a further sweep.
      EXPECT_GE(static_cast<int>(figures->ibytes / 1000), firstSweepOfPass)
          << "pass " << pass << " " << name << " got a reading of an earlier pass";
    }
  }
}

}  // namespace
