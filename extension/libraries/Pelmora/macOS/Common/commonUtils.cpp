#include "Common/commonUtils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/fileAccess.h"
#include "Common/folderListing.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"
#include "base/userFiles.h"

namespace Pelmora {

namespace {

constexpr size_t kCacheReadLimit = size_t{64} << 20;

void LogText(LogLevel level, const std::string& message) {
  Logger::shared().log(level, message);
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return {};
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

CFRef<CFNumberRef> Number(int64_t value) {
  return CFRef<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}
CFRef<CFNumberRef> Number(float value) {
  return CFRef<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat32Type, &value));
}
CFRef<CFNumberRef> Number(double value) {
  return CFRef<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value));
}
CFRef<CFNumberRef> Number(uint64_t value) {
  const int64_t stored = value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                  : static_cast<int64_t>(value);
  return Number(stored);
}
CFRef<CFNumberRef> Number(uint32_t value) { return Number(static_cast<int64_t>(value)); }

// A dictionary being built, in insertion order.
class Builder {
 public:
  Builder()
      : m_dictionary(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                               &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks)) {}
  template <typename Value>
  Builder& set(const char* key, const Value& value) {
    auto number = Number(value);
    return setObject(key, number.get());
  }
  Builder& setObject(const char* key, CFTypeRef value) {
    CFRef<CFStringRef> name = makeCFString(key);
    if (name && value != nullptr) {
      CFDictionarySetValue(m_dictionary.get(), name.get(), value);
    }
    return *this;
  }
  Builder& setText(const char* key, std::string_view text) {
    CFRef<CFStringRef> value = makeCFString(validUtf8(text));
    return setObject(key, value.get());
  }
  CFRef<CFDictionaryRef> take() {
    return CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(m_dictionary.release()));
  }

 private:
  CFRef<CFMutableDictionaryRef> m_dictionary;
};

std::string_view ArrayText(const char* array, size_t size) {
  size_t length = 0;
  while (length < size && array[length] != '\0') {
    ++length;
  }
  return std::string_view(array, length);
}

}  // namespace

// ---- LaunchdPaths ----

const std::array<LaunchdPaths::Member, 6>& LaunchdPaths::all() {
  static constexpr std::array<Member, 6> members = {
      systemLaunchDaemonsDir, launchDaemonsDir,      systemLaunchAgentsDir,
      launchAgentsDir,        appleLaunchDaemonsDir, appleLaunchAgentsDir};
  return members;
}

std::string_view LaunchdPaths::value(Member member) {
  switch (member) {
    case systemLaunchDaemonsDir:
      return "/System/Library/LaunchDaemons";
    case launchDaemonsDir:
      return "/Library/LaunchDaemons";
    case systemLaunchAgentsDir:
      return "/System/Library/LaunchAgents";
    case launchAgentsDir:
      return "/Library/LaunchAgents";
    case appleLaunchDaemonsDir:
      return "/Library/Apple/System/Library/LaunchDaemons";
    case appleLaunchAgentsDir:
      return "/Library/Apple/System/Library/LaunchAgents";
  }
  return {};
}

std::string LaunchdPaths::path(Member member) { return quelt::FixedPath(value(member)); }

std::optional<LaunchdPaths::Member> LaunchdPaths::from(std::string_view text) {
  for (const Member member : all()) {
    if (value(member) == text) {
      return member;
    }
  }
  return std::nullopt;
}

// ---- processorType ----

processorType::processorType() {
  if (CommonUtils::runningOnRosetta() == true) {
    Logger::logInfo("Detected Rosetta emulation. %s", "Setting ProcessorType to arm (Apple M1)");
    m_value = arm64;
    return;
  }
  Logger::logInfo("Determining ProcessorType using API.");
  const auto machine = system::machineName();
  if (!machine) {
    Logger::logError("Could not read ProcessorType. %s: %d", "uname() error: ", -1);
    m_value = unknown;
    return;
  }
  std::string lower = *machine;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "arm64") {
    Logger::logInfo("ProcessorType is arm (Apple M1).");
    m_value = arm64;
  } else if (lower == "x86_64") {
    Logger::logInfo("ProcessorType is x86_64 (Intel).");
    m_value = x86_64;
  } else {
    Logger::shared().log(LogLevel::error, "Unknown ProcessorType: " + *machine + ".");
    m_value = unknown;
  }
}

