// The operating-system installs of the machine's install history that were not reported before.
//
// The history is the platform's property list "/Library/Receipts/InstallHistory.plist" (through
// the fixed-path helper): an array with one dictionary per install. An entry is an
// operating-system install when its "processName" is "softwareupdated" and its "displayName"
// begins with "macOS" (case-sensitive); its "date" becomes the time, its "displayVersion" (or
// the empty text) the revision. The installs already reported are the set stored in
// "SystemInstall.plist" in the cache folder: a binary property list, an array of dictionaries
// with exactly "type" (0 install, 1 uninstall), "timestamp" (milliseconds since 1970), "title"
// and "revisionNumber". A stored file with any other shape, or a "type" other than 0 and 1, is
// rejected whole.
//
// Contract:
//  1. genSystemUpdateInfos returns the installs of the history that the stored set does not
//     hold, in no particular order; two entries with the same date, title and revision are one
//     install. It does not store anything: once the caller has delivered them, commit() stores
//     the whole current history's set (not its union with the stored one), so that an install
//     that left the history is new again if it comes back, and one that was never delivered
//     comes again at the next call. Without new installs nothing is written.
//  2. The stored set is read from the file once, then kept in memory; a file that cannot be
//     read or decoded counts as empty (every install is new). A failed write keeps the memory
//     copy as it was, so the same installs come again until a write succeeds. The file is
//     replaced through a temporary file, never rewritten in place.
//  3. An entry whose date lies before 1970, or whose milliseconds do not fit 63 bits, is
//     skipped; so is one without a date or title of the right type.
//  4. Failures are logged at debug level and never raised. Not for concurrent use: one serial
//     queue drives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Pelmora {

enum class SystemUpdateEventType : uint32_t {
  install = 0,
  uninstall = 1,
};

// The member of a number; none for any other.
std::optional<SystemUpdateEventType> toSystemUpdateEventType(int64_t number);

struct SystemUpdateInfo {
  SystemUpdateEventType type = SystemUpdateEventType::install;
  uint64_t timestamp = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::string title;
  std::string revisionNumber;

  bool operator==(const SystemUpdateInfo&) const = default;
};

struct SystemUpdateInfoHash {
  size_t operator()(const SystemUpdateInfo& info) const noexcept;
};

using SystemUpdateInfoSet = std::unordered_set<SystemUpdateInfo, SystemUpdateInfoHash>;

class SystemUpdateEventGenerator {
 public:
  static constexpr const char* installHistoryDir = "/Library/Receipts";
  static constexpr const char* dataFileName = "InstallHistory.plist";
  static constexpr const char* cacheFileName = "SystemInstall.plist";

  explicit SystemUpdateEventGenerator(std::string cacheDirectory);

  // Rule 1.
  std::vector<SystemUpdateInfo> genSystemUpdateInfos();
  // Stores the set of the last genSystemUpdateInfos that found something new; false when the
  // write failed (logged).
  bool commit();

  // The steps, public for their tests.
  SystemUpdateInfoSet getSystemInstallInfo();
  SystemUpdateInfoSet loadCachedSystemUpdateInfo();
  bool cacheSystemUpdateInfo(const SystemUpdateInfoSet& installs);

  // The installs of an install history's bytes: none when they are no property list (with the
  // line to log), an empty set when the list has another shape.
  static std::optional<SystemUpdateInfoSet> installsFromHistory(std::string_view bytes,
                                                                std::string* failure);
  // The cache file's form of a set, and the set of a cache file's bytes (none when rejected,
  // with the reason when asked).
  static std::optional<std::string> encodeCache(const SystemUpdateInfoSet& installs);
  static std::optional<SystemUpdateInfoSet> decodeCache(const std::string& bytes,
                                                        std::string* why);

  std::string historyPath() const;
  std::string cachePath() const;

 private:
  std::string m_cacheDirectory;
  std::optional<SystemUpdateInfoSet> m_memoryCache;
  std::optional<SystemUpdateInfoSet> m_pending;  // the current set, waiting for commit()
};

}  // namespace Pelmora
