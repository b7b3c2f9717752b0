// Which report files a report source has handled, so that every report is delivered once, also
// across runs of the host, and none is lost on the way.
//
// A scan lists the report folders (list(), folderListing.h), asks startScan which of the files
// to read, tells the outcome of each one it read, and ends with finishScan:
//  1. A report counts as seen when the processed-item cache file lists it (or, with
//     movedToRetired, lists it with every "/Retired/" replaced by "/": the system moved it into
//     a Retired folder after it had been handled), or when this object handled it earlier. The
//     paths are also kept in memory for the object's life, so a cache file that cannot be
//     written never makes a scan deliver everything again.
//  2. startScan gives the files listed that are not seen, in listing order, except those
//     changed within the last kSettleSeconds (by their modification time): a report still being
//     written is read whole at a later scan. Of one folder it gives at most kReadsPerFolder; the
//     others wait for the next scans, so one folder full of reports neither makes one scan
//     deliver thousands of records nor keeps the other folders' reports waiting. An empty
//     listing gives nothing and leaves the cache file as it was.
//  3. handled(path): the report was delivered, or read and found not to be of the source's kind;
//     it is seen from now on. failed(path): it could not be read; it is tried again at the next
//     scans, and after kReadAttempts failures it counts as seen. A report that is neither (its
//     record was not delivered because the source stopped) is tried again at the next scan.
//  4. finishScan writes the cache file when its list changed: the paths of this scan's listing
//     that are seen, in listing order, then the seen paths that the listing does not show but
//     that may still be there, because their folder was not listed completely or not at all (a
//     folder that could not be opened, a user the account database did not give this time),
//     at most kFilesPerFolder paths of one folder in all. Only paths of a folder that was
//     listed completely drop out when they are not listed: those reports are gone. It is
//     written after the reports were read and delivered, so a report is never listed before it
//     was handled: a host that ends between a delivery and the end of that scan gets the report
//     again at its next run. At least once, never lost.
//  5. scan(listing, read, deliver) is that loop: read(location) gives a ParsedReport
//     (reportText.h) of the report at that ReportLocation (read from the folder it was listed
//     in), deliver(info) hands a parsed one to the host and says whether it did (false: the
//     source was stopped, and the scan ends there).
//  6. list() lists with kListingBounds: at most the kFilesPerFolder newest report files of a
//     folder and kEntriesPerFolder entries are looked at. A folder over a bound is logged once,
//     with its count, at warning level, until a scan finds it within its bounds again.
//  7. Not thread-safe: one scan at a time, from the source's scans only. Logs through Logger.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/folderListing.h"
#include "Common/reportText.h"

namespace Pelmora {

class SeenReports {
 public:
  enum class Matching { exactPath, movedToRetired };

  static constexpr double kSettleSeconds = 2.0;
  static constexpr int kReadAttempts = 3;
  static constexpr size_t kReadsPerFolder = 100;
  static constexpr size_t kFilesPerFolder = 1000;
  static constexpr size_t kEntriesPerFolder = 100000;
  static constexpr ListingBounds kListingBounds{kFilesPerFolder, kEntriesPerFolder};

  SeenReports(std::string cacheFile, Matching matching);

  static FileListing list(const std::vector<std::string>& endings,
                          const std::vector<GuardedFolder>& folders);

  std::vector<ListedFile> startScan(const FileListing& listing);
  void handled(const std::string& path);
  void failed(const std::string& path);
  void finishScan();

  template <typename Read, typename Deliver>
  void scan(const FileListing& listing, Read&& read, Deliver&& deliver) {
    for (const ListedFile& file : startScan(listing)) {
      auto report = read(ReportLocation(file.path, listing.folders[file.folder].folder,
                                        file.name));
      if (report.outcome == ReportOutcome::unreadable) {
        failed(file.path);
      } else if (report.outcome == ReportOutcome::notOfKind) {
        handled(file.path);
      } else if (deliver(*report.info)) {
        handled(file.path);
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

  // The folders logged as over a bound (rule 6).
  std::set<std::string> m_overBound;

  // The scan in progress.
  FileListing m_found;
  std::optional<std::vector<std::string>> m_cached;
  std::set<std::string> m_cachedSet;
};

}  // namespace Pelmora
