#include "trackers/foregroundTracker/foregroundTrackerData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace telemetry {
namespace {

using namespace std::chrono_literals;

struct Row {
  const char* name;
  uint32_t code;
};

// The analytics table in its order; both tables list these.
const std::vector<Row> kRows = {
    {"event_status", 10},      {"application", 10},      {"app_path", 10},
    {"name", 10},              {"publisher", 10},        {"version", 10},
    {"pfn", 10},               {"locality", 10},         {"session", 10},
    {"process_id", 10},        {"user", 10},             {"domain", 10},
    {"activation_time", 1000}, {"create_time", 1000},    {"duration_millis", 12},
    {"processor", 10},         {"physical_memory_bytes", 12}, {"system_type", 10},
    {"is_loaded_from_tw", 15}, {"tw_package_id", 23},
};

const EventProperty& Find(const PropertyList& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.m_name == name) {
      return p;
    }
  }
  throw std::logic_error("no property " + name);
}

TEST(ForegroundTrackerData, BothTablesListTheSameRowsOnlyTheAnalyticsOneWithItsMarks) {
  ASSERT_EQ(ForegroundTrackerData::s_quorvPropertyDescs.size(), 1u);
  ASSERT_EQ(ForegroundTrackerData::s_apiPropertyDescs.size(), 1u);
  const PropertyList& quorv = ForegroundTrackerData::s_quorvPropertyDescs[0];
  const PropertyList& api = ForegroundTrackerData::s_apiPropertyDescs[0];
  ASSERT_EQ(quorv.size(), kRows.size());
  ASSERT_EQ(api.size(), kRows.size());
  for (size_t i = 0; i < kRows.size(); ++i) {
    SCOPED_TRACE(kRows[i].name);
    EXPECT_EQ(quorv[i].m_name, kRows[i].name);
    EXPECT_EQ(api[i].m_name, kRows[i].name);
    EXPECT_EQ(quorv[i].m_quorvFieldType, kRows[i].code);
    // Only the status identifies the record.
    EXPECT_EQ(quorv[i].m_quorvIdentity, i == 0);
    EXPECT_FALSE(api[i].m_quorvFieldType.has_value());
    EXPECT_FALSE(api[i].m_quorvIdentity.has_value());
  }
  struct Marks {
    const char* name;
    bool numeric;
    bool boolean;
    bool duration;
  };
  const Marks marks[] = {
      {"session", true, false, false},           {"process_id", true, false, false},
      {"physical_memory_bytes", true, false, false}, {"is_loaded_from_tw", true, true, false},
      {"duration_millis", false, false, true},   {"event_status", false, false, false},
      {"activation_time", false, false, false},
  };
  for (const Marks& m : marks) {
    SCOPED_TRACE(m.name);
    const EventProperty& p = Find(quorv, m.name);
    EXPECT_EQ(bool(p.m_isArithmetic), m.numeric);
    EXPECT_EQ(bool(p.m_isBoolean), m.boolean);
    EXPECT_EQ(bool(p.m_isDuration), m.duration);
  }
}

TEST(ForegroundTrackerData, OnlyVersionOneExists) {
  const ForegroundTrackerData data;
  EXPECT_EQ(data.GetApiPropertyDescsCount(), 1u);
  EXPECT_EQ(data.GetQuorvPropertyDescsCount(), 1u);
  for (unsigned version : {0u, 2u}) {
    EXPECT_THROW(data.GetApiPropertiesDesc(version), std::out_of_range);
    try {
      data.GetQuorvPropertiesDesc(version);
      ADD_FAILURE() << "Quorv version " << version;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Quorv event properties version out of range");
    }
  }
}

TEST(ForegroundTrackerData, TextsAndHashesOfSetAndAbsentValues) {
  ForegroundTrackerData data;
  data.SetEventStatus(EventStatus::Complete);
  data.m_activationTime = TlmTimePoint(std::chrono::microseconds(1'700'000'000'123'456));
  data.m_duration = 6001ms;
  data.m_processId = 4242;
  data.m_user = quelt::PlatformString();
  data.m_physicalMemoryBytes = 17'179'869'184;
  data.m_isLoadedFromTw = true;
  struct Case {
    const char* name;
    bool present;
    std::string text;
    uint64_t hash;
  };
  const Case cases[] = {
      {"event_status", true, "complete", 1},
      {"activation_time", true, "2023-11-14 22:13:20.123456", 1'700'000'000'123'456},
      {"duration_millis", true, "6001", 6001},
      {"process_id", true, "4242", 4242},
      {"physical_memory_bytes", true, "17179869184", 17'179'869'184},
      {"is_loaded_from_tw", true, "true", 1},
      // Present with empty text, unlike the absent ones below.
      {"user", true, "", std::hash<std::string>{}("")},
      {"domain", false, "", 0},
      {"session", false, "", 0},
      {"create_time", false, "", 0},
  };
  const PropertyList& list = data.GetQuorvPropertiesDesc(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventProperty& p = Find(list, c.name);
    EXPECT_EQ(p.m_hasValue(data), c.present);
    EXPECT_EQ(p.m_toString(data), c.text);
    EXPECT_EQ(p.m_hash(data), c.hash);
    EXPECT_EQ(p.m_toStringArray(data).size(), c.present ? 1u : 0u);
  }
}

}  // namespace
}  // namespace telemetry
