/*
 * Checks the event model from the bottom up: text forms of basic types, then the accessors
 * generated for each property, then versioned tables, and last whole events. One sample payload
 * class feeds the property, table and event tests, and its members are chosen so that optionals,
 * containers, durations and custom formats all occur. Expected values are fixed literals where
 * possible; time and integer formatting are instead compared with strftime and fmt over boundary
 * values. Tests that need an event must attach a tracker name and descriptor to the payload first,
 * since the event reads both through it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"
#include "tracker/trackerEvent.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using quelt::PlatformString;

// 2023-11-14 22:13:20.123456 UTC.
constexpr TlmTimePoint kTime{std::chrono::microseconds(1700000000123456)};

// Payload with one member per kind of value the property code tells apart. A freshly built object
// has empty optionals, which the absence test relies on, while Filled gives them values.
class SampleData : public EventDataImpl<SampleData> {
 public:
  using EventDataImpl::EventDataImpl;

  // Tests compare the addresses of these two tables with what the accessors and the descriptor
  // return, so lookups must hand out these objects and not copies.
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  // Stands in for what `Tracker::MakeEventData` does.
  void Attach(const PlatformString& tracker, const EventDescriptor* desc) {
    // Both values are needed before the payload goes into an event: the event takes its tracker
    // name and event name from here. The descriptor is held by pointer and must outlive the
    // payload.
    m_trackerName = tracker;
    m_eventDesc = desc;
  }

  std::optional<EventResult> m_result;
  std::optional<TlmTimePoint> m_endTime;
  std::optional<bool> m_degraded;
  std::optional<std::chrono::milliseconds> m_duration;
  std::optional<uint32_t> m_error;
  std::optional<PlatformString> m_reason;
  std::vector<int64_t> m_zones;
  std::optional<std::vector<PlatformString>> m_tags;
  _TlmUuid m_guid;
  PlatformString m_name;
  double m_ratio = 0;
  // Fixed rather than read from a clock, so that the two properties over this member have
  // predictable text.
  TlmTimePoint m_now = kTime;
};

// Nine rows hold from version 1 and five start at version 2, which gives lists of 9 and 14
// entries; the bounds test checks these sizes, so adding a row means updating them. The last two
// rows read the same member with different formats, showing that a property is a member plus its
// format and not the member alone.
const PropertyTable SampleData::s_apiPropertyDescs =
    PropertyVersions(2, {
                            Property<&SampleData::m_eventStatus>("event_status"),
                            Property<&SampleData::m_result>("result"),
                            Property<&SampleData::m_endTime>("end_time"),
                            Property<&SampleData::m_degraded>("perf_degradation"),
                            Property<&SampleData::m_duration>("duration_millis"),
                            Property<&SampleData::m_error>("error"),
                            Property<&SampleData::m_reason>("reason"),
                            Property<&SampleData::m_zones, "{:+d}">("zones"),
                            Property<&SampleData::m_tags>("tags"),
                            Property<&SampleData::m_guid, "{:b}">("guid").Since(2),
                            Property<&SampleData::m_name>("name").Since(2),
                            Property<&SampleData::m_ratio>("ratio").Since(2),
                            Property<&SampleData::m_now, "{:%H:%M:%S}">("now-time").Since(2),
                            Property<&SampleData::m_now, "{:%d-%m-%Y}">("now-uk").Since(2),
                        });

// A single version, so version 2 is valid for the other table but out of range here. The guid row
// sets both the field number and the identity mark, which the type mark test reads back.
const PropertyTable SampleData::s_quorvPropertyDescs =
    PropertyVersions(1, {
                            Property<&SampleData::m_eventStatus>("event_status").Quorv(10),
                            Property<&SampleData::m_guid>("guid").Quorv(23, true),
                        });

const EventDescriptorList kDescriptors = {
    MakeEventDescriptor<SampleData>("Sample", EventKind::Event, "samples", 2),
};

// Returns a reference into the list, so the list must outlive it. An unknown name throws, which
// makes a misspelt property fail the test instead of yielding a null to dereference.
const EventProperty& Find(const PropertyList& list, std::string_view name) {
  for (const auto& p : list) {
    if (p.m_name == name) {
      return p;
    }
  }
  throw std::runtime_error("no property " + std::string(name));
}

// Gives every optional a value. The degraded flag is deliberately present but false, which must
// still count as having a value, and the guid bytes all differ so that a swapped byte order shows
// up in its text and hash.
SampleData Filled() {
  SampleData data(kTime);
  data.SetEventStatus(EventStatus::Complete);
  data.m_result = EventResult::Success;
  data.m_endTime = kTime;
  data.m_degraded = false;
  data.m_duration = 1500ms;
  data.m_error = 7;
  data.m_reason = PlatformString("system crash");
  data.m_zones = {1, -8};
  data.m_tags = std::vector<PlatformString>{"a", "b"};
  data.m_guid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  data.m_name = "Safari";
  data.m_ratio = 0.5;
  return data;
}

// The nil id is written in full by default and becomes empty only with the e option, while b adds
// braces. The options combine in one specifier, and e leaves an id that is not nil unchanged.
TEST(EventTypes, UuidTextForms) {
  _TlmUuid nil;
  EXPECT_EQ(fmt::format("{}", nil), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(fmt::format("{:e}", nil), "");
  EXPECT_EQ(fmt::format("{:b}", nil), "{00000000-0000-0000-0000-000000000000}");
  _TlmUuid id{0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
  EXPECT_EQ(fmt::format("{}", id), "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90");
  EXPECT_EQ(fmt::format("{:edb}", id), "{a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90}");
  // The runtime wrapper puts off checking the format string until the call, so the bad specifier
  // is reported as an exception that can be caught here instead of stopping the build.
  try {
    (void)fmt::format(fmt::runtime("{:x}"), id);
    ADD_FAILURE() << "no format error";
  } catch (const fmt::format_error& e) {
    EXPECT_STREQ(e.what(), "invalid format");
  }
}

TEST(EventTypes, PhysicalAddressText) {
  _NetPhysicalAddress mac{6, {0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6}};
  EXPECT_EQ(fmt::format("{}", mac), "00:1b:63:84:45:e6");
  EXPECT_EQ(fmt::format("{}", _NetPhysicalAddress{}), "");
  // The stated length of 1000 exceeds what the address can hold, and the text must stop at 32
  // bytes: 64 hex digits plus 31 colons make 95 characters. A zero length gives empty text.
  _NetPhysicalAddress tooLong{1000, {}};
  EXPECT_EQ(fmt::format("{}", tooLong).size(), 32u * 3 - 1);
}

// Values with no name of their own are written as <unknown>, which differs from the enumerator
// Unknown, written without brackets. Names go through string formatting, so width and alignment
// apply: the seven letters of success gain one space at width 8.
TEST(EventTypes, EnumerationNames) {
  EXPECT_EQ(fmt::format("{}", TrackerState::Started), "Started");
  EXPECT_EQ(fmt::format("{}", TrackerState::Starting), "<unknown>");
  EXPECT_EQ(fmt::format("{}", ForwarderState::Stopping), "Stopping");
  EXPECT_EQ(fmt::format("{}", NetAdapterIfMibType::Unknown), "Unknown");
  EXPECT_EQ(fmt::format("{}", static_cast<NetAdapterIfMibType>(1)), "<unknown>");
  EXPECT_EQ(fmt::format("{}", NetAdapterIfMibType::Wireless), "Wireless");
  EXPECT_EQ(fmt::format("{}", EventStatus::ChangeState), "changeState");
  EXPECT_EQ(fmt::format("{}", static_cast<EventStatus>(7)), "<unknown>");
  EXPECT_EQ(fmt::format("{}", EventResult::Unknown), "Unknown");
  EXPECT_EQ(fmt::format("{}", EntityActiveState::Inactive), "Inactive");
  EXPECT_EQ(fmt::format("{}", static_cast<EntityActiveState>(-1)), "<unknown>");
  EXPECT_EQ(fmt::format("{}", PropertiesDescType::Quorv), "Quorv");
  EXPECT_EQ(fmt::format("[{:>8}]", EventResult::Success), "[ success]");
}

TEST(EventTypes, TimePointsAreWrittenInUtcWithMicroseconds) {
  EXPECT_EQ(FormatTimePoint(kTime), "2023-11-14 22:13:20.123456");
  EXPECT_EQ(FormatTimePoint(kTime, "%H:%M:%S"), "22:13:20.123456");
  EXPECT_EQ(FormatTimePoint(kTime, "%d-%m-%Y"), "14-11-2023");
  EXPECT_EQ(FormatTimePoint(TlmTimePoint{}), "1970-01-01 00:00:00.000000");
  // One microsecond before the epoch must round down to the previous second with fraction 999999,
  // not towards zero.
  EXPECT_EQ(FormatTimePoint(TlmTimePoint{std::chrono::microseconds(-1)}),
            "1969-12-31 23:59:59.999999");
}

// What strftime writes for `pattern` at `micros`, %S and %T with the six fractional digits.
std::string StrftimeReference(int64_t micros, const std::string& pattern) {
  // Division truncates towards zero, so negative times need the correction below. For -1 it gives
  // 0 seconds and fraction -1, which become -1 second and 999999, the form that gmtime_r and the
  // six digit fraction need.
  int64_t seconds = micros / 1000000;
  int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const auto secs = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign at the very end has no conversion after it and is copied as it stands, as is
    // ordinary text.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    // The increment steps over the conversion letter, so the loop goes on after the whole
    // specifier.
    const char conversion = pattern[++i];
    const std::string specifier = conversion == 'S'   ? "%S"
                                  : conversion == 'T' ? "%H:%M:%S"
                                                      : std::string{'%', conversion};
    char buffer[64];
    // strftime returns the number of characters written without the terminator, so exactly that
    // much of the buffer is appended.
    out.append(buffer, std::strftime(buffer, sizeof(buffer), specifier.c_str(), &tm));
    if (conversion == 'S' || conversion == 'T') {
      out += fmt::format(".{:06}", fraction);
    }
  }
  return out;
}

// Runs 18 times against 7 patterns. The times sit on edges where calendar arithmetic tends to
// slip: either side of the epoch, the first and last microsecond of a leap day, a century year
// without one, and the step from year 1000 back to 999, where the year loses a digit. The patterns
// include an escaped percent and a lone one.
TEST(EventTypes, TimePointsAreWrittenAsStrftimeWritesThemAcrossTheYears) {
  const int64_t kDay = 86400000000;
  const int64_t times[] = {0,
                           -1,
                           1,
                           999999,
                           kDay - 1,
                           951782400000000 /* 2000-02-29 */,
                           951868799999999,
                           4107542399999999 /* 2100-02-28, no leap day */,
                           1700000000123456,
                           -2208988800000000,
                           -30610224000000000 /* 1000-01-01 */,
                           -30610224000000001,
                           -62135596800000000 /* year 1 */,
                           -59042995200000000 /* 99 */,
                           253402300799999999 /* 9999-12-31 */,
                           253402214400000000,
                           -86400000001,
                           89999999999000000 /* 4821 */};
  const std::string patterns[] = {"%F %T",       "%Y-%m-%d %H:%M:%S", "%d/%m/%Y", "%H%M",
                                  "%a %j %F %Z", "at %T%%",           "%"};
  for (int64_t micros : times) {
    for (const std::string& pattern : patterns) {
      EXPECT_EQ(FormatTimePoint(TlmTimePoint{std::chrono::microseconds(micros)}, pattern),
                StrftimeReference(micros, pattern))
          << micros << " " << pattern;
    }
  }
}

