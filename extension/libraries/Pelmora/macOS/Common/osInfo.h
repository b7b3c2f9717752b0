// One-shot generators behind getOSInfo and getDeviceInfo: the operating system's name and
// version from its system version list, and the computer's vendor, model, serial number, name,
// processor and memory.
//
// Contract:
//  1. A generator fills its record only on success and is used for one call (the C interface
//     makes a fresh one each time). Every array is filled with copyCString.
//  2. The OS version is split at "." (empty parts dropped); the first two parts, trimmed of
//     white space and line breaks, are read as unsigned decimal numbers, 0 when a part is empty,
//     not a number or too large. Missing keys still succeed, with empty texts and zeros.
//  3. The device facts come from the registry's "IODeviceTree:/" entry ("manufacturer",
//     "product-name", "IOPlatformSerialNumber"), "hw.model" when the entry has no product name,
//     the host's processor type and memory, and the processor's brand. Without the registry
//     entry or its properties the call fails; every other missing fact leaves its field empty.
//  4. Failures are logged as the steps say, never raised. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Common/PelmoraRecords.h"

namespace Pelmora {

class OSInfoGenerator {
 public:
  static constexpr const char* osInfoPath = "/System/Library/CoreServices/SystemVersion.plist";
  static constexpr const char* nameKey = "ProductName";
  static constexpr const char* versionKey = "ProductVersion";

  bool getOSInfo(os_info_t* record);

  // The major and minor numbers of a version text, as rule 2 reads them.
  static std::pair<uint32_t, uint32_t> versionNumbers(std::string_view version);

 private:
  bool generateOSInfo();

  std::string m_name;
  std::string m_version;
  uint32_t m_major = 0;
  uint32_t m_minor = 0;
};

class DeviceInfoGenerator {
 public:
  static constexpr const char* ioRegistryPath = "IODeviceTree:/";
  static constexpr const char* vendorKey = "manufacturer";
  static constexpr const char* modelKey = "product-name";
  static constexpr const char* serialKey = "IOPlatformSerialNumber";
  static constexpr const char* modelSysctlKey = "hw.model";

  bool getDeviceInfo(device_info_t* record);

 private:
  bool generateHardwareInfo();

  std::string m_vendor;
  std::string m_model;
  std::string m_serial;
  std::string m_processor;
  std::string m_systemType;
  uint64_t m_memoryBytes = 0;
};

class DeviceInfoUtils {
 public:
  // (processor type, memory bytes), or none after logging the failure.
  static std::optional<std::pair<std::string, uint64_t>> getCPUMemInfo();
  static std::optional<std::string> getCPUName();
};

}  // namespace Pelmora
