/*
 * Turns a crash report, JSON blocks or plain text, into one CrashInfo. Both formats collect the
 * same named properties, from which the application's fields are filled once the input has been
 * read. In a text report the lines drive two state machines, one for the crashed thread's frames
 * and one for the list of images, and the frames are matched to the images at the end. The module
 * reported is the first one on the crashed stack outside the system library directory, or else the
 * first one known. The working state lives in members, so a parser handles one report at a time.
 */
#include "AppEvents/crashReportParser.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>

#include "Common/Logger.h"
#include "Common/accounts.h"
#include "Common/commonUtils.h"
#include "Common/reportDate.h"
#include "Common/textHelpers.h"

namespace Pelmora {

namespace {

// The names as a text report writes them, which the JSON keys are mapped to as well. Their number
// also tells parseProperties when it has found everything.
constexpr std::array<const char*, 5> kCrashKeys = {"Path", "Identifier", "Version", "User ID",
                                                   "Date/Time"};

// JSON keys and the property each one fills.
constexpr std::array<std::pair<const char*, const char*>, 4> kJsonTextKeys = {{
    {"app_name", "Identifier"},
    {"app_version", "Version"},
    {"captureTime", "Date/Time"},
    {"procPath", "Path"},
}};
// Kept apart from the text keys because its value is a number in the report.
constexpr const char* kJsonUserKey = "userID";

// Compared by hand, so that neither the locale nor a negative char value plays a part.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsCrashKey(std::string_view key) {
  for (const char* crashKey : kCrashKeys) {
    if (key == crashKey) {
      return true;
    }
  }
  return false;
}

// Matching by hand, left to right: the cost stays linear in the line whatever it holds.
class Scan {
 public:
  Scan(std::string_view text, size_t at = 0) : m_text(text), m_at(at) {}
  size_t at() const { return m_at; }
  bool atEnd() const { return m_at >= m_text.size(); }
  // Moves on only when the text matches. The position stays within the text at each step, which
  // substr relies on; a match cut off by the end of the text simply fails.
  bool literal(std::string_view what) {
    if (m_text.substr(m_at, what.size()) != what) {
      return false;
    }
    m_at += what.size();
    return true;
  }
  // Takes as many characters as the predicate accepts and returns their number. It does not give
  // any back, so a caller that needs at least one compares the result with 0.
  template <typename Predicate>
  size_t run(Predicate predicate) {
    const size_t start = m_at;
    while (m_at < m_text.size() && predicate(m_text[m_at])) {
      ++m_at;
    }
    return m_at - start;
  }
  size_t spaces() { return run(IsSpace); }
  // "0x" (either case) and at least one hexadecimal digit of either case.
  bool hexAddress() {
    if (m_at + 1 >= m_text.size() || m_text[m_at] != '0' ||
        (m_text[m_at + 1] != 'x' && m_text[m_at + 1] != 'X')) {
      return false;
    }
    // The position stays behind the "0x" even when no digit follows, so a caller has to give up
    // the line on false.
    m_at += 2;
    return run(IsHex) > 0;
  }