// A key built from false stands for no key: its type is None and its text is empty. An address key
// writes just the two bytes its length covers.
TEST(EventTypes, KeyText) {
  EXPECT_EQ(GetEventKeyType(EventKey(false)), EventKeyType::None);
  EXPECT_EQ(EventKeyToString(EventKey(false)), "");
  EXPECT_EQ(EventKeyToString(EventKey(PlatformString("single"))), "single");
  EXPECT_EQ(GetEventKeyType(EventKey(PlatformString("single"))), EventKeyType::Text);
  EXPECT_EQ(EventKeyToString(EventKey(_NetPhysicalAddress{2, {0xab, 0x01}})), "ab:01");
  EXPECT_EQ(GetEventKeyType(EventKey(_TlmUuid{})), EventKeyType::Uuid);
}

// One property's expected results: text is compared with the single string form and list with the
// array form.
struct TextCase {
  const char* property;
  const char* text;
  std::vector<PlatformString> list;
};

// A single value gives the same text in both forms, the list having one entry. A container has no
// single text and yields a fixed message there, while its array form applies the property's format
// to each element, so {:+d} turns 1 and -8 into +1 and -8.
TEST(EventProperty, TextsOfFilledValues) {
  SampleData data = Filled();
  const PropertyList& v2 = data.GetApiPropertiesDesc(2);
  const TextCase cases[] = {
      {"event_status", "complete", {"complete"}},
      {"result", "success", {"success"}},
      {"end_time", "2023-11-14 22:13:20.123456", {"2023-11-14 22:13:20.123456"}},
      {"perf_degradation", "false", {"false"}},
      {"duration_millis", "1500", {"1500"}},
      {"error", "7", {"7"}},
      {"reason", "system crash", {"system crash"}},
      {"zones", "logic error.  non-printable container", {"+1", "-8"}},
      {"tags", "logic error.  non-printable container", {"a", "b"}},
      {"guid",
       "{01020304-0506-0708-090a-0b0c0d0e0f10}",
       {"{01020304-0506-0708-090a-0b0c0d0e0f10}"}},
      {"name", "Safari", {"Safari"}},
      {"ratio", "0.5", {"0.5"}},
      {"now-time", "22:13:20.123456", {"22:13:20.123456"}},
      {"now-uk", "14-11-2023", {"14-11-2023"}},
  };
  for (const auto& c : cases) {
    const EventProperty& p = Find(v2, c.property);
    EXPECT_EQ(p.m_toString(data), c.text) << c.property;
    EXPECT_EQ(p.m_toStringArray(data), c.list) << c.property;
    EXPECT_TRUE(p.m_hasValue(data)) << c.property;
    EXPECT_TRUE(p.m_isSupported(data)) << c.property;
  }
}

