#include "logForwarder/logForwarder.h"

#include <gtest/gtest.h>

#include "config/memoryStorage.h"
#include "testSupport/captureSink.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using quelt::PlatformString;
using telemetry::testing::CaptureSink;
using telemetry::testing::WaitFor;

// One property of every kind the forwarder prints.
class AllKinds : public EventDataImpl<AllKinds> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  int32_t m_count = 5;
  std::optional<uint32_t> m_missing;
  std::optional<int64_t> m_present = -7;
  bool m_flag = true;
  int8_t m_small = -3;
  uint64_t m_big = 18446744073709551615ull;
  float m_ratio = 0.1f;
  std::vector<double> m_rates = {1.5, 2};
  std::vector<int32_t> m_none;
  std::optional<std::vector<uint16_t>> m_noList;
  TlmTimePoint m_at = TlmTimePoint(std::chrono::microseconds(1'500'000));
  TlmTimePoint m_before1970 = TlmTimePoint(std::chrono::microseconds(-1));
  std::optional<TlmTimePoint> m_noTime;
  PlatformString m_text = "hello";
  std::vector<PlatformString> m_names = {"a", "b"};
};

inline const PropertyTable AllKinds::s_apiPropertyDescs =
    PropertyVersions(1, {
                            Property<&AllKinds::m_count>("count"),
                            Property<&AllKinds::m_missing>("missing"),
                            Property<&AllKinds::m_present>("present"),
                            Property<&AllKinds::m_flag>("flag"),
                            Property<&AllKinds::m_small>("small"),
                            Property<&AllKinds::m_big>("big"),
                            Property<&AllKinds::m_ratio>("ratio"),
                            Property<&AllKinds::m_rates>("rates"),
                            Property<&AllKinds::m_none>("none"),
                            Property<&AllKinds::m_noList>("noList"),
                            Property<&AllKinds::m_at>("at"),
                            Property<&AllKinds::m_before1970>("before1970"),
                            Property<&AllKinds::m_noTime>("noTime"),
                            Property<&AllKinds::m_text>("text"),
                            Property<&AllKinds::m_names>("names"),
                        });
inline const PropertyTable AllKinds::s_quorvPropertyDescs;

std::vector<std::string> LinesOf(const AllKinds& data) {
  std::vector<std::string> lines;
  for (const EventProperty& property : data.GetApiPropertiesDesc(1)) {
    if (property.m_isContainer) {
      LogForwarder::AppendContainer(data, property, lines);
    } else {
      LogForwarder::AppendValue(data, property, lines);
    }
  }
  return lines;
}

TEST(LogForwarderLinesTest, EachPropertyKindHasItsLine) {
  AllKinds data;
  EXPECT_EQ(LinesOf(data), (std::vector<std::string>{
                               "count: 5 (i)",
                               "missing: [not present] (j)",
                               "present: -7 (x)",
                               "flag: true (b)",
                               "small: -3 (a)",
                               "big: 18446744073709551615 (y)",
                               "ratio: 0.1 (f)",
                               "rates: 1.5; 2 (d)",
                               "none:  (i)",
                               "noList: [not present] (t)",
                               "at: 1970-01-01 00:00:01.500000 (time_point)",
                               "text: hello",
                               "names: a; b",
                           }));
}

TEST(LogForwarderLinesTest, APropertyWhoseStoredTypeDiffersFromItsDeclaredTypeGivesNoLine) {
  AllKinds data;
  EventProperty missing = data.GetApiPropertiesDesc(1)[1];
  EventProperty rates = data.GetApiPropertiesDesc(1)[7];
  // Declared as an optional int32 and a list of floats, stored otherwise.
  missing.m_innerType = &typeid(int32_t);
  rates.m_innerType = &typeid(float);
  std::vector<std::string> lines;
  LogForwarder::AppendValue(data, missing, lines);
  LogForwarder::AppendContainer(data, rates, lines);
  EXPECT_TRUE(lines.empty());
}

class LogForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_group->AddSink(m_sink);
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
    ASSERT_EQ(m_register->CreateTracker<testing::FakeTracker>("FakeTracker"), TlmStatus::Success);
    m_tracker =
        std::static_pointer_cast<testing::FakeTracker>(m_register->GetTracker("FakeTracker"));
  }
  void TearDown() override { m_register->Stop(); }

  std::shared_ptr<LogForwarder> Create() {
    auto created = m_register->CreateForwarder<LogForwarder>("LogForwarder", m_settings, m_group);
    EXPECT_TRUE(created);
    return created ? *created : nullptr;
  }
  bool Logged(const std::string& line) {
    return WaitFor([&] { return m_sink->Contains(line); });
  }

  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Info);
  std::shared_ptr<TrackerRegister> m_register = TrackerRegister::GetInstance();
  std::shared_ptr<testing::FakeTracker> m_tracker;
};

TEST_F(LogForwarderTest, WritesTheAnswerToItsSubscriptionAndEveryLaterEvent) {
  ASSERT_TRUE(Create());
  EXPECT_TRUE(Logged("forwarder: LogForwarder, tracker: FakeTracker, type: SubscribeStart"));
  EXPECT_TRUE(
      Logged("forwarder: LogForwarder, tracker: FakeTracker, event: Device, quorv-entity: "
             "devices, ver: 2, desc: Api, active-state: Active, props: \n"
             "   name: disk1\n"
             "   path: \n"
             "   pid: 1 (j)\n"
             "   tags: \n"
             "   event_status: unknown"));
  EXPECT_TRUE(Logged("forwarder: LogForwarder, tracker: FakeTracker, type: SubscribeComplete"));

  m_tracker->RaiseEvent(m_tracker->MakeEventData<testing::LaunchData>("Safari"));
  EXPECT_TRUE(
      Logged("forwarder: LogForwarder, tracker: FakeTracker, event: Launch, quorv-entity: apps, "
             "ver: 1, desc: Api, active-state: Active, props: \n   app: Safari"));
}

TEST_F(LogForwarderTest, TheAnalyticsTableIsChosenByItsOption) {
  ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key("LogForwarder/PropertiesDescType"), 1));
  ASSERT_TRUE(Create());
  // Only "Device" has an analytics table.
  EXPECT_TRUE(
      Logged("forwarder: LogForwarder, tracker: FakeTracker, event: Device, quorv-entity: "
             "devices, ver: 1, desc: Quorv, active-state: Active, props: \n   name: disk0"));
}

TEST_F(LogForwarderTest, WithoutSubscribeAllNothingIsWritten) {
  ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key("LogForwarder/SubscribeAll"), false));
  auto forwarder = Create();
  ASSERT_TRUE(forwarder);
  m_tracker->RaiseEvent(m_tracker->MakeEventData<testing::LaunchData>("Safari"));
  EXPECT_EQ(forwarder->GetSubscriptionCount("FakeTracker"), 0u);
  for (const auto& text : m_sink->Texts()) {
    EXPECT_EQ(text.find("forwarder: LogForwarder, tracker"), std::string::npos) << text;
  }
}

TEST(LogForwarderMakeTest, NeedsALoggerGroup) {
  auto made = LogForwarder::Make(nullptr, nullptr, nullptr, "LogForwarder",
                                 quelt::config::CreateMemoryStorage(), nullptr);
  EXPECT_EQ(made, nullptr);
}

}  // namespace
}  // namespace telemetry
