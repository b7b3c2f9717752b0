#include "remoteServer/remoteSerializer/remoteSerializer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "base/peerText.h"
#include "remoteServer/remoteDiag.h"
#include "testSupport/captureSink.h"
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
    size_t length = random() % 40;  // runs that span the writer's 8- and 16-byte steps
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
    ASSERT_EQ(text.has_value(), valid) << quelt::EscapePeerText(data->m_text);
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

namespace telemetry {
namespace {

using Json = nlohmann::json;

// One member of every kind, with the values at the edges of each.
class MixData : public EventDataImpl<MixData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  bool m_yes = true;
  bool m_no = false;
  signed char m_int8Min = std::numeric_limits<signed char>::min();
  signed char m_int8Max = std::numeric_limits<signed char>::max();
  unsigned char m_uint8Max = std::numeric_limits<unsigned char>::max();
  short m_int16Min = std::numeric_limits<short>::min();
  unsigned short m_uint16Max = std::numeric_limits<unsigned short>::max();
  int m_int32Min = std::numeric_limits<int>::min();
  unsigned int m_uint32Max = std::numeric_limits<unsigned int>::max();
  int64_t m_int64Min = std::numeric_limits<int64_t>::min();
  int64_t m_int64Max = std::numeric_limits<int64_t>::max();
  long long m_longLongMin = std::numeric_limits<long long>::min();
  uint64_t m_uint64Max = std::numeric_limits<uint64_t>::max();
  unsigned long long m_zero = 0;
  double m_doubleZero = 0.0;
  double m_negativeZero = -0.0;
  double m_third = 1.0 / 3.0;
  double m_huge = std::numeric_limits<double>::max();
  double m_lowest = std::numeric_limits<double>::lowest();
  double m_denormal = std::numeric_limits<double>::denorm_min();
  double m_bigIntegral = 1e17;
  double m_tiny = 1.5e-7;
  double m_nan = std::numeric_limits<double>::quiet_NaN();
  double m_infinity = std::numeric_limits<double>::infinity();
  double m_negativeInfinity = -std::numeric_limits<double>::infinity();
  float m_floatTenth = 0.1f;
  float m_floatMax = std::numeric_limits<float>::max();
  float m_floatNan = std::numeric_limits<float>::quiet_NaN();
  std::optional<int> m_optionalSet = -42;
  std::optional<int> m_optionalUnset;
  std::optional<double> m_optionalInfinity = std::numeric_limits<double>::infinity();
  std::optional<bool> m_optionalFalse = false;
  std::vector<int> m_ints = {std::numeric_limits<int>::min(), 0, 7};
  std::vector<int> m_noInts;
  std::vector<bool> m_bits = {false, true, true};
  std::vector<unsigned char> m_bytes = {0, 255};
  std::vector<double> m_doubles = {2.0, std::numeric_limits<double>::quiet_NaN(), -0.5};
  std::vector<float> m_floats = {0.1f};
  std::optional<std::vector<double>> m_optionalDoubles = std::vector<double>{1e21};
  std::optional<std::vector<double>> m_optionalNoDoubles;
  PlatformString m_text =
      "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  PlatformString m_emptyText;
  PlatformString m_badText = "ok \xC3( no";
  std::optional<PlatformString> m_optionalText = PlatformString("\xC3\xBC");
  std::optional<PlatformString> m_optionalNoText;
  std::vector<PlatformString> m_texts = {"", "\"", "\xE2\x82\xAC"};
  std::vector<PlatformString> m_badTexts = {"fine", "\xED\xA0\x80"};
  std::optional<std::vector<PlatformString>> m_optionalTexts = std::vector<PlatformString>{"x"};
  TlmTimePoint m_when = TlmTimePoint(std::chrono::microseconds(1'700'000'000'123'456));
  std::chrono::milliseconds m_took{-1500};
  EventStatus m_status = EventStatus::Unknown;
  char m_letter = 'A';  // not a number type: written as its text
};

// A row of a table and what the JSON library makes of its member; nothing where the
// descriptor must fail the event.
struct Row {
  EventProperty m_property;
  std::function<std::optional<Json>(const MixData&)> m_expected;
};

template <typename T>
std::optional<Json> AsJson(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? AsJson(*value) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& element : value) {
      array.push_back(*AsJson(static_cast<typename T::value_type>(element)));
    }
    return array;
  } else if constexpr (std::is_same_v<T, PlatformString>) {
    return Json(*value.ToUtf8String(quelt::ConvertStringMode::Replace));
  } else {
    return Json(value);
  }
}

// A member written as the JSON library writes its value.
template <auto Member>
Row Value(std::string_view name) {
  return {Property<Member>(name), [](const MixData& data) { return AsJson(data.*Member); }};
}

// A member written as the JSON string of its text form.
template <auto Member>
Row TextForm(std::string_view name) {
  EventProperty property = Property<Member>(name);
  return {property, [property](const MixData& data) { return AsJson(property.m_toString(data)); }};
}

// A descriptor of an optional or a list that says its member is a plain int.
template <auto Member>
Row Lying(std::string_view name) {
  EventProperty property = Property<Member>(name);
  property.m_valueType = &typeid(int);
  return {property, [](const MixData&) { return std::optional<Json>(); }};
}

struct TableCase {
  const char* m_name;
  std::vector<Row> m_rows;
};

const std::vector<TableCase>& TableCases() {
  static const std::vector<TableCase> cases = [] {
    std::vector<TableCase> all = {
        {"every kind of value, names out of byte order",
         {
             Value<&MixData::m_yes>("yes"),
             Value<&MixData::m_no>("No"),
             Value<&MixData::m_int8Min>("int8Min"),
             Value<&MixData::m_int8Max>("int8Max"),
             Value<&MixData::m_uint8Max>("uint8Max"),
             Value<&MixData::m_int16Min>("int16Min"),
             Value<&MixData::m_uint16Max>("uint16Max"),
             Value<&MixData::m_int32Min>("int32Min"),
             Value<&MixData::m_uint32Max>("uint32Max"),
             Value<&MixData::m_int64Min>("int64Min"),
             Value<&MixData::m_int64Max>("int64Max"),
             Value<&MixData::m_longLongMin>("longLongMin"),
             Value<&MixData::m_uint64Max>("uint64Max"),
             Value<&MixData::m_zero>("zero"),
             Value<&MixData::m_doubleZero>("doubleZero"),
             Value<&MixData::m_negativeZero>("negativeZero"),
             Value<&MixData::m_third>("third"),
             Value<&MixData::m_huge>("huge"),
             Value<&MixData::m_lowest>("lowest"),
             Value<&MixData::m_denormal>("denormal"),
             Value<&MixData::m_bigIntegral>("bigIntegral"),
             Value<&MixData::m_tiny>("tiny"),
             Value<&MixData::m_nan>("nan"),
             Value<&MixData::m_infinity>("infinity"),
             Value<&MixData::m_negativeInfinity>("negativeInfinity"),
             Value<&MixData::m_floatTenth>("floatTenth"),
             Value<&MixData::m_floatMax>("floatMax"),
             Value<&MixData::m_floatNan>("floatNan"),
             Value<&MixData::m_optionalSet>("optionalSet"),
             Value<&MixData::m_optionalUnset>("optionalUnset"),
             Value<&MixData::m_optionalInfinity>("optionalInfinity"),
             Value<&MixData::m_optionalFalse>("optionalFalse"),
             Value<&MixData::m_ints>("ints"),
             Value<&MixData::m_noInts>("noInts"),
             Value<&MixData::m_bits>("bits"),
             Value<&MixData::m_bytes>("bytes"),
             Value<&MixData::m_doubles>("doubles"),
             Value<&MixData::m_floats>("floats"),
             Value<&MixData::m_optionalDoubles>("optionalDoubles"),
             Value<&MixData::m_optionalNoDoubles>("optionalNoDoubles"),
             Value<&MixData::m_text>("text"),
             Value<&MixData::m_emptyText>(""),
             Value<&MixData::m_optionalText>("\xC3\xA9"),
             Value<&MixData::m_optionalNoText>("optionalNoText"),
             Value<&MixData::m_texts>("texts"),
             Value<&MixData::m_optionalTexts>("optionalTexts"),
             TextForm<&MixData::m_when>("when"),
             TextForm<&MixData::m_took>("took"),
             TextForm<&MixData::m_status>("status"),
             TextForm<&MixData::m_letter>("letter"),
             Value<&MixData::m_zero>("z"),
             Value<&MixData::m_zero>("Z"),
             Value<&MixData::m_zero>("a\x7F"),
             Value<&MixData::m_zero>("a b"),
             Value<&MixData::m_zero>("\xC3\xBC"),  // in ASCII "??", as is the "\xC3\xA9" above
         }},
        {"a name given three times: the last one is written",
         {Value<&MixData::m_text>("same"), Value<&MixData::m_yes>("other"),
          Value<&MixData::m_ints>("same"), Value<&MixData::m_third>("same")}},
        {"text that is not UTF-8", {Value<&MixData::m_yes>("a"), Value<&MixData::m_badText>("b")}},
        {"a list text that is not UTF-8", {Value<&MixData::m_badTexts>("b")}},
        {"a name that is not UTF-8", {Value<&MixData::m_yes>("\xFF")}},
        {"text that is not UTF-8 replaced by a later duplicate",
         {Value<&MixData::m_badText>("b"), Value<&MixData::m_badTexts>("b"),
          Value<&MixData::m_no>("b")}},
        {"a lying descriptor replaced by a later duplicate",
         {Lying<&MixData::m_optionalSet>("b"), Value<&MixData::m_no>("b")}},
        {"a lying list descriptor", {Lying<&MixData::m_ints>("l")}},
    };
    // More members than fit on the stack, given in descending order.
    TableCase many{"more members than the usual table", {}};
    for (int i = 99; i >= 0; --i) {
      many.m_rows.push_back(Value<&MixData::m_int32Min>(fmt::format("m{:02}", i)));
    }
    many.m_rows.push_back(Value<&MixData::m_yes>("m50"));
    all.push_back(std::move(many));
    return all;
  }();
  return cases;
}

PropertyTable TablesOfCases() {
  PropertyTable tables;
  for (const TableCase& c : TableCases()) {
    PropertyList& list = tables.emplace_back();
    for (const Row& row : c.m_rows) {
      list.push_back(row.m_property);
    }
  }
  return tables;
}

inline const PropertyTable MixData::s_apiPropertyDescs = TablesOfCases();
inline const PropertyTable MixData::s_quorvPropertyDescs;

// The document the JSON library makes of a case in table order, a later member of a name
// replacing an earlier one, or nothing when a descriptor fails.
std::optional<Json> ExpectedDocument(const TableCase& c, const MixData& data) {
  Json document = Json::object();
  for (const Row& row : c.m_rows) {
    std::optional<Json> value = row.m_expected(data);
    if (!value) {
      return std::nullopt;
    }
    document[*row.m_property.m_name.ToUtf8String(quelt::ConvertStringMode::Replace)] =
        std::move(*value);
  }
  return document;
}

// The text is the JSON library's compact dump of the same document, in a UTF-8 locale and in
// one that converts, and fails exactly where the library's writer refuses the document; at
// trace level the logged line is its indented dump.
TEST_F(RemoteSerializerTest, WritesWhatTheJsonLibraryWritesOfTheSameDocument) {
  auto data = std::make_shared<MixData>();
  auto sink = std::make_shared<testing::CaptureSink>();
  RemoteFwrdDiag::s_logger->AddSink(sink);
  for (const char* locale : {"C.UTF-8", "C"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
    for (size_t i = 0; i < TableCases().size(); ++i) {
      const TableCase& c = TableCases()[i];
      SCOPED_TRACE(std::string(locale) + ": " + c.m_name);
      std::optional<Json> document = ExpectedDocument(c, *data);
      std::optional<std::string> expected;
      std::optional<std::string> logged;
      try {
        if (document) {
          expected = document->dump();
          logged = "Event, json:\n" + document->dump(3, ' ', true);
        }
      } catch (const nlohmann::json::exception&) {
        expected.reset();
      }
      for (auto level : {quelt::log::Level::Info, quelt::log::Level::Trace}) {
        RemoteFwrdDiag::s_logger->SetLevel(level);
        size_t before = sink->Texts().size();
        std::string text = "kept ";
        TlmStatus status = RemoteSerializer::SerializeEventTo(Event(data, i + 1), text);
        RemoteFwrdDiag::s_logger->SetLevel(quelt::log::Level::Info);
        std::vector<std::string> lines = sink->Texts();
        lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(before));
        if (!expected) {
          EXPECT_EQ(status, TlmStatus::Unexpected);
          EXPECT_TRUE(lines.empty());
          continue;
        }
        ASSERT_EQ(status, TlmStatus::Success);
        EXPECT_EQ(text, "kept " + *expected);
        EXPECT_EQ(lines, level == quelt::log::Level::Trace ? std::vector<std::string>{*logged}
                                                           : std::vector<std::string>{});
      }
    }
  }
  RemoteFwrdDiag::s_logger->RemoveSink(sink);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
}

}  // namespace
}  // namespace telemetry
