// The SMC and HID temperature readers over the IOKit stand-in's controller and services.
#include "External/SMC.h"

#include <gtest/gtest.h>

#include <iokit/Control.h>
#include <iokit/HIDEventSystem.h>  // with External/hidEventSystem.h: the declarations agree

#include <cstring>
#include <map>
#include <string>

#include "Common/cfUtils.h"
#include "External/hidEventSystem.h"

namespace {

namespace iokit = platform::iokit::control;

// Packs the characters apart from the library's own code, so the comparisons below set two
// computations against each other.
constexpr uint32_t Key(const char (&name)[5]) {
  return (uint32_t{static_cast<uint8_t>(name[0])} << 24) | (uint32_t{static_cast<uint8_t>(name[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(name[2])} << 8) | static_cast<uint8_t>(name[3]);
}

class SMCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iokit::Reset();
    iokit::SetSysRoot("");
  }
  void TearDown() override {
    EXPECT_EQ(iokit::OutstandingReferences(), 0u) << "every connection closed";
    iokit::Reset();
  }
};

TEST_F(SMCTest, KeyConstantsAreTheirFourCharacters) {
  // The literal pins the byte order; two packings that were reversed alike would still agree with
  // each other.
  EXPECT_EQ(SMCKeyTC0D, 0x54433044u);
  EXPECT_EQ(SMCKeyTCXC, Key("TCXC"));
  EXPECT_EQ(SMCKeyCUS1, Key("CUS1"));
  EXPECT_EQ(SMCKeyTC0C, Key("TC0C"));
  EXPECT_EQ(SMCKeyTCAD, Key("TCAD"));
}

TEST_F(SMCTest, TemperaturesOfTwoByteKeys) {
  // 0xAF & 0x7F is 0x2F, or 47, so TC0C reads the same as TC0D; CUS1 gives 48 + 0x40 / 256 =
  // 48.25. The type texts play no part, as the reader does not look at dataType.
  ASSERT_TRUE(iokit::SetSMC(std::map<std::string, iokit::SMCKey>{
      {"TC0D", {"sp78", {0x2F, 0x80}}},
      {"TC0C", {"sp78", {0xAF, 0x80}}},
      {"TCAD", {"sp78", {0x00, 0x00}}},
      {"TCXC", {"ui8 ", {0x30}}},
      {"CUS1", {"sp78", {0x30, 0x40, 0x50}}},
  }));
  struct Case {
    uint32_t key;
    bool read;
    double degrees;
  };
  const Case cases[] = {
      {Key("TC0D"), true, 47.5},
      {Key("TC0C"), true, 47.5},  // the sign bit is dropped
      {Key("TCAD"), true, 0.0},
      {Key("TCXC"), false, 0.0},  // one data byte only
      {Key("CUS1"), true, 48.25},  // three: the first two are read
      {Key("ZZZZ"), false, 0.0},  // unknown to the controller
  };
  for (const Case& c : cases) {
    // No row expects -1, so a 0.0 afterwards shows that the function wrote the value on failure as
    // well.
    double degrees = -1;
    EXPECT_EQ(SMCGetCPUTemperature(c.key, &degrees), c.read) << std::hex << c.key;
    EXPECT_EQ(degrees, c.degrees) << std::hex << c.key;
  }
  EXPECT_TRUE(SMCGetCPUTemperature(Key("TC0D"), nullptr));
}

TEST_F(SMCTest, ReadKeyDeliversAtMostTheKeysBytes) {
  ASSERT_TRUE(iokit::SetSMC(std::map<std::string, iokit::SMCKey>{
      {"TC0D", {"sp78", {0x2F, 0x80}}}, {"BIG1", {"ch8*", std::vector<uint8_t>(32, 7)}}}));
  uint8_t buffer[40];
  // The fill tells zeroed bytes (2 and 3) from untouched ones (4 onward).
  std::memset(buffer, 0xEE, sizeof(buffer));
  uint32_t size = 4;
  EXPECT_EQ(SMCReadKey(Key("TC0D"), buffer, &size), 0u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 0x2F);
  EXPECT_EQ(buffer[1], 0x80);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(buffer[4], 0xEE) << "nothing past the given size is touched";

  // The buffer offers 40 bytes and the key has 32, which is also all the record can hold.
  size = sizeof(buffer);
  EXPECT_EQ(SMCReadKey(Key("BIG1"), buffer, &size), 0u);
  EXPECT_EQ(size, 32u);

  size = 2;
  EXPECT_EQ(SMCReadKey(Key("ZZZZ"), buffer, &size), 0xE00002F0u);
  // The arguments are checked before the buffer is cleared, so the null pointers are not followed.
  EXPECT_EQ(SMCReadKey(0, buffer, &size), 0xE00002DEu);
  EXPECT_EQ(SMCReadKey(Key("TC0D"), nullptr, &size), 0xE00002DEu);
  EXPECT_EQ(SMCReadKey(Key("TC0D"), buffer, nullptr), 0xE00002DEu);
}

TEST_F(SMCTest, WithoutAControllerEveryReadFails) {
  SMCKeyData_t input{};
  SMCKeyData_t output{};
  // No controller was set after the reset, so the service lookup itself fails.
  EXPECT_EQ(SMCCallFunction(2, &input, &output), 0xE00002F0u);
  double degrees = -1;
  EXPECT_FALSE(SMCGetCPUTemperature(SMCKeyTC0D, &degrees));
  EXPECT_EQ(degrees, 0.0);
  // Starts non-zero to show that the buffer is cleared even though the read fails.
  uint8_t buffer[2] = {1, 1};
  uint32_t size = 2;
  EXPECT_NE(SMCReadKey(SMCKeyTC0D, buffer, &size), 0u);
  EXPECT_EQ(buffer[0], 0);
}

// name → degrees of the sensors dictionary.
std::map<std::string, double> Sensors() {
  Pelmora::CFRef<CFDictionaryRef> sensors(ReadM1Sensors());
  std::map<std::string, double> values;
  // The lambda captures nothing, so it converts to the C function pointer wanted here; the map
  // travels through the context argument.
  CFDictionaryApplyFunction(
      sensors.get(),
      [](const void* key, const void* value, void* context) {
        (*static_cast<std::map<std::string, double>*>(context))[*Pelmora::stringFrom(key)] =
            *Pelmora::doubleFrom(value);
      },
      &values);
  return values;
}

TEST_F(SMCTest, HIDSensorsByProductName) {
  EXPECT_TRUE(Sensors().empty());
  // Five services leave two entries: one has no name, one has no event, and the last replaces the
  // 48.2 of the first with 49.5.
  iokit::SetHIDServices({{"pACC MTR Temp Sensor1", 48.2},
                         {"PMU tcal", 60.0},
                         {std::nullopt, 99.0},
                         {"no event", std::nullopt},
                         {"pACC MTR Temp Sensor1", 49.5}});
  EXPECT_EQ(Sensors(),
            (std::map<std::string, double>{{"pACC MTR Temp Sensor1", 49.5}, {"PMU tcal", 60.0}}));
}

}  // namespace
