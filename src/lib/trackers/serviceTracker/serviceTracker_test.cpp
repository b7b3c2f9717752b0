#include "trackers/serviceTracker/serviceTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "trackers/serviceTracker/serviceTrackerData.h"
#include "trackers/serviceTracker/serviceTrackerMacos.h"
#include "trackers/trackerCommon/nativeTrackerTesting.h"
#include "trackers/trackerCommon/propertyTableTesting.h"

namespace telemetry::testing {
namespace {

using macos::ServiceTrackerMacos;
using quelt::config::Value;
using ::testing::ElementsAre;
using OptText = std::optional<PlatformString>;

const char* const kName = "ServiceTracker";
const std::vector<PlatformString> kChanges = {"Service Installed", "Service Removed"};

class ServiceTrackerTest : public NativeTrackerTest {
 protected:
  void Create() {
    ASSERT_EQ(m_register->CreateTracker<ServiceTrackerMacos>(
                  kName, m_settings, m_group, std::shared_ptr<macos::NativeLibMonitor>(m_monitor)),
              TlmStatus::Success);
  }
  void Start() { NativeTrackerTest::Start(kName, kChanges); }
  void Stop() { NativeTrackerTest::Stop(kName, kChanges); }
  void Deliver(uint32_t type, const char* service, const char* program, const char* user,
               uint64_t timestamp) {
    service_event_t record{type,
                           timestamp,
                           0,
                           const_cast<char*>(service),
                           const_cast<char*>(program),
                           const_cast<char*>(user)};
    ASSERT_NE(m_lib->service, nullptr);
    m_lib->service(&record);
  }
};

TEST(ServiceEventData, DescriptorsAndTablesAreTheServicesOnes) {
  const EventDescriptorList& list = ServiceTracker::s_eventsDesc;
  ASSERT_EQ(list.size(), 4u);
  const char* names[] = {"Service Start", "Service Stop", "Service Installed", "Service Removed"};
  const std::type_info* types[] = {&typeid(ServiceStartComplete), &typeid(ServiceStopComplete),
                                   &typeid(ServiceInstalled), &typeid(ServiceRemoved)};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(list[i].m_name, names[i]);
    EXPECT_EQ(*list[i].m_dataClass, *types[i]);
    EXPECT_EQ(list[i].m_kind, 2u);
    EXPECT_EQ(list[i].m_category, "services");
    EXPECT_EQ(list[i].m_flags, 0u);
    EXPECT_EQ(list[i].GetVersionCount(PropertiesDescType::Api), 1u);
    EXPECT_EQ(list[i].GetVersionCount(PropertiesDescType::Quorv), 1u);
  }

  const std::vector<ExpectedRow> startStop = {
      Expect<PlatformString>("event_status", 10, true),
      Expect<PlatformString>("service_name", 10, false),
      Expect<OptText>("service_display_name", 10, false),
      Expect<OptText>("process_id", 10, false),
      Expect<OptText>("image_name", 10, false),
      Expect<std::optional<uint64_t>>("duration_millis", 12, false),
      Expect<std::optional<bool>>("is_loaded_from_tw", 15, false),
      Expect<std::optional<_TlmUuid>>("tw_package_id", 23, false),
  };
  std::vector<ExpectedRow> change = {
      Expect<PlatformString>("event_status"),
      Expect<PlatformString>("service_name"),
      Expect<OptText>("image_name"),
      Expect<OptText>("user"),
  };
  for (const PropertyTable* api :
       {&ServiceStartComplete::s_apiPropertyDescs, &ServiceStopComplete::s_apiPropertyDescs}) {
    ASSERT_EQ(api->size(), 1u);
    EXPECT_TRUE(api->front().empty());
  }
  ExpectTable(ServiceStartComplete::s_quorvPropertyDescs.at(0), startStop);
  ExpectTable(ServiceStopComplete::s_quorvPropertyDescs.at(0), startStop);
  ExpectTable(ServiceInstalled::s_apiPropertyDescs.at(0), change);
  ExpectTable(ServiceRemoved::s_apiPropertyDescs.at(0), change);
  for (ExpectedRow& row : change) {
    row.code = 10;
    row.flag = false;
  }
  ExpectTable(ServiceInstalled::s_quorvPropertyDescs.at(0), change);
  ExpectTable(ServiceRemoved::s_quorvPropertyDescs.at(0), change);

