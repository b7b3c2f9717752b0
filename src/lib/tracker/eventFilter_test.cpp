/*
 * Checks filters from three sides: the tokens or error lines that set-up produces, the outcome of
 * matching against fake device events, and the lookup through the tracker register. Most tests
 * skip the register and hand a property table straight to the private set-up step through a friend
 * struct. Log output is captured where the exact message matters. The register test alone starts
 * the shared register, and stops it again at its end.
 */
#include "tracker/eventFilter.h"

#include <gtest/gtest.h>

#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {

// EventFilter names this struct as a friend, which opens its private set-up step to the tests
// without a registered tracker.
struct EventFilterTestAccess {
  static TlmStatus InitWith(EventFilter& filter, const PropertyList& properties,
                            const std::string& text) {
    return filter.InitializeForProperties(properties, quelt::PlatformString(text));
  }
  // Initialises over the client API table of DeviceData version 1: name, path, pid, tags.
  static TlmStatus Init(EventFilter& filter, const std::string& text) {
    return InitWith(filter, testing::DeviceData::s_apiPropertyDescs[0], text);
  }
};

namespace testing {
namespace {

// `tokens` is the full expected list with the closing "#"; the numbers count comparisons from 0 in
// reading order.
struct Accepted {
  std::string filter;
  std::vector<std::string> tokens;
};

TEST(EventFilter, AcceptedFiltersAndTheirTokens) {
  // The cases fix the token form as well as acceptance. `name != "ab" AND pid = "42"` must give (
  // ! 0 ) & 1 #, with the parentheses and "!" made from "!=". The case with tabs and newlines
  // shows those blanks accepted inside a comparison and around a keyword.
  const Accepted cases[] = {
      {R"(name = "ab")", {"0", "#"}},
      {R"(name != "ab" AND pid = "42")", {"(", "!", "0", ")", "&", "1", "#"}},
      {R"((name = "a" or name = "b") And path = regex("a.*"))",
       {"(", "0", "|", "1", ")", "&", "2", "#"}},
      {R"(name = "a" OR name = "b" AND pid = "1")", {"0", "|", "1", "&", "2", "#"}},
      {R"(name="")", {"0", "#"}},
      {R"(  name = "a"  )", {"0", "#"}},
      {R"(name = REGEX("ab+"))", {"0", "#"}},
      {"name\t=\n\"a\"\tAND\npid = \"1\"", {"0", "&", "1", "#"}},
      {R"(tags != "x")", {"(", "!", "0", ")", "#"}},
  };
  for (const auto& c : cases) {
    EventFilter filter(nullptr);
    EXPECT_EQ(EventFilterTestAccess::Init(filter, c.filter), TlmStatus::Success) << c.filter;
    EXPECT_EQ(filter.GetTokens(), c.tokens) << c.filter;
  }
}

struct Rejected {
  std::string filter;
  std::vector<std::string> messages;  // the error lines, in order
};

// Set-up stops at its first failure, so a case lists at most one specific line before the general
// one.
TEST(EventFilter, RejectedFiltersAndTheirMessages) {
  const std::string parse = "Invalid filter: failed to parse tokens";
  const std::string eval = "Invalid filter: failed to evaluate filter";
  // The closing line tells which stage refused the filter. Cases ending in `parse` fail while the
  // text is split or neighbouring tokens are checked; those ending in `eval` split cleanly and
  // fail at pattern compilation or in the trial evaluation. A missing closing quote or parenthesis
  // after a value has no specific line, so `parse` stands alone there.
  const Rejected cases[] = {
      {R"(nam = "a")", {"Filter include invalid property nam", parse}},
      {R"(Name = "a")", {"Filter include invalid property Name", parse}},
      {R"(name = a)", {"Unsupported value pattern for property name", parse}},
      {R"(name = 'a')", {"Unsupported value pattern for property name", parse}},
      {R"(name =)", {"Value for property name is missing", parse}},
      {R"((name = ))", {"Value for property name is missing", parse}},
      {R"(name = ))", {"Unsupported value pattern for property name", parse}},
      {R"(name = "a)", {parse}},
      {R"(name = regex("a")", {parse}},
      {R"(name = regex("a" ))", {parse}},
      {R"(name = regex ("a"))", {"Unsupported value pattern for property name", parse}},
      {R"(name = "a"AND pid = "1")", {"Invalid token", parse}},
      {R"(name = "a" AND(pid = "1"))", {"Filter include invalid property AND(pid", parse}},
      {R"(!(name = "a"))", {"Invalid token", parse}},
      {R"(name = "a" && pid = "1")", {"Invalid token", parse}},
      {"name = \"a\"\n", {"Invalid token", parse}},
      {"(\tname = \"a\")", {"Invalid token", parse}},
      {"", {"Invalid filter", parse}},
      {"   ", {"Invalid filter", parse}},
      {R"( AND name = "a")", {"Invalid filter", parse}},
      {R"(name = "a" AND )", {"Invalid filter", parse}},
      {R"(() OR name = "a")", {"Invalid filter", parse}},
      {R"(name = "a" AND (pid = "1" OR ))", {"Invalid filter", parse}},
      {R"(pid = 42)", {"Unsupported value pattern for property pid", parse}},
      {R"(name = "a" pid = "1")", {eval}},
      {R"((name = "a")", {eval}},
      {R"(name = "a"))", {eval}},
      {R"((name = "a")(pid = "1"))", {eval}},
      {R"(name = regex("("))", {"regex_match raise error parenthesis is not closed", eval}},
      {R"(name = regex("(a)\1"))",
       {"regex_match raise error back references are not supported", eval}},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = CaptureLogger("telemetry::RemoteForwarder");
    EventFilter filter(logger);
    EXPECT_EQ(EventFilterTestAccess::Init(filter, c.filter), TlmStatus::Unexpected) << c.filter;
    // Compares the whole list, so an extra, missing or reordered error line fails the case.
    EXPECT_EQ(sink->Lines(quelt::log::Level::Error), c.messages) << c.filter;
  }
}

TEST(EventFilter, BoundsTheSizeOfItsPatterns) {
  // Eleven patterns of this kind make a text of only 348 bytes, far below the length limit, so the
  // refusal comes from the summed program size. A single {400} pattern is accepted in
  // PatternsAreBoundedInCost.
  std::string text = R"(name = regex("(?:.*a){400}"))";
  for (int i = 0; i < 10; ++i) {
    text += R"( OR name = regex("(?:.*a){400}"))";
  }
  auto [logger, sink] = CaptureLogger("telemetry::RemoteForwarder");
  EventFilter filter(logger);
  EXPECT_EQ(EventFilterTestAccess::Init(filter, text), TlmStatus::Unexpected);
  EXPECT_TRUE(
      sink->Contains("regex_match raise error the filter's regular expressions are too complex"));
}

TEST(EventFilter, BoundsTheFilterText) {
  std::string text = R"(name = "a")";
  // The text starts at 10 bytes and grows by 14 a round, stopping at 4098, just over the limit of
  // 4096. It is well formed after every round, so its length is the one reason to refuse it.
  while (text.size() <= EventFilter::kMaxFilterLength) {
    text += R"( OR name = "a")";
  }
  EventFilter filter(nullptr);
  EXPECT_EQ(EventFilterTestAccess::Init(filter, text), TlmStatus::Unexpected);
}

class EventFilterMatch : public ::testing::Test {
 protected:
  // Makes a version 1 event with the client API table, the same table that Init uses, so filters
  // built by Init find their properties in it.
  std::shared_ptr<TrackerEvent> Event(const char* name, uint32_t pid,
                                      std::optional<PlatformString> path = std::nullopt,
                                      std::vector<PlatformString> tags = {}) {
    auto data = m_tracker->MakeEventData<DeviceData>(name, pid);
    data->m_path = std::move(path);
    data->m_tags = std::move(tags);
    return std::make_shared<TrackerEvent>(TlmEventType::Delta, 1, PropertiesDescType::Api, data);
  }

  // The outcome of `filter` on `event`, or nothing when the event could not be judged.
  std::optional<bool> Judge(const std::string& text, std::shared_ptr<TrackerEvent> event) {
    // Returning an optional keeps "did not match" apart from "could not be judged": a comparison
    // with false fails if the event could not be judged.
    EventFilter filter(nullptr);
    EXPECT_EQ(EventFilterTestAccess::Init(filter, text), TlmStatus::Success) << text;
    bool matched = false;
    if (filter.Match(event, matched) != TlmStatus::Success) {
      return std::nullopt;
    }
    return matched;
  }

  std::shared_ptr<FakeTracker> m_tracker = std::make_shared<FakeTracker>();
};

struct MatchCase {
  std::string filter;
  bool onSafari;  // name "Safari", pid 42, path "/Applications/Safari.app", tags x, y
};

TEST_F(EventFilterMatch, ComparesTextsIgnoringCase) {
  // The second tag is "Y" while the filters ask for "y", so the list cases also cover letter case.
  auto safari = Event("Safari", 42, PlatformString("/Applications/Safari.app"), {"x", "Y"});
  // `name = "safari" OR name = "a" AND pid = "1"` is the case that proves AND binds tighter: 1 |
  // (0 & 0) is 1, whereas reading from left to right would give (1 | 0) & 0, which is 0. `pid =
  // "042"` fails because numbers are compared as text, and `regex("afari")` fails because a
  // pattern has to cover the whole text.
  const MatchCase cases[] = {
      {R"(name = "safari")", true},
      {R"(name = "SAFARI")", true},
      {R"(name = "Safar")", false},
      {R"(name != "safari")", false},
      {R"(pid = "42")", true},
      {R"(pid = "042")", false},
      {R"(name = REGEX("saf.*"))", true},
      {R"(name = regex("afari"))", false},
      {R"(tags = "y")", true},
      {R"(tags = "z")", false},
      {R"(tags != "x")", false},
      {R"(tags != "z")", true},
      {R"(name = "a" OR name = "safari" AND pid = "1")", false},
      {R"(name = "safari" OR name = "a" AND pid = "1")", true},
      {R"((name = "a" OR name = "safari") AND pid = "42")", true},
      {R"(name != "a" AND name != "b")", true},
      {R"(path = regex("/applications/.*\.app"))", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Judge(c.filter, safari), c.onSafari) << c.filter;
  }
}

TEST_F(EventFilterMatch, EmptyListsAndAbsentOptionals) {
  // The name is an empty text, and path and tags keep their defaults: no value and an empty list.
  auto bare = Event("", 1);
  // An empty list matches no "=" and every "!=".
  EXPECT_EQ(Judge(R"(tags = "x")", bare), false);
  // With no elements the comparison loop never runs, the result stays false, and the negation
  // turns it into true.
  EXPECT_EQ(Judge(R"(tags != "x")", bare), true);
  // An absent optional is the one empty text.
  EXPECT_EQ(Judge(R"(path = "")", bare), true);
  EXPECT_EQ(Judge(R"(path != "a")", bare), true);
  // An empty value matches only an empty text.
  EXPECT_EQ(Judge(R"(name = "")", bare), true);
  EXPECT_EQ(Judge(R"(name = "")", Event("a", 1)), false);
}

TEST_F(EventFilterMatch, EventsThatCannotBeJudgedLeaveTheOutcomeAlone) {
  auto [logger, sink] = CaptureLogger("telemetry::RemoteForwarder");
  // "event_status" exists from version 2 on; a version-1 event lacks it.
  EventFilter byStatus(logger);
  // Index 1 is the table of version 2, so the filter is valid at set-up and the mismatch appears
  // only when a version 1 event arrives.
  ASSERT_EQ(EventFilterTestAccess::InitWith(byStatus, DeviceData::s_apiPropertyDescs[1],
                                            R"(event_status = "unknown")"),
            TlmStatus::Success);
  // Starts as true so that a false written by the failing call would be noticed.
  bool matched = true;
  EXPECT_EQ(byStatus.Match(Event("a", 1), matched), TlmStatus::Unexpected);
  EXPECT_TRUE(matched);
  EXPECT_TRUE(sink->Contains("Failed to find data for property event_status"));

  auto v2 = std::make_shared<TrackerEvent>(TlmEventType::Delta, 2, PropertiesDescType::Api,
                                           m_tracker->MakeEventData<DeviceData>("a", 1));
  // The same filter object can judge this event after the failure above, because a failed match
  // leaves nothing behind in it.
  EXPECT_EQ(byStatus.Match(v2, matched), TlmStatus::Success);
  EXPECT_TRUE(matched);

  auto v3 = std::make_shared<TrackerEvent>(TlmEventType::Delta, 3, PropertiesDescType::Api,
                                           m_tracker->MakeEventData<DeviceData>("a", 1));
  // Reset to false so that the checks below would notice a true written by any of the three
  // failing calls: a version past the table, an event made without data, and a null event.
  matched = false;
  EXPECT_EQ(byStatus.Match(v3, matched), TlmStatus::Unexpected);
  EXPECT_EQ(byStatus.Match(std::make_shared<TrackerEvent>(TlmEventType::SubscribeStart,
                                                          PlatformString("FakeTracker")),
                           matched),
            TlmStatus::Unexpected);
  EXPECT_EQ(byStatus.Match(nullptr, matched), TlmStatus::Unexpected);
  EXPECT_FALSE(matched);
}

// The allowance of 250000 states over 8192 bytes is about 30 states a byte. The two small patterns
// have to stay below that on the longest permitted text, and the {400} pattern has to go above it.
TEST_F(EventFilterMatch, PatternsAreBoundedInCost) {
  // A pattern that backtracking engines take exponential time over is judged in one pass.
  EXPECT_EQ(Judge(R"(name = regex("(a*)*b"))",
                  Event(std::string(EventFilter::kMaxRegexSubjectLength, 'a').c_str(), 1)),
            false);
  EXPECT_EQ(Judge(R"(name = regex("(a|aa)+"))",
                  Event(std::string(EventFilter::kMaxRegexSubjectLength, 'a').c_str(), 1)),
            true);
  // A text longer than a pattern may be matched against cannot be judged.
  auto [logger, sink] = CaptureLogger("telemetry::RemoteForwarder");
  EventFilter filter(logger);
  // The name comparison would match the event below, yet the event is still not judged: both sides
  // of OR are evaluated, and the path is one byte too long for its pattern.
  ASSERT_EQ(EventFilterTestAccess::Init(filter, R"(path = regex("/.*") OR name = "x")"),
            TlmStatus::Success);
  bool matched = true;
  EXPECT_EQ(
      filter.Match(
          Event("x", 1, PlatformString(std::string(EventFilter::kMaxRegexSubjectLength + 1, '/'))),
          matched),
      TlmStatus::Unexpected);
  EXPECT_TRUE(matched);
  // Nor can an event whose patterns would cost more than one match may spend.
  EventFilter costly(logger);
  // Set-up accepts this pattern, since its program fits the size limit and the trial text has only
  // four bytes. The cost shows only on a long text.
  ASSERT_EQ(EventFilterTestAccess::Init(costly, R"(name = regex("(?:.*a){400}b"))"),
            TlmStatus::Success);
  EXPECT_EQ(costly.Match(Event(std::string(EventFilter::kMaxRegexSubjectLength, 'a').c_str(), 1),
                         matched),
            TlmStatus::Unexpected);
  EXPECT_TRUE(
      sink->Contains("regex_match raise error the regular expressions cost too much for one event"));
  // Equality has no such bound.
  EventFilter equal(nullptr);
  ASSERT_EQ(EventFilterTestAccess::Init(equal, R"(path != "x")"), TlmStatus::Success);
  // 100000 bytes is far beyond the 8192 allowed for a pattern, but the length test is made only
  // for Regex comparisons.
  EXPECT_EQ(equal.Match(Event("x", 1, PlatformString(std::string(100000, '/'))), matched),
            TlmStatus::Success);
  EXPECT_TRUE(matched);
}

TEST(EventFilterSetUp, LooksTheEventUpInTheRegister) {
  // The register is reached through GetInstance rather than made here, so it has to be started and
  // given its tracker before the first lookup.
  auto reg = TrackerRegister::GetInstance();
  ASSERT_EQ(reg->Start(nullptr, nullptr), TlmStatus::Success);
  ASSERT_EQ(reg->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::Success);
  struct Case {
    const char* tracker;
    const char* event;
    uint32_t version;
    const char* filter;
    TlmStatus expected;
    // Null when set-up should succeed; the loop then expects no error lines at all.
    const char* message;
  };
  // Versions 0 and 3 lie just outside the two versions of Device. The event_status pair shows that
  // the version picks the property table: the name is unknown in version 1 and accepted in version
  // 2.
  const Case cases[] = {
      {"Missing", "Device", 1, R"(name = "a")", TlmStatus::Unexpected,
       "Tracker Missing is not registered"},
      {"FakeTracker", "Nothing", 1, R"(name = "a")", TlmStatus::Unexpected,
       "Tracker FakeTracker doesn't have event Nothing"},
      {"FakeTracker", "Device", 0, R"(name = "a")", TlmStatus::Unexpected,
       "Tracker FakeTracker doesn't have event version Device.0"},
      {"FakeTracker", "Device", 3, R"(name = "a")", TlmStatus::Unexpected,
       "Tracker FakeTracker doesn't have event version Device.3"},
      {"FakeTracker", "Device", 1, R"(event_status = "a")", TlmStatus::Unexpected,
       "Filter include invalid property event_status"},
      {"FakeTracker", "Device", 2, R"(event_status = "complete")", TlmStatus::Success, nullptr},
      {"FakeTracker", "Launch", 1, R"(app = regex("saf.*"))", TlmStatus::Success, nullptr},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = CaptureLogger("telemetry::RemoteForwarder");
    EventFilter filter(logger);
    EXPECT_EQ(filter.Initialize(c.tracker, c.event, c.version, c.filter), c.expected) << c.filter;
    if (c.message) {
      // Looks for the specific message only, as a refused property is followed by the general
      // parse line.
      EXPECT_TRUE(sink->Contains(c.message)) << c.message;
    } else {
      EXPECT_TRUE(sink->Lines(quelt::log::Level::Error).empty());
    }
  }
  // Undoes the Start above, so that the register is not left running for whatever uses it next in
  // this process.
  EXPECT_EQ(reg->Stop(), TlmStatus::Success);
}

}  // namespace
}  // namespace testing
}  // namespace telemetry
