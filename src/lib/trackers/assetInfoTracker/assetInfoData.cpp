#include "trackers/assetInfoTracker/assetInfoData.h"

#include <cmath>
#include <utility>

namespace telemetry {

namespace {

// Analytics field type codes of these tables.
constexpr uint32_t kText = 10;
constexpr uint32_t kUInt64 = 12;
constexpr uint32_t kDouble = 14;
constexpr uint32_t kTime = 16;

// Free space counts as changed from this many megabytes on.
constexpr double kFreeSpaceStepMBytes = 1024.0;

PropertyTable Table(bool quorv) {
  using T = AssetInfoData;
  auto row = [quorv](PropertyRow r, uint32_t code) {
    if (quorv) {
      r.Quorv(code, false);
    }
    return r;
  };
  return PropertyVersions(
      1, {
             row(Property<&T::m_timeZone>("time_zone"), kText),
             row(Property<&T::m_freeSpaceMBytes>("logicaldisk_free_space_mbytes"), kDouble),
             row(Property<&T::m_freeSpacePercentage>("logicaldisk_free_space_percentage"), kDouble),
             row(Property<&T::m_biosVersion>("bios_version"), kText),
             row(Property<&T::m_biosTimestamp>("bios_timestamp"), kTime),
             row(Property<&T::m_processor>("processor"), kText),
             row(Property<&T::m_physicalMemoryBytes>("physical_memory_bytes"), kUInt64),
             row(Property<&T::m_systemType>("system_type"), kText),
         });
}

}  // namespace

const PropertyTable AssetInfoData::s_apiPropertyDescs = Table(false);
const PropertyTable AssetInfoData::s_quorvPropertyDescs = Table(true);

// A copy is a new event: its time is now, and the tracker stamps it anew.
AssetInfoData::AssetInfoData(const AssetInfoData& other)
    : EventDataImpl(),
      m_timeZone(other.m_timeZone),
      m_freeSpaceMBytes(other.m_freeSpaceMBytes),
      m_freeSpacePercentage(other.m_freeSpacePercentage),
      m_physicalMemoryBytes(other.m_physicalMemoryBytes),
      m_processor(other.m_processor),
      m_biosVersion(other.m_biosVersion),
      m_systemType(other.m_systemType),
      m_biosTimestamp(other.m_biosTimestamp) {}

AssetInfoData::AssetInfoData(AssetInfoData&& other) noexcept
    : EventDataImpl(),
      m_timeZone(std::move(other.m_timeZone)),
      m_freeSpaceMBytes(other.m_freeSpaceMBytes),
      m_freeSpacePercentage(other.m_freeSpacePercentage),
      m_physicalMemoryBytes(other.m_physicalMemoryBytes),
      m_processor(std::move(other.m_processor)),
      m_biosVersion(std::move(other.m_biosVersion)),
      m_systemType(std::move(other.m_systemType)),
      m_biosTimestamp(other.m_biosTimestamp) {}

AssetInfoData& AssetInfoData::operator=(const AssetInfoData& other) {
  if (this != &other) {
    m_timeZone = other.m_timeZone;
    m_freeSpaceMBytes = other.m_freeSpaceMBytes;
    m_freeSpacePercentage = other.m_freeSpacePercentage;
    m_biosVersion = other.m_biosVersion;
    m_biosTimestamp = other.m_biosTimestamp;
  }
  return *this;
}

bool AssetInfoData::Equals(const AssetInfoData& other) const {
  // A not-a-number on either side makes the comparison false: changed.
  return m_timeZone == other.m_timeZone &&
         std::fabs(m_freeSpaceMBytes - other.m_freeSpaceMBytes) < kFreeSpaceStepMBytes &&
         m_biosVersion == other.m_biosVersion && m_biosTimestamp == other.m_biosTimestamp &&
         m_processor == other.m_processor && m_systemType == other.m_systemType &&
         m_physicalMemoryBytes == other.m_physicalMemoryBytes;
}

EventKeyType AssetInfoData::GetKeyType(unsigned, PropertiesDescType) const {
  return EventKeyType::Text;
}

EventKey AssetInfoData::GetKey(unsigned, PropertiesDescType) const {
  return EventKey(quelt::PlatformString("single"));
}

}  // namespace telemetry