// Integers with the default format are written without {fmt}: the same text as it writes, for
// every width at its ends, and for durations; the character types stay characters.
TEST(EventProperty, IntegerTextsAreWhatFmtWrites) {
  std::vector<std::pair<std::string, std::string>> texts;  // written, expected
  // The argument serves only to pass a type. For unsigned types T(-1) is the maximum, so that
  // value is tested twice, harmlessly. Every value is also wrapped in a duration, whose text must
  // be the bare count without a unit. Ten types with seven values and two forms give 140 pairs.
  auto ends = [&](auto zero) {
    using T = decltype(zero);
    for (T value : {std::numeric_limits<T>::min(), T(-1), T(0), T(7), T(10), T(99),
                    std::numeric_limits<T>::max()}) {
      texts.emplace_back(PropertyValueToString("{}", value), fmt::format("{}", value));
      texts.emplace_back(PropertyValueToString("{}", std::chrono::duration<T>(value)),
                         fmt::format("{}", value));
    }
  };
  ends(static_cast<signed char>(0));
  ends(static_cast<unsigned char>(0));
  ends(short{});
  ends(static_cast<unsigned short>(0));
  ends(int{});
  ends(unsigned{});
  ends(long{});
  ends(static_cast<unsigned long>(0));
  ends(static_cast<long long>(0));
  ends(static_cast<unsigned long long>(0));
  for (const auto& [written, expected] : texts) {
    EXPECT_EQ(written, expected);
  }
  // The plain character type is written as a letter, but signed char counts as an integer, so 65
  // stays a number. The 64-bit minimum is spelled out because its magnitude does not fit the
  // signed type, which breaks conversions that negate first.
  EXPECT_EQ(PropertyValueToString("{}", 'A'), "A");
  EXPECT_EQ(PropertyValueToString("{}", static_cast<signed char>(65)), "65");
  EXPECT_EQ(PropertyValueToString("{}", std::numeric_limits<int64_t>::min()),
            "-9223372036854775808");
}

