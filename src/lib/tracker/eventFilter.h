// A client-supplied filter over the properties of one event of one tracker at one version.
//
// The language compares property texts with quoted values, ignoring letter case:
//     name = "Safari" AND (pid != "1" OR path = regex("/Applications/.*"))
// Comparisons are `property = "value"`, `property != "value"`, and the same with
// `regex("pattern")` (a whole-text match ignoring case, see "tracker/filterRegex.h"); they
// combine with the keywords AND and OR (any letter case, with blanks on both sides) and with
// parentheses; "!=" negates. There is no numeric ordering: every comparison is on text. A list
// property matches "=" when any element matches and "!=" when none does.
//
// Filters come from client processes, so the set-up bounds what a filter may cost: the text is
// at most `kMaxFilterLength` bytes; every pattern is compiled once, by `Initialize`, into a
// matcher without backtracking (a pattern that does not compile rejects the filter, and so do
// patterns whose programs together exceed `kMaxFilterProgramSize`); a pattern is matched only
// against texts of at most `kMaxRegexSubjectLength` bytes; and the patterns of one `Match`
// visit at most `kMaxRegexStepsPerMatch` matcher states. A longer text or a larger cost makes
// the event one that cannot be judged.
//
// Contract:
//  - `Initialize` once, before the filter is shared: Success when the filter is valid for the
//    event's client API properties at that version, Unexpected otherwise (the reason is logged
//    at error level). A filter whose `Initialize` failed is discarded by its user.
//  - `Match` afterwards, from any number of threads at once (it changes nothing): Success with
//    `matched` set, or Unexpected when the event cannot be judged (no data, a property missing
//    from the event's table, a text too long for a pattern), leaving `matched` as it was.
//  - Nothing is thrown to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/platformString.h"
#include "log/logger.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventProperty.h"
#include "tracker/filterRegex.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

// One comparison of a filter.
struct PerPropertyFilter {
  enum class MatchMethod : int32_t {
    Equal = 0,  // the text equals the value ignoring letter case
    Regex = 1,  // the whole text matches the pattern
  };

  quelt::PlatformString m_property;
  MatchMethod m_method = MatchMethod::Equal;
  quelt::PlatformString m_value;
  // The compiled pattern of a Regex comparison; set by `EventFilter::Initialize`.
  std::shared_ptr<const FilterRegex> m_regex;
};

class EventFilter {
 public:
  static constexpr size_t kMaxFilterLength = 4096;
  static constexpr size_t kMaxRegexSubjectLength = 8192;
  static constexpr size_t kMaxFilterProgramSize = 16384;
  static constexpr uint64_t kMaxRegexStepsPerMatch = 250000;

  explicit EventFilter(std::shared_ptr<quelt::log::Logger> logger);

  TlmStatus Initialize(const quelt::PlatformString& trackerName,
                       const quelt::PlatformString& eventName, uint32_t version,
                       const quelt::PlatformString& filter);
  TlmStatus Match(std::shared_ptr<TrackerEvent> event, bool& matched) const;

  // The tokens of the filter, ending with "#" once `Initialize` has tokenised it.
  const std::vector<std::string>& GetTokens() const { return m_tokens; }

 private:
  friend struct EventFilterTestAccess;

  using ValueMap = std::unordered_map<quelt::PlatformString, std::vector<quelt::PlatformString>>;

  // The steps of `Initialize` after the event's client API properties are known.
  TlmStatus InitializeForProperties(const PropertyList& properties,
                                    const quelt::PlatformString& filter);
  bool GetTokensFromFilter();
  bool ReadComparison(size_t& position, int& depth);
  bool IsTokenPositionValid() const;
  static bool IsLeftTokenValid(std::string_view token, std::string_view left);
  static bool IsRightTokenValid(std::string_view token, std::string_view right);
  bool CompilePatterns();
  // `budget` is what the patterns may still spend on this evaluation.
  bool EvalFilter(const ValueMap& values, bool& matched, uint64_t& budget) const;
  bool EvalProperty(int32_t id, const ValueMap& values, bool& result, uint64_t& budget) const;
  static char GetTokenPriority(char top, char token);
  static int CalcOnBinaryOp(int a, int b, char op);
  static bool IsNum(std::string_view token);

  static constexpr std::string_view s_validTokens = "!&|()#";
  static const char s_tokenPriority[6][6];

  std::shared_ptr<quelt::log::Logger> m_logger;
  quelt::PlatformString m_filter;
  std::vector<std::string> m_tokens;
  std::unordered_map<int32_t, PerPropertyFilter> m_propertyFilters;
  std::unordered_set<quelt::PlatformString> m_eventProperties;
  std::unordered_set<quelt::PlatformString> m_filterProperties;
};

}  // namespace telemetry
