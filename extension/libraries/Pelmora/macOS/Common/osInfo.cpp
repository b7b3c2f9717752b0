#include "Common/osInfo.h"

#include <IOKit/IOKitLib.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <charconv>
#include <vector>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/cfUtils.h"
#include "Common/fileAccess.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

constexpr size_t kVersionListLimit = size_t{1} << 20;

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

uint32_t VersionPart(std::string_view part) {
  part = TrimSpace(part);
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
    return 0;
  }
  return value;
}

void Debug(const std::string& message) { Logger::shared().log(LogLevel::debug, message); }

}  // namespace

std::pair<uint32_t, uint32_t> OSInfoGenerator::versionNumbers(std::string_view version) {
  std::vector<std::string_view> parts;
  while (parts.size() < 2 && !version.empty()) {
    const size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    if (!part.empty()) {
      parts.push_back(part);
    }
    version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
  }
  return {parts.size() > 0 ? VersionPart(parts[0]) : 0, parts.size() > 1 ? VersionPart(parts[1]) : 0};
}

bool OSInfoGenerator::getOSInfo(os_info_t* record) {
  if (record == nullptr) {
    return false;
  }
  if (!generateOSInfo()) {
    Logger::logError("Error: Failed to generate the OS info.");
    return false;
  }
  copyCString(m_name, record->name, sizeof(record->name));
  copyCString(m_version, record->version, sizeof(record->version));
  record->major = m_major;
  record->minor = m_minor;
  return true;
}

bool OSInfoGenerator::generateOSInfo() {
  const std::string path = quelt::FixedPath(osInfoPath);
  if (!pathExists(path)) {
    Debug("The system servion plist " + path + " does not exist.");
    return false;
  }
  const std::optional<std::string> contents = readRegularFile(path, kVersionListLimit);
  if (!contents) {
    Debug("Cannot load the plist file " + path);
    return false;
  }
  CFPropertyListFormat format = 0;
  CFRef<CFErrorRef> error;
  CFRef<CFPropertyListRef> list =
      propertyListFrom(*contents, kCFPropertyListMutableContainersAndLeaves, &format, &error);
  if (!list) {
    Debug("Error reading plist: " + describe(error.get()) + ", format: " + std::to_string(format));
    return false;
  }
  if (!isTextKeyedDictionary(list.get())) {
    Debug("Error reading plist file " + path + ".");
    return false;
  }
  auto dictionary = static_cast<CFDictionaryRef>(list.get());
  if (CFTypeRef version = dictionaryValue(dictionary, versionKey)) {
    m_version = stringFrom(version).value_or("");
  }
  if (CFTypeRef name = dictionaryValue(dictionary, nameKey)) {
    m_name = stringFrom(name).value_or("");
  }
  if (!m_version.empty()) {
    std::tie(m_major, m_minor) = versionNumbers(m_version);
  }
  return true;
}

bool DeviceInfoGenerator::getDeviceInfo(device_info_t* record) {
  if (record == nullptr) {
    return false;
  }
  if (!generateHardwareInfo()) {
    Logger::logError("Error: Failed to generate the device info.");
    return false;
  }
  CFRef<CFStringRef> storeName(SCDynamicStoreCopyComputerName(nullptr, nullptr));
  std::string computerName = stringFrom(storeName.get()).value_or("");
  if (computerName.empty()) {
    computerName = system::localHostName().value_or("");
  }
  copyCString(m_vendor, record->vendor, sizeof(record->vendor));
  copyCString(m_model, record->model, sizeof(record->model));
  copyCString(m_serial, record->serial, sizeof(record->serial));
  copyCString(computerName, record->computerName, sizeof(record->computerName));
  copyCString(m_processor, record->processor, sizeof(record->processor));
  copyCString(m_systemType, record->systemType, sizeof(record->systemType));
  record->memory = m_memoryBytes;
  return true;
}

bool DeviceInfoGenerator::generateHardwareInfo() {
  const io_registry_entry_t entry = IORegistryEntryFromPath(kIOMainPortDefault, ioRegistryPath);
  if (entry == IO_OBJECT_NULL) {
    Debug("Cannot get hardware entry from IOKit.");
    return false;
  }
  CFMutableDictionaryRef rawProperties = nullptr;
  const kern_return_t result =
      IORegistryEntryCreateCFProperties(entry, &rawProperties, kCFAllocatorDefault, 0);
  IOObjectRelease(entry);
  CFRef<CFMutableDictionaryRef> properties(rawProperties);
  if (result != KERN_SUCCESS || !properties) {
    Debug("Cannot get hardware properties from IOKit.");
    return false;
  }
  if (CFTypeRef vendor = dictionaryValue(properties.get(), vendorKey)) {
    m_vendor = toString(vendor);
  }
  if (CFTypeRef model = dictionaryValue(properties.get(), modelKey)) {
    m_model = toString(model);
  } else if (std::optional<std::string> model = system::hardwareModel()) {
    m_model = *model;
  }
  if (CFTypeRef serial = dictionaryValue(properties.get(), serialKey)) {
    m_serial = toString(serial);
  }
  if (auto processorAndMemory = DeviceInfoUtils::getCPUMemInfo()) {
    m_systemType = processorAndMemory->first;
    m_memoryBytes = processorAndMemory->second;
  }
  if (std::optional<std::string> name = DeviceInfoUtils::getCPUName()) {
    m_processor = *name;
  }
  return true;
}

std::optional<std::pair<std::string, uint64_t>> DeviceInfoUtils::getCPUMemInfo() {
  const auto info = system::hostBasicInfo();
  if (!info) {
    Logger::logError("Error: Failed to get CPU Mem info for error code %d.", info.error());
    return std::nullopt;
  }
  std::string processorType;
  if (info->processorTypeName) {
    processorType = *info->processorTypeName;
  } else {
    Logger::logError("Error: Failed to get the cpu type.");
  }
  return std::make_pair(std::move(processorType), info->maxMemory);
}

std::optional<std::string> DeviceInfoUtils::getCPUName() { return system::cpuBrand(); }

}  // namespace Pelmora
