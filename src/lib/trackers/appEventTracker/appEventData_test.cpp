/*
 * Checks the event data classes through their property tables: the columns of each table, the
 * range of versions, and the text and hash a property yields for a filled object. The expected
 * columns are written out by hand as name and type code, and one helper appends the shared device
 * and package columns, so a renamed, moved or retyped field fails here. The tests read the static
 * tables and their own local objects, so they do not depend on the order they run in.
 */
#include "trackers/appEventTracker/appEventData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace telemetry {
namespace {

using namespace std::chrono_literals;

struct Column {
  const char* name;
  uint32_t code;
};

// Comparing all the names as one list makes a missing or misplaced column show up in a single
// failure message.
std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const auto& p : list) {
    names.push_back(p.m_name);
  }
  return names;
}

// The result refers into `list`, so the list must outlive it. A missing name throws, which fails
// the test at once instead of leaving a reference to nothing.
const EventProperty& Find(const PropertyList& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.m_name == name) {
      return p;
    }
  }
  throw std::logic_error("no property " + name);
}

// The order matters twice: it is the order expected in the tables, and WithTail takes a prefix of
// it.
const std::vector<Column> kTail = {{"processor", 10},
                                   {"physical_memory_bytes", 12},
                                   {"system_type", 10},
                                   {"is_loaded_from_tw", 15},
                                   {"tw_package_id", 23}};

// `tail` must not exceed the five entries of kTail. With 3, as for the change event, the result
// ends in processor, physical_memory_bytes and system_type, without the two tw columns.
std::vector<Column> WithTail(std::vector<Column> columns, size_t tail = 5) {
  columns.insert(columns.end(), kTail.begin(), kTail.begin() + static_cast<long>(tail));
  return columns;
}

TEST(AppEventData, EachClassHasAnEmptyClientTableAndItsAnalyticsTable) {
  // One list serves both degradation classes because their fields all come from DegradationData
  // and its bases: ten columns here plus the five of the tail.
  const std::vector<Column> degradation =
      WithTail({{"event_status", 10}, {"application", 10}, {"object_type", 10},
                {"app_path", 10}, {"version", 10}, {"name", 10}, {"publisher", 10},
                {"app_vendor", 10}, {"duration_millis", 12},
                {"load_degradation_time_millis", 12}});
  const struct {
    const char* what;
    const PropertyTable& api;
    const PropertyTable& quorv;
    std::vector<Column> columns;
  } classes[] = {
      {"hang", AppHangData::s_apiPropertyDescs, AppHangData::s_quorvPropertyDescs,
       WithTail({{"event_status", 10}, {"application", 10}, {"domain", 10}, {"user", 10},
                 {"pfn", 10}, {"name", 10}, {"publisher", 10}, {"version", 10},
                 {"app_path", 10}, {"duration_millis", 12}, {"locality", 10}})},
      {"crash", AppCrashData::s_apiPropertyDescs, AppCrashData::s_quorvPropertyDescs,
       WithTail({{"event_status", 10}, {"application", 10}, {"domain", 10}, {"user", 10},
                 {"pfn", 10}, {"name", 10}, {"publisher", 10}, {"version", 10},
                 {"app_path", 10}, {"locality", 10}, {"app_timestamp", 1001},
                 {"module", 10}, {"module_path", 10}, {"module_version", 10},
                 {"module_timestamp", 1001}, {"exception_code", 10},
                 {"exception_offset", 10}})},
      {"change", AppChangeData::s_apiPropertyDescs, AppChangeData::s_quorvPropertyDescs,
       WithTail({{"event_status", 10}, {"application", 10}, {"name", 10}, {"method", 10},
                 {"msi_path", 10}, {"transaction_id", 10}, {"duration_millis", 12},
                 {"publisher", 10}, {"version", 10}, {"app_path", 10}},
                3)},
      {"unresponsive", AppUnresponsiveData::s_apiPropertyDescs,
       AppUnresponsiveData::s_quorvPropertyDescs,
       WithTail({{"event_status", 10}, {"application", 10}, {"pfn", 10}, {"name", 10},
                 {"publisher", 10}, {"version", 10}, {"app_path", 10},
                 {"duration_millis", 12}, {"locality", 10}, {"process_id", 10},
                 {"session", 10}, {"user", 10}, {"domain", 10},
                 {"unresponsive_time", 1000}})},
      {"boot degradation", BootDegradationData::s_apiPropertyDescs,
       BootDegradationData::s_quorvPropertyDescs, degradation},
      {"shutdown degradation", ShutdownDegradationData::s_apiPropertyDescs,
       ShutdownDegradationData::s_quorvPropertyDescs, degradation},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.what);
    // One entry means one version, found at index 0. For clients that version exists but its
    // property list is empty, which is different from having no version.
    ASSERT_EQ(c.api.size(), 1u);
    EXPECT_TRUE(c.api[0].empty());
    ASSERT_EQ(c.quorv.size(), 1u);
    std::vector<std::string> names;
    for (const auto& column : c.columns) {
      names.push_back(column.name);
    }
    // This must stop the test on a mismatch: the loop below indexes the real list by the expected
    // count and would read past the end of a shorter one.
    ASSERT_EQ(Names(c.quorv[0]), names);
    for (size_t i = 0; i < c.columns.size(); ++i) {
      const EventProperty& p = c.quorv[0][i];
      SCOPED_TRACE(p.m_name);
      // The code does not follow from the C++ type alone: app_timestamp and unresponsive_time are
      // both optional time points, yet they expect 1001 and 1000.
      EXPECT_EQ(p.m_quorvFieldType, c.columns[i].code);
      EXPECT_EQ(p.m_quorvIdentity, false);
      // Every field but the status is optional; only these carry type marks.
      EXPECT_EQ(bool(p.m_isOptional), p.m_name != "event_status");
      EXPECT_EQ(bool(p.m_isBoolean), p.m_name == "is_loaded_from_tw");
      // A boolean counts as arithmetic too, so is_loaded_from_tw carries both marks. Durations do
      // not, although they share code 12 with the memory size.
      EXPECT_EQ(bool(p.m_isArithmetic),
                p.m_name == "is_loaded_from_tw" || p.m_name == "physical_memory_bytes");
      EXPECT_EQ(bool(p.m_isDuration),
                p.m_name == "duration_millis" || p.m_name == "load_degradation_time_millis");
    }
  }
}