 private:
  std::string_view m_text;
  size_t m_at;
};

// "^Thread\s+\d+\s+Crashed:"
bool IsCrashedThreadLine(std::string_view line) {
  // Only the start of the line is matched: "Thread 0 Crashed:: Dispatch queue" passes, while
  // "Thread 1:: Worker" does not.
  Scan scan(line);
  return scan.literal("Thread") && scan.spaces() > 0 && scan.run(IsDigit) > 0 &&
         scan.spaces() > 0 && scan.literal("Crashed:");
}

// "^\d+\s+.+" (the line is trimmed: white space after the number is followed by more).
bool IsFrameLine(std::string_view line) {
  // "3   Editor   0x1000 main + 12" is a frame; "3" alone is not.
  Scan scan(line);
  return scan.run(IsDigit) > 0 && scan.spaces() > 0 && !scan.atEnd();
}

// "^0x[a-f0-9]+\s+-\s+0x[a-f0-9]+\s+\+?(\S+)\s+\((.+)\)\s+<.+>\s+(.+)", without regard to case,
// with the groups the greedy expression gives: the version runs to the last ")" that the rest
// of the line can follow, the identifier to the last ">" that a path follows.
std::optional<CrashReportParser::ModuleInfo> MatchImageLine(std::string_view line) {
  // For example, "0x1000 - 0x2fff +com.maker.Editor (2.1 - 5) <AB-12> /Applications/Editor" gives
  // the name "com.maker.Editor", the version "2.1 - 5" and the path "/Applications/Editor".
  Scan scan(line);
  if (!scan.hexAddress() || scan.spaces() == 0 || !scan.literal("-") || scan.spaces() == 0 ||
      !scan.hexAddress() || scan.spaces() == 0) {
    return std::nullopt;
  }
  // The plus sign is optional, so the result does not matter; the name starts behind it.
  scan.literal("+");
  const size_t nameStart = scan.at();
  if (scan.run([](char c) { return !IsSpace(c); }) == 0) {
    return std::nullopt;
  }
  const std::string_view name = line.substr(nameStart, scan.at() - nameStart);
  if (scan.spaces() == 0 || !scan.literal("(")) {
    return std::nullopt;
  }
  const size_t versionStart = scan.at();

  // The last ">" followed by white space and a path: "\s+(.+)" needs one character after the
  // white space, which may be the run's own last one when the line ends in white space.
  size_t pathStart = std::string_view::npos;
  size_t closing = std::string_view::npos;
  // The index is tested before it is lowered, so it runs from the last character down to
  // versionStart and cannot wrap below 0. White space is scanned only directly behind a ">", so no
  // run of it is read twice and the search stays linear.
  for (size_t r = line.size(); r-- > versionStart;) {
    if (line[r] != '>') {
      continue;
    }
    size_t end = r + 1;
    while (end < line.size() && IsSpace(line[end])) {
      ++end;
    }
    const size_t spaceRun = end - (r + 1);
    if (spaceRun >= 1 && end < line.size()) {
      closing = r;
      pathStart = end;
      break;
    }
    if (spaceRun >= 2) {
      closing = r;
      pathStart = line.size() - 1;
      break;
    }
  }
  if (closing == std::string_view::npos) {
    return std::nullopt;
  }
  // The last ")" (with at least one character of version before it) followed by white space
  // and a "<" that opens an identifier ending at that ">".
  for (size_t q = closing; q-- > versionStart + 1;) {
    if (line[q] != ')') {
      continue;
    }
    size_t open = q + 1;
    while (open < line.size() && IsSpace(line[open])) {
      ++open;
    }
    // Skips a ")" without white space or "<" behind it. The last condition asks for at least one
    // character in the identifier: in "<>" the closing is open + 1, which is too near.
    if (open == q + 1 || open >= line.size() || line[open] != '<' || closing < open + 2) {
      continue;
    }
    // The closing ")" is left out, but one inside the version is kept: "(1.0 (5)) <A> /x" gives
    // "1.0 (5)".
    return CrashReportParser::ModuleInfo{std::string(name),
                                         std::string(line.substr(pathStart)),
                                         std::string(line.substr(versionStart, q - versionStart))};
  }
  return std::nullopt;
}

// A decimal number that fits 32 bits unsigned.
std::optional<uint32_t> ParseUid(std::string_view text) {
  // The number has to be the whole text. "501" gives 501, while "-2", "501 x" and "4294967296",
  // which is 2^32, give none, so no account is looked up for them.
  if (text.empty()) {
    return std::nullopt;
  }
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Asks for the type first, since getting a string from a value of another type would throw. A
// number or null becomes empty text.
std::string TextOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// An array whose every element is an object; none otherwise.
const nlohmann::json* ObjectArray(const nlohmann::json& object, const char* key) {
  // One element of another type rejects the whole array, so the callers can search the elements
  // without checking each. The pointer leads into the given object and is valid as long as that
  // object is.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) {
    return nullptr;
  }
  for (const nlohmann::json& element : *found) {
    if (!element.is_object()) {
      return nullptr;
    }
  }
  return &*found;
}

std::optional<size_t> IndexInto(const nlohmann::json& object, const char* key, size_t size) {
  // Checks signed and unsigned numbers separately, so that a negative one cannot turn into a large
  // index. With size 3, the value 2 is accepted, while 3, -1 and 2.0 give none; with size 0 there
  // is no valid index.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) {
    return std::nullopt;
  }
  if (found->is_number_unsigned()) {
    const auto index = found->get<uint64_t>();
    return index < size ? std::optional<size_t>(index) : std::nullopt;
  }
  const auto index = found->get<int64_t>();
  return index >= 0 && static_cast<uint64_t>(index) < size
             ? std::optional<size_t>(static_cast<size_t>(index))
             : std::nullopt;
}

}  // namespace

