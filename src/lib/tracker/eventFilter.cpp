/*
 * Turns the text of a filter into a list of short tokens and judges events by running that list
 * through an operator-precedence parser with two stacks. Set-up looks up the event's properties,
 * splits the text, checks neighbouring tokens, compiles the patterns and ends with a trial
 * evaluation, which finds structural errors the earlier steps let through. Comparisons are kept
 * apart from the tokens, in a map keyed by number, and the token list carries that number as text.
 * Matching collects the texts of the properties the filter names and runs the same evaluation as
 * the trial, so set-up has to succeed first.
 */
#include "tracker/eventFilter.h"

#include <charconv>

#include "tracker/tracker.h"
#include "tracker/trackerRegister.h"

namespace telemetry {

namespace {

// The range from '\t' to '\r' takes in line feed, vertical tab and form feed as well; unlike
// std::isspace, the answer does not depend on the locale.
bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Changes ASCII letters only; the bytes of multibyte characters pass through as they are.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of a match of "\s+<keyword>\s+" (keyword compared ignoring case) at `position`, or 0.
size_t MatchKeyword(std::string_view text, size_t position, std::string_view keyword) {
  // `keyword` must be given in lower case, because only the text is lowered. The length returned
  // includes the blanks on both sides: " AND " gives 5.
  size_t p = position;
  while (p < text.size() && IsBlank(text[p])) {
    ++p;
  }
  // At least one blank must come first, so the AND in `"a"AND pid` is no keyword. `p` never passes
  // the end, so the unsigned subtraction cannot wrap.
  if (p == position || text.size() - p < keyword.size()) {
    return 0;
  }
  for (size_t i = 0; i < keyword.size(); ++i) {
    if (Lower(text[p + i]) != keyword[i]) {
      return 0;
    }
  }
  p += keyword.size();
  size_t afterKeyword = p;
  while (p < text.size() && IsBlank(text[p])) {
    ++p;
  }
  // A blank must follow too: " AND(" gives 0, and so does a keyword that ends the text.
  return p == afterKeyword ? 0 : p - position;
}

}  // namespace

// Rows: the operator on top of the stack; columns: the operator read; both in the order of
// s_validTokens ("!&|()#").
const char EventFilter::s_tokenPriority[6][6] = {
    {'>', '>', '>', '<', '>', '>'},  // !
    {'<', '>', '>', '<', '>', '>'},  // &
    {'<', '<', '>', '<', '>', '>'},  // |
    {'<', '<', '<', '<', '=', '>'},  // (
    {'>', '>', '>', '<', '>', '>'},  // )
    {'<', '<', '<', '<', '>', '='},  // #
};

EventFilter::EventFilter(std::shared_ptr<quelt::log::Logger> logger)
    : m_logger(std::move(logger)) {}

TlmStatus EventFilter::Initialize(const quelt::PlatformString& trackerName,
                                  const quelt::PlatformString& eventName, uint32_t version,
                                  const quelt::PlatformString& filter) {
  std::shared_ptr<Tracker> tracker = TrackerRegister::GetInstance()->GetTracker(trackerName);
  if (!tracker) {
    QUELT_LOG_ERROR(m_logger, "Tracker {} is not registered", trackerName);
    return TlmStatus::Unexpected;
  }
  // Kept in a local because `desc` points into this list and is used after the loop.
  EventDescriptorList descriptors = tracker->GetEventsDesc();
  const EventDescriptor* desc = nullptr;
  for (const auto& d : descriptors) {
    if (d.m_name == eventName) {
      desc = &d;
      break;
    }
  }
  if (!desc) {
    QUELT_LOG_ERROR(m_logger, "Tracker {} doesn't have event {}", trackerName, eventName);
    return TlmStatus::Unexpected;
  }
  const PropertyTable& tables = desc->m_tableSelector(PropertiesDescType::Api);
  // Versions count from 1, so version 2 reads tables[1]. Zero has to be refused here, since
  // `version - 1` would wrap to a huge index.
  if (version == 0 || version > tables.size()) {
    QUELT_LOG_ERROR(m_logger, "Tracker {} doesn't have event version {}.{}", trackerName, eventName,
                    version);
    return TlmStatus::Unexpected;
  }
  return InitializeForProperties(tables[version - 1], filter);
}

// Names are only ever added to the two property sets, never removed, so an object takes one filter
// in its life.
TlmStatus EventFilter::InitializeForProperties(const PropertyList& properties,
                                               const quelt::PlatformString& filter) {
  for (const auto& property : properties) {
    m_eventProperties.insert(property.m_name);
  }
  if (filter.size() > kMaxFilterLength) {
    QUELT_LOG_ERROR(m_logger, "Invalid filter: longer than {} bytes", kMaxFilterLength);
    return TlmStatus::Unexpected;
  }
  m_filter = filter;
  if (!GetTokensFromFilter()) {
    QUELT_LOG_ERROR(m_logger, "Invalid filter: failed to parse tokens");
    return TlmStatus::Unexpected;
  }
  // The trial gives each property the filter names the text "test". Whether that text matches is
  // of no interest; what counts is that the evaluation reaches its end, which it does not for
  // `(name = "a"` or `name = "a" pid = "1"`.
  ValueMap trial;
  for (const auto& name : m_filterProperties) {
    trial[name] = {quelt::PlatformString("test")};
  }
  bool matched = false;
  uint64_t budget = kMaxRegexStepsPerMatch;
  // Compilation has to come first: a Regex comparison without its compiled pattern makes the
  // evaluation fail.
  if (!CompilePatterns() || !EvalFilter(trial, matched, budget)) {
    QUELT_LOG_ERROR(m_logger, "Invalid filter: failed to evaluate filter");
    return TlmStatus::Unexpected;
  }
  return TlmStatus::Success;
}

bool EventFilter::GetTokensFromFilter() {
  m_propertyFilters.clear();
  m_tokens.clear();
  // Open parentheses so far, used by ReadComparison to choose its message. Balance is not checked
  // here; an unmatched parenthesis is found by the trial evaluation.
  int depth = 0;
  size_t position = 0;
  const std::string_view text = m_filter;
  while (position < text.size()) {
    // The order of the tests matters: a keyword begins with its leading blanks, so it must be
    // tried before a single space is skipped.
    char c = text[position];
    if (c == '(') {
      m_tokens.emplace_back("(");
      ++depth;
      ++position;
    } else if (c == ')') {
      m_tokens.emplace_back(")");
      --depth;
      ++position;
    } else if (size_t length = MatchKeyword(text, position, "and")) {
      m_tokens.emplace_back("&");
      position += length;
    } else if (size_t orLength = MatchKeyword(text, position, "or")) {
      m_tokens.emplace_back("|");
      position += orLength;
    } else if (!IsBlank(c) && c != '!' && c != '=') {
      // Only a comparison can start here; an operator must follow the name.
      size_t start = position;
      if (!ReadComparison(position, depth)) {
        return false;
      }
      // An unmoved position means that no operator followed the name, as with AND in `"a"AND pid =
      // "1"`. Without this test the loop would stay at the same character for ever.
      if (position == start) {
        QUELT_LOG_ERROR(m_logger, "Invalid token");
        return false;
      }
    } else if (c == ' ') {
      // Only a plain space is skipped between tokens. A tab or newline is accepted inside a
      // comparison or around a keyword, and elsewhere ends in the error below.
      ++position;
    } else {
      QUELT_LOG_ERROR(m_logger, "Invalid token");
      return false;
    }
  }
  // The empty list is refused first because the position check reads the front and back tokens.
  // That check also has to run before "#" is added, so that it sees the filter's real last token.
  if (m_tokens.empty() || !IsTokenPositionValid()) {
    QUELT_LOG_ERROR(m_logger, "Invalid filter");
    return false;
  }
  m_tokens.emplace_back("#");
  return true;
}

// Reads "name <blanks> (= or !=) <blanks> value" at `position`. When the text there is not a
// name followed by an operator, leaves `position` unchanged and succeeds, so that the caller
// reports the token; any other failure is logged here (or, for a missing closing quote or
// parenthesis, left to the caller's message).
bool EventFilter::ReadComparison(size_t& position, int& depth) {
  const std::string_view text = m_filter;
  size_t p = position;
  // Parentheses do not end a name, so `AND(pid = "1"` is read as a comparison of a property called
  // "AND(pid" and refused as unknown.
  while (p < text.size() && !IsBlank(text[p]) && text[p] != '!' && text[p] != '=') {
    ++p;
  }
  quelt::PlatformString name(text.substr(position, p - position));
  while (p < text.size() && IsBlank(text[p])) {
    ++p;
  }
  bool negated = false;
  if (p < text.size() && text[p] == '=') {
    ++p;
  } else if (p + 1 < text.size() && text[p] == '!' && text[p + 1] == '=') {
    negated = true;
    p += 2;
  } else {
    return true;  // not a comparison
  }
  while (p < text.size() && IsBlank(text[p])) {
    ++p;
  }

  // The lookup respects letter case, unlike the comparison of values: "Name" does not find "name".
  if (!m_eventProperties.contains(name)) {
    QUELT_LOG_ERROR(m_logger, "Filter include invalid property {}", name);
    return false;
  }
  m_filterProperties.insert(name);
  // The end of the text must be ruled out before text[p] is read below. The parenthesis test only
  // selects the message: `(name = )` reports a missing value, while `name = )` reports an
  // unsupported pattern.
  if (p == text.size() || (depth > 0 && text[p] == ')')) {
    QUELT_LOG_ERROR(m_logger, "Value for property {} is missing", name);
    return false;
  }

  PerPropertyFilter filter;
  filter.m_property = name;
  constexpr std::string_view kRegexPrefix = "regex(\"";
  if (text[p] == '"') {
    // The value runs to the next quote and there is no escape, so it cannot contain a quote
    // itself. `""` gives an empty value.
    size_t close = text.find('"', p + 1);
    if (close == std::string_view::npos) {
      return false;
    }
    filter.m_method = PerPropertyFilter::MatchMethod::Equal;
    filter.m_value = quelt::PlatformString(text.substr(p + 1, close - p - 1));
    p = close + 1;
  } else if (text.size() - p >= kRegexPrefix.size() &&
             quelt::PlatformStringCaseInsensitiveEquals(text.substr(p, kRegexPrefix.size()),
                                                        kRegexPrefix)) {
    size_t open = p + kRegexPrefix.size();
    size_t close = text.find('"', open);
    // The parenthesis must follow the quote directly, so `regex("a" )` is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')') {
      return false;
    }
    filter.m_method = PerPropertyFilter::MatchMethod::Regex;
    filter.m_value = quelt::PlatformString(text.substr(open, close - open));
    p = close + 2;
  } else {
    QUELT_LOG_ERROR(m_logger, "Unsupported value pattern for property {}", name);
    return false;
  }

