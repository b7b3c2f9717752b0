#include "trackers/processTracker/processTrackerData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/testStorage.h"
#include "fileResource/fileResourceMacos.h"
#include "processMonitor/processMonitorMacos.h"
#include "testSupport/testRoot.h"

namespace telemetry {
namespace {

using macos::ProcessObjectMacos;
using quelt::config::testing::TestStorage;
using namespace std::chrono_literals;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kStart = 1'700'000'000 * kSecond;

struct Row {
  const char* name;
  uint32_t code;
  bool identity;
};

// The analytics table of each record, in its order.
const std::vector<Row> kStartRows = {
    {"event_status", 10, true},      {"create_time", 1000, true},
    {"application", 10, true},       {"app_path", 10, true},
    {"publisher", 10, true},         {"version", 10, true},
    {"user", 10, true},              {"name", 10, true},
    {"domain", 10, true},            {"session", 10, true},
    {"process_id", 10, true},        {"pfn", 10, true},
    {"locality", 10, true},          {"processor", 10, false},
    {"physical_memory_bytes", 12, false}, {"system_type", 10, false},
    {"is_loaded_from_tw", 15, false}, {"tw_package_id", 23, false},
};
const std::vector<Row> kExitRows = {
    {"event_status", 10, true},      {"create_time", 1000, true},
    {"end_time", 1000, true},        {"application", 10, true},
    {"app_path", 10, true},          {"publisher", 10, true},
    {"version", 10, true},           {"user", 10, true},
    {"name", 10, true},              {"domain", 10, true},
    {"session", 10, true},           {"process_id", 10, true},
    {"pfn", 10, true},               {"locality", 10, true},
    {"up_time_millis", 12, true},    {"return_code", 11, false},
    {"processor", 10, false},        {"physical_memory_bytes", 12, false},
    {"system_type", 10, false},      {"is_loaded_from_tw", 15, false},
    {"tw_package_id", 23, false},
};

std::vector<std::string> Names(const PropertyList& list) {
  std::vector<std::string> names;
  for (const auto& p : list) {
    names.push_back(p.m_name);
  }
  return names;
}

std::vector<std::string> Names(const std::vector<Row>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) {
    names.push_back(r.name);
  }
  return names;
}

const EventProperty& Find(const PropertyList& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.m_name == name) {
      return p;
    }
  }
  throw std::logic_error("no property " + name);
}

TEST(ProcessTrackerData, TheAnalyticsTablesCarryTheirCodesAndIdentityMarks) {
  const struct {
    const char* what;
    const PropertyTable& table;
    const std::vector<Row>& rows;
  } tables[] = {
      {"start", ApplicationStartData::s_quorvPropertyDescs, kStartRows},
      {"exit", ApplicationExitData::s_quorvPropertyDescs, kExitRows},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.what);
    ASSERT_EQ(t.table.size(), 1u);
    const PropertyList& list = t.table[0];
    ASSERT_EQ(Names(list), Names(t.rows));
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(list[i].m_name);
      EXPECT_EQ(list[i].m_quorvFieldType, t.rows[i].code);
      EXPECT_EQ(list[i].m_quorvIdentity, t.rows[i].identity);
      EXPECT_FALSE(list[i].m_isContainer);
    }
  }
}

TEST(ProcessTrackerData, TheClientTablesHoldTheSamePropertiesWithoutAnalyticsMarks) {
  // The start record lists them in the analytics order; the exit record puts "up_time_millis"
  // and "return_code" before "pfn" and "locality".
  std::vector<std::string> exitOrder = Names(kExitRows);
  std::swap(exitOrder[12], exitOrder[14]);
  std::swap(exitOrder[13], exitOrder[15]);
  const struct {
    const char* what;
    const PropertyTable& table;
    std::vector<std::string> names;
  } tables[] = {
      {"start", ApplicationStartData::s_apiPropertyDescs, Names(kStartRows)},
      {"exit", ApplicationExitData::s_apiPropertyDescs, exitOrder},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.what);
    ASSERT_EQ(t.table.size(), 1u);
    EXPECT_EQ(Names(t.table[0]), t.names);
    for (const auto& p : t.table[0]) {
      EXPECT_FALSE(p.m_quorvFieldType.has_value()) << p.m_name;
      EXPECT_FALSE(p.m_quorvIdentity.has_value()) << p.m_name;
    }
  }
  EXPECT_EQ(exitOrder[12], "up_time_millis");
  EXPECT_EQ(exitOrder[15], "locality");
}

