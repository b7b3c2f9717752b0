#include "systemUpdateEventGenerator.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

#include "Common/Logger.h"
#include "Common/cfUtils.h"
#include "Common/fileAccess.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

// Install histories of real machines run to a few megabytes.
constexpr size_t kHistoryLimit = size_t{64} << 20;
constexpr size_t kCacheLimit = size_t{16} << 20;

void Debug(const std::string& message) { Logger::shared().log(LogLevel::debug, message); }

std::string FileURL(const std::string& path) { return "file://" + path; }

std::string FormatName(CFPropertyListFormat format) {
  switch (format) {
    case kCFPropertyListXMLFormat_v1_0:
      return "xml";
    case kCFPropertyListBinaryFormat_v1_0:
      return "binary";
    case kCFPropertyListOpenStepFormat:
      return "openStep";
    default:
      return "unknown";
  }
}

bool IsArray(CFTypeRef object) {
  return object != nullptr && CFGetTypeID(object) == CFArrayGetTypeID();
}

// Milliseconds since 1970 of a date, cut to whole milliseconds; none before 1970 or beyond
// what 63 bits hold.
std::optional<uint64_t> Milliseconds(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFDateGetTypeID()) {
    return std::nullopt;
  }
  const double ms =
      (CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)) + kCFAbsoluteTimeIntervalSince1970) *
      1000.0;
  if (!(ms >= 0.0) || ms >= 9.2e18) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(std::trunc(ms));
}

std::optional<int64_t> IntegerFrom(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
      CFNumberIsFloatType(static_cast<CFNumberRef>(value))) {
    return std::nullopt;
  }
  int64_t number = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
  return number;
}

CFRef<CFNumberRef> MakeNumber(int64_t value) {
  return CFRef<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

}  // namespace

std::optional<SystemUpdateEventType> toSystemUpdateEventType(int64_t number) {
  switch (number) {
    case 0:
      return SystemUpdateEventType::install;
    case 1:
      return SystemUpdateEventType::uninstall;
    default:
      return std::nullopt;
  }
}

size_t SystemUpdateInfoHash::operator()(const SystemUpdateInfo& info) const noexcept {
  size_t hash = std::hash<uint64_t>()(info.timestamp);
  const auto mix = [&hash](size_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  };
  mix(static_cast<size_t>(info.type));
  mix(std::hash<std::string>()(info.title));
  mix(std::hash<std::string>()(info.revisionNumber));
  return hash;
}

SystemUpdateEventGenerator::SystemUpdateEventGenerator(std::string cacheDirectory)
    : m_cacheDirectory(std::move(cacheDirectory)) {}

std::string SystemUpdateEventGenerator::historyPath() const {
  return quelt::FixedPath(std::string(installHistoryDir) + "/" + dataFileName);
}

std::string SystemUpdateEventGenerator::cachePath() const {
  return m_cacheDirectory + "/" + cacheFileName;
}

std::vector<SystemUpdateInfo> SystemUpdateEventGenerator::genSystemUpdateInfos() {
  const SystemUpdateInfoSet cached = loadCachedSystemUpdateInfo();
  SystemUpdateInfoSet current = getSystemInstallInfo();
  std::vector<SystemUpdateInfo> fresh;
  for (const SystemUpdateInfo& install : current) {
    if (cached.count(install) == 0) {
      fresh.push_back(install);
    }
  }
  if (fresh.empty()) {
    m_pending.reset();
  } else {
    m_pending = std::move(current);
  }
  return fresh;
}

bool SystemUpdateEventGenerator::commit() {
  if (!m_pending) {
    return true;
  }
  const bool stored = cacheSystemUpdateInfo(*m_pending);
  m_pending.reset();
  return stored;
}

SystemUpdateInfoSet SystemUpdateEventGenerator::getSystemInstallInfo() {
  SystemUpdateInfoSet installs;
  const std::string path = historyPath();
  if (!pathExists(path)) {
    Debug("The install history plist " + path + " does not exist");
    return installs;
  }
  const std::optional<std::string> bytes = readRegularFile(path, kHistoryLimit);
  if (!bytes) {
    Debug("Cannot load the plist file " + path);
    return installs;
  }
  std::string failure;
  std::optional<SystemUpdateInfoSet> read = installsFromHistory(*bytes, &failure);
  if (!read) {
    Debug(failure);
    return installs;
  }
  return std::move(*read);
}