  // The map's size before insertion serves as the number, giving 0, 1, 2 in reading order. This
  // stays unique because entries are removed only by the clear at the start of tokenising.
  auto id = static_cast<int32_t>(m_propertyFilters.size());
  m_propertyFilters.emplace(id, std::move(filter));
  // `name != "ab"` as the first comparison becomes ( ! 0 ). This is the one source of "!" tokens,
  // since the tokeniser refuses a "!" that stands before a comparison.
  if (negated) {
    m_tokens.emplace_back("(");
    m_tokens.emplace_back("!");
    m_tokens.push_back(std::to_string(id));
    m_tokens.emplace_back(")");
  } else {
    m_tokens.push_back(std::to_string(id));
  }
  position = p;
  return true;
}

// Looks at direct neighbours only. Two comparisons side by side and unbalanced parentheses pass
// here and are left to the trial evaluation.
bool EventFilter::IsTokenPositionValid() const {
  const std::string& first = m_tokens.front();
  const std::string& last = m_tokens.back();
  if (first[0] == '&' || first[0] == '|' || first[0] == ')') {
    return false;
  }
  if (last[0] == '&' || last[0] == '|' || last[0] == '!' || last[0] == '(') {
    return false;
  }
  // The indexes i - 1 and i + 1 stay in range because the tests above refuse "&" and "|" at either
  // end and "!" at the back.
  for (size_t i = 0; i < m_tokens.size(); ++i) {
    char c = m_tokens[i][0];
    if (c == '&' || c == '|') {
      if (!IsLeftTokenValid(m_tokens[i], m_tokens[i - 1]) ||
          !IsRightTokenValid(m_tokens[i], m_tokens[i + 1])) {
        return false;
      }
    } else if (c == '!') {
      if (!IsRightTokenValid(m_tokens[i], m_tokens[i + 1])) {
        return false;
      }
    } else if (c == '(' && i + 1 < m_tokens.size() && m_tokens[i + 1][0] == ')') {
      return false;
    }
  }
  return true;
}

