/*
 * Checks the device event data through its property tables: which rows a table holds, which of
 * them have a value for a given object, and how a value turns into text and hash. An expected
 * analytics table is derived by Quorv from the expected API table, so each row order is written
 * once and checked against both. The value tests build objects with an initialised SystemInfo, an
 * uninitialised one or none, then look rows up by name. The tests share only constants and small
 * helpers, so they can run in any order.
 */
#include "trackers/deviceEventTracker/deviceEventTrackerData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "systemInfo/systemInfo.h"
#include "systemInfo/systemInfoTestSupport.h"
#include "trackers/deviceEventTracker/deviceEventTracker.h"
#include "trackers/trackerCommon/propertyTableTesting.h"

namespace telemetry::testing {
namespace {

using quelt::PlatformString;
using ::testing::ElementsAre;
using OptText = std::optional<PlatformString>;
using OptTime = std::optional<TlmTimePoint>;
using OptBool = std::optional<bool>;
using OptMillis = std::optional<DurationMillis>;
using OptResult = std::optional<EventResult>;
using OptU32 = std::optional<uint32_t>;
using OptU64 = std::optional<uint64_t>;

// Codes expected in the analytics rows. They do not follow from a row's C++ type alone, so the
// tests list them by hand, row by row; a few rows carry other codes, written there as plain
// numbers.
constexpr uint32_t kText = 10;
constexpr uint32_t kNumber = 12;
constexpr uint32_t kTime = 1000;

// Counts microseconds from the epoch, so At(1500000) is one and a half seconds after it and At(0)
// is the epoch itself.
TlmTimePoint At(int64_t micros) {
  return TlmTimePoint(std::chrono::microseconds(micros));
}

// The analytics table of a device event: its API table with the three system rows after the
// first, every row with its code and the flag false.
std::vector<ExpectedRow> Quorv(std::vector<ExpectedRow> api, const std::vector<uint32_t>& codes) {
  // Needs at least one row in `api`, since the position after the first must exist. `api` is a
  // by-value copy, so the caller's list stays usable for the API check.
  api.insert(api.begin() + 1,
             {Expect<OptText>("processor"), Expect<OptU64>("physical_memory_bytes"),
              Expect<OptText>("system_type")});
  // A wrong number of codes fails here but does not end the function, which still has to return a
  // table. The loop therefore stops at the shorter of the two lists instead of reading past one.
  EXPECT_EQ(api.size(), codes.size());
  for (size_t i = 0; i < api.size() && i < codes.size(); ++i) {
    api[i].code = codes[i];
    api[i].flag = false;
  }
  return api;
}

// The first row of each of the four tables. Quorv relies on that place when it puts the system
// rows behind it.
const ExpectedRow kStatus = Expect<EventStatus>("event_status");

TEST(DeviceEventData, DescriptorsNameTheFourEventsOfTheCategoryDevices) {
  const EventDescriptorList& list = DeviceEventTracker::s_eventsDesc;
  // An ASSERT, because the loop below uses the list's size to index the four cases; a longer list
  // would read past their end.
  ASSERT_EQ(list.size(), 4u);
  struct Case {
    const char* name;
    const std::type_info& type;
    const PropertyTable& api;
    const PropertyTable& quorv;
  };
  // The order matters: case i is compared with descriptor i. The tables are held by reference so
  // that their addresses can be compared later.
  const Case cases[] = {
      {"Boot", typeid(BootData), BootData::s_apiPropertyDescs, BootData::s_quorvPropertyDescs},
      {"Shutdown", typeid(ShutDownData), ShutDownData::s_apiPropertyDescs,
       ShutDownData::s_quorvPropertyDescs},
      {"Unexpected Shutdown", typeid(UnexpectedRebootData),
       UnexpectedRebootData::s_apiPropertyDescs, UnexpectedRebootData::s_quorvPropertyDescs},
      {"System Crash", typeid(SysCrashData), SysCrashData::s_apiPropertyDescs,
       SysCrashData::s_quorvPropertyDescs},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(list[i].m_name, cases[i].name);
    EXPECT_EQ(*list[i].m_dataClass, cases[i].type);
    EXPECT_EQ(list[i].m_kind, 2u);
    EXPECT_EQ(list[i].m_category, "devices");
    EXPECT_EQ(list[i].m_flags, 2u);
    // Compares addresses, not contents: the selector must hand out the class's own static table,
    // and not a copy or an equal table of another class.
    EXPECT_EQ(&list[i].m_tableSelector(PropertiesDescType::Api), &cases[i].api);
    EXPECT_EQ(&list[i].m_tableSelector(PropertiesDescType::Quorv), &cases[i].quorv);
    // A value outside the enum's named ones must still give a table, and it is the analytics one.
    // Only Api selects the API table here.
    EXPECT_EQ(&list[i].m_tableSelector(static_cast<PropertiesDescType>(7)), &cases[i].quorv);
    // One entry per version, so index 0 of these tables holds version 1.
    EXPECT_EQ(cases[i].api.size(), 1u);
    EXPECT_EQ(cases[i].quorv.size(), 1u);
  }
}

TEST(DeviceEventData, TablesHoldTheirRowsInOrderWithTypesAndAnalyticsCodes) {
  // Rows stand in table order, which differs from the order of the constructor arguments:
  // "perf_degradation" comes before "boot_end_time" here, but after it in the constructor.
  const std::vector<ExpectedRow> boot = {
      kStatus,
      Expect<OptResult>("result"),
      Expect<OptTime>("end_time"),
      Expect<OptBool>("perf_degradation"),
      Expect<OptTime>("boot_end_time"),
      Expect<OptMillis>("duration_millis"),
      Expect<OptBool>("reboot_after_install"),
      Expect<OptMillis>("boot_driverload_duration_millis"),
      Expect<OptMillis>("main_pathload_duration_millis"),
      Expect<OptMillis>("pnp_load_duration_millis"),
      Expect<OptMillis>("boot_prefetchinit_duration_millis"),
  };
  // Unlike the boot table, "duration_millis" stands before "perf_degradation", so the codes of
  // these two rows are swapped as well in the analytics check below.
  const std::vector<ExpectedRow> shutdown = {
      kStatus,
      Expect<OptResult>("result"),
      Expect<OptTime>("end_time"),
      Expect<OptMillis>("duration_millis"),
      Expect<OptBool>("perf_degradation"),
      Expect<OptMillis>("timechange_millis"),
      Expect<OptMillis>("user_session_millis"),
      Expect<OptMillis>("system_session_millis"),
      Expect<OptMillis>("preshutdown_millis"),
      Expect<OptMillis>("services_millis"),
      Expect<OptMillis>("kernel_millis"),
  };
  const std::vector<ExpectedRow> unexpected = {
      kStatus,
      Expect<OptU32>("error"),
      Expect<OptText>("reason"),
      Expect<OptU32>("crashdump_type"),
      Expect<OptText>("parameters"),
  };
  // The rows after the status are all optional texts, so their names are enough. "crash_path"
  // comes last, although it is the third text the constructor takes.
  std::vector<ExpectedRow> crash = {kStatus};
  for (const char* name : {"error", "parameters", "process", "module", "version", "error_code",
                           "crash_address", "stack_trace", "crash_path"}) {
    crash.push_back(Expect<OptText>(name));
  }

  ExpectTable(BootData::s_apiPropertyDescs.at(0), boot);
  ExpectTable(ShutDownData::s_apiPropertyDescs.at(0), shutdown);
  ExpectTable(UnexpectedRebootData::s_apiPropertyDescs.at(0), unexpected);
  ExpectTable(SysCrashData::s_apiPropertyDescs.at(0), crash);
  // The codes count the system rows too: 11 boot rows plus 3 make 14 codes, and the second to
  // fourth belong to processor, memory and system type.
  ExpectTable(BootData::s_quorvPropertyDescs.at(0),
              Quorv(boot, {kText, kText, kNumber, kText, kText, kTime, kText, kTime, kNumber, kText,
                           kNumber, kNumber, kNumber, kNumber}));
  ExpectTable(ShutDownData::s_quorvPropertyDescs.at(0),
              Quorv(shutdown, {kText, kText, kNumber, kText, kText, kTime, kNumber, kText, kNumber,
                               kNumber, kNumber, kNumber, kNumber, kNumber}));
  // "error" and "crashdump_type" are both optional 32-bit numbers, yet the first carries kText and
  // the second 11. A code cannot be worked out from the type in the table above.
  ExpectTable(UnexpectedRebootData::s_quorvPropertyDescs.at(0),
              Quorv(unexpected, {kText, kText, kNumber, kText, kText, kText, 11, 21}));
  ExpectTable(SysCrashData::s_quorvPropertyDescs.at(0),
              Quorv(crash, {kText, kText, kNumber, kText, kText, 21, kText, kText, kText, kText,
                            kText, kText, kText}));
}

// Versions count from 1 while the tables are indexed from 0. The values 0 and 2 are the neighbours
// of the one valid version, so an off-by-one in either direction shows up.
TEST(DeviceEventData, VersionsOtherThanOneThrowWithTheTablesText) {
  const BootData boot(At(0), EventStatus::Complete, nullptr);
  const SysCrashData crash(At(0), EventStatus::Complete, nullptr, {}, {}, {}, {}, {}, {}, {}, {},
                           {});
  // The calls go through the base class, as a reader that does not know the concrete event type
  // would make them.
  for (const EventData* data : std::vector<const EventData*>{&boot, &crash}) {
    EXPECT_EQ(data->GetApiPropertyDescsCount(), 1u);
    EXPECT_EQ(data->GetQuorvPropertyDescsCount(), 1u);
    EXPECT_EQ(&data->GetPropertiesDesc(1, PropertiesDescType::Api), &data->GetApiPropertiesDesc(1));
    // As with the descriptors' selector, an unnamed enum value leads to the analytics table.
    EXPECT_EQ(&data->GetPropertiesDesc(1, static_cast<PropertiesDescType>(3)),
              &data->GetQuorvPropertiesDesc(1));
    for (unsigned version : {0u, 2u}) {
      try {
        data->GetApiPropertiesDesc(version);
        // Reached only when the call returned normally. Without it a missing exception would pass
        // unnoticed, as the checks in the catch block would not run.
        ADD_FAILURE() << "no throw for API version " << version;
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "event properties version out of range");
      }
      try {
        data->GetQuorvPropertiesDesc(version);
        ADD_FAILURE() << "no throw for analytics version " << version;
      } catch (const std::out_of_range& e) {
        // The two lookups throw the same exception type, so only the text tells which table was
        // asked for.
        EXPECT_STREQ(e.what(), "Quorv event properties version out of range");
      }
    }
  }
  EXPECT_EQ(boot.GetTypeId(), typeid(BootData));
  EXPECT_EQ(crash.GetTypeId(), typeid(SysCrashData));
  EXPECT_EQ(boot.GetKeyType(1, PropertiesDescType::Quorv), EventKeyType::None);
}

TEST(DeviceEventData, TheTrackersFormsSetOnlyTheirValuesAndTheSystemValues) {
  SystemFacts facts;
  auto info = std::make_shared<SystemInfo>(facts.Settings(), facts.Group());
  // Must come before the reads below and before the events are built, because an event copies the
  // system values once, in its constructor. Without a successful Init the comparisons would mean
  // nothing, so the test ends here.
  ASSERT_EQ(info->Init(facts.Settings(), facts.Group()), TlmStatus::Success);
  // The expected texts come from the same object the events read, so no particular processor,
  // architecture or memory size is written into the test.
  const std::string processor = info->GetProcessorVersion();
  const std::string arch = info->GetSystemArch();
  const std::string memory = std::to_string(info->GetPhysicalMemorySize());

  const BootData boot(At(1500000), EventStatus::Complete, info);
  const ShutDownData shutdown(At(7), EventStatus::Complete, info);
  const UnexpectedRebootData unexpected(At(7), EventStatus::Complete, info, std::nullopt,
                                        PlatformString("system crash"), std::nullopt, std::nullopt);
  // The arguments mirror those of the macOS tracker for a crash report. Nine optional texts follow
  // each other, so only their position decides which row they fill: the third is the path, the
  // fourth the process, the sixth the version and the ninth the stack trace.
  const SysCrashData crash(At(7), EventStatus::Complete, info, std::nullopt, std::nullopt,
                           PlatformString("/Library/Logs/DiagnosticReports/Kernel.panic"),
                           PlatformString("kernel_task"), std::nullopt, PlatformString("23E224"),
                           std::nullopt, std::nullopt, PlatformString("panic(cpu 0)\nframe 0"));
  EXPECT_EQ(boot.GetTriggerTime(), At(1500000));

  // Only what the forms give has a value: status, the three system values and the event's own.
  const std::vector<std::string> system = {"event_status", "processor", "physical_memory_bytes",
                                           "system_type"};
  // Puts the event's own names behind the four common ones: with({"result"}) gives event_status,
  // processor, physical_memory_bytes, system_type, result. The comparisons are ordered, so own
  // names must be passed in table order.
  auto with = [&system](std::vector<std::string> own) {
    std::vector<std::string> names = system;
    names.insert(names.end(), own.begin(), own.end());
    return names;
  };
  EXPECT_EQ(PresentRows(boot, BootData::s_quorvPropertyDescs[0]), with({"result"}));
  EXPECT_EQ(PresentRows(shutdown, ShutDownData::s_quorvPropertyDescs[0]), with({"result"}));
  EXPECT_EQ(PresentRows(unexpected, UnexpectedRebootData::s_quorvPropertyDescs[0]),
            with({"reason"}));
  EXPECT_EQ(PresentRows(crash, SysCrashData::s_quorvPropertyDescs[0]),
            with({"process", "version", "stack_trace", "crash_path"}));
  // The same object seen through the API table lacks the system rows, even though it holds their
  // values.
  EXPECT_THAT(PresentRows(crash, SysCrashData::s_apiPropertyDescs[0]),
              ElementsAre("event_status", "process", "version", "stack_trace", "crash_path"));

  // Data and list are references, so the objects above must outlive the cases; name and text are
  // copies of their own.
  struct Case {
    const EventData& data;
    const PropertyList& list;
    std::string name;
    std::string text;
  };
  const PropertyList& bootQuorv = BootData::s_quorvPropertyDescs[0];
  const PropertyList& crashApi = SysCrashData::s_apiPropertyDescs[0];
  const Case cases[] = {
      {boot, bootQuorv, "event_status", "complete"},
      {boot, bootQuorv, "result", "success"},
      {boot, bootQuorv, "processor", processor},
      {boot, bootQuorv, "physical_memory_bytes", memory},
      {boot, bootQuorv, "system_type", arch},
      {shutdown, ShutDownData::s_apiPropertyDescs[0], "result", "success"},
      {unexpected, UnexpectedRebootData::s_apiPropertyDescs[0], "reason", "system crash"},
      {crash, crashApi, "crash_path", "/Library/Logs/DiagnosticReports/Kernel.panic"},
      {crash, crashApi, "process", "kernel_task"},
      {crash, crashApi, "version", "23E224"},
      {crash, crashApi, "stack_trace", "panic(cpu 0)\nframe 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowValue value = ValueOf(c.data, c.list, c.name);
    EXPECT_TRUE(value.has);
    EXPECT_EQ(value.text, c.text);
    // A single value also appears as a list with exactly one entry, equal to the text.
    EXPECT_THAT(value.texts, ElementsAre(c.text));
  }
  // The status hashes as a number, here 1 for Complete, while a text row hashes its characters
  // with TlmHash.
  EXPECT_EQ(ValueOf(boot, bootQuorv, "event_status").hash, 1u);
  EXPECT_EQ(ValueOf(crash, crashApi, "process").hash, TlmHash(std::string_view("kernel_task")));

  // Absent values: no text, no list, hash 0.
  for (const char* name : {"end_time", "perf_degradation", "duration_millis"}) {
    SCOPED_TRACE(name);
    const RowValue value = ValueOf(boot, bootQuorv, name);
    EXPECT_FALSE(value.has);
    EXPECT_EQ(value.text, "");
    EXPECT_TRUE(value.texts.empty());
    EXPECT_EQ(value.hash, 0u);
  }
  for (const char* name : {"error", "crashdump_type", "parameters"}) {
    SCOPED_TRACE(name);
    const RowValue value = ValueOf(unexpected, UnexpectedRebootData::s_apiPropertyDescs[0], name);
    EXPECT_FALSE(value.has);
    EXPECT_EQ(value.text, "");
  }
}

TEST(DeviceEventData, SystemValuesAreAbsentWithoutSystemInformationAndEmptyWhenItKnowsNothing) {
  // With a null pointer the three values are never set, so their rows have no value at all.
  const BootData without(At(0), EventStatus::Complete, nullptr);
  // Not initialised: it knows no facts, which are then present and empty.
  SystemFacts facts;
  const BootData unknown(At(0), EventStatus::Complete,
                         std::make_shared<SystemInfo>(facts.Settings(), facts.Group()));
  const PropertyList& list = BootData::s_quorvPropertyDescs[0];
  for (const char* name : {"processor", "physical_memory_bytes", "system_type"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ValueOf(without, list, name).has);
    EXPECT_EQ(ValueOf(without, list, name).text, "");
    // Present but empty differs from absent: both give the text "" for the processor, and only
    // `has` separates them. For the memory size the unknown value is a present 0, written as "0".
    EXPECT_TRUE(ValueOf(unknown, list, name).has);
  }
  EXPECT_EQ(ValueOf(unknown, list, "processor").text, "");
  EXPECT_EQ(ValueOf(unknown, list, "physical_memory_bytes").text, "0");
}

TEST(DeviceEventData, OptionalValuesAreWrittenByTheirType) {
  // By position: end time 0, boot end time 1500000, no degradation, 1500 ms in total, reboot after
  // install. The four phase durations keep their defaults and stay absent.
  const BootData boot(At(0), EventStatus::Complete, nullptr, At(0), At(1500000), false,
                      DurationMillis(1500), true);
  const PropertyList& list = BootData::s_apiPropertyDescs[0];
  struct Case {
    const char* name;
    const char* text;
    uint64_t hash;
  };
  // A time hashes to its microseconds, so 1500000 gives 1500000 and the text 00:00:01.500000. A
  // duration hashes to its milliseconds, and booleans to 0 or 1, so a present false also hashes to
  // 0.
  const Case cases[] = {
      {"end_time", "1970-01-01 00:00:00.000000", 0},
      {"boot_end_time", "1970-01-01 00:00:01.500000", 1500000},
      {"perf_degradation", "false", 0},
      {"reboot_after_install", "true", 1},
      {"duration_millis", "1500", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowValue value = ValueOf(boot, list, c.name);
    EXPECT_TRUE(value.has);
    EXPECT_EQ(value.text, c.text);
    EXPECT_THAT(value.texts, ElementsAre(c.text));
    EXPECT_EQ(value.hash, c.hash);
  }
  // A present time at the epoch hashes as an absent one would; "has value" tells them apart.
  EXPECT_FALSE(ValueOf(BootData(At(0), EventStatus::Complete, nullptr), list, "end_time").has);
}

}  // namespace
}  // namespace telemetry::testing
