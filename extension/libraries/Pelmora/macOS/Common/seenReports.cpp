/*
 * Picks the reports that a scan reads and afterwards merges the outcome into the cached list.
 * startScan stores the listing and the cached paths in members; isSeen consults them while handled
 * and failed record outcomes, and finishScan uses them for the new list and then clears them. The
 * calls must therefore come in that order, as scan() makes them. The seen paths, failure counts
 * and folders already logged stay in memory between scans.
 */
#include "Common/seenReports.h"

#include <chrono>
#include <cmath>
#include <iterator>

#include "Common/Logger.h"
#include "Common/commonUtils.h"

namespace Pelmora {

namespace {

// "/a/Retired/b.panic" becomes "/a/b.panic": each match is replaced by one slash, and the search
// goes on behind it.
std::string ReplaceRetired(const std::string& path) {
  static constexpr std::string_view kRetired = "/Retired/";
  std::string result;
  size_t start = 0;
  for (;;) {
    const size_t at = path.find(kRetired, start);
    if (at == std::string::npos) {
      result.append(path, start, std::string::npos);
      return result;
    }
    result.append(path, start, at - start);
    result.push_back('/');
    start = at + kRetired.size();
  }
}

// The folder that holds a path, as a listed folder's path names it (no slash at its end).
std::string FolderOf(const std::string& path) {
  // Repeated slashes before the name are skipped, so "/a//b" gives "/a"; for "/b" the end is 0 and
  // the root itself is returned.
  size_t end = path.find_last_of('/');
  while (end != std::string::npos && end > 0 && path[end - 1] == '/') {
    --end;
  }
  if (end == std::string::npos) {
    return ".";
  }
  return end == 0 ? "/" : path.substr(0, end);
}

// Brings a listed folder to the form FolderOf returns, so that "/a/b/" and the folder of "/a/b/c"
// are the same key. The root keeps its slash.
std::string FolderKey(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SeenReports::SeenReports(std::string cacheFile, Matching matching)
    : m_cacheFile(std::move(cacheFile)), m_matching(matching) {}

// The match works one way: a cached "/a/x" covers a listed "/a/Retired/x", but a cached Retired
// path does not cover "/a/x".
bool SeenReports::isSeen(const std::string& path) const {
  auto known = [&](const std::string& candidate) {
    return m_seen.count(candidate) != 0 || m_cachedSet.count(candidate) != 0;
  };
  if (known(path)) {
    return true;
  }
  return m_matching == Matching::movedToRetired && known(ReplaceRetired(path));
}

FileListing SeenReports::list(const std::vector<std::string>& endings,
                              const std::vector<GuardedFolder>& folders) {
  return listFiles(endings, folders, kListingBounds);
}

std::vector<ListedFile> SeenReports::startScan(const FileListing& listing) {
  m_found = listing;
  m_cached.reset();
  m_cachedSet.clear();
  for (const ListedFolder& folder : m_found.folders) {
    const bool over = folder.passedOver > 0 || folder.entryBoundReached;
    if (!over) {
      // Forgotten once it is within bounds, so that going over again logs again.
      m_overBound.erase(folder.path);
      continue;
    }
    if (!m_overBound.insert(folder.path).second) {
      continue;
    }
    if (folder.entryBoundReached) {
      Logger::shared().log(LogLevel::warning,
                           "Report folder " + folder.path + " holds more than " +
                               std::to_string(kEntriesPerFolder) +
                               " entries; the others are not looked at.");
    } else {
      // The count adds the files passed over to those kept: 250 passed over are logged as 1250
      // reports.
      Logger::shared().log(LogLevel::warning,
                           "Report folder " + folder.path + " holds " +
                               std::to_string(folder.passedOver + kFilesPerFolder) +
                               " reports; only the " + std::to_string(kFilesPerFolder) +
                               " newest are read.");
    }
  }
  if (m_found.files.empty()) {
    return {};
  }
  m_cached = CommonUtils::loadCachedStringArray(m_cacheFile);
  if (m_cached) {
    m_cachedSet.insert(m_cached->begin(), m_cached->end());
  }
  const double now = NowSeconds();
  std::vector<size_t> perFolder(m_found.folders.size(), 0);
  std::vector<ListedFile> toRead;
  for (const ListedFile& file : m_found.files) {
    // With 250 new reports in one folder, successive scans give 100, 100 and 50. Files skipped as
    // just changed do not use up this allowance, since the count rises only further down.
    if (isSeen(file.path) || perFolder[file.folder] == kReadsPerFolder) {
      continue;
    }
    // The distance counts in both directions: a file dated one second ahead waits, but one dated
    // an hour ahead is read now instead of being held back until the clock reaches it. A file
    // without a known time is not held back.
    if (file.modified && std::fabs(now - *file.modified) < kSettleSeconds) {
      Logger::shared().log(LogLevel::debug, "Report " + file.path +
                                                " changed just now; it is read at a later scan.");
      continue;
    }
    ++perFolder[file.folder];
    toRead.push_back(file);
  }
  return toRead;
}

void SeenReports::handled(const std::string& path) {
  m_seen.insert(path);
  m_failures.erase(path);
}

void SeenReports::failed(const std::string& path) {
  // A new entry starts at 0, so the third failure reaches the limit; handled then also removes the
  // count.
  if (++m_failures[path] >= kReadAttempts) {
    Logger::shared().log(LogLevel::debug, "Report " + path + " could not be read in " +
                                              std::to_string(kReadAttempts) +
                                              " scans; it is not tried again.");
    handled(path);
  }
}

void SeenReports::finishScan() {
  // An empty listing proves nothing about what is gone, so the seen paths, failure counts and
  // cache file stay as they are.
  if (m_found.files.empty()) {
    m_found = FileListing();
    return;
  }
  std::vector<std::string> list;
  std::set<std::string> listed;
  std::set<std::string> present;
  std::map<std::string, size_t> perFolder;
  for (const ListedFile& file : m_found.files) {
    present.insert(file.path);
    if (isSeen(file.path)) {
      // The path is stored as listed now, so a report matched through its old place is from then
      // on known by its Retired path.
      list.push_back(file.path);
      listed.insert(file.path);
      ++perFolder[FolderKey(m_found.folders[file.folder].path)];
    }
  }
  // What this listing does not show is gone only where a folder was listed to its end.
  std::set<std::string> complete;
  for (const ListedFolder& folder : m_found.folders) {
    if (folder.complete) {
      complete.insert(FolderKey(folder.path));
    }
  }
  // Carries over a seen path that this listing does not show. The check of listed also drops
  // duplicates, since a path can be both in the cache and in m_seen.
  const auto keep = [&](const std::string& path) {
    if (present.count(path) != 0 || listed.count(path) != 0) {
      return;
    }
    const std::string folder = FolderOf(path);
    if (complete.count(folder) != 0) {
      return;
    }
    // Starts from the seen files already taken from the listing: with 300 of those, at most 700
    // older paths of the folder are added.
    size_t& count = perFolder[folder];
    if (count >= kFilesPerFolder) {
      return;
    }
    ++count;
    list.push_back(path);
    listed.insert(path);
  };
  // Cached paths come first and in their old order, so an unchanged state gives an equal list and
  // no write below.
  if (m_cached) {
    for (const std::string& path : *m_cached) {
      keep(path);
    }
  }
  for (const std::string& path : m_seen) {
    keep(path);
  }
  // Failures are counted for reports that are still there and still not seen.
  for (auto it = m_failures.begin(); it != m_failures.end();) {
    const bool keepCount = present.count(it->first) != 0 && listed.count(it->first) == 0;
    it = keepCount ? std::next(it) : m_failures.erase(it);
  }
  if (!list.empty()) {
    if (!m_cached || *m_cached != list) {
      CommonUtils::cacheStringArray(list, m_cacheFile);
    }
    // Replaced only after the loops above have read both sets. Paths that dropped out leave memory
    // too, and this happens whether or not the file was written.
    m_seen = std::move(listed);
  }
  m_found = FileListing();
  m_cached.reset();
  m_cachedSet.clear();
}

}  // namespace Pelmora