// The optional container is included on purpose: when absent it gives empty text, not the message
// a present container gives.
TEST(EventProperty, AbsentOptionalsHaveEmptyTextEmptyListAndHashZero) {
  SampleData data(kTime);
  for (const char* name :
       {"result", "end_time", "perf_degradation", "duration_millis", "error", "reason", "tags"}) {
    const EventProperty& p = Find(data.GetApiPropertiesDesc(1), name);
    EXPECT_FALSE(p.m_hasValue(data)) << name;
    EXPECT_EQ(p.m_toString(data), "") << name;
    EXPECT_TRUE(p.m_toStringArray(data).empty()) << name;
    EXPECT_EQ(p.m_hash(data), 0u) << name;
  }
  // An empty text is a value: one empty text, not an empty list.
  data.m_reason = PlatformString();
  EXPECT_EQ(Find(data.GetApiPropertiesDesc(1), "reason").m_toStringArray(data),
            std::vector<PlatformString>{""});
}

TEST(EventProperty, Hashes) {
  SampleData data = Filled();
  const PropertyList& v2 = data.GetApiPropertiesDesc(2);
  EXPECT_EQ(Find(v2, "event_status").m_hash(data), 1u);
  EXPECT_EQ(Find(v2, "error").m_hash(data), 7u);
  EXPECT_EQ(Find(v2, "duration_millis").m_hash(data), 1500u);
  EXPECT_EQ(Find(v2, "end_time").m_hash(data), 1700000000123456u);
  // A present false hashes to 0, just as an absent value does, so the hash cannot tell them apart
  // and m_hasValue has to be asked.
  EXPECT_EQ(Find(v2, "perf_degradation").m_hash(data), 0u);
  EXPECT_EQ(Find(v2, "reason").m_hash(data), std::hash<std::string_view>{}("system crash"));
  // Floating point values hash to their bit pattern; a numeric conversion would turn 0.5 into 0.
  EXPECT_EQ(Find(v2, "ratio").m_hash(data), std::bit_cast<uint64_t>(0.5));
  // The first element's hash, 1, is the starting value, and the second is mixed into it. The
  // shifts give 0 and 64, adding -8 wraps to 56, and with the constant the sum is 0x9e3779f1; the
  // exclusive or with 1 leaves 0x9e3779f0.
  uint64_t h = 1;
  h ^= (h >> 2) + (h << 6) + static_cast<uint64_t>(int64_t{-8}) + 0x9e3779b9ull;
  EXPECT_EQ(Find(v2, "zones").m_hash(data), h);
  // The first three guid fields appear with their bytes reversed, as a little-endian host stores
  // them, so 0x01020304 becomes 4, 3, 2, 1. The last eight are single bytes and keep their order.
  uint8_t bytes[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Find(v2, "guid").m_hash(data), Fnv1a64(bytes, 16));
  // Negative integers are sign extended to 64 bits, so -1 sets all of them.
  EXPECT_EQ(TlmHash(-1), ~uint64_t{0});
  EXPECT_EQ(TlmHash(0.0), 0u);
  EXPECT_EQ(TlmHash(std::vector<int>{}), 0u);
  // Equal values hash equal whatever object holds them.
  SampleData other = Filled();
  EXPECT_EQ(Find(v2, "tags").m_hash(data), Find(v2, "tags").m_hash(other));
}

