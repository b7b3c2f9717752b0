// Shared, stateless operations of the sources: the fixed folders of launchd jobs, folder
// listings by name ending, modification times, the processed-item caches, the JSON blocks of a
// report, the local users, property-list and bundle attributes, disk names, process ids, the
// processor family and the device-performance record as a dictionary for a log line.
//
// Contract:
//  1. Nothing raises an error to the caller: a failure is logged as each operation says and
//     ends in none, an empty list or dictionary, or `unknown`.
//  2. Every file is read through readRegularFile (fileAccess.h): symbolic links, FIFOs and
//     devices are never opened, and files are bounded in size. getFiles is listFiles
//     (folderListing.h) over folders that are trusted as named, without bounds: regular files
//     only, and an entry that cannot be judged never ends a folder's listing.
//  3. A processed-item cache is a property list whose root is an array of paths, each a string
//     or, for a path that is not UTF-8, data holding its bytes (cfUtils.h pathObject), so every
//     path round-trips; it is written in the binary format (read in any) through replaceFile,
//     so a cache is either the old list or the new one, never a part.
//  4. getJsonBlock counts braces outside JSON strings only, so a brace inside a string value
//     neither opens nor closes a block.
//  5. listUsers gives the local users' account names (names that the user database and home
//     folder lookups know), not their full names.
//  6. The paths of LaunchdPaths are the platform's own; path() relocates one under TLM_ROOT.
//  7. Any thread; no state.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/PelmoraRecords.h"
#include "Common/cfUtils.h"
#include "Common/fileAccess.h"

namespace Pelmora {

class LaunchdPaths {
 public:
  enum Member {
    systemLaunchDaemonsDir,
    launchDaemonsDir,
    systemLaunchAgentsDir,
    launchAgentsDir,
    appleLaunchDaemonsDir,
    appleLaunchAgentsDir,
  };

  static const std::array<Member, 6>& all();
  static std::string_view value(Member member);
  // The folder as this process reaches it (quelt::FixedPath).
  static std::string path(Member member);
  // The member whose value is exactly `text`.
  static std::optional<Member> from(std::string_view text);
};

struct CrashEventURLs {
  static constexpr const char* systemLibDir = "/usr/lib/";
};

struct PanicEventURLs {};

class processorType {
 public:
  enum Value { arm64 = 0, x86_64 = 1, unknown = 2 };

  // Detects the processor family, logging how.
  processorType();
  Value value() const { return m_value; }

 private:
  Value m_value = unknown;
};

class CommonUtils {
 public:
  // ---- Reports and caches ----

  static std::vector<std::string> getFiles(const std::vector<std::string>& extensions,
                                           const std::vector<std::string>& directories);
  // The report folders of the machine and of its users, in this order: each of `folders`
  // (relative to the root, "Library/Logs/DiagnosticReports") through the fixed-path helper,
  // trusted as named; then, for every local user with a home folder (listUsers order), each of
  // them below the home folder, which alone is trusted: no link below it is followed.
  static std::vector<GuardedFolder> reportFolders(const std::vector<std::string>& folders);
  // Seconds since 1970, with fractions; none when the attributes cannot be read.
  static std::optional<double> getFileModificationTimestamp(const std::string& path);
  static std::optional<std::vector<std::string>> loadCachedStringArray(const std::string& path);
  static void cacheStringArray(const std::vector<std::string>& list, const std::string& path);
  static std::vector<std::string> getJsonBlock(std::string_view text);

  // ---- System facts ----

  static std::vector<std::string> listUsers();
  // listUsers, but none (logged as listUsers logs it) when the database could not be read.
  static std::optional<std::vector<std::string>> readUsers();
  // The values of the keys that the property list's root dictionary holds.
  static CFRef<CFDictionaryRef> getPlistAttributes(const std::vector<std::string>& keys,
                                                   const std::string& path);
  // The same for the list `name` inside the open folder `folder` (readRegularFileAt); `path`
  // names it in log lines.
  static CFRef<CFDictionaryRef> getPlistAttributesAt(const std::vector<std::string>& keys,
                                                     int folder, const std::string& name,
                                                     const std::string& path);
  // For a path inside an application bundle: the text values of the keys in the bundle's
  // "Contents/Info.plist" (a value that is not text gives empty text).
  static std::map<std::string, std::string> getAppAttributes(
      const std::vector<std::string>& keys, const std::string& path);
  // The same with platform objects; a key that is not text is taken as empty text.
  static CFRef<CFDictionaryRef> getAppAttributes(CFArrayRef keys, CFStringRef path);
  // "disk3" for "/dev/disk3s1s1"; none for what is not such a device path.
  static std::optional<std::string> deviceName(const std::string& path);
  static std::vector<int32_t> processList();
  // True when the process runs translated; none when that cannot be determined.
  static std::optional<bool> runningOnRosetta();
  // The record's fields as a dictionary, for a debug line.
  static CFRef<CFDictionaryRef> dictionary(const device_perf_event_t& record);
};

}  // namespace Pelmora