CrashReportParser::CrashReportParser() : CrashReportParser(std::make_shared<PlatformCodeFacts>()) {}

CrashReportParser::CrashReportParser(std::shared_ptr<CodeFacts> facts)
    : m_facts(std::move(facts)) {}

// Passes on only the parsed information and drops the rest of the result.
std::optional<CrashInfo> CrashReportParser::parseCrashReport(const std::string& path) {
  return readCrashReport(path).info;
}

ParsedReport<CrashInfo> CrashReportParser::readCrashReport(const ReportLocation& report) {
  reset();
  return parseReport<CrashInfo>(report, {"Crash", LogLevel::error}, [&](std::string_view text) {
    return parseCrashText(report.path, text);
  });
}

std::optional<CrashInfo> CrashReportParser::parseCrashText(const std::string& path,
                                                           std::string_view text) {
  reset();
  // The ending of the path alone decides the format; the text is not examined for it.
  m_isIpsFile = EndsWith(path, "ips");
  m_crashInfo.emplace();
  if (m_isIpsFile) {
    handleIpsFile(path, text);
  } else {
    handleCrashFile(text);
  }
  // Has to come before the reset, which sets the count back to 0. The result is moved out before
  // it for the same reason.
  logCutLines(path, m_cutLines);
  std::optional<CrashInfo> result = std::move(m_crashInfo);
  reset();
  // A report without an application path counts as not parsed, even when a module was found in it.
  if (result && !result->appPath.empty()) {
    return result;
  }
  Logger::logDebug("Did not parse the crash report successfully.");
  return std::nullopt;
}

// Clears what one report leaves behind, so that no property, frame or image reaches the next.
// m_isIpsFile is not touched, because each parse sets it anew.
void CrashReportParser::reset() {
  m_crashInfo.reset();
  m_properties.clear();
  m_backTrace.clear();
  m_moduleMap.clear();
  m_parseBackTrace = ParseBackTraceState::NotBegin;
  m_parseBinaryImage = ParseBinaryImageState::NotBegin;
  m_cutLines = 0;
}

// Tells a missing property from an empty one: the text format does not store empty values, but a
// JSON report can.
std::optional<std::string> CrashReportParser::property(const char* key) const {
  const auto found = m_properties.find(key);
  if (found == m_properties.end()) {
    return std::nullopt;
  }
  return found->second;
}

// ---- JSON reports ----

void CrashReportParser::handleIpsFile(const std::string& path, std::string_view content) {
  const std::vector<std::string> blocks = CommonUtils::getJsonBlock(content);
  if (blocks.empty()) {
    Logger::logDebug("Cannot parse the report.");
    return;
  }
  // A report holds two blocks; one written to flood the log holds thousands that do not
  // parse, and says so in one line.
  size_t failed = 0;
  bool moduleFound = false;
  // The blocks share the properties and the module fields, so a later block overrides what an
  // earlier one gave under the same key. One that does not parse is counted and does not stop the
  // others.
  for (const std::string& block : blocks) {
    if (!parseJsonContent(block, &moduleFound)) {
      ++failed;
    }
  }
  if (failed > 0) {
    Logger::shared().log(LogLevel::error,
                         "Error: Exception happened when parsing crash report attributes: " +
                             std::to_string(failed) + " of " + std::to_string(blocks.size()) +
                             " JSON blocks of " + path + " do not parse.");
  }
  // The module's signing time is looked up once, for the module the last block named.
  if (moduleFound) {
    m_crashInfo->moduleTimeStamp = retrieveTimeStamp(m_crashInfo->modulePath);
  }
  // Runs after the last block, since the properties may be spread over several of them.
  retrieveCrashAppAttributes();
}

bool CrashReportParser::parseJsonContent(std::string_view block, bool* moduleFound) {
  // The last argument turns exceptions off; broken text gives a discarded value instead.
  const nlohmann::json object = nlohmann::json::parse(block, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    return false;
  }
  for (const auto& [key, property] : kJsonTextKeys) {
    if (const auto found = object.find(key); found != object.end()) {
      m_properties[property] = TextOf(*found);
    }
  }
  // 501 becomes "501". -2 becomes "-2", which ParseUid later refuses, and a text or a fraction
  // becomes empty, so these leave the user unset.
  if (const auto found = object.find(kJsonUserKey); found != object.end()) {
    // Not an integer: no user, rather than the account of user id 0.
    m_properties["User ID"] = found->is_number_unsigned()  ? std::to_string(found->get<uint64_t>())
                              : found->is_number_integer() ? std::to_string(found->get<int64_t>())
                                                           : std::string();
  }
  if (parseModuleInfoFromJsonDict(object)) {
    *moduleFound = true;
  }
  return true;
}