// The marks derive from the declared type, so an empty payload is enough. Types are compared
// through the pointed-to type_info objects, not by pointer.
TEST(EventProperty, TypeMarksFollowTheMemberType) {
  SampleData data;
  const PropertyList& v2 = data.GetApiPropertiesDesc(2);
  const EventProperty& status = Find(v2, "event_status");
  EXPECT_EQ(*status.m_valueType, typeid(EventStatus));
  EXPECT_FALSE(status.m_isOptional);
  EXPECT_EQ(*status.m_innerType, typeid(void));
  EXPECT_FALSE(status.m_isArithmetic);

  const EventProperty& reason = Find(v2, "reason");
  EXPECT_EQ(*reason.m_valueType, typeid(std::optional<PlatformString>));
  EXPECT_TRUE(reason.m_isOptional);
  EXPECT_FALSE(reason.m_isContainer);
  // For an optional, the inner type is what it holds and the element type lies one level deeper.
  // The plain string below has no such outer layer, so its inner type is already char and its
  // element type is void.
  EXPECT_EQ(*reason.m_innerType, typeid(PlatformString));
  EXPECT_EQ(*reason.m_elementType, typeid(char));

  const EventProperty& name = Find(v2, "name");
  EXPECT_EQ(*name.m_innerType, typeid(char));
  EXPECT_EQ(*name.m_elementType, typeid(void));

  const EventProperty& zones = Find(v2, "zones");
  EXPECT_TRUE(zones.m_isContainer);
  EXPECT_TRUE(zones.m_isSequence);
  EXPECT_FALSE(zones.m_isOptional);
  EXPECT_EQ(*zones.m_innerType, typeid(int64_t));
  // The arithmetic mark looks through the container to its elements, as it looks through the
  // optional around the bool further down. A duration has a mark of its own and is not arithmetic.
  EXPECT_TRUE(zones.m_isArithmetic);

  const EventProperty& tags = Find(v2, "tags");
  EXPECT_TRUE(tags.m_isContainer && tags.m_isOptional);
  EXPECT_EQ(*tags.m_innerType, typeid(std::vector<PlatformString>));
  EXPECT_EQ(*tags.m_elementType, typeid(PlatformString));

  EXPECT_TRUE(Find(v2, "perf_degradation").m_isBoolean);
  EXPECT_TRUE(Find(v2, "perf_degradation").m_isArithmetic);
  EXPECT_TRUE(Find(v2, "duration_millis").m_isDuration);
  EXPECT_FALSE(Find(v2, "duration_millis").m_isArithmetic);
  EXPECT_TRUE(Find(v2, "ratio").m_isArithmetic);

  EXPECT_FALSE(status.m_quorvFieldType.has_value());
  const EventProperty& quorvGuid = Find(data.GetQuorvPropertiesDesc(1), "guid");
  EXPECT_EQ(quorvGuid.m_quorvFieldType, 23u);
  EXPECT_EQ(quorvGuid.m_quorvIdentity, true);
  // The address accessor points into the object passed in, so the result is valid only as long as
  // that object lives.
  EXPECT_EQ(quorvGuid.m_address(data), &data.m_guid);
}

