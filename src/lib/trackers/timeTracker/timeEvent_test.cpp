#include "trackers/timeTracker/timeEvent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace telemetry {
namespace {

using std::chrono::microseconds;
using Texts = std::vector<quelt::PlatformString>;

// 2024-03-05 14:07:09.000250 UTC, an even microsecond count.
constexpr int64_t kMarch5Micros = 1709647629000250;

TlmTimePoint At(int64_t micros) {
  return TlmTimePoint(microseconds(micros));
}

TimeEvent EventAt(int64_t micros, int64_t createdMicros = 0) {
  return TimeEvent("Macos params", "Macos override", At(createdMicros), At(micros));
}

const EventProperty& Find(const PropertyList& list, const std::string& name) {
  for (const auto& property : list) {
    if (property.m_name == name) {
      return property;
    }
  }
  throw std::runtime_error("no property " + name);
}

std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const auto& property : list) {
    names.push_back(property.m_name);
  }
  return names;
}

std::vector<std::string> TestFields(int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    names.push_back("test-field" + std::to_string(i));
  }
  return names;
}

std::string Text(const EventData& event, const PropertyList& list, const std::string& name) {
  return Find(list, name).m_toString(event);
}

TEST(TimeEventTest, TablesHoldTheirPropertiesInOrder) {
  TimeEvent event = EventAt(kMarch5Micros);
  EXPECT_EQ(event.GetApiPropertyDescsCount(), 2u);
  EXPECT_EQ(event.GetQuorvPropertyDescsCount(), 2u);

  std::vector<std::string> api1 = {"now",    "now-str", "now-time",      "now-uk",
                                   "now-us", "zones",   "platformParam", "platformOverride"};
  for (const auto& name : TestFields(10)) {
    api1.push_back(name);
  }
  EXPECT_EQ(Names(event.GetApiPropertiesDesc(1)), api1);

  std::vector<std::string> api2 = {
      "now",     "now2",    "now-str",       "now-time",         "now-uk",
      "now-us",  "zones",   "platformParam", "platformOverride", "deltaS",
      "deltaMs", "deltaUs", "deltaNs"};
  for (const auto& name : TestFields(28)) {
    api2.push_back(name);
  }
  for (const char* name : {"opt-now", "opt-now-str", "test-bool", "opt-bool", "opt-zones"}) {
    api2.push_back(name);
  }
  EXPECT_EQ(Names(event.GetApiPropertiesDesc(2)), api2);
  EXPECT_EQ(api1.size(), 18u);
  EXPECT_EQ(api2.size(), 46u);

  EXPECT_EQ(Names(event.GetQuorvPropertiesDesc(1)),
            (std::vector<std::string>{"now", "now-str", "now-time", "now-uk", "now-us", "zones",
                                      "platformParam", "platformOverride"}));
  EXPECT_EQ(Names(event.GetQuorvPropertiesDesc(2)),
            (std::vector<std::string>{"now", "now2", "now-str", "zones", "platformParam",
                                      "platformOverride", "opt-now", "opt-now-str", "test-bool",
                                      "opt-bool", "opt-zones"}));
}

TEST(TimeEventTest, AnalyticsRowsCarryTypeCodesAndIdentityApiRowsNeither) {
  TimeEvent event = EventAt(kMarch5Micros);
  struct Row {
    const char* name;
    uint32_t code;
    bool identity;
  };
  const std::vector<Row> v1 = {{"now", 16, true},
                               {"now-str", 10, false},
                               {"now-time", 10, false},
                               {"now-uk", 10, false},
                               {"now-us", 10, false},
                               {"zones", 22, false},
                               {"platformParam", 10, false},
                               {"platformOverride", 10, false}};
  const std::vector<Row> v2 = {
      {"now", 16, true},       {"now2", 16, true},           {"now-str", 10, false},
      {"zones", 22, false},    {"platformParam", 10, false}, {"platformOverride", 10, false},
      {"opt-now", 16, false},  {"opt-now-str", 10, false},   {"test-bool", 15, false},
      {"opt-bool", 15, false}, {"opt-zones", 21, false}};
  for (auto [version, rows] : {std::pair{1u, v1}, std::pair{2u, v2}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " v" + std::to_string(version));
      const EventProperty& p = Find(event.GetQuorvPropertiesDesc(version), row.name);
      EXPECT_EQ(p.m_quorvFieldType, row.code);
      EXPECT_EQ(p.m_quorvIdentity, row.identity);
    }
  }
  for (unsigned version : {1u, 2u}) {
    for (const auto& p : event.GetApiPropertiesDesc(version)) {
      EXPECT_FALSE(p.m_quorvFieldType.has_value()) << p.m_name;
      EXPECT_FALSE(p.m_quorvIdentity.has_value()) << p.m_name;
    }
  }
}