// False when the threads, the images, the faulting thread or its frames are missing or malformed;
// the module fields are then left as they were.
bool CrashReportParser::parseModuleInfoFromJsonDict(const nlohmann::json& object) {
  const nlohmann::json* threads = ObjectArray(object, "threads");
  const nlohmann::json* images = ObjectArray(object, "usedImages");
  if (threads == nullptr || images == nullptr) {
    return false;
  }
  const auto faulting = IndexInto(object, "faultingThread", threads->size());
  if (!faulting) {
    return false;
  }
  const nlohmann::json* frames = ObjectArray((*threads)[*faulting], "frames");
  if (frames == nullptr) {
    return false;
  }
  // With frames in system image A, system image B and then Editor, A is stored first, B is passed
  // over, and Editor replaces A and ends the search. If all the images are system ones, A stays.
  bool first = true;
  for (const nlohmann::json& frame : *frames) {
    // A frame without a usable image index is passed over and does not count as the first.
    const auto index = IndexInto(frame, "imageIndex", images->size());
    if (!index) {
      continue;
    }
    const nlohmann::json& image = (*images)[*index];
    auto text = [&](const char* key) {
      const auto found = image.find(key);
      return found == image.end() ? std::string() : TextOf(*found);
    };
    const std::string path = text("path");
    const bool outsideSystem = !StartsWith(path, CrashEventURLs::systemLibDir);
    if (first || outsideSystem) {
      m_crashInfo->module = text("name");
      m_crashInfo->modulePath = path;
      m_crashInfo->moduleVersion = text("CFBundleShortVersionString");
      first = false;
    }
    if (outsideSystem) {
      break;
    }
  }
  return true;
}

// ---- Text reports ----

void CrashReportParser::handleCrashFile(std::string_view content) {
  ReportLines lines(content);
  std::string_view line;
  while (lines.next(line)) {
    // The properties are tried first, and a line goes on to the state machines only when
    // parseProperties declines it. Empty lines are dropped here, so they end neither the stack nor
    // the image list.
    if (line.empty() || parseProperties(line)) {
      continue;
    }
    switch (m_parseBackTrace) {
      case ParseBackTraceState::NotBegin:
        if (IsCrashedThreadLine(line)) {
          m_parseBackTrace = ParseBackTraceState::OnGoing;
        } else {
          parseModuleInfo(line);
        }
        break;
      case ParseBackTraceState::OnGoing:
        if (IsFrameLine(line)) {
          m_backTrace.emplace_back(line);
        } else {
          // The first line that is not a frame ends the stack for good, so only one thread's
          // frames are collected. The line itself may be the heading of the image list and is
          // therefore passed on.
          m_parseBackTrace = ParseBackTraceState::End;
          parseModuleInfo(line);
        }
        break;
      case ParseBackTraceState::End:
        parseModuleInfo(line);
        break;
    }
  }
  m_cutLines += lines.cutLines();
  // Both wait for the last line, because the frames can be matched to their images only when the
  // image list has been read.
  retrieveCrashAppAttributes();
  retrieveCrashModule();
}

bool CrashReportParser::parseProperties(std::string_view line) {
  // Until all five properties are known, a line that holds none of them is consumed here, so the
  // stack and the images are read only after that. The exception is a known key with nothing
  // behind its colon, which is declined.
  if (m_properties.size() == kCrashKeys.size()) {
    return false;
  }
  // The first colon separates the key, so a time such as "10:11:12" stays whole in the value.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return true;
  }
  const std::string_view key = trimReportText(line.substr(0, colon));
  if (!IsCrashKey(key)) {
    return true;
  }
  if (colon + 1 == line.size()) {
    return false;
  }
  const std::string_view value = trimReportText(line.substr(colon + 1));
  // An empty value is not stored and so does not count towards the five. A key that comes again
  // before they are complete replaces its value without raising the count.
  if (!value.empty()) {
    m_properties[std::string(key)] = std::string(value);
  }
  return true;
}

