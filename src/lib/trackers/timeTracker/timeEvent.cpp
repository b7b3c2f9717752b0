#include "trackers/timeTracker/timeEvent.h"

#include <fmt/format.h>

namespace telemetry {

TimeEvent::TimeEvent(const quelt::PlatformString& platformParam,
                     const quelt::PlatformString& platformOverride, TlmTimePoint trackerCreated)
    : TimeEvent(platformParam, platformOverride, trackerCreated, TlmTimeNow()) {}

TimeEvent::TimeEvent(const quelt::PlatformString& platformParam,
                     const quelt::PlatformString& platformOverride, TlmTimePoint trackerCreated,
                     TlmTimePoint now)
    : m_now(now),
      m_nowText(FormatTimePoint(now)),
      m_zones{1, -8},
      m_platformParam(platformParam),
      m_platformOverride(platformOverride),
      m_testText(kTestText) {
  if (m_now.time_since_epoch().count() % 2 == 0) {
    m_optNow = m_now;
    m_optNowText = m_nowText;
    m_testBool = true;
    m_optBool = true;
    m_optZones = std::vector<int32_t>{1, -9};
  }
  // Integer division truncates toward zero, also for a clock that went backwards.
  const int64_t delta = (m_now - trackerCreated).count();
  m_deltaS = std::chrono::duration<int64_t>(delta / 1000000);
  m_deltaMs = std::chrono::duration<int64_t, std::milli>(delta / 1000);
  m_deltaUs = std::chrono::duration<int64_t, std::micro>(delta);
  m_deltaNs = std::chrono::duration<int64_t, std::nano>(delta * 1000);
}

namespace {

// "test-field1" .. "test-field<count>", all reading the one test text.
template <auto Member>
void AppendTestFields(PropertyList& list, int first, int last) {
  for (int i = first; i <= last; ++i) {
    list.push_back(Property<Member>(fmt::format("test-field{}", i)));
  }
}

}  // namespace

PropertyTable TimeEvent::BuildApiTables() {
  PropertyList v1 = {
      Property<&TimeEvent::m_now>("now"),
      Property<&TimeEvent::m_nowText>("now-str"),
      Property<&TimeEvent::m_now, "{:%H:%M:%S}">("now-time"),
      Property<&TimeEvent::m_now, "{:%d-%m-%Y}">("now-uk"),
      Property<&TimeEvent::m_now, "{:%m-%d-%Y}">("now-us"),
      Property<&TimeEvent::m_zones, "{:+d}">("zones"),
      Property<&TimeEvent::m_platformParam>("platformParam"),
      Property<&TimeEvent::m_platformOverride>("platformOverride"),
  };
  AppendTestFields<&TimeEvent::m_testText>(v1, 1, 10);

  PropertyList v2 = {
      Property<&TimeEvent::m_now>("now"),
      Property<&TimeEvent::m_now>("now2"),
      Property<&TimeEvent::m_nowText>("now-str"),
      Property<&TimeEvent::m_now, "{:%H:%M:%S}">("now-time"),
      Property<&TimeEvent::m_now, "{:%d-%m-%Y}">("now-uk"),
      Property<&TimeEvent::m_now, "{:%m-%d-%Y}">("now-us"),
      Property<&TimeEvent::m_zones, "{:+d}">("zones"),
      Property<&TimeEvent::m_platformParam>("platformParam"),
      Property<&TimeEvent::m_platformOverride>("platformOverride"),
      Property<&TimeEvent::m_deltaS>("deltaS"),
      Property<&TimeEvent::m_deltaMs>("deltaMs"),
      Property<&TimeEvent::m_deltaUs>("deltaUs"),
      Property<&TimeEvent::m_deltaNs>("deltaNs"),
  };
  AppendTestFields<&TimeEvent::m_testText>(v2, 1, 28);
  PropertyList tail = {
      Property<&TimeEvent::m_optNow>("opt-now"),
      Property<&TimeEvent::m_optNowText>("opt-now-str"),
      Property<&TimeEvent::m_testBool>("test-bool"),
      Property<&TimeEvent::m_optBool>("opt-bool"),
      Property<&TimeEvent::m_optZones, "{:+d}">("opt-zones"),
  };
  v2.insert(v2.end(), tail.begin(), tail.end());
  return PropertyTable{std::move(v1), std::move(v2)};
}

PropertyTable TimeEvent::BuildQuorvTables() {
  // Type codes: 10 text (also the time-of-day and date forms), 15 bool, 16 a full time point,
  // 21 a list of signed 32-bit integers, 22 a list of signed 64-bit integers.
  PropertyList v1 = {
      Property<&TimeEvent::m_now>("now").Quorv(16, true),
      Property<&TimeEvent::m_nowText>("now-str").Quorv(10),
      Property<&TimeEvent::m_now, "{:%H:%M:%S}">("now-time").Quorv(10),
      Property<&TimeEvent::m_now, "{:%d-%m-%Y}">("now-uk").Quorv(10),
      Property<&TimeEvent::m_now, "{:%m-%d-%Y}">("now-us").Quorv(10),
      Property<&TimeEvent::m_zones>("zones").Quorv(22),
      Property<&TimeEvent::m_platformParam>("platformParam").Quorv(10),
      Property<&TimeEvent::m_platformOverride>("platformOverride").Quorv(10),
  };
  PropertyList v2 = {
      Property<&TimeEvent::m_now>("now").Quorv(16, true),
      Property<&TimeEvent::m_now>("now2").Quorv(16, true),
      Property<&TimeEvent::m_nowText>("now-str").Quorv(10),
      Property<&TimeEvent::m_zones>("zones").Quorv(22),
      Property<&TimeEvent::m_platformParam>("platformParam").Quorv(10),
      Property<&TimeEvent::m_platformOverride>("platformOverride").Quorv(10),
      Property<&TimeEvent::m_optNow>("opt-now").Quorv(16),
      Property<&TimeEvent::m_optNowText>("opt-now-str").Quorv(10),
      Property<&TimeEvent::m_testBool>("test-bool").Quorv(15),
      Property<&TimeEvent::m_optBool>("opt-bool").Quorv(15),
      Property<&TimeEvent::m_optZones, "{:+d}">("opt-zones").Quorv(21),
  };
  return PropertyTable{std::move(v1), std::move(v2)};
}

const PropertyTable TimeEvent::s_apiPropertyDescs = TimeEvent::BuildApiTables();
const PropertyTable TimeEvent::s_quorvPropertyDescs = TimeEvent::BuildQuorvTables();

}  // namespace telemetry
