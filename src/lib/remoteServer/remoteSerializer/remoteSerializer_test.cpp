#include "remoteServer/remoteSerializer/remoteSerializer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "remoteServer/remoteDiag.h"
#include "testSupport/captureSink.h"
#include "tlmProtocol/peerText.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"

namespace telemetry {
namespace {

using quelt::PlatformString;

// Every kind of value a client property table holds.
class KindsData : public EventDataImpl<KindsData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  bool m_flag = true;
  signed char m_tiny = -5;
  short m_short = -300;
  int m_int = -70000;
  long long m_min = std::numeric_limits<long long>::min();
  unsigned char m_byte = 200;
  unsigned short m_ushort = 60000;
  unsigned int m_uint = 4000000000u;
  unsigned long long m_max = std::numeric_limits<unsigned long long>::max();
  int64_t m_fixed = -1;  // int64_t is `long` here: still a number
  uint64_t m_count = 1ull << 40;
  double m_two = 2.0;
  double m_small = 0.00001;
  double m_nan = std::nan("");
  float m_tenth = 0.1f;
  PlatformString m_text = "say \"hi\" caf\xC3\xA9";
  std::optional<unsigned int> m_noValue;
  std::optional<unsigned int> m_seven = 7u;
  std::vector<int> m_empty;
  std::vector<bool> m_bits = {true, false};
  std::vector<PlatformString> m_names = {"b", "a"};
  std::optional<std::vector<double>> m_optList = std::vector<double>{1.5};
  std::optional<std::vector<double>> m_optNone;
  TlmTimePoint m_when = TlmTimePoint(std::chrono::microseconds(1'700'000'000'123'456));
  std::chrono::milliseconds m_took{1500};
  EventStatus m_status = EventStatus::Unknown;
};

inline const PropertyTable KindsData::s_apiPropertyDescs = PropertyVersions(
    1, {
           Property<&KindsData::m_flag>("flag"),       Property<&KindsData::m_tiny>("tiny"),
           Property<&KindsData::m_short>("short"),     Property<&KindsData::m_int>("int"),
           Property<&KindsData::m_min>("min"),         Property<&KindsData::m_byte>("byte"),
           Property<&KindsData::m_ushort>("ushort"),   Property<&KindsData::m_uint>("uint"),
           Property<&KindsData::m_max>("max"),         Property<&KindsData::m_fixed>("fixed"),
           Property<&KindsData::m_count>("count"),     Property<&KindsData::m_two>("two"),
           Property<&KindsData::m_small>("small"),     Property<&KindsData::m_nan>("nan"),
           Property<&KindsData::m_tenth>("tenth"),     Property<&KindsData::m_text>("text"),
           Property<&KindsData::m_noValue>("noValue"), Property<&KindsData::m_seven>("seven"),
           Property<&KindsData::m_empty>("empty"),     Property<&KindsData::m_bits>("bits"),
           Property<&KindsData::m_names>("names"),     Property<&KindsData::m_optList>("optList"),
           Property<&KindsData::m_optNone>("optNone"), Property<&KindsData::m_when>("when"),
           Property<&KindsData::m_took>("took"),       Property<&KindsData::m_status>("status"),
       });
inline const PropertyTable KindsData::s_quorvPropertyDescs;

// Three properties in the table order b, a, c, and a name given twice.
class OrderData : public EventDataImpl<OrderData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  int m_b = 2;
  int m_a = 1;
  int m_c = 3;
  int m_again = 9;
};
inline const PropertyTable OrderData::s_apiPropertyDescs = PropertyVersions(
    2, {Property<&OrderData::m_b>("b"), Property<&OrderData::m_a>("a"),
        Property<&OrderData::m_c>("c"), Property<&OrderData::m_again>("a").Since(2)});
inline const PropertyTable OrderData::s_quorvPropertyDescs;

class EmptyData : public EventDataImpl<EmptyData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};
inline const PropertyTable EmptyData::s_apiPropertyDescs = PropertyTable(1);
inline const PropertyTable EmptyData::s_quorvPropertyDescs;

std::shared_ptr<TrackerEvent> Event(std::shared_ptr<const EventData> data, uint32_t version = 1,
                                    TlmEventType type = TlmEventType::Delta) {
  return std::make_shared<TrackerEvent>(type, version, PropertiesDescType::Api, std::move(data));
}

std::string Serialized(std::shared_ptr<TrackerEvent> event) {
  auto text = RemoteSerializer::SerializeEvent(event);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string("<failed>");
}

// The daemon's texts are UTF-8, so its multibyte locale is a UTF-8 one.
class RemoteSerializerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
};