bool EventFilter::IsLeftTokenValid(std::string_view token, std::string_view left) {
  if (token[0] == '&' || token[0] == '|') {
    char l = left[0];
    return !(l == '!' || l == '&' || l == '|' || l == '(');
  }
  return true;
}

// A number or an opening parenthesis may follow any of the three operators; "!" may follow "&" or
// "|" but not another "!".
bool EventFilter::IsRightTokenValid(std::string_view token, std::string_view right) {
  char r = right[0];
  if (token[0] == '!') {
    return !(r == '!' || r == '&' || r == '|' || r == ')');
  }
  if (token[0] == '&' || token[0] == '|') {
    return !(r == '&' || r == '|' || r == ')');
  }
  return true;
}

bool EventFilter::CompilePatterns() {
  size_t programSize = 0;
  // The map has no fixed order, so with several bad patterns the one that gets logged may be any
  // of them.
  for (auto& [id, filter] : m_propertyFilters) {
    if (filter.m_method != PerPropertyFilter::MatchMethod::Regex) {
      continue;
    }
    std::string error;
    auto regex = FilterRegex::Compile(filter.m_value, error);
    if (!regex) {
      QUELT_LOG_ERROR(m_logger, "regex_match raise error {}",
                      quelt::PlatformString::FromMultibyte(error, quelt::ConvertStringMode::Exact));
      return false;
    }
    programSize += regex->ProgramSize();
    // The limit is on the sum: two programs of 9000 are refused together although either would fit
    // alone.
    if (programSize > kMaxFilterProgramSize) {
      QUELT_LOG_ERROR(m_logger, "regex_match raise error {}",
                      "the filter's regular expressions are too complex");
      return false;
    }
    filter.m_regex = std::make_shared<const FilterRegex>(std::move(*regex));
  }
  return true;
}