// ---- Reports and caches ----

std::vector<std::string> CommonUtils::getFiles(const std::vector<std::string>& extensions,
                                               const std::vector<std::string>& directories) {
  if (extensions.empty()) {
    return {};
  }
  std::vector<GuardedFolder> folders;
  folders.reserve(directories.size());
  for (const std::string& directory : directories) {
    folders.push_back(GuardedFolder{directory, ""});
  }
  return listFiles(extensions, folders).paths();
}

std::vector<GuardedFolder> CommonUtils::reportFolders(const std::vector<std::string>& folders) {
  std::vector<GuardedFolder> result;
  for (const std::string& folder : folders) {
    result.push_back(GuardedFolder{quelt::FixedPath("/" + folder), ""});
  }
  for (const std::string& user : listUsers()) {
    const std::optional<std::string> home = system::homeFolder(user);
    if (!home || home->empty()) {
      continue;
    }
    for (const std::string& folder : folders) {
      result.push_back(GuardedFolder{*home, folder});
    }
  }
  return result;
}

std::optional<double> CommonUtils::getFileModificationTimestamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return system::modificationSeconds(status);
}

std::optional<std::vector<std::string>> CommonUtils::loadCachedStringArray(
    const std::string& path) {
  if (!pathExists(path)) {
    LogText(LogLevel::debug, "Cache file " + path + " does not exist.");
    return std::nullopt;
  }
  const std::optional<std::string> bytes = readRegularFile(path, kCacheReadLimit);
  if (!bytes) {
    LogText(LogLevel::debug, "Failed to load " + path);
    return std::nullopt;
  }
  CFRef<CFErrorRef> error;
  CFRef<CFPropertyListRef> list = propertyListFrom(*bytes, kCFPropertyListImmutable, nullptr,
                                                   &error);
  std::vector<std::string> texts;
  bool decoded = list && CFGetTypeID(list.get()) == CFArrayGetTypeID();
  if (decoded) {
    auto array = static_cast<CFArrayRef>(list.get());
    for (CFIndex i = 0; decoded && i < CFArrayGetCount(array); ++i) {
      std::optional<std::string> text = pathFrom(CFArrayGetValueAtIndex(array, i));
      decoded = text.has_value();
      if (decoded) {
        texts.push_back(std::move(*text));
      }
    }
  }
  if (!decoded) {
    LogText(LogLevel::error,
            "Failed to decode the data for error " +
                (error ? describe(error.get())
                       : std::string("The property list is not an array of texts.")));
    return std::nullopt;
  }
  return texts;
}

void CommonUtils::cacheStringArray(const std::vector<std::string>& list, const std::string& path) {
  if (list.empty()) {
    return;
  }
  if (!pathExists(path)) {
    const std::string folder = ParentFolder(path);
    if (!folder.empty() && !makeFolders(folder)) {
      Logger::logError("Failed to create directory for cache file.");
      return;
    }
  }
  CFRef<CFMutableArrayRef> array(
      CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(list.size()),
                           &kCFTypeArrayCallBacks));
  bool encodable = true;
  for (const std::string& text : list) {
    CFRef<CFTypeRef> value = pathObject(text);
    if (!value) {
      encodable = false;
      break;
    }
    CFArrayAppendValue(array.get(), value.get());
  }
  CFRef<CFDataRef> data;
  if (encodable) {
    data = CFRef<CFDataRef>(CFPropertyListCreateData(
        kCFAllocatorDefault, array.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  }
  const bool written =
      data && replaceFile(path,
                          std::string_view(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                                           static_cast<size_t>(CFDataGetLength(data.get()))));
  if (!written) {
    LogText(LogLevel::error, "Failed to cache data to file: " + path);
  }
}

std::vector<std::string> CommonUtils::getJsonBlock(std::string_view text) {
  std::vector<std::string> blocks;
  size_t depth = 0;
  size_t start = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0 && inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"' && depth > 0) {
      inString = true;
    } else if (c == '{') {
      if (depth == 0) {
        start = i;
      }
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) {
        blocks.emplace_back(text.substr(start, i - start + 1));
      }
    }
  }
  return blocks;
}