TEST_F(RemoteSerializerTest, EveryValueKindHasItsJsonForm) {
  nlohmann::json doc = nlohmann::json::parse(Serialized(Event(std::make_shared<KindsData>())));
  EXPECT_EQ(doc["flag"], true);
  EXPECT_EQ(doc["tiny"], -5);
  EXPECT_EQ(doc["short"], -300);
  EXPECT_EQ(doc["int"], -70000);
  EXPECT_EQ(doc["byte"], 200);
  EXPECT_EQ(doc["ushort"], 60000);
  EXPECT_EQ(doc["uint"], 4000000000u);
  EXPECT_EQ(doc["fixed"], -1);
  EXPECT_EQ(doc["count"], 1ull << 40);
  EXPECT_TRUE(doc["noValue"].is_null());
  EXPECT_EQ(doc["seven"], 7);
  EXPECT_EQ(doc["empty"], nlohmann::json::array());
  EXPECT_EQ(doc["names"], (nlohmann::json{"b", "a"}));
  EXPECT_EQ(doc["optList"], (nlohmann::json{1.5}));
  EXPECT_TRUE(doc["optNone"].is_null());  // has no value, like any unset optional
  EXPECT_EQ(doc["when"], "2023-11-14 22:13:20.123456");
  EXPECT_EQ(doc["took"], "1500");
  EXPECT_EQ(doc["status"], fmt::format("{}", EventStatus::Unknown));
}

TEST_F(RemoteSerializerTest, NumbersAndTextsAreWrittenExactly) {
  std::string text = Serialized(Event(std::make_shared<KindsData>()));
  for (const char* member : {
           R"("min":-9223372036854775808)",
           R"("max":18446744073709551615)",
           R"("two":2.0)",
           R"("small":1e-05)",
           R"("nan":null)",
           R"("tenth":0.10000000149011612)",
           R"("bits":[true,false])",
           "\"text\":\"say \\\"hi\\\" caf\xC3\xA9\"",
       }) {
    EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;
  }
}

TEST_F(RemoteSerializerTest, MembersComeOutByNameAndALaterDuplicateWins) {
  EXPECT_EQ(Serialized(Event(std::make_shared<OrderData>(), 1)), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(Serialized(Event(std::make_shared<OrderData>(), 2)), R"({"a":9,"b":2,"c":3})");
  EXPECT_EQ(Serialized(Event(std::make_shared<EmptyData>())), "{}");
}

TEST_F(RemoteSerializerTest, MarkersAreEmptyAndOtherTypesFail) {
  for (TlmEventType marker : {TlmEventType::SubscribeStart, TlmEventType::SubscribeComplete,
                              TlmEventType::UnsubscribeStart, TlmEventType::UnsubscribeComplete}) {
    auto text = RemoteSerializer::SerializeEvent(std::make_shared<TrackerEvent>(marker, "T"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
  }
  auto odd = RemoteSerializer::SerializeEvent(
      Event(std::make_shared<OrderData>(), 1, static_cast<TlmEventType>(3)));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), TlmStatus::Unexpected);
  // A version beyond the table.
  auto beyond = RemoteSerializer::SerializeEvent(Event(std::make_shared<OrderData>(), 3));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), TlmStatus::Unexpected);
}

