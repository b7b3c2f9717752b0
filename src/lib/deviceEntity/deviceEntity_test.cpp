#include "deviceEntity/deviceEntity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace telemetry {
namespace {

TEST(TlmPutFlag, PrintsItsNamesAndSetsInTheirOrder) {
  EXPECT_EQ(fmt::format("{}", TlmPutFlag::Unchanged), "Unchanged");
  EXPECT_EQ(fmt::format("{}", TlmPutFlag::KeyChanged), "KeyChanged");
  EXPECT_EQ(fmt::format("{}", static_cast<TlmPutFlag>(2)), "<unknown>");
  EXPECT_EQ(fmt::format("{}", TlmPutFlags()), "None");
  EXPECT_EQ(fmt::format("{}", TlmPutFlag::Changed | TlmPutFlags(TlmPutFlag::Error)),
            "Error, Changed");
  EXPECT_EQ(fmt::format("{}", TlmPutFlags(0x7F)),
            "Error, NotSupported, New, Unchanged, KeyChanged, Changed");
}

TEST(TlmPutFlag, APutChangesOnlyWhatDiffers) {
  quelt::PlatformString field;
  EXPECT_EQ(TlmPutFrom(field, quelt::PlatformString()), TlmPutFlag::Unchanged);
  EXPECT_EQ(TlmPutFrom(field, quelt::PlatformString("Apple Inc.")), TlmPutFlag::Changed);
  EXPECT_EQ(field, "Apple Inc.");
  EXPECT_EQ(TlmPutFrom(field, quelt::PlatformString("Apple Inc.")), TlmPutFlag::Unchanged);
  // Byte for byte: case and length count.
  EXPECT_EQ(TlmPutFrom(field, quelt::PlatformString("apple inc.")), TlmPutFlag::Changed);
  EXPECT_EQ(TlmPutFrom(field, quelt::PlatformString(std::string("apple inc.\0", 11))),
            TlmPutFlag::Changed);

  const DeviceEntity fresh;
  EXPECT_TRUE(fresh.m_isPresent);
  EXPECT_FALSE(fresh.m_lastRemovalTime);
  EXPECT_EQ(fresh.m_driverPublishedDate, DeviceEntity::kUnknownTime);
  EXPECT_EQ(fresh.m_driverInstallDate, DeviceEntity::kUnknownTime);
}

}  // namespace
}  // namespace telemetry