TEST(EventData, VersionsAndTheirBounds) {
  SampleData data;
  EXPECT_EQ(data.GetApiPropertyDescsCount(), 2u);
  EXPECT_EQ(data.GetApiPropertiesDesc(1).size(), 9u);
  EXPECT_EQ(data.GetApiPropertiesDesc(2).size(), 14u);
  // Compares addresses: the general accessor must return the same stored list as the specific one,
  // not an equal copy.
  EXPECT_EQ(&data.GetPropertiesDesc(2, PropertiesDescType::Api), &data.GetApiPropertiesDesc(2));
  EXPECT_EQ(&data.GetPropertyDescs(PropertiesDescType::Quorv), &SampleData::s_quorvPropertyDescs);
  EXPECT_EQ(data.GetPropertyDescsCount(PropertiesDescType::Quorv), 1u);
  // Only out_of_range is caught, so another exception type escapes and fails the test. The message
  // is checked too, because it tells which table rejected the version.
  auto expectThrow = [](auto call, const char* what) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), what);
    }
  };
  expectThrow([&] { data.GetApiPropertiesDesc(0); }, "event properties version out of range");
  expectThrow([&] { data.GetApiPropertiesDesc(3); }, "event properties version out of range");
  expectThrow([&] { data.GetPropertiesDesc(2, PropertiesDescType::Quorv); },
              "Quorv event properties version out of range");
  EXPECT_EQ(data.GetTypeId(), typeid(SampleData));
  EXPECT_EQ(data.GetKeyType(1, PropertiesDescType::Api), EventKeyType::None);
  EventKey key = data.GetKey(1, PropertiesDescType::Api);
  // Stops the test if the key holds another alternative, since std::get would then throw.
  ASSERT_EQ(key.index(), 0u);
  EXPECT_FALSE(std::get<bool>(key));
  EXPECT_EQ(data.GetEntityState(), EntityActiveState::Active);
  EXPECT_EQ(data.GetEventStatus(), EventStatus::Unknown);
}

TEST(EventData, DescriptorSelectsTheClassTables) {
  const EventDescriptor& desc = kDescriptors[0];
  EXPECT_EQ(*desc.m_dataClass, typeid(SampleData));
  EXPECT_EQ(&desc.m_tableSelector(PropertiesDescType::Api), &SampleData::s_apiPropertyDescs);
  // A value outside the enumeration selects the second table: the choice is Api or else Quorv, as
  // in the EventData accessors.
  EXPECT_EQ(&desc.m_tableSelector(static_cast<PropertiesDescType>(7)),
            &SampleData::s_quorvPropertyDescs);
  EXPECT_EQ(desc.GetVersionCount(PropertiesDescType::Api), 2u);
  EXPECT_TRUE(desc.HasFlag(EventDescFlag::EnrolledUserEmail));
  EXPECT_FALSE(desc.IsSnapshotEntity());
}

// Attaches while the payload is still mutable, because the event takes it as a pointer to const.
// The descriptor lives in a namespace-scope list and so outlasts the events made in the tests.
std::shared_ptr<SampleData> Attached(const char* tracker = "SampleTracker") {
  auto data = std::make_shared<SampleData>(Filled());
  data->Attach(tracker, &kDescriptors[0]);
  return data;
}