TEST(TimeEventTest, EvenMicrosecondsFillEveryOptionalOddLeaveThemAll) {
  TimeEvent even = EventAt(kMarch5Micros);
  const PropertyList& v2 = even.GetApiPropertiesDesc(2);
  EXPECT_EQ(Text(even, v2, "test-bool"), "true");
  EXPECT_EQ(Text(even, v2, "opt-bool"), "true");
  EXPECT_EQ(Find(v2, "opt-zones").m_toStringArray(even), (Texts{"+1", "-9"}));
  EXPECT_EQ(Text(even, v2, "opt-now"), Text(even, v2, "now"));
  EXPECT_EQ(Text(even, v2, "opt-now-str"), Text(even, v2, "now-str"));
  for (const char* name : {"opt-now", "opt-now-str", "opt-bool", "opt-zones"}) {
    EXPECT_TRUE(Find(v2, name).m_hasValue(even)) << name;
  }

  TimeEvent odd = EventAt(kMarch5Micros + 1);
  EXPECT_EQ(Text(odd, v2, "test-bool"), "false");
  for (const PropertyList* table : {&v2, &odd.GetQuorvPropertiesDesc(2)}) {
    const PropertyList& list = *table;
    for (const char* name : {"opt-now", "opt-now-str", "opt-bool", "opt-zones"}) {
      const EventProperty& p = Find(list, name);
      EXPECT_FALSE(p.m_hasValue(odd)) << name;
      EXPECT_EQ(p.m_toString(odd), "") << name;
      EXPECT_TRUE(p.m_toStringArray(odd).empty()) << name;
      EXPECT_EQ(p.m_hash(odd), 0u) << name;
    }
  }
}

TEST(TimeEventTest, TimeFormsAreUtcWhateverTheLocalZone) {
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  TimeEvent event = EventAt(kMarch5Micros);
  for (const PropertyList* list :
       {&event.GetApiPropertiesDesc(1), &event.GetQuorvPropertiesDesc(1)}) {
    EXPECT_EQ(Text(event, *list, "now"), "2024-03-05 14:07:09.000250");
    EXPECT_EQ(Text(event, *list, "now-str"), "2024-03-05 14:07:09.000250");
    EXPECT_EQ(Text(event, *list, "now-time"), "14:07:09.000250");
    EXPECT_EQ(Text(event, *list, "now-uk"), "05-03-2024");
    EXPECT_EQ(Text(event, *list, "now-us"), "03-05-2024");
    EXPECT_EQ(Find(*list, "now-uk").m_toStringArray(event), (Texts{"05-03-2024"}));
  }
  const PropertyList& v2 = event.GetApiPropertiesDesc(2);
  EXPECT_EQ(Text(event, v2, "now2"), Text(event, v2, "now"));
  EXPECT_EQ(Text(event, v2, "platformParam"), "Macos params");
  EXPECT_EQ(Text(event, v2, "platformOverride"), "Macos override");
  EXPECT_EQ(Text(event, v2, "test-field28"), "abcdefghijklmnopqrstuvwxyz0123456789");
  unsetenv("TZ");
  tzset();
}