// ---- System facts ----

std::vector<std::string> CommonUtils::listUsers() {
  return readUsers().value_or(std::vector<std::string>());
}

std::optional<std::vector<std::string>> CommonUtils::readUsers() {
  auto accounts = system::localUserAccounts();
  if (!accounts) {
    LogText(LogLevel::error, "Identity Query failed. " + accounts.error());
    return std::nullopt;
  }
  return std::move(*accounts);
}

CFRef<CFDictionaryRef> CommonUtils::getPlistAttributes(const std::vector<std::string>& keys,
                                                       const std::string& path) {
  return getPlistAttributesAt(keys, AT_FDCWD, path, path);
}

CFRef<CFDictionaryRef> CommonUtils::getPlistAttributesAt(const std::vector<std::string>& keys,
                                                         int folder, const std::string& name,
                                                         const std::string& path) {
  Builder result;
  const std::optional<std::string> bytes = readRegularFileAt(folder, name);
  if (!bytes) {
    return result.take();
  }
  CFRef<CFPropertyListRef> list = propertyListFrom(*bytes, kCFPropertyListImmutable);
  if (!list) {
    LogText(LogLevel::error, "Failed to parse the plist data for " + path);
    return result.take();
  }
  if (!isTextKeyedDictionary(list.get())) {
    LogText(LogLevel::debug, "Plist file " + path + " cannot be parsed to dictionary.");
    return result.take();
  }
  auto root = static_cast<CFDictionaryRef>(list.get());
  for (const std::string& key : keys) {
    if (CFTypeRef value = dictionaryValue(root, key)) {
      result.setObject(key.c_str(), value);
    }
  }
  return result.take();
}

std::map<std::string, std::string> CommonUtils::getAppAttributes(
    const std::vector<std::string>& keys, const std::string& path) {
  std::map<std::string, std::string> attributes;
  const std::optional<std::string_view> bundle = quelt::BundlePathOf(path);
  if (!bundle) {
    return attributes;
  }
  const std::string list = std::string(*bundle) + "/Contents/Info.plist";
  CFRef<CFDictionaryRef> values = getPlistAttributes(keys, list);
  for (const std::string& key : keys) {
    if (CFTypeRef value = dictionaryValue(values.get(), key)) {
      attributes[key] = stringFrom(value).value_or("");
    }
  }
  return attributes;
}

CFRef<CFDictionaryRef> CommonUtils::getAppAttributes(CFArrayRef keys, CFStringRef path) {
  std::vector<std::string> names;
  for (CFIndex i = 0; keys != nullptr && i < CFArrayGetCount(keys); ++i) {
    names.push_back(stringFrom(CFArrayGetValueAtIndex(keys, i)).value_or(""));
  }
  Builder result;
  for (const auto& [key, value] : getAppAttributes(names, stringFrom(path).value_or(""))) {
    result.setText(key.c_str(), value);
  }
  return result.take();
}

std::optional<std::string> CommonUtils::deviceName(const std::string& path) {
  // "/dev/disk" in any case, then letters and digits ending in a digit; the whole disk is
  // "disk" and the digits that follow it at once. Plain matching: a mount's source text may be
  // a user's.
  constexpr std::string_view kPrefix = "/dev/disk";
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() <= kPrefix.size() ||
      !std::equal(kPrefix.begin(), kPrefix.end(), path.begin(),
                  [&](char wanted, char c) { return wanted == (isLetter(c) ? c | 0x20 : c); })) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(path).substr(kPrefix.size());
  if (!isDigit(rest.back()) ||
      !std::all_of(rest.begin(), rest.end(), [&](char c) { return isDigit(c) || isLetter(c); })) {
    return std::nullopt;
  }
  const size_t digits = std::find_if_not(rest.begin(), rest.end(), isDigit) - rest.begin();
  return path.substr(kPrefix.size() - 4, 4 + digits);
}

