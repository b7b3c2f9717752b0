#include "loopbackForwarder/loopbackSerializer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "systemInfo/systemInfoTestSupport.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"

namespace telemetry {
namespace {

using quelt::PlatformString;

bool NeverSupported(const EventData&) {
  return false;
}

// An event data class with one property of each kind the record distinguishes.
class SampleData : public EventDataImpl<SampleData> {
 public:
  SampleData(const EventDescriptor* descriptor, TlmTimePoint time) : EventDataImpl(time) {
    m_eventDesc = descriptor;
    m_trackerName = "SampleTracker";
  }

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  PlatformString m_text = "hello \"world\" ünïcode";
  uint32_t m_count = 42;
  bool m_flag = true;
  PlatformString m_empty;
  std::vector<PlatformString> m_list = {"a", "", "b"};
  std::vector<PlatformString> m_leadingEmpty = {"", "a"};
  std::vector<PlatformString> m_allEmpty = {"", ""};
  std::vector<uint32_t> m_numbers = {1, 2, 3};
  TlmTimePoint m_time = TlmTimePoint(std::chrono::microseconds(1'600'000'000'123'456));
  TlmTimePoint m_absentTime = TlmTimePoint::min();
  std::optional<TlmTimePoint> m_optTime = TlmTimePoint(std::chrono::microseconds(-1500));
  std::optional<TlmTimePoint> m_noOptTime;
  std::optional<TlmTimePoint> m_minOptTime = TlmTimePoint::min();
  std::optional<PlatformString> m_noText;
  PlatformString m_unsupported = "never";
  PlatformString m_category = "replaced";
};

const PropertyTable SampleData::s_apiPropertyDescs =
    PropertyVersions(1, {Property<&SampleData::m_text>("text")});
const PropertyTable SampleData::s_quorvPropertyDescs = PropertyVersions(
    3, {
           Property<&SampleData::m_text>("text").Quorv(10),
           Property<&SampleData::m_count>("count").Quorv(11),
           Property<&SampleData::m_flag>("flag").Quorv(15),
           Property<&SampleData::m_empty>("empty").Quorv(10),
           Property<&SampleData::m_list>("list").Quorv(21),
           Property<&SampleData::m_leadingEmpty>("leading_empty").Quorv(21),
           Property<&SampleData::m_allEmpty>("all_empty").Quorv(21),
           Property<&SampleData::m_numbers>("numbers").Quorv(21),
           Property<&SampleData::m_time>("time").Quorv(16),
           Property<&SampleData::m_absentTime>("absent_time").Quorv(16),
           Property<&SampleData::m_optTime>("opt_time").Quorv(16),
           Property<&SampleData::m_noOptTime>("no_opt_time").Quorv(16),
           Property<&SampleData::m_minOptTime>("min_opt_time").Quorv(16),
           Property<&SampleData::m_noText>("no_text").Quorv(10),
           Property<&SampleData::m_unsupported>("unsupported").Quorv(10).Supported(&NeverSupported),
           Property<&SampleData::m_category>("event_type").Quorv(10).Since(2),
           // Later members of a name that have no value or an empty text.
           Property<&SampleData::m_noText>("event_name").Quorv(10).Since(3),
           Property<&SampleData::m_empty>("text").Quorv(10).Since(3),
           Property<&SampleData::m_allEmpty>("count").Quorv(21).Since(3),
       });

const EventDescriptor kPlainEvent =
    MakeEventDescriptor<SampleData>("sample_event", EventKind::Event, "sample_category");
const EventDescriptor kEntity =
    MakeEventDescriptor<SampleData>("sample_entity", EventKind::SnapshotEntity, "sample_entities");
const EventDescriptor kEmailEvent =
    MakeEventDescriptor<SampleData>("sample_email", EventKind::Event, "sample_category",
                                    static_cast<uint64_t>(EventDescFlag::EnrolledUserEmail));

class LoopbackSerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    m_systemInfo = std::make_shared<SystemInfo>(nullptr, nullptr);
    m_decorator = std::make_shared<QuorvDecorator>(nullptr, m_systemInfo);
  }
  void TearDown() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  std::shared_ptr<TrackerEvent> Event(
      const EventDescriptor& descriptor, uint32_t version = 1,
      TlmTimePoint time = TlmTimePoint(std::chrono::microseconds(1'700'000'000'000'999))) {
    m_data = std::make_shared<SampleData>(&descriptor, time);
    return std::make_shared<TrackerEvent>(TlmEventType::Delta, version, PropertiesDescType::Quorv,
                                          m_data);
  }
  quelt::expected<std::string, TlmStatus> Serialize(const std::shared_ptr<TrackerEvent>& event) {
    return LoopbackSerializer::SerializeEvent(event, m_decorator, m_systemInfo);
  }

  std::shared_ptr<SystemInfo> m_systemInfo;
  std::shared_ptr<QuorvDecorator> m_decorator;
  std::shared_ptr<SampleData> m_data;
};

TEST_F(LoopbackSerializerTest, PlainEventRecord) {
  auto record = Serialize(Event(kPlainEvent));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, R"({"count":"42","event_name":"sample_event","event_type":"sample_category",)"
                     R"("flag":"true","leading_empty":"a","list":"a,,b","numbers":"1,2,3",)"
                     R"("opt_time":"-1","text":"hello \"world\" ünïcode","time":"1600000000123",)"
                     R"("trigger_time":"1700000000000"})");
}

// The record is written directly; the JSON library reads it back and writes the very same
// bytes: members in byte order, compact, escaped as it escapes, non-ASCII as it is.
TEST_F(LoopbackSerializerTest, TheRecordIsTheTextTheJsonLibraryWouldWrite) {
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    std::setlocale(LC_CTYPE, locale);
    const bool utf8 = std::string(locale) == "C.UTF-8";
    for (const EventDescriptor* descriptor : {&kPlainEvent, &kEntity, &kEmailEvent}) {
      for (uint32_t version : {1u, 2u}) {
        auto event = Event(*descriptor, version);
        m_data->m_text = utf8 ? "tab\t nl\n quote\" back\\ \x01\x1f ünï € 😀" : "tab\t \x01 \"q\"";
        m_data->m_list = {"a\"", "", "b\n"};
        m_systemInfo->SetEnrolledUserEmail(utf8 ? "zoë@example.com" : "a@example.com");
        auto record = Serialize(event);
        ASSERT_TRUE(record) << descriptor->m_name << " " << version;
        auto document = nlohmann::json::parse(*record, nullptr, false);
        ASSERT_TRUE(document.is_object()) << *record;
        EXPECT_EQ(document.dump(), *record);
      }
    }
  }
}

TEST_F(LoopbackSerializerTest, SnapshotEntityRecordsPostOrDelete) {
  auto event = Event(kEntity);
  auto record = Serialize(event);
  ASSERT_TRUE(record);
  auto json = nlohmann::json::parse(*record);
  EXPECT_EQ(json["entity_operation"], "post");
  EXPECT_EQ(json["event_type"], "sample_entities");
  EXPECT_FALSE(json.contains("event_name"));

  m_data->SetEntityState(EntityActiveState::Inactive);
  record = Serialize(event);
  ASSERT_TRUE(record);
  EXPECT_EQ(nlohmann::json::parse(*record)["entity_operation"], "delete");
}

TEST_F(LoopbackSerializerTest, TriggerTimeIsWholeMillisecondsTowardZero) {
  struct Case {
    int64_t micros;
    const char* text;
  };
  for (const Case& c : {Case{1500, "1"}, Case{-1500, "-1"}, Case{999, "0"}, Case{-999, "0"},
                        Case{0, "0"}, Case{1'000'000, "1000"}}) {
    SCOPED_TRACE(c.micros);
    auto record =
        Serialize(Event(kPlainEvent, 1, TlmTimePoint(std::chrono::microseconds(c.micros))));
    ASSERT_TRUE(record);
    EXPECT_EQ(nlohmann::json::parse(*record)["trigger_time"], c.text);
  }
}

TEST_F(LoopbackSerializerTest, EmailIsWrittenOnlyForEventsThatAskForIt) {
  auto record = Serialize(Event(kEmailEvent));
  ASSERT_TRUE(record);
  EXPECT_EQ(nlohmann::json::parse(*record)["enrolled_user_email"], "");

  m_systemInfo->SetEnrolledUserEmail("someone@example.com");
  record = Serialize(Event(kEmailEvent));
  ASSERT_TRUE(record);
  EXPECT_EQ(nlohmann::json::parse(*record)["enrolled_user_email"], "someone@example.com");
  EXPECT_EQ(LoopbackSerializer::MaskRecordForLog(*record).find("someone"), std::string::npos);
  EXPECT_NE(
      LoopbackSerializer::MaskRecordForLog(*record).find(R"("enrolled_user_email":"<masked>")"),
      std::string::npos);

  record = Serialize(Event(kPlainEvent));
  ASSERT_TRUE(record);
  EXPECT_FALSE(nlohmann::json::parse(*record).contains("enrolled_user_email"));
}

TEST_F(LoopbackSerializerTest, APropertyNamedLikeAMemberReplacesIt) {
  auto record = Serialize(Event(kPlainEvent, 2));
  ASSERT_TRUE(record);
  EXPECT_EQ(nlohmann::json::parse(*record)["event_type"], "replaced");
  // ... but only one that is written: one without value or text leaves the earlier member.
  record = Serialize(Event(kPlainEvent, 3));
  ASSERT_TRUE(record);
  auto json = nlohmann::json::parse(*record);
  EXPECT_EQ(json["event_type"], "replaced");
  EXPECT_EQ(json["event_name"], "sample_event");
  EXPECT_EQ(json["text"], "hello \"world\" ünïcode");
  EXPECT_EQ(json["count"], "42");
}

TEST_F(LoopbackSerializerTest, FailuresAreStatuses) {
  EXPECT_EQ(LoopbackSerializer::SerializeEvent(Event(kPlainEvent), nullptr, m_systemInfo).error(),
            TlmStatus::InvalidParam);

  // Bytes that are no UTF-8 in a UTF-8 locale pass the conversion and fail the JSON text.
  auto event = Event(kPlainEvent);
  m_data->m_text = "bad \xff byte";
  EXPECT_EQ(Serialize(event).error(), TlmStatus::Unexpected);

  // In a locale that is not UTF-8 the conversion itself refuses them.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(Serialize(event).error(), TlmStatus::Unexpected);

  // ... but an address that does not convert only drops the e-mail member.
  m_systemInfo->SetEnrolledUserEmail("caf\xe9@example.com");
  auto emailEvent = Event(kEmailEvent);
  m_data->m_text = "plain text";
  auto record = Serialize(emailEvent);
  ASSERT_TRUE(record);
  EXPECT_FALSE(nlohmann::json::parse(*record).contains("enrolled_user_email"));

  auto control = std::make_shared<TrackerEvent>(TlmEventType::SubscribeComplete, "SampleTracker");
  EXPECT_THROW(Serialize(control), std::logic_error);
}

TEST_F(LoopbackSerializerTest, TheDecorationCannotFailARecord) {
  // Facts that a locale without UTF-8 cannot convert: they are never part of the record.
  testing::SystemFacts facts;
  facts.SetOSVersion("macOS", "14.5");
  facts.SetComputerName("Café Mac");
  auto info = std::make_shared<SystemInfo>(facts.Settings(), facts.Group());
  ASSERT_EQ(info->Init(facts.Settings(), facts.Group()), TlmStatus::Success);
  auto decorator = std::make_shared<QuorvDecorator>(nullptr, info);
  std::setlocale(LC_CTYPE, "C");
  auto event = Event(kPlainEvent);
  m_data->m_text = "plain text";
  auto record = LoopbackSerializer::SerializeEvent(event, decorator, info);
  ASSERT_TRUE(record);
  auto json = nlohmann::json::parse(*record);
  EXPECT_FALSE(json.contains("device_name"));
  EXPECT_FALSE(json.contains("os_major"));
}

}  // namespace
}  // namespace telemetry