TEST(ProcessTrackerData, TypeMarksFollowTheValues) {
  const PropertyList& list = ApplicationExitData::s_quorvPropertyDescs[0];
  struct Case {
    const char* name;
    bool optional;
    bool boolean;
    bool numeric;
    bool duration;
  };
  const Case cases[] = {
      {"event_status", false, false, false, false},
      {"create_time", false, false, false, false},
      {"process_id", false, false, true, false},
      {"session", true, false, true, false},
      {"up_time_millis", false, false, false, true},
      {"return_code", false, false, true, false},
      {"physical_memory_bytes", true, false, true, false},
      {"is_loaded_from_tw", true, true, true, false},
      {"tw_package_id", true, false, false, false},
      {"processor", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventProperty& p = Find(list, c.name);
    EXPECT_EQ(bool(p.m_isOptional), c.optional);
    EXPECT_EQ(bool(p.m_isBoolean), c.boolean);
    EXPECT_EQ(bool(p.m_isArithmetic), c.numeric);
    EXPECT_EQ(bool(p.m_isDuration), c.duration);
  }
}

TEST(ProcessTrackerData, OnlyVersionOneExists) {
  const ApplicationStartData start;
  const ApplicationExitData exit;
  for (const EventData* data : {static_cast<const EventData*>(&start),
                                static_cast<const EventData*>(&exit)}) {
    EXPECT_EQ(data->GetApiPropertyDescsCount(), 1u);
    EXPECT_EQ(data->GetQuorvPropertyDescsCount(), 1u);
    EXPECT_NO_THROW(data->GetApiPropertiesDesc(1));
    EXPECT_NO_THROW(data->GetQuorvPropertiesDesc(1));
    for (unsigned version : {0u, 2u}) {
      try {
        data->GetApiPropertiesDesc(version);
        ADD_FAILURE() << "API version " << version;
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "event properties version out of range");
      }
      try {
        data->GetQuorvPropertiesDesc(version);
        ADD_FAILURE() << "Quorv version " << version;
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Quorv event properties version out of range");
      }
    }
  }
}

