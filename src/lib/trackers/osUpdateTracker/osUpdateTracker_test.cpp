#include "trackers/osUpdateTracker/osUpdateTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "trackers/osUpdateTracker/osUpdateTrackerData.h"
#include "trackers/osUpdateTracker/osUpdateTrackerMacos.h"
#include "trackers/trackerCommon/nativeTrackerTesting.h"
#include "trackers/trackerCommon/propertyTableTesting.h"

namespace telemetry::testing {
namespace {

using macos::OSUpdateTrackerMacos;
using quelt::config::Value;
using ::testing::ElementsAre;
using OptText = std::optional<PlatformString>;
using OptU64 = std::optional<uint64_t>;
using OptMillis = std::optional<OSUpdateEventData::DurationMillis>;

const char* const kName = "OSUpdateTracker";
const std::vector<PlatformString> kEvents = {"Patch Install", "Patch Uninstall"};

class OSUpdateTrackerTest : public NativeTrackerTest {
 protected:
  void Create() {
    ASSERT_EQ(m_register->CreateTracker<OSUpdateTrackerMacos>(
                  kName, m_settings, m_group, std::shared_ptr<SystemInfo>(),
                  std::shared_ptr<TransactionController>(),
                  std::shared_ptr<macos::NativeLibMonitor>(m_monitor)),
              TlmStatus::Success);
  }
  void Start() { NativeTrackerTest::Start(kName, kEvents); }
  void Stop() { NativeTrackerTest::Stop(kName, kEvents); }
  void Deliver(uint32_t type, const char* title, const char* revision, uint64_t timestamp) {
    system_update_event_t record{type, const_cast<char*>(title), const_cast<char*>(revision),
                                 timestamp};
    ASSERT_NE(m_lib->osUpdate, nullptr);
    m_lib->osUpdate(&record);
  }
};

TEST(OSUpdateEventData, DescriptorsAndTablesAreTheUpdatesOnes) {
  const EventDescriptorList& list = OSUpdateTracker::s_eventsDesc;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].m_name, "Patch Install");
  EXPECT_EQ(*list[0].m_dataClass, typeid(InstallData));
  EXPECT_EQ(list[1].m_name, "Patch Uninstall");
  EXPECT_EQ(*list[1].m_dataClass, typeid(UninstallData));
  for (const EventDescriptor& desc : list) {
    EXPECT_EQ(desc.m_kind, 2u);
    EXPECT_EQ(desc.m_category, "os_updates");
    EXPECT_EQ(desc.m_flags, 2u);
    EXPECT_EQ(desc.GetVersionCount(PropertiesDescType::Api), 1u);
    EXPECT_EQ(desc.GetVersionCount(PropertiesDescType::Quorv), 1u);
  }

  // Analytics codes in row order; the API rows carry none.
  auto rows = [](std::vector<ExpectedRow> api, const std::vector<uint32_t>& codes) {
    std::pair<std::vector<ExpectedRow>, std::vector<ExpectedRow>> tables{api, api};
    for (size_t i = 0; i < codes.size(); ++i) {
      tables.second[i].code = codes[i];
      tables.second[i].flag = i == 0;
    }
    return tables;
  };
  const auto install = rows(
      {Expect<EventStatus>("event_status"), Expect<OptText>("title"), Expect<OptText>("processor"),
       Expect<OptU64>("physical_memory_bytes"), Expect<OptText>("system_type"),
       Expect<OptText>("revision_number"), Expect<std::optional<_TlmUuid>>("guid"),
       Expect<OptU64>("transaction_id"), Expect<OptMillis>("duration_millis")},
      {10, 10, 10, 12, 10, 10, 23, 10, 12});
  const auto uninstall = rows(
      {Expect<EventStatus>("event_status"), Expect<OptText>("title"), Expect<OptText>("processor"),
       Expect<OptU64>("physical_memory_bytes"), Expect<OptText>("system_type"),
       Expect<OptU64>("transaction_id"), Expect<OptMillis>("duration_millis"),
       Expect<OptText>("error"), Expect<OptText>("revision_number")},
      {10, 10, 10, 12, 10, 10, 12, 10, 10});
  ExpectTable(InstallData::s_apiPropertyDescs.at(0), install.first);
  ExpectTable(InstallData::s_quorvPropertyDescs.at(0), install.second);
  ExpectTable(UninstallData::s_apiPropertyDescs.at(0), uninstall.first);
  ExpectTable(UninstallData::s_quorvPropertyDescs.at(0), uninstall.second);