// Descriptors that lie about their value types, and text that is not UTF-8.
class BadData : public EventDataImpl<BadData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  std::optional<int> m_opt = 1;
  std::vector<int> m_list = {1};
  PlatformString m_text = "bad \xFF byte";
};
EventProperty Lying(EventProperty property, const std::type_info& valueType) {
  property.m_valueType = &valueType;
  return property;
}
inline const PropertyTable BadData::s_apiPropertyDescs = {
    {Lying(Property<&BadData::m_opt>("opt"), typeid(int))},
    {Lying(Property<&BadData::m_list>("list"), typeid(std::vector<long>))},
    {Property<&BadData::m_text>("text")},
};
inline const PropertyTable BadData::s_quorvPropertyDescs;

TEST_F(RemoteSerializerTest, MismatchedTypesAndInvalidTextFailTheWholeEvent) {
  for (uint32_t version : {1u, 2u, 3u}) {
    auto text = RemoteSerializer::SerializeEvent(Event(std::make_shared<BadData>(), version));
    ASSERT_FALSE(text.has_value()) << version;
    EXPECT_EQ(text.error(), TlmStatus::Unexpected);
  }
}

}  // namespace
}  // namespace telemetry

namespace telemetry {
namespace {

TEST_F(RemoteSerializerTest, TraceLevelLogsTheDocumentIndentedWithEscapes) {
  auto sink = std::make_shared<testing::CaptureSink>();
  RemoteFwrdDiag::s_logger->AddSink(sink);
  RemoteFwrdDiag::s_logger->SetLevel(quelt::log::Level::Trace);
  EXPECT_EQ(Serialized(Event(std::make_shared<OrderData>(), 1)), R"({"a":1,"b":2,"c":3})");
  RemoteFwrdDiag::s_logger->SetLevel(quelt::log::Level::Info);
  Serialized(Event(std::make_shared<OrderData>(), 1));
  RemoteFwrdDiag::s_logger->RemoveSink(sink);
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{
                               "Event, json:\n{\n   \"a\": 1,\n   \"b\": 2,\n   \"c\": 3\n}"});
}

}  // namespace
}  // namespace telemetry

namespace telemetry {
namespace {

class TextsData : public EventDataImpl<TextsData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  PlatformString m_text;
  std::vector<PlatformString> m_list;
  double m_number = 0;
};
inline const PropertyTable TextsData::s_apiPropertyDescs = PropertyVersions(
    1, {Property<&TextsData::m_text>("te\"xt"), Property<&TextsData::m_list>("list"),
        Property<&TextsData::m_number>("number")});
inline const PropertyTable TextsData::s_quorvPropertyDescs;

// The text is written exactly as the JSON library's own writer writes it, and refused where
// that writer would refuse it.
TEST_F(RemoteSerializerTest, TextsAreWrittenAsTheJsonLibraryWritesThem) {
  std::mt19937 random(20240601);
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "\"",
                                "\\",
                                "\n",
                                "\t",
                                "\b",
                                "\f",
                                "\r",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xC0\xAF",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "\xE2\x82",
                                "\xFF",
                                "/"};
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    auto data = std::make_shared<TextsData>();
    size_t length = random() % 12;
    for (size_t i = 0; i < length; ++i) {
      data->m_text += pieces[random() % std::size(pieces)];
    }
    data->m_list = {data->m_text, "plain"};
    data->m_number = static_cast<double>(random() % 1000) / 8.0;
    nlohmann::json expected = {
        {"te\"xt", data->m_text}, {"list", {data->m_text, "plain"}}, {"number", data->m_number}};
    std::string written;
    bool valid = true;
    try {
      written = expected.dump();
    } catch (const nlohmann::json::exception&) {
      valid = false;
    }
    auto text = RemoteSerializer::SerializeEvent(Event(data));
    ASSERT_EQ(text.has_value(), valid) << EscapePeerText(data->m_text);
    if (valid) {
      EXPECT_EQ(*text, written);
    } else {
      ++refused;
      EXPECT_EQ(text.error(), TlmStatus::Unexpected);
    }
  }
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace telemetry