TEST(AppEventData, OnlyVersionOneExists) {
  // The three objects cover a class with inherited constructors, one with its own constructor and
  // one with a further base between it and AppTrackerData.
  const AppHangData hang;
  const AppChangeData change(TlmTimePoint{}, EventStatus::Complete);
  const BootDegradationData boot;
  for (const EventData* data : {static_cast<const EventData*>(&hang),
                                static_cast<const EventData*>(&change),
                                static_cast<const EventData*>(&boot)}) {
    EXPECT_EQ(data->GetApiPropertyDescsCount(), 1u);
    EXPECT_EQ(data->GetQuorvPropertyDescsCount(), 1u);
    // Versions count from 1, so 0 and 2 are the nearest invalid values on either side.
    for (unsigned version : {0u, 2u}) {
      EXPECT_THROW(data->GetApiPropertiesDesc(version), std::out_of_range);
      try {
        data->GetQuorvPropertiesDesc(version);
        // Reached only when nothing was thrown. It records the failure and lets the loop go on
        // with the remaining versions.
        ADD_FAILURE() << version;
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Quorv event properties version out of range");
      }
    }
  }
}

TEST(AppEventData, TextsAndHashesOfSetAndAbsentValues) {
  AppUnresponsiveData data;
  data.SetEventStatus(EventStatus::Complete);
  data.m_duration = 1500ms;
  data.m_isLoadedFromTw = true;
  data.m_twPackageId = _TlmUuid{};
  // These microseconds since 1970 are 2023-11-14 22:13:20 UTC plus 123456 microseconds. The uneven
  // fraction shows that the text keeps six digits and that the hash is the full count.
  data.m_unresponsiveTime = TlmTimePoint(std::chrono::microseconds(1'700'000'000'123'456));
  // 16 GiB is 2^34, so a cut to 32 bits anywhere on the way would give 0 and fail.
  data.m_physicalMemoryBytes = 17179869184u;
  // Set, but without characters: the field must count as present, unlike `user` below, which is
  // never assigned.
  data.m_application = quelt::PlatformString();
  const PropertyList& list = data.GetQuorvPropertiesDesc(1);
  struct Case {
    const char* name;
    bool present;
    std::string text;
    uint64_t hash;
  };
  // Numbers, durations and times hash to their own count (1500 ms gives 1500), texts go through
  // TlmHash, and an absent value gives 0.
  const Case cases[] = {
      {"event_status", true, "complete", 1},
      {"duration_millis", true, "1500", 1500},
      {"is_loaded_from_tw", true, "true", 1},
      {"tw_package_id", true, "{00000000-0000-0000-0000-000000000000}", TlmHash(_TlmUuid{})},
      {"unresponsive_time", true, "2023-11-14 22:13:20.123456", 1'700'000'000'123'456},
      {"physical_memory_bytes", true, "17179869184", 17179869184u},
      {"application", true, "", TlmHash(std::string_view())},
      {"user", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventProperty& p = Find(list, c.name);
    EXPECT_EQ(p.m_hasValue(data), c.present);
    EXPECT_EQ(p.m_toString(data), c.text);
    EXPECT_EQ(p.m_toStringArray(data).size(), c.present ? 1u : 0u);
    EXPECT_EQ(p.m_hash(data), c.hash);
    // Holds for the absent `user` as well: being supported says nothing about having a value.
    EXPECT_TRUE(p.m_isSupported(data));
  }
}

}  // namespace
}  // namespace telemetry