std::optional<SystemUpdateInfoSet> SystemUpdateEventGenerator::installsFromHistory(
    std::string_view bytes, std::string* failure) {
  CFPropertyListFormat format = 0;
  CFRef<CFErrorRef> error;
  CFRef<CFPropertyListRef> root = propertyListFrom(bytes, kCFPropertyListImmutable, &format, &error);
  if (!root) {
    if (failure != nullptr) {
      *failure = "Error reading install history plist: " + describe(error.get()) +
                 ", format: " + FormatName(format);
    }
    return std::nullopt;
  }
  SystemUpdateInfoSet installs;
  if (!IsArray(root.get())) {
    return installs;
  }
  auto entries = static_cast<CFArrayRef>(root.get());
  const CFIndex count = CFArrayGetCount(entries);
  for (CFIndex i = 0; i < count; ++i) {
    if (!isTextKeyedDictionary(CFArrayGetValueAtIndex(entries, i))) {
      return SystemUpdateInfoSet();  // the whole history is of another shape
    }
  }
  for (CFIndex i = 0; i < count; ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries, i));
    const std::optional<std::string> process = stringFrom(dictionaryValue(entry, "processName"));
    const std::optional<std::string> title = stringFrom(dictionaryValue(entry, "displayName"));
    if (CFDictionaryGetCount(entry) == 0 || process != "softwareupdated" || !title ||
        title->compare(0, 5, "macOS") != 0) {
      continue;
    }
    const std::optional<uint64_t> timestamp = Milliseconds(dictionaryValue(entry, "date"));
    if (!timestamp) {
      continue;
    }
    installs.insert(SystemUpdateInfo{
        SystemUpdateEventType::install, *timestamp, *title,
        stringFrom(dictionaryValue(entry, "displayVersion")).value_or(std::string())});
  }
  return installs;
}

SystemUpdateInfoSet SystemUpdateEventGenerator::loadCachedSystemUpdateInfo() {
  if (m_memoryCache) {
    return *m_memoryCache;
  }
  const std::string path = cachePath();
  const std::optional<std::string> bytes = readRegularFile(path, kCacheLimit);
  if (!bytes) {
    Debug("Error reading cache file " + FileURL(path));
    return {};
  }
  std::string why;
  std::optional<SystemUpdateInfoSet> decoded = decodeCache(*bytes, &why);
  if (!decoded) {
    Debug("Fail decode cache data " + why);
    return {};
  }
  m_memoryCache = std::move(decoded);
  return *m_memoryCache;
}

bool SystemUpdateEventGenerator::cacheSystemUpdateInfo(const SystemUpdateInfoSet& installs) {
  std::error_code error;
  if (!pathExists(m_cacheDirectory) && !makeFolders(m_cacheDirectory, 0755, &error)) {
    Debug("Fail to create cache directory " + error.message());
    return false;
  }
  const std::optional<std::string> bytes = encodeCache(installs);
  if (!bytes || !replaceFile(cachePath(), *bytes, 0644, &error)) {
    Debug("Fail to cache data to file " + FileURL(cachePath()));
    return false;
  }
  m_memoryCache = installs;
  return true;
}

std::optional<std::string> SystemUpdateEventGenerator::encodeCache(
    const SystemUpdateInfoSet& installs) {
  CFRef<CFMutableArrayRef> array(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  for (const SystemUpdateInfo& install : installs) {
    CFRef<CFMutableDictionaryRef> entry(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFRef<CFStringRef> title = makeCFString(install.title);
    CFRef<CFStringRef> revision = makeCFString(install.revisionNumber);
    if (!title || !revision) {
      return std::nullopt;
    }
    CFDictionarySetValue(entry.get(), CFSTR("type"),
                         MakeNumber(static_cast<int64_t>(install.type)).get());
    CFDictionarySetValue(entry.get(), CFSTR("timestamp"),
                         MakeNumber(static_cast<int64_t>(install.timestamp)).get());
    CFDictionarySetValue(entry.get(), CFSTR("title"), title.get());
    CFDictionarySetValue(entry.get(), CFSTR("revisionNumber"), revision.get());
    CFArrayAppendValue(array.get(), entry.get());
  }
  return binaryPropertyList(array.get());
}

std::optional<SystemUpdateInfoSet> SystemUpdateEventGenerator::decodeCache(
    const std::string& bytes, std::string* why) {
  std::string ignored;
  if (why == nullptr) {
    why = &ignored;
  }
  CFRef<CFErrorRef> error;
  CFRef<CFPropertyListRef> root = propertyListFrom(bytes, kCFPropertyListImmutable, nullptr, &error);
  if (!root) {
    *why = describe(error.get());
    return std::nullopt;
  }
  if (!IsArray(root.get())) {
    *why = "the cache is not an array";
    return std::nullopt;
  }
  auto entries = static_cast<CFArrayRef>(root.get());
  SystemUpdateInfoSet installs;
  for (CFIndex i = 0, count = CFArrayGetCount(entries); i < count; ++i) {
    CFTypeRef item = CFArrayGetValueAtIndex(entries, i);
    if (!isTextKeyedDictionary(item)) {
      *why = "entry " + std::to_string(i) + " is not a dictionary";
      return std::nullopt;
    }
    auto entry = static_cast<CFDictionaryRef>(item);
    const std::optional<int64_t> type = IntegerFrom(dictionaryValue(entry, "type"));
    const std::optional<int64_t> timestamp = IntegerFrom(dictionaryValue(entry, "timestamp"));
    const std::optional<std::string> title = stringFrom(dictionaryValue(entry, "title"));
    const std::optional<std::string> revision =
        stringFrom(dictionaryValue(entry, "revisionNumber"));
    const std::optional<SystemUpdateEventType> member =
        type ? toSystemUpdateEventType(*type) : std::nullopt;
    if (!member || !timestamp || *timestamp < 0 || !title || !revision) {
      *why = "entry " + std::to_string(i) + " lacks a key or holds a value of another type";
      return std::nullopt;
    }
    installs.insert(
        SystemUpdateInfo{*member, static_cast<uint64_t>(*timestamp), *title, *revision});
  }
  return installs;
}

}  // namespace Pelmora
