// Which report files a report source has handled, so that every report is delivered once, also
// across runs of the host, and none is lost on the way.
//
// A scan lists the report files (CommonUtils::getFiles), asks startScan which of them to read,
// tells the outcome of each one it read, and ends with finishScan:
//  1. A report counts as seen when the processed-item cache file lists it (or, with
//     movedToRetired, lists it with every "/Retired/" replaced by "/": the system moved it into
//     a Retired folder after it had been handled), or when this object handled it earlier. The
//     paths are also kept in memory for the object's life, so a cache file that cannot be
//     written never makes a scan deliver everything again.
//  2. startScan gives the reports found that are not seen, in listing order, except those
//     changed within the last kSettleSeconds (by their modification time): a report still being
//     written is read whole at a later scan. An empty listing gives nothing and leaves the cache
//     file as it was.
//  3. handled(path): the report was delivered, or read and found not to be of the source's kind;
//     it is seen from now on. failed(path): it could not be read; it is tried again at the next
//     scans, and after kReadAttempts failures it counts as seen. A report that is neither (its
//     record was not delivered because the source stopped) is tried again at the next scan.
//  4. finishScan writes the cache file when its list changed: the paths of this scan's listing
//     that are seen, in listing order; paths of reports no longer present drop out. It is
//     written after the reports were read and delivered, so a report is never listed before it
//     was handled: a host that ends between a delivery and the end of that scan gets the report
//     again at its next run. At least once, never lost.
//  5. scan(found, read, deliver) is that loop: read(path) gives a ParsedReport (reportText.h),
//     deliver(info) hands a parsed one to the host and says whether it did (false: the source
//     was stopped, and the scan ends there).
//  6. Not thread-safe: one scan at a time, from the source's scans only. Logs through Logger.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/reportText.h"

namespace Pelmora {

class SeenReports {
 public:
  enum class Matching { exactPath, movedToRetired };

  static constexpr double kSettleSeconds = 2.0;
  static constexpr int kReadAttempts = 3;

  SeenReports(std::string cacheFile, Matching matching);

  std::vector<std::string> startScan(const std::vector<std::string>& found);
  void handled(const std::string& path);
  void failed(const std::string& path);
  void finishScan();

  template <typename Read, typename Deliver>
  void scan(const std::vector<std::string>& found, Read&& read, Deliver&& deliver) {
    for (const std::string& path : startScan(found)) {
      auto report = read(path);
      if (report.outcome == ReportOutcome::unreadable) {
        failed(path);
      } else if (report.outcome == ReportOutcome::notOfKind) {
        handled(path);
      } else if (deliver(*report.info)) {
        handled(path);
      } else {
        break;  // not delivered: read again at a later scan, perhaps by the next source
      }
    }
    finishScan();
  }

  const std::string& cacheFile() const { return m_cacheFile; }

 private:
  bool isSeen(const std::string& path) const;

  const std::string m_cacheFile;
  const Matching m_matching;

  // Seen for the object's life: the last list this object wrote, or would have written.
  std::set<std::string> m_seen;
  // The failures of reports that are still listed.
  std::map<std::string, int> m_failures;

  // The scan in progress.
  std::vector<std::string> m_found;
  std::optional<std::vector<std::string>> m_cached;
  std::set<std::string> m_cachedSet;
};

}  // namespace Pelmora