TEST(ProcessTrackerData, TextsAndHashesOfSetAndAbsentValues) {
  ApplicationExitData data;
  data.SetEventStatus(EventStatus::Complete);
  data.m_createTime = TlmTimePoint(std::chrono::microseconds(1'700'000'000'123'456));
  data.m_upTime = 1500ms;
  data.m_processId = -7;
  data.m_twPackageId = _TlmUuid{};
  const PropertyList& list = data.GetQuorvPropertiesDesc(1);
  struct Case {
    const char* name;
    std::string text;
    uint64_t hash;
  };
  const Case cases[] = {
      {"event_status", "complete", 1},
      {"create_time", "2023-11-14 22:13:20.123456", 1'700'000'000'123'456},
      {"up_time_millis", "1500", 1500},
      {"return_code", "0", 0},
      {"process_id", "-7", static_cast<uint64_t>(int64_t{-7})},
      {"session", "", 0},
      {"processor", "", 0},
      {"tw_package_id", "{00000000-0000-0000-0000-000000000000}", TlmHash(_TlmUuid{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventProperty& p = Find(list, c.name);
    EXPECT_EQ(p.m_toString(data), c.text);
    EXPECT_EQ(p.m_hash(data), c.hash);
    EXPECT_TRUE(p.m_isSupported(data));
    const bool absent = c.text.empty();
    EXPECT_EQ(p.m_hasValue(data), !absent);
    EXPECT_EQ(p.m_toStringArray(data).size(), absent ? 0u : 1u);
  }
}

// The records the process objects of the monitor fill, from bundles under a private root.
class ProcessRecordsTest : public ::testing::Test {
 protected:
  std::string Bundle(const std::string& relative, const std::string& plist) {
    const std::string bundle = m_root.Path() + relative;
    if (!plist.empty()) {
      testing::WriteFile(bundle + "/Contents/Info.plist", plist);
    }
    return bundle;
  }
  std::shared_ptr<ProcessObjectMacos> Process(const std::string& path, bool withResource = true) {
    auto resource =
        withResource ? m_resources.CreateFileReousrceObjectIfNeeded(path, nullptr) : nullptr;
    auto process = std::make_shared<ProcessObjectMacos>(4242, 1, path, 501, "ada", resource);
    process->SetCreationTime(kStart);
    return process;
  }
  static std::string Plist(const std::string& copyright, const std::string& version) {
    std::string dict;
    if (!copyright.empty()) {
      dict += "<key>NSHumanReadableCopyright</key><string>" + copyright + "</string>";
    }
    if (!version.empty()) {
      dict += "<key>CFBundleShortVersionString</key><string>" + version + "</string>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict +
           "</dict></plist>\n";
  }

  testing::TestRoot m_root;
  std::shared_ptr<TestStorage> m_settings = std::make_shared<TestStorage>();
  macos::FileResourceMacos m_resources{m_settings, nullptr};
};

TEST_F(ProcessRecordsTest, TheCommonFieldsComeFromTheProcessAndItsBundle) {
  const std::string foo = Bundle("/Applications/Foo.app", Plist("© Foo Ltd", "2.1"));
  const std::string bare = Bundle("/Applications/Bare.app", Plist("", ""));
  Bundle("/Applications/Foo.app/Contents/Helpers/Bar.app", Plist("© Bar", "9"));
  struct Case {
    const char* what;
    std::string path;
    bool withResource;
    const char* application;
    const char* publisher;
    const char* version;
  };
  const Case cases[] = {
      {"a bundle with notice and version", foo + "/Contents/MacOS/Foo", true, "Foo.app",
       "© Foo Ltd", "2.1"},
      {"a bundle without either", bare + "/Contents/MacOS/Bare", true, "Bare.app",
       "Not Available", ""},
      {"a bundle nested in another: the outer one's", foo + "/Contents/Helpers/Bar.app/Contents/MacOS/Bar",
       true, "Foo.app", "© Foo Ltd", "2.1"},
      {"no file resource", foo + "/Contents/MacOS/Foo", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = std::chrono::system_clock::now();
    auto process = Process(c.path, c.withResource);
    const auto start = process->GetProcessInfoForAppStartEvent();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->m_application, c.application);
    EXPECT_EQ(start->m_appPath, c.path);
    EXPECT_EQ(start->m_publisher, c.publisher);
    EXPECT_EQ(start->m_version, c.version);
    EXPECT_EQ(start->m_user, "ada");
    EXPECT_EQ(start->m_processId, 4242);
    EXPECT_EQ(start->GetEventStatus(), EventStatus::Complete);
    EXPECT_EQ(start->m_createTime.time_since_epoch(), std::chrono::microseconds(kStart));
    EXPECT_GE(start->GetTriggerTime(), before - 1ms);
    for (const auto* text : {&start->m_name, &start->m_domain, &start->m_pfn,
                             &start->m_locality}) {
      EXPECT_TRUE(text->empty());
    }
    EXPECT_FALSE(start->m_session || start->m_processor || start->m_physicalMemoryBytes ||
                 start->m_systemType || start->m_isLoadedFromTw || start->m_twPackageId);
    EXPECT_FALSE(start->m_eventId);
  }
}

TEST_F(ProcessRecordsTest, AnExitCarriesItsUpTimeAndTheMomentItWasBuilt) {
  const std::string path =
      Bundle("/Applications/Foo.app", Plist("© Foo", "1")) + "/Contents/MacOS/Foo";
  auto process = Process(path);
  process->SetTerminationTime(kStart + 2 * kSecond + 999);
  const auto before = std::chrono::system_clock::now();
  const auto exit = process->GetProcessInfoForAppExitEvent();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->m_application, "Foo.app");
  EXPECT_EQ(exit->m_createTime.time_since_epoch(), std::chrono::microseconds(kStart));
  EXPECT_EQ(exit->m_upTime, 2000ms);
  EXPECT_EQ(exit->m_returnCode, 0);
  // The end time is when the record is built, not when the process exited.
  EXPECT_GE(exit->m_endTime, std::chrono::time_point_cast<std::chrono::microseconds>(before));

  // Without a creation time only the end time is set.
  auto unseen = std::make_shared<ProcessObjectMacos>(7, 1, path, 501, "ada", nullptr);
  unseen->SetTerminationTime(kStart);
  const auto partial = unseen->GetProcessInfoForAppExitEvent();
  EXPECT_EQ(partial->m_createTime.time_since_epoch().count(), 0);
  EXPECT_EQ(partial->m_upTime.count(), 0);
  EXPECT_GE(partial->m_endTime, std::chrono::time_point_cast<std::chrono::microseconds>(before));
}

}  // namespace
}  // namespace telemetry
