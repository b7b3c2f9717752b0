// The data of the asset information tracker's snapshot entity "asset_info": the machine's time
// zone, free disk space, firmware, processor, memory and system type, always under the one
// key "single".
//
// Contract:
//  - Assignment copies only the facts that a refresh may carry over from the stored snapshot
//    (time zone, both disk values, firmware version and date); the processor, memory size and
//    system type of the target stay.
//  - Equals compares every fact but the free-space percentage; free space counts as changed
//    only when it moved by 1024 MB or more (or either side is not a number).
//  - A firmware date that is not known has no value (empty text and list, hash 0).
//  - One version of each table; both list the same properties. The tables are built during
//    static initialisation and are read-only.
#pragma once

#include <cstdint>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class AssetInfoData : public EventDataImpl<AssetInfoData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  AssetInfoData() = default;
  AssetInfoData(const AssetInfoData& other);
  AssetInfoData(AssetInfoData&& other) noexcept;
  AssetInfoData& operator=(const AssetInfoData& other);

  bool Equals(const AssetInfoData& other) const;

  EventKeyType GetKeyType(unsigned version, PropertiesDescType type) const override;
  EventKey GetKey(unsigned version, PropertiesDescType type) const override;

  quelt::PlatformString m_timeZone;
  double m_freeSpaceMBytes = 0.0;
  double m_freeSpacePercentage = 0.0;
  uint64_t m_physicalMemoryBytes = 0;
  quelt::PlatformString m_processor;
  quelt::PlatformString m_biosVersion;
  quelt::PlatformString m_systemType;
  std::optional<TlmTimePoint> m_biosTimestamp;  // none when the firmware date is unknown
};

}  // namespace telemetry