TEST(TrackerEvent, DataAndControlEvents) {
  auto data = Attached();
  TrackerEvent delta(TlmEventType::Delta, 2, PropertiesDescType::Api, data);
  EXPECT_EQ(delta.GetTrackerName(), "SampleTracker");
  EXPECT_EQ(delta.GetEventName(), "Sample");
  EXPECT_EQ(&delta.GetEventDesc(), &kDescriptors[0]);
  EXPECT_EQ(delta.GetDataType(), typeid(SampleData));
  EXPECT_EQ(delta.GetProperties().size(), 14u);

  // Without a payload the name comes from the event itself, the event name is empty, and the data
  // type falls back to the base class.
  TrackerEvent start(TlmEventType::SubscribeStart, PlatformString("SampleTracker"));
  EXPECT_EQ(start.GetTrackerName(), "SampleTracker");
  EXPECT_EQ(start.GetEventName(), "");
  EXPECT_EQ(start.GetVersion(), 0u);
  EXPECT_EQ(start.GetDataType(), typeid(EventData));
  try {
    start.GetEventDesc();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "GetEventDesc called for non data event");
  }
}

// Each unequal case differs from withA in one respect. withA2 has its own payload object and must
// still be equal, so payload pointers cannot take part in the comparison.
TEST(TrackerEvent, Equality) {
  auto data = Attached();
  _TlmUuid a{1, 0, 0, {}};
  _TlmUuid b{2, 0, 0, {}};
  TrackerEvent withA(TlmEventType::Delta, 1, PropertiesDescType::Api, data, a);
  TrackerEvent withA2(TlmEventType::Delta, 1, PropertiesDescType::Api, Attached(), a);
  TrackerEvent withB(TlmEventType::Delta, 1, PropertiesDescType::Api, data, b);
  TrackerEvent without(TlmEventType::Delta, 1, PropertiesDescType::Api, data);
  TrackerEvent otherVersion(TlmEventType::Delta, 2, PropertiesDescType::Api, data, a);
  TrackerEvent sync(TlmEventType::StateSync, 1, PropertiesDescType::Api, data, a);
  TrackerEvent otherTracker(TlmEventType::Delta, 1, PropertiesDescType::Api, Attached("X"), a);
  EXPECT_TRUE(withA == withA2);
  EXPECT_FALSE(withA == withB);
  EXPECT_FALSE(withA == without);
  EXPECT_FALSE(withA == otherVersion);
  EXPECT_FALSE(withA == sync);
  EXPECT_FALSE(withA == otherTracker);
  EXPECT_TRUE(TrackerEvent(TlmEventType::SubscribeStart, PlatformString("T")) ==
              TrackerEvent(TlmEventType::SubscribeStart, PlatformString("T")));
  EXPECT_FALSE(TrackerEvent(TlmEventType::SubscribeStart, PlatformString("T")) ==
               TrackerEvent(TlmEventType::SubscribeComplete, PlatformString("T")));
}

// The order of the steps matters: three makers fail in different ways before one succeeds, and
// each must run because a failure is not cached. A returned error passes through unchanged, an
// exception becomes Unexpected, and a null text also counts as failure.
TEST(TrackerEvent, JsonIsMadeOnceAndFailuresAreStatuses) {
  TrackerEvent event(TlmEventType::Delta, 1, PropertiesDescType::Api, Attached());
  int calls = 0;
  auto failing = [&]() -> TrackerEvent::JsonResult {
    ++calls;
    return quelt::unexpected(TlmStatus::InvalidFormat);
  };
  auto result = event.GetJsonData(failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TlmStatus::InvalidFormat);

  auto throwing = [&]() -> TrackerEvent::JsonResult {
    ++calls;
    throw std::out_of_range("event properties version out of range");
  };
  result = event.GetJsonData(throwing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TlmStatus::Unexpected);

  auto null = [&]() -> TrackerEvent::JsonResult {
    ++calls;
    return TrackerEvent::JsonText();
  };
  EXPECT_FALSE(event.GetJsonData(null));
  // Still null after three failed attempts, so the next maker gets its turn.
  EXPECT_EQ(event.GetCachedJsonData(), nullptr);

  auto making = [&]() -> TrackerEvent::JsonResult {
    ++calls;
    return std::make_shared<std::string>("{\"a\":1}");
  };
  auto first = event.GetJsonData(making);
  auto second = event.GetJsonData(making);
  ASSERT_TRUE(first && second);
  // Compares pointers, so both calls must share one string and not merely equal text.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(**first, "{\"a\":1}");
  // One call for each failing maker and one for the successful one; the second request with it was
  // answered from the cache.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace telemetry