std::vector<int32_t> CommonUtils::processList() {
  const auto ids = system::processIds();
  if (!ids) {
    return {};
  }
  return std::vector<int32_t>(ids->begin(), ids->end());
}

std::optional<bool> CommonUtils::runningOnRosetta() {
  const auto translated = system::processTranslated();
  if (translated) {
    return *translated == 1;
  }
  if (translated.error() == ENOENT) {
    return false;
  }
  Logger::logError("Could not determine Rosetta state. sysctl error: %d", -1);
  return std::nullopt;
}

CFRef<CFDictionaryRef> CommonUtils::dictionary(const device_perf_event_t& record) {
  Builder result;
  {
    Builder cpu;
    cpu.set("user_percent", record.cpu_utilization.user_percent)
        .set("idle_percent", record.cpu_utilization.idle_percent)
        .set("system_percent", record.cpu_utilization.system_percent)
        .set("total_time", record.cpu_utilization.total_time);
    result.setObject("cpu_utilization", cpu.take().get());
  }
  result.set("gpu_count", record.gpu_count);
  {
    CFRef<CFMutableArrayRef> gpus(
        CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    const uint32_t count = record.gpu_count < 3 ? record.gpu_count : 3;
    for (uint32_t i = 0; i < count; ++i) {
      const gpu_utilization_t& gpu = record.gpu_utilization[i];
      Builder entry;
      entry.setText("model", ArrayText(gpu.model, sizeof(gpu.model)))
          .set("vendor_id", gpu.vendor_id)
          .set("device_id", gpu.device_id)
          .set("total_memory", gpu.total_memory)
          .set("integrated", gpu.integrated)
          .set("utilization", gpu.utilization);
      CFArrayAppendValue(gpus.get(), entry.take().get());
    }
    result.setObject("gpu_utilization", gpus.get());
  }
  {
    Builder network;
    network.set("in_errors", record.network_info.in_errors)
        .set("out_errors", record.network_info.out_errors);
    result.setObject("network_info", network.take().get());
  }
  {
    Builder disk;
    disk.set("read_frequency", record.disk_info.read_frequency)
        .set("write_frequency", record.disk_info.write_frequency)
        .set("read_speed", record.disk_info.read_speed)
        .set("write_speed", record.disk_info.write_speed)
        .set("total_free_space", record.disk_info.total_free_space);
    result.setObject("disk_info", disk.take().get());
  }
  {
    Builder memory;
    memory.set("total_physical", record.memory_info.total_physical)
        .set("committed_bytes_in_use", record.memory_info.committed_bytes_in_use)
        .set("usage_percent", record.memory_info.usage_percent)
        .set("paging_file_usage", record.memory_info.paging_file_usage);
    result.setObject("memory_info", memory.take().get());
  }
  {
    Builder thermal;
    thermal.set("cpu_temperature", record.thermal_info.cpu_temperature);
    result.setObject("thermal_info", thermal.take().get());
  }
  result.set("battery_count", record.battery_count);
  {
    CFRef<CFMutableArrayRef> batteries(
        CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    const uint32_t count = record.battery_count < 3 ? record.battery_count : 3;
    for (uint32_t i = 0; i < count; ++i) {
      const battery_info_t& battery = record.battery_info[i];
      Builder entry;
      entry.setText("serial_no", ArrayText(battery.serial_no, sizeof(battery.serial_no)))
          .set("capacity_remaining", battery.capacity_remaining)
          .set("charge_rate", battery.charge_rate)
          .set("discharge_rate", battery.discharge_rate);
      CFArrayAppendValue(batteries.get(), entry.take().get());
    }
    result.setObject("battery_info", batteries.get());
  }
  return result.take();
}

}  // namespace Pelmora