  const InstallData fresh;
  EXPECT_EQ(fresh.GetEventStatus(), EventStatus::Unknown);
  EXPECT_THAT(PresentRows(fresh, fresh.GetApiPropertiesDesc(1)), ElementsAre("event_status"));
  EXPECT_THROW(fresh.GetApiPropertiesDesc(2), std::out_of_range);
  EXPECT_THROW(fresh.GetQuorvPropertiesDesc(0), std::out_of_range);
}

TEST_F(OSUpdateTrackerTest, EachRecordOfAKnownTypeRaisesOneEventWithItsTitleAndRevision) {
  Create();
  Start();
  struct Case {
    uint32_t type;
    const char* title;
    const char* revision;
    uint64_t timestamp;
    const char* event;  // none: no event
    const char* revisionText;
  };
  const Case cases[] = {
      {0, "macOS Sonoma 14.4", "23E214", 1709281800000, "Patch Install", "23E214"},
      {1, "XProtectPlistConfigData", "5287", 1709281800001, "Patch Uninstall", "5287"},
      {0, "", "", 3, "Patch Install", "Unknown"},
      {1, nullptr, nullptr, 3, "Patch Uninstall", "Unknown"},
      {7, "Mystery", "1", 3, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Deliver(c.type, c.title, c.revision, c.timestamp);
    const auto events = DataEvents(*m_forwarder);
    if (c.event == nullptr) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetEventName(), c.event);
    const EventData& data = *events[0]->GetData();
    EXPECT_EQ(data.GetTriggerTime().time_since_epoch().count(),
              static_cast<int64_t>(c.timestamp) * 1000);
    const PropertyList& rows = data.GetQuorvPropertiesDesc(1);
    EXPECT_THAT(PresentRows(data, rows),
                ElementsAre(std::string("event_status"), "title", "revision_number"));
    EXPECT_EQ(ValueOf(data, rows, "event_status").text, "complete");
    EXPECT_EQ(ValueOf(data, rows, "title").text, c.title ? c.title : "");
    EXPECT_EQ(ValueOf(data, rows, "revision_number").text, c.revisionText);
  }
  EXPECT_THAT(Errors(), ElementsAre("Dropping os update event of unknown type 7, title Mystery."));

  ExpectHandlingTime([&] { Deliver(0, "Later", "1", 0); });
}

TEST_F(OSUpdateTrackerTest, EachStartRegistersTheSourceWithTheOptionsOfThatStart) {
  Create();
  const std::string custom = m_root.Path() + "/custom/updates";
  ExpectEachStartRegisters(
      kName, kEvents,
      {
          {std::nullopt, std::nullopt, "register os update " + DefaultFolder() + " 330"},
          {30, custom, "register os update " + custom + " 60"},
          {7200, std::string(), "register os update " + DefaultFolder() + " 3600"},
      },
      "unregister os update");
}

TEST_F(OSUpdateTrackerTest, ARefusedCacheFolderOrAFailedSourceStillRegistersTheSource) {
  Create();
  ExpectARefusedFolderOrAFailedSourceStillRegisters(kName, kEvents, "os update", 330);
}

TEST_F(OSUpdateTrackerTest, AStopWhileAHandlerWaitsForTheTrackersMutexReturns) {
  Create();
  Start();
  ExpectStopWhileHandlersWaitReturns(
      kName, kEvents, [&] { Deliver(0, "A", "1", 5); }, [&] { Deliver(1, "B", "2", 6); },
      "Stopped os update tracker.");
}

}  // namespace
}  // namespace telemetry::testing
