// The data of the time tracker's "TimeEvent": synthetic values that exercise the event model.
//
// One object carries one time point shown in five text forms, texts, a list of signed 64-bit
// integers, the time elapsed since its tracker was created in four duration units, a bool and
// four optionals (a time point, a text, a bool and a list of signed 32-bit integers) that are
// all present when the event's microsecond count is even and all absent when it is odd. It has
// two versions of its client API table and two of its analytics table.
//
// Contract:
//  - An object is filled by its constructor and never changed afterwards: one object is shared
//    by every event of a shot and read by the forwarders' threads at the same time.
//  - The four property tables are built during static initialisation and are read-only.
//  - Asking for table version 0 or a version above 2 throws std::out_of_range (see
//    "tracker/eventData.h").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class TimeEvent : public EventDataImpl<TimeEvent> {
 public:
  // The text every "test-field" property carries.
  static constexpr std::string_view kTestText = "abcdefghijklmnopqrstuvwxyz0123456789";

  // An event of the current time, for the tracker created at `trackerCreated`.
  TimeEvent(const quelt::PlatformString& platformParam,
            const quelt::PlatformString& platformOverride, TlmTimePoint trackerCreated);
  // The same at the given time `now` (lets tests choose the even and odd cases and the dates).
  TimeEvent(const quelt::PlatformString& platformParam,
            const quelt::PlatformString& platformOverride, TlmTimePoint trackerCreated,
            TlmTimePoint now);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

 private:
  static PropertyTable BuildApiTables();
  static PropertyTable BuildQuorvTables();

  TlmTimePoint m_now;
  quelt::PlatformString m_nowText;
  std::vector<int64_t> m_zones;
  quelt::PlatformString m_platformParam;
  quelt::PlatformString m_platformOverride;
  std::chrono::duration<int64_t> m_deltaS{};
  std::chrono::duration<int64_t, std::milli> m_deltaMs{};
  std::chrono::duration<int64_t, std::micro> m_deltaUs{};
  std::chrono::duration<int64_t, std::nano> m_deltaNs{};
  quelt::PlatformString m_testText;
  std::optional<TlmTimePoint> m_optNow;
  std::optional<quelt::PlatformString> m_optNowText;
  bool m_testBool = false;
  std::optional<bool> m_optBool;
  std::optional<std::vector<int32_t>> m_optZones;
};

}  // namespace telemetry