  // What a start carries when every field is filled, and the versions beyond the one table.
  Service service{"com.example.agent",
                  PlatformString("Agent"),
                  PlatformString("42"),
                  PlatformString("/usr/libexec/agent"),
                  PlatformString("root"),
                  true,
                  _TlmUuid{0x01234567, 0x89ab, 0xcdef, {1, 2, 3, 4, 5, 6, 7, 8}}};
  const ServiceStartComplete start(service, TlmTimePoint{}, 1500);
  const PropertyList& rows = start.GetQuorvPropertiesDesc(1);
  EXPECT_EQ(ValueOf(start, rows, "event_status").text, "Success");
  EXPECT_EQ(ValueOf(start, rows, "duration_millis").text, "1500");
  EXPECT_EQ(ValueOf(start, rows, "is_loaded_from_tw").text, "true");
  EXPECT_EQ(ValueOf(start, rows, "tw_package_id").text, "{01234567-89ab-cdef-0102-030405060708}");
  EXPECT_THROW(start.GetApiPropertiesDesc(2), std::out_of_range);
  EXPECT_THROW(start.GetQuorvPropertiesDesc(0), std::out_of_range);
}

TEST_F(ServiceTrackerTest, EachRecordOfAKnownTypeRaisesOneEventWithItsTexts) {
  Create();
  Start();
  struct Case {
    uint32_t type;
    const char* service;
    const char* program;
    const char* user;
    uint64_t timestamp;
    const char* event;  // none: no event
  };
  const Case cases[] = {
      {0, "com.example.a", "/usr/libexec/a", "root", 1710000000123, "Service Installed"},
      {1, "com.example.b", "/opt/b", "alice", 1710000000999, "Service Removed"},
      {0, "com.example.c", "", "", 5, "Service Installed"},
      {0, "com.example.null", nullptr, nullptr, 5, "Service Installed"},
      {2, "com.example.d", "/opt/d", "root", 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    Deliver(c.type, c.service, c.program, c.user, c.timestamp);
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
    const PropertyList& rows = data.GetApiPropertiesDesc(1);
    EXPECT_EQ(ValueOf(data, rows, "event_status").text, "complete");
    EXPECT_EQ(ValueOf(data, rows, "service_name").text, c.service);
    for (const auto& [name, text] : {std::pair{"image_name", c.program}, {"user", c.user}}) {
      EXPECT_TRUE(ValueOf(data, rows, name).has) << name;
      EXPECT_EQ(ValueOf(data, rows, name).text, text ? text : "") << name;
    }
  }
  EXPECT_THAT(Errors(),
              ElementsAre("Dropping service event of unknown type 2, service com.example.d."));

  // Without a time of its own a record takes the time it is handled.
  ExpectHandlingTime([&] { Deliver(1, "com.example.e", "/opt/e", "root", 0); });
}

TEST_F(ServiceTrackerTest, EachStartRegistersTheSourceWithTheOptionsOfThatStart) {
  Create();
  const std::string custom = m_root.Path() + "/custom/services";
  ExpectEachStartRegisters(
      kName, kChanges,
      {
          {std::nullopt, std::nullopt, "register service " + DefaultFolder() + " 430"},
          {10, custom, "register service " + custom + " 60"},
          {5000, std::string(), "register service " + DefaultFolder() + " 3600"},
          {100, std::string("/var/quillane/kv7orsk/cache/trackers"),
           "register service " + DefaultFolder() + " 100"},
      },
      "unregister service");
  // A missing folder is made, each level 0755.
  EXPECT_TRUE(std::filesystem::is_directory(custom));
}

TEST_F(ServiceTrackerTest, ARefusedCacheFolderOrAFailedSourceStillRegistersTheSource) {
  Create();
  ExpectARefusedFolderOrAFailedSourceStillRegisters(kName, kChanges, "service", 430);
}

TEST_F(ServiceTrackerTest, TheDeclaredStartAndStopEventsAreServedButNeverRaised) {
  Create();
  ASSERT_EQ(m_forwarder->Subscribe(kName, {Sub("Service Start", 8), Sub("Service Stop", 8)}),
            TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return State(kName) == TrackerState::Started; }));
  Deliver(0, "com.example.a", "/a", "root", 5);
  EXPECT_TRUE(DataEvents(*m_forwarder).empty());
  EXPECT_NE(m_forwarder->Subscribe(kName, Sub("Service Start", 8, 2)), TlmStatus::Success);
}

TEST_F(ServiceTrackerTest, AStopWhileAHandlerWaitsForTheTrackersMutexReturns) {
  Create();
  Start();
  ExpectStopWhileHandlersWaitReturns(
      kName, kChanges, [&] { Deliver(0, "com.example.a", "/a", "root", 5); },
      [&] { Deliver(1, "com.example.b", "/b", "root", 6); }, "Stopped service tracker.");
}

}  // namespace
}  // namespace telemetry::testing