// The 0 for an unknown character matches no case in EvalFilter, which then fails.
char EventFilter::GetTokenPriority(char top, char token) {
  size_t row = s_validTokens.find(top);
  size_t column = s_validTokens.find(token);
  if (row == std::string_view::npos || column == std::string_view::npos) {
    return 0;
  }
  return s_tokenPriority[row][column];
}

// Operands are 0 or 1, so the bitwise operators give the logical result.
int EventFilter::CalcOnBinaryOp(int a, int b, char op) {
  if (op == '&') {
    return a & b;
  }
  if (op == '|') {
    return a | b;
  }
  return 0;
}

// Tells comparison numbers from operators, which works because none of the operator characters can
// begin a number.
bool EventFilter::IsNum(std::string_view token) {
  double value = 0;
  auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  return result.ec == std::errc() && result.ptr != token.data();
}

// Numbers become operands at once, while operators wait until one that binds no tighter arrives.
// For 0 | 1 & 2 #, "&" is pushed above "|", then "#" reduces "&" and after it "|", giving 0 | (1 &
// 2). `matched` is written only on success.
bool EventFilter::EvalFilter(const ValueMap& values, bool& matched, uint64_t& budget) const {
  std::vector<char> operators{'#'};
  std::vector<int> operands;
  size_t index = 0;
  while (index < m_tokens.size()) {
    const std::string& token = m_tokens[index];
    if (token[0] == '#' && operators.back() == '#') {
      // More than one operand is left when comparisons stand side by side with no keyword between
      // them.
      if (operands.size() != 1) {
        return false;
      }
      matched = operands.back() == 1;
      return true;
    }
    if (IsNum(token)) {
      int32_t id = 0;
      std::from_chars(token.data(), token.data() + token.size(), id);
      bool result = false;
      // Both sides of "&" and "|" are evaluated, even when one side settles the outcome, so a
      // comparison that cannot be judged fails the whole filter.
      if (!EvalProperty(id, values, result, budget)) {
        return false;
      }
      operands.push_back(result ? 1 : 0);
      ++index;
      continue;
    }
    switch (GetTokenPriority(operators.back(), token[0])) {
      case '<':
        operators.push_back(token[0]);
        ++index;
        break;
      case '=':
        // Reached when ")" meets its "("; the pair disappears and its operand stays.
        operators.pop_back();
        ++index;
        break;
      case '>': {
        // `index` is not advanced, so the same token is compared again with the operator now on
        // top.
        char op = operators.back();
        operators.pop_back();
        if (op == '&' || op == '|') {
          if (operands.size() < 2) {
            return false;
          }
          int b = operands.back();
          operands.pop_back();
          int a = operands.back();
          operands.pop_back();
          operands.push_back(CalcOnBinaryOp(a, b, op));
        } else if (op == '!') {
          if (operands.empty()) {
            return false;
          }
          operands.back() = operands.back() == 0 ? 1 : 0;
        } else {
          // A "(" or "#" on top here means an unbalanced parenthesis: "(" is still open when "#"
          // arrives, or ")" arrives with nothing open.
          return false;
        }
        if (operators.empty()) {
          return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  // Reached when the tokens do not close with "#", as in a filter that was never initialised.
  return false;
}

// `result` is not touched when the property has no texts, so the caller must pass it in as false.
// The return value says whether the comparison could be made, not whether it matched.
bool EventFilter::EvalProperty(int32_t id, const ValueMap& values, bool& result,
                               uint64_t& budget) const {
  auto found = m_propertyFilters.find(id);
  if (found == m_propertyFilters.end()) {
    return false;
  }
  const PerPropertyFilter& filter = found->second;
  auto entry = values.find(filter.m_property);
  if (entry == values.end()) {
    QUELT_LOG_ERROR(m_logger, "Failed to find data for property {}", filter.m_property);
    return false;
  }
  for (const auto& text : entry->second) {
    switch (filter.m_method) {
      case PerPropertyFilter::MatchMethod::Equal:
        result = quelt::PlatformStringCaseInsensitiveEquals(text, filter.m_value);
        break;
      case PerPropertyFilter::MatchMethod::Regex:
        if (!filter.m_regex) {
          QUELT_LOG_ERROR(m_logger, "regex_match raise error {}", "pattern not compiled");
          return false;
        }
        if (text.size() > kMaxRegexSubjectLength) {
          QUELT_LOG_ERROR(m_logger, "regex_match raise error {}",
                          fmt::format("text of property {} longer than {} bytes", filter.m_property,
                                      kMaxRegexSubjectLength));
          return false;
        }
        // `budget` goes by reference through all elements of a list and all comparisons, so they
        // draw on one allowance.
        switch (filter.m_regex->FullMatch(text, budget)) {
          case FilterRegex::Result::Match:
            result = true;
            break;
          case FilterRegex::Result::NoMatch:
            result = false;
            break;
          case FilterRegex::Result::OverBudget:
            QUELT_LOG_ERROR(m_logger, "regex_match raise error {}",
                            "the regular expressions cost too much for one event");
            return false;
        }
        break;
      default:
        QUELT_LOG_ERROR(m_logger, "Unsupported matching method");
        return false;
    }
    // One matching element is enough; the "!" around a "!=" comparison turns this into "no element
    // matches".
    if (result) {
      return true;
    }
  }
  return true;
}

TlmStatus EventFilter::Match(std::shared_ptr<TrackerEvent> event, bool& matched) const {
  if (!event || !event->GetData()) {
    return TlmStatus::Unexpected;
  }
  try {
    const EventData& data = *event->GetData();
    const PropertyList& properties =
        data.GetPropertiesDesc(event->GetVersion(), event->GetPropertiesDescType());
    ValueMap values;
    // A name missing from this event's table gets no entry, and EvalProperty then fails. A
    // single-valued property becomes a list of one text, so both kinds are compared by the same
    // loop.
    for (const auto& name : m_filterProperties) {
      for (const auto& property : properties) {
        if (property.m_name != name) {
          continue;
        }
        if (property.m_isContainer) {
          values.emplace(name, property.m_toStringArray(data));
        } else {
          values.emplace(name, std::vector<quelt::PlatformString>{property.m_toString(data)});
        }
        break;
      }
    }
    bool result = false;
    // Local to the call, so concurrent matches do not use up each other's allowance.
    uint64_t budget = kMaxRegexStepsPerMatch;
    if (!EvalFilter(values, result, budget)) {
      return TlmStatus::Unexpected;
    }
    // Written only after a complete evaluation, which keeps the caller's value intact on failure.
    matched = result;
    return TlmStatus::Success;
  } catch (...) {
    // A version outside the table or a property's text that cannot be made.
    return TlmStatus::Unexpected;
  }
}

}  // namespace telemetry
