#include "trackers/displayEventTracker/displayEventData.h"

namespace telemetry {

namespace {

// Analytics field type codes of these tables.
constexpr uint32_t kText = 10;
constexpr uint32_t kInt64 = 12;

template <typename T>
PropertyTable ScreenTable(bool quorv) {
  PropertyRow user = Property<&T::m_user>("user");
  PropertyRow domain = Property<&T::m_domain>("domain");
  PropertyRow status = EventData::EventStatusProperty();
  if (quorv) {
    user.Quorv(kText);
    domain.Quorv(kText);
    status.Quorv(kText);
  }
  return PropertyVersions(1, {user, domain, status});
}

template <typename T>
PropertyTable PowerTable(bool quorv) {
  PropertyRow duration = Property<&T::m_durationMillis>("duration_millis");
  PropertyRow status = EventData::EventStatusProperty();
  if (quorv) {
    duration.Quorv(kInt64);
    status.Quorv(kText);
  }
  return PropertyVersions(1, {duration, status});
}

}  // namespace

const PropertyTable ScreenSaverOn::s_apiPropertyDescs = ScreenTable<ScreenSaverOn>(false);
const PropertyTable ScreenSaverOn::s_quorvPropertyDescs = ScreenTable<ScreenSaverOn>(true);
const PropertyTable ScreenSaverOff::s_apiPropertyDescs = ScreenTable<ScreenSaverOff>(false);
const PropertyTable ScreenSaverOff::s_quorvPropertyDescs = ScreenTable<ScreenSaverOff>(true);
const PropertyTable Sleep::s_apiPropertyDescs = PowerTable<Sleep>(false);
const PropertyTable Sleep::s_quorvPropertyDescs = PowerTable<Sleep>(true);
const PropertyTable Wake::s_apiPropertyDescs = PowerTable<Wake>(false);
const PropertyTable Wake::s_quorvPropertyDescs = PowerTable<Wake>(true);

}  // namespace telemetry
