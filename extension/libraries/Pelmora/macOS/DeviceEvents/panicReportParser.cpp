/*
 * Builds a PanicInfo by filling one draft, m_panicInfo, from the report's text. parsePanicText
 * resets the draft and offers each brace block to parseJsonContent; if no block is a JSON object,
 * the whole text goes to parsePanicInfo. Both routes end in readLines, a two-state loop: a line is
 * either searched for an attribute or a date, or handed to the key that an earlier line left
 * pending. The draft is given out only if it has a panic reason. The frame matchers at the top
 * decide how far a backtrace reaches.
 */
#include "DeviceEvents/panicReportParser.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>

#include "Common/Logger.h"
#include "Common/commonUtils.h"
#include "Common/reportDate.h"
#include "Common/textHelpers.h"

namespace Pelmora {

namespace {

constexpr std::string_view kTimestampKey = "timestamp";
constexpr std::string_view kMacosVersionKeyIntel = "Mac OS version";
constexpr std::string_view kMacosVersionKeyM1 = "OS version";
constexpr std::string_view kMacOSPanicStringKey = "macOSPanicString";
constexpr std::string_view kPanicStringKey = "panicString";
// Must stay lower-case: ContainsProcessKey folds the line's key before it searches for this.
constexpr std::string_view kProcessKeyIntel = "process name corresponding to current thread";
constexpr std::string_view kProcessKeyM1 = "Panicked task";
constexpr std::string_view kBacktraceKeyIntel = "Backtrace";
constexpr std::string_view kBacktraceKeyM1 = "Panicked thread";
constexpr std::array<std::string_view, 7> kDateKeys = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::string_view kOsVersionSecondaryKey = "os_version";
constexpr std::string_view kIpsVersionKey = "macos_version";
// A macOSPanicString with this text counts as absent, so panicString is read instead.
constexpr std::string_view kNotYetSet = "not yet set";

bool IsBacktraceKey(std::string_view text) {
  return StartsWith(text, kBacktraceKeyIntel) || StartsWith(text, kBacktraceKeyM1);
}

// Both prefixes are needed: a key that starts with "Mac OS version" does not start with "OS
// version".
bool IsVersionKey(std::string_view text) {
  return StartsWith(text, kMacosVersionKeyIntel) || StartsWith(text, kMacosVersionKeyM1);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsWordChar(char c) {
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A frame line is matched by hand, left to right, without backtracking beyond a few bytes, so
// its cost is linear in the line whatever it holds.
class Scan {
 public:
  Scan(std::string_view text, size_t at = 0) : m_text(text), m_at(at) {}
  char peek(size_t ahead = 0) const {
    // The '\0' past the end is no hexadecimal digit, so the digit loop in hexAddress stops there
    // by itself.
    return m_at + ahead < m_text.size() ? m_text[m_at + ahead] : '\0';
  }
  bool literal(std::string_view what) {
    // substr throws if m_at lies beyond the end of the text, so a Scan may start at the end but
    // not after it.
    if (m_text.substr(m_at, what.size()) != what) {
      return false;
    }
    m_at += what.size();
    return true;
  }
  size_t spaces() {
    const size_t start = m_at;
    while (m_at < m_text.size() && IsSpace(m_text[m_at])) {
      ++m_at;
    }
    return m_at - start;
  }
  // "0x" and at least one lower-case hexadecimal digit.
  bool hexAddress() {
    // A "0x" without a digit fails with the position already moved past it; callers give up the
    // scan on failure.
    if (!literal("0x") || !IsLowerHex(peek())) {
      return false;
    }
    while (IsLowerHex(peek())) {
      ++m_at;
    }
    return true;
  }

 private:
  std::string_view m_text;
  size_t m_at;
};

// "^0x[a-f0-9]+\s*:\s*0x[a-f0-9]+"
bool IsIntelFrame(std::string_view line) {
  Scan scan(line);
  if (!scan.hexAddress()) {
    return false;
  }
  scan.spaces();
  if (!scan.literal(":")) {
    return false;
  }
  scan.spaces();
  // Nothing is required after the second address, so a frame may go on with a name, as in "0x1 :
  // 0x2 mach_kernel".
  return scan.hexAddress();
}

// "\w{2}:\s+0x[a-f0-9]+" from `at`, the label's two characters included.
bool IsLabelledAddress(std::string_view line, size_t at) {
  // The length test comes first because the three index reads depend on it; it also keeps at + 3
  // within the text for the Scan below.
  if (at + 2 >= line.size() || !IsWordChar(line[at]) || !IsWordChar(line[at + 1]) ||
      line[at + 2] != ':') {
    return false;
  }
  Scan scan(line, at + 3);
  return scan.spaces() > 0 && scan.hexAddress();
}

// "^\w{2}:\s+0x[a-f0-9]+\s*\w{2}:\s+0x[a-f0-9]+"
bool IsArmFrame(std::string_view line) {
  if (!IsLabelledAddress(line, 0)) {
    return false;
  }
  // Skips the label and its colon. The match above proved that "0x" follows the spaces, so the
  // next loop stops inside the line.
  size_t at = 3;
  while (IsSpace(line[at])) {
    ++at;
  }
  at += 2;  // "0x"
  const size_t digits = at;
  while (at < line.size() && IsLowerHex(line[at])) {
    ++at;
  }
  const size_t hexEnd = at;
  while (at < line.size() && IsSpace(line[at])) {
    ++at;
  }
  // Once a space has ended the address, the second label can only start right here.
  if (at > hexEnd) {
    return IsLabelledAddress(line, at);
  }
  // Without space between them the second label may begin inside the first address's digits
  // ("0xabcfp: 0x1"), as long as the address keeps one digit.
  const size_t first = hexEnd >= digits + 3 ? hexEnd - 2 : digits + 1;
  // For "lr: 0xabcfp: 0x1", digits is 6 and hexEnd is 10 (the 'p'), so the tries start at 8. "cf"
  // fails because 'p' follows it, not a colon; "fp" at 9 matches and leaves "0xabc" as the first
  // address.
  for (size_t label = first; label <= hexEnd; ++label) {
    if (IsLabelledAddress(line, label)) {
      return true;
    }
  }
  return false;
}

// "panic\(.+\)" anywhere in the key.
bool HoldsPanicReason(std::string_view key) {
  const size_t open = key.find("panic(");
  if (open == std::string_view::npos) {
    return false;
  }
  const size_t close = key.rfind(')');
  // "panic(" takes six characters and the reason at least one, so the bracket must stand at open +
  // 7 or later: "panic(a)" passes, "panic()" does not.
  return close != std::string_view::npos && close >= open + 7;
}

bool ContainsProcessKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.find(kProcessKeyIntel) != std::string::npos;
}

// The members are views that own nothing, so parseAttribute copies what it keeps into the draft.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Splits at the first colon, so "panic(a): b: c" gives the value "b: c". The line must hold a
// colon: with none, colon + 1 wraps to 0 and the whole line would become the value.
KeyValue SplitAttributeLine(std::string_view line) {
  const size_t colon = line.find(':');
  return {trimReportText(line.substr(0, colon)), trimReportText(line.substr(colon + 1))};
}

// The text after the value's last space or tab.
std::string_view LastWord(std::string_view value) {
  const size_t last = value.find_last_of(" \t");
  return last == std::string_view::npos ? value : value.substr(last + 1);
}

// A member's text value: none when it is missing, empty text when it is not text.
std::optional<std::string> TextMember(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::nullopt;
  }
  return found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<PanicInfo> PanicReportParser::parsePanicReport(const std::string& path) {
  return readPanicReport(path).info;
}

ParsedReport<PanicInfo> PanicReportParser::readPanicReport(const ReportLocation& report) {
  const std::string& path = report.path;
  // Tested before the file is touched, so a name with another ending costs no read and logs
  // nothing.
  if (!EndsWith(path, "panic") && !EndsWith(path, "ips")) {
    return {};
  }
  return parseReport<PanicInfo>(report, {"Panic", LogLevel::debug},
                                [&](std::string_view text) { return parsePanicText(path, text); });
}

std::optional<PanicInfo> PanicReportParser::parsePanicText(const std::string& path,
                                                           std::string_view text) {
  // Repeated here because this method can also be called directly, without readPanicReport.
  if (!EndsWith(path, "panic") && !EndsWith(path, "ips")) {
    return std::nullopt;
  }
  m_isIpsFile = EndsWith(path, "ips");
  if (text.empty()) {
    return std::nullopt;
  }
  // Drops whatever the last report left, including the draft of a refused one, and gives the steps
  // below an object to write to.
  m_panicInfo.emplace();
  m_panicInfo->crashPath = path;
  m_cutLines = 0;

  bool foundObject = false;
  for (const std::string& block : CommonUtils::getJsonBlock(text)) {
    parseJsonContent(block, foundObject);
  }
  // A block that is broken or holds another JSON type does not count as an object. One real object
  // is enough to rule out the text reading, even if it carries no panic text.
  if (!foundObject) {
    parsePanicInfo(text);
  }
  logCutLines(path, m_cutLines);

  if (!m_panicInfo->panicReason.empty()) {
    // The optional stays engaged with a moved-from value; the emplace() of the next call replaces
    // it.
    return std::move(m_panicInfo);
  }
  // Reached only by reports with a JSON object, since parsePanicInfo gives any other non-empty
  // text a reason.
  Logger::shared().log(LogLevel::debug,
                       "Panic report " + path + " is not supported by current parser.");
  return std::nullopt;
}

void PanicReportParser::parsePanicInfo(std::string_view text) {
  readLines(text);
  if (m_panicInfo->panicReason.empty()) {
    // With no "panic(...)" line the whole text, line feeds included, serves as the reason.
    m_panicInfo->panicReason = std::string(text);
  }
}

void PanicReportParser::parseJsonContent(std::string_view block, bool& foundObject) {
  // The last argument turns exceptions off: malformed input comes back as a discarded value, and
  // the other blocks are still read.
  const nlohmann::json object = nlohmann::json::parse(block, nullptr, false);
  if (object.is_discarded()) {
    Logger::logError("Error: Exception happened when parsing panic attributes.");
    return;
  }
  if (!object.is_object()) {
    Logger::logDebug("NULL JSON content after parsing.");
    return;
  }
  foundObject = true;

  const std::optional<std::string> preferred = TextMember(object, kMacOSPanicStringKey);
  const std::string_view panicTextKey =
      preferred && !preferred->empty() && *preferred != kNotYetSet ? kMacOSPanicStringKey
                                                                   : kPanicStringKey;

  // The date and the version first: reading the panic text stops once every field is filled.
  if (const auto found = object.find(kTimestampKey); found != object.end()) {
    const std::string date = found->is_string() ? found->get<std::string>() : std::string();
    if (const auto milliseconds = readReportDate(date, ReportDatePattern::zoned)) {
      // Overwrites a date that an earlier object's panic text supplied, while parseDateInfo leaves
      // a set timestamp alone; so the member wins in either order.
      m_panicInfo->timestamp = *milliseconds;
    }
  }
  const std::string_view primaryVersionKey =
      m_isIpsFile ? kIpsVersionKey : kOsVersionSecondaryKey;
  if (const auto version = TextMember(object, primaryVersionKey)) {
    m_panicInfo->version = *version;
  }
  // In an .ips report os_version only fills a gap. A header's os_version is used until a later
  // object brings macos_version, and an os_version after that is ignored.
  if (m_panicInfo->version.empty()) {
    if (const auto version = TextMember(object, kOsVersionSecondaryKey)) {
      m_panicInfo->version = *version;
    }
  }
  if (const auto panicText = TextMember(object, panicTextKey)) {
    readLines(*panicText);
    if (m_panicInfo->panicReason.empty()) {
      m_panicInfo->panicReason = *panicText;
    }
  }
}

// May run once per JSON object, so it adds to the draft and to m_cutLines instead of starting them
// anew.
void PanicReportParser::readLines(std::string_view text) {
  std::optional<std::string> pendingKey;
  ReportLines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (!pendingKey) {
      pendingKey = processAttributeLine(line);
    } else if (completeHandlePendingKey(*pendingKey, line)) {
      pendingKey.reset();
    }
    // Not asked while a key is pending; otherwise a draft complete but for its trace would stop at
    // the backtrace header and lose the frames.
    if (!pendingKey && parseCompleted()) {
      break;
    }
  }
  m_cutLines += lines.cutLines();
}

std::optional<std::string> PanicReportParser::processAttributeLine(std::string_view line) {
  std::optional<std::string> pendingKey;
  if (line.find(':') != std::string_view::npos) {
    const Attribute attribute = parseAttribute(line);
    if (attribute.status && attribute.pending) {
      pendingKey = std::string(line);
      if (IsBacktraceKey(line)) {
        // Assigns, so a later backtrace header discards the trace collected so far.
        m_panicInfo->stackTrace = std::string(line);
      }
    }
  }
  // Attribute lines get here too, because a date line holds colons itself: "Mon Jan 15 10:00:00
  // 2024" splits into the key "Mon Jan 15 10", which matches no attribute.
  if (line.find(' ') != std::string_view::npos) {
    parseDateInfo(line);
  }
  return pendingKey;
}

// The caller acts only on {true, true}, which makes the line's key pending; the other results
// differ in name only.
PanicReportParser::Attribute PanicReportParser::parseAttribute(std::string_view line) {
  const KeyValue attribute = SplitAttributeLine(line);
  if (ContainsProcessKey(attribute.key)) {
    m_panicInfo->process = std::string(attribute.value);
    return {true, false};
  }
  if (StartsWith(attribute.key, kProcessKeyM1)) {
    // The value also holds counts and a process number: "100 pages, 4 threads: pid 0: kernel_task"
    // gives "kernel_task".
    m_panicInfo->process = std::string(LastWord(attribute.value));
  }
  if (HoldsPanicReason(attribute.key)) {
    m_panicInfo->panicReason = std::string(attribute.value);
    return {true, false};
  }
  if (IsVersionKey(attribute.key)) {
    if (!attribute.value.empty()) {
      m_panicInfo->macosVersion = std::string(attribute.value);
      return {true, false};
    }
    return {true, true};  // the version stands on the next line
  }
  if (IsBacktraceKey(attribute.key)) {
    return {true, true};  // the frames follow
  }
  return {false, false};
}

// Returns true when the key needs no more lines. A version key takes exactly one, whatever it
// holds; a backtrace key takes lines until one is not a frame.
bool PanicReportParser::completeHandlePendingKey(std::string_view pendingKey,
                                                 std::string_view line) {
  if (IsBacktraceKey(pendingKey)) {
    return !appendBacktrace(line);
  }
  if (IsVersionKey(pendingKey)) {
    m_panicInfo->macosVersion = std::string(line);
  }
  return true;
}

bool PanicReportParser::appendBacktrace(std::string_view line) {
  if (!IsIntelFrame(line) && !IsArmFrame(line)) {
    return false;
  }
  m_panicInfo->stackTrace.push_back('\n');
  m_panicInfo->stackTrace.append(line);
  return true;
}

// version comes only from JSON members, so this stays false for a text report, which is read to
// its end.
bool PanicReportParser::parseCompleted() const {
  const PanicInfo& info = *m_panicInfo;
  return !info.crashPath.empty() && !info.version.empty() && !info.panicReason.empty() &&
         !info.macosVersion.empty() && !info.process.empty() && !info.stackTrace.empty() &&
         info.timestamp != 0;
}

void PanicReportParser::parseDateInfo(std::string_view line) {
  // Zero stands for "no date yet", so the first readable date is kept.
  if (m_panicInfo->timestamp != 0) {
    return;
  }
  const std::string_view firstWord = trimReportText(line.substr(0, line.find(' ')));
  bool isDateKey = false;
  for (const std::string_view key : kDateKeys) {
    // The whole word must match: "Mon" counts, "Monday" does not.
    isDateKey |= firstWord == key;
  }
  if (!isDateKey) {
    return;
  }
  if (const auto milliseconds = readReportDate(line, ReportDatePattern::weekdayLocal)) {
    m_panicInfo->timestamp = *milliseconds;
  }
}

}  // namespace Pelmora
