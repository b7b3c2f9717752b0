// The platform's sources of the system information: the OS version file, the computer name,
// the time zone, the host's processor and memory, the hardware registry, the mounted file
// systems, the storage media and the hardware profile tool.
//
// Contract:
//  1. Nothing is kept between calls: every call reads the system again.
//  2. Nothing throws and nothing logs except ComputeDiskInfo (two error lines, see there).
//     Every failure becomes a default: empty texts, zeros, "Unknown" for the firmware version,
//     an empty list, or `Unexpected` from the functions that return a status.
//  3. Any thread may call any function. GetFirmwareVersion runs an external tool and may take
//     seconds (bounded by the command runner's time limit); the disk walk takes milliseconds.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "log/logger.h"
#include "systemInfo/systemInfoRecords.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

struct OSInfo {
  quelt::PlatformString name;
  quelt::PlatformString version;
  quelt::PlatformString major = "0";
  quelt::PlatformString minor = "0";
};

struct HostBasicInfo {
  quelt::PlatformString cpuTypeName;
  quelt::PlatformString cpuSubtypeName;
  uint64_t maxMemory = 0;  // bytes
};

struct HardwareInfo {
  quelt::PlatformString processor;
  quelt::PlatformString model;
  quelt::PlatformString manufacturer;
  quelt::PlatformString serialNumber;
};

struct FileSystemInfo {
  quelt::PlatformString fileSystemType;  // as the mount table gives it
  quelt::PlatformString mountedFrom;     // the device path, under /dev for disks
  uint64_t usedBytes = 0;
  uint64_t totalBytes = 0;
};

struct MediaDeviceInfo {
  quelt::PlatformString bsdName;
  bool whole = false;
  bool leaf = false;
  bool ejectable = false;
  bool removable = false;
  int64_t size = 0;  // bytes
  quelt::PlatformString volumeGroupMountedFrom;
};

// By BSD name.
using MediaMap = std::unordered_map<quelt::PlatformString, MediaDeviceInfo>;

// Where the OS version file lives, before the fixed-path prefix.
inline constexpr const char* kSystemVersionPath =
    "/System/Library/CoreServices/SystemVersion.plist";
// The hardware profile tool, before the fixed-path prefix.
inline constexpr const char* kSystemProfilerPath = "/usr/sbin/system_profiler";

// "ProductName" and "ProductVersion" of the system version file, and the version's first two
// dot-separated parts; the defaults (empty, empty, "0", "0") for what is missing.
OSInfo GetOSInfo();
// The computer name; the host's name when the system keeps none; empty text at worst.
quelt::PlatformString GetComputerName();
// The abbreviation of the local time zone now ("CEST").
quelt::PlatformString GetTimezone();
// Milliseconds since the Unix epoch, in decimal.
quelt::PlatformString GetCurrentTimestamp();
// The firmware version from the hardware profile tool; "Unknown" when it cannot be had.
quelt::PlatformString GetFirmwareVersion();
// The firmware version in the tool's JSON output; "Unknown" for any other shape.
quelt::PlatformString ParseFirmwareVersion(std::string_view output);

class DeviceInfoProvider {
 public:
  static quelt::expected<HostBasicInfo, TlmStatus> GetHostBasicInfo();
  // Processor, model, manufacturer and serial number; all empty when the platform's root
  // entry of the hardware registry cannot be read.
  static HardwareInfo GetHardwareInfo();
  // A text value of the kernel's named system values.
  static quelt::expected<quelt::PlatformString, TlmStatus> GetInfoWithSystemctl(
      std::string_view name);
  static quelt::expected<quelt::PlatformString, TlmStatus> GetCPUName();
  static quelt::expected<quelt::PlatformString, TlmStatus> GetDeviceModel();
};

class FileSystemInfoProvider {
 public:
  // The mounted file systems, less "autofs", "nullfs" and "devfs" ones.
  static std::vector<FileSystemInfo> GetFileSystemInfo();
};

class MediaDeviceInfoProvider {
 public:
  // Every storage medium of the hardware registry; a later one replaces an earlier one of the
  // same BSD name.
  static MediaMap GetMediaDeviceInfo();
};

// The whole-disk name ("disk3") of a disk device path ("/dev/disk3s1s1"); empty text for any
// other path.
quelt::PlatformString GenerateDeviceNameFromDevicePath(std::string_view path);

// Free space of the fixed disks of these file systems and media: removable and ejectable media
// never count, each APFS container's size counts once and each volume (or volume group) its
// used space once. Logs "Could not determine total diskspace available." (zeros) when nothing
// counts and "Used disk space greater than total available disk space." (zeros) when the
// figures do not add up.
DiskInfo ComputeDiskInfo(const std::vector<FileSystemInfo>& fileSystems, const MediaMap& media,
                         const std::shared_ptr<quelt::log::Logger>& logger);
// ComputeDiskInfo over what the system has now.
DiskInfo GetDiskInfo(const std::shared_ptr<quelt::log::Logger>& logger);

// Readers of property dictionaries; a missing value or one of another type gives the default
// (empty text, 0, false).
quelt::PlatformString GetStringFromCFDictionary(CFDictionaryRef dictionary, CFStringRef key);
// A data value decoded as UTF-8, up to its first NUL; empty text when it is not valid UTF-8.
quelt::PlatformString GetStringWithDataFromCFDictionary(CFDictionaryRef dictionary,
                                                        CFStringRef key);
int64_t GetInt64FromCFDictionary(CFDictionaryRef dictionary, CFStringRef key);
bool GetBoolFromCFDictionary(CFDictionaryRef dictionary, CFStringRef key);

}  // namespace telemetry::macos