bool CrashReportParser::parseModuleInfo(std::string_view line) {
  switch (m_parseBinaryImage) {
    case ParseBinaryImageState::NotBegin:
      if (line == "Binary Images:") {
        m_parseBinaryImage = ParseBinaryImageState::OnGoing;
        return true;
      }
      return false;
    case ParseBinaryImageState::End:
      return false;
    case ParseBinaryImageState::OnGoing:
      // The first line without "0x" at its start closes the list, and a second list further down
      // is not read. A line with "0x" that does not match is passed over and leaves the list open.
      if (!StartsWith(line, "0x")) {
        m_parseBinaryImage = ParseBinaryImageState::End;
      }
      if (std::optional<ModuleInfo> module = MatchImageLine(line)) {
        // The name is copied before the module is moved into the map. When two images have the
        // same name, the later one stays.
        std::string name = module->name;
        m_moduleMap[std::move(name)] = std::move(*module);
      }
      return true;
  }
  return false;
}

void CrashReportParser::retrieveCrashModule() {
  if (!m_crashInfo) {
    return;
  }
  bool found = false;
  for (const std::string& frame : m_backTrace) {
    // The fields at single spaces, empty ones dropped; the second is the image's name.
    std::vector<std::string_view> fields;
    std::string_view rest(frame);
    while (fields.size() < 2 && !rest.empty()) {
      // "0   Editor   0x1000 main" gives the fields "0" and "Editor": a space at the front is an
      // empty field and is dropped. Without another space, the rest is the last field and the loop
      // ends.
      const size_t space = rest.find(' ');
      if (space != 0) {
        fields.push_back(rest.substr(0, space));
      }
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
    if (fields.size() < 2) {
      continue;
    }
    // The key is the name from the image list, without its plus sign. A frame whose image is not
    // in the list is passed over.
    const auto image = m_moduleMap.find(std::string(fields[1]));
    if (image == m_moduleMap.end()) {
      continue;
    }
    const bool outsideSystem = !StartsWith(image->second.path, CrashEventURLs::systemLibDir);
    // The same choice as for a JSON report: the first image found is kept until one outside the
    // system library directory replaces it and ends the search.
    if (!found || outsideSystem) {
      m_crashInfo->module = image->second.name;
      m_crashInfo->modulePath = image->second.path;
      m_crashInfo->moduleVersion = image->second.version;
      found = true;
    }
    if (outsideSystem) {
      break;
    }
  }
  // Looked up once, for the module finally chosen; if no frame matched an image, the path is empty
  // and the time is 0.
  m_crashInfo->moduleTimeStamp = retrieveTimeStamp(m_crashInfo->modulePath);
}

// ---- Both formats ----

void CrashReportParser::retrieveCrashAppAttributes() {
  if (!m_crashInfo) {
    return;
  }
  CrashInfo& info = *m_crashInfo;
  info.appPath = property("Path").value_or("");
  info.application = property("Identifier").value_or("");
  info.version = property("Version").value_or("");
  // The user is set only when the id is a valid number and the account database knows it;
  // otherwise the field keeps its initial value.
  if (const auto uid = ParseUid(property("User ID").value_or(""))) {
    if (auto name = accounts::nameOf(*uid)) {
      info.user = std::move(*name);
    }
  }
  if (const auto date = property("Date/Time")) {
    // A date that cannot be read gives 0 and does not reject the report.
    info.crashTime = readReportDate(*date, ReportDatePattern::zoned).value_or(0);
  }
  // The path is whatever the report says, so it has to pass this check before the file system is
  // asked about it. The time stamp below makes the same check itself.
  if (isOpenablePath(info.appPath)) {
    if (auto copyright = m_facts->copyright(info.appPath)) {
      info.publisher = std::move(*copyright);
    }
  }
  info.appTimeStamp = retrieveTimeStamp(info.appPath);
}

uint64_t CrashReportParser::retrieveTimeStamp(const std::string& path) {
  // Handled first, so that a report that names no path leaves a debug line instead of the message
  // about a path that is not opened.
  if (path.empty()) {
    Logger::logDebug("Failed to find any file at .");
    return 0;
  }
  if (!isOpenablePath(path)) {
    logNotOpened(path);
    return 0;
  }
  return m_facts->signingTime(path);
}

}  // namespace Pelmora