TEST(TimeEventTest, DeltasCountFromTheTrackersCreationInFourUnits) {
  struct Case {
    int64_t elapsedMicros;
    const char* s;
    const char* ms;
    const char* us;
    const char* ns;
  };
  const Case cases[] = {
      {1500000, "1", "1500", "1500000", "1500000000"},
      {999, "0", "0", "999", "999000"},
      // A clock set back: truncation toward zero.
      {-1500500, "-1", "-1500", "-1500500", "-1500500000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.us);
    TimeEvent event = EventAt(kMarch5Micros, kMarch5Micros - c.elapsedMicros);
    const PropertyList& v2 = event.GetApiPropertiesDesc(2);
    EXPECT_EQ(Text(event, v2, "deltaS"), c.s);
    EXPECT_EQ(Text(event, v2, "deltaMs"), c.ms);
    EXPECT_EQ(Text(event, v2, "deltaUs"), c.us);
    EXPECT_EQ(Text(event, v2, "deltaNs"), c.ns);
    EXPECT_TRUE(Find(v2, "deltaNs").m_isDuration);
    EXPECT_EQ(Find(v2, "deltaMs").m_hash(event), static_cast<uint64_t>(c.elapsedMicros / 1000));
  }
}

TEST(TimeEventTest, ListsPrintPerElementAndNeverAsOneText) {
  TimeEvent event = EventAt(kMarch5Micros);
  const EventProperty& apiZones = Find(event.GetApiPropertiesDesc(1), "zones");
  const EventProperty& quorvZones = Find(event.GetQuorvPropertiesDesc(2), "zones");
  const EventProperty& optZones = Find(event.GetQuorvPropertiesDesc(2), "opt-zones");
  EXPECT_EQ(apiZones.m_toStringArray(event), (Texts{"+1", "-8"}));
  EXPECT_EQ(quorvZones.m_toStringArray(event), (Texts{"1", "-8"}));
  EXPECT_EQ(optZones.m_toStringArray(event), (Texts{"+1", "-9"}));
  for (const EventProperty* p : {&apiZones, &quorvZones, &optZones}) {
    EXPECT_EQ(p->m_toString(event), "logic error.  non-printable container");
    EXPECT_TRUE(p->m_isContainer);
    EXPECT_TRUE(p->m_isArithmetic);
    EXPECT_FALSE(p->m_isBoolean);
  }

  // h = first; h ^= (h >> 2) + (h << 6) + e + 0x9e3779b9 with e sign-extended.
  auto combine = [](uint64_t first, int64_t second) {
    uint64_t h = first;
    h ^= (h >> 2) + (h << 6) + static_cast<uint64_t>(second) + 0x9e3779b9ull;
    return h;
  };
  EXPECT_EQ(apiZones.m_hash(event), combine(1, -8));
  EXPECT_EQ(optZones.m_hash(event), combine(1, -9));

  const PropertyList& v2 = event.GetApiPropertiesDesc(2);
  EXPECT_EQ(Find(v2, "test-bool").m_hash(event), 1u);
  EXPECT_EQ(Find(v2, "now").m_hash(event), static_cast<uint64_t>(kMarch5Micros));
  EXPECT_TRUE(Find(v2, "opt-bool").m_isBoolean);
  EXPECT_TRUE(Find(v2, "opt-bool").m_isOptional);
  EXPECT_TRUE(Find(v2, "test-bool").m_isArithmetic);
}

TEST(TimeEventTest, VersionsOutsideOneToTwoThrow) {
  TimeEvent event = EventAt(kMarch5Micros);
  for (unsigned version : {0u, 3u}) {
    try {
      event.GetApiPropertiesDesc(version);
      ADD_FAILURE() << version;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "event properties version out of range");
    }
    try {
      event.GetQuorvPropertiesDesc(version);
      ADD_FAILURE() << version;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Quorv event properties version out of range");
    }
  }
  EXPECT_EQ(event.GetTypeId(), typeid(TimeEvent));
  EXPECT_EQ(event.GetKeyType(1, PropertiesDescType::Api), EventKeyType::None);
}

}  // namespace
}  // namespace telemetry
