#include "Common/seenReports.h"

#include <chrono>
#include <cmath>
#include <iterator>

#include "Common/Logger.h"
#include "Common/commonUtils.h"

namespace Pelmora {

namespace {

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

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SeenReports::SeenReports(std::string cacheFile, Matching matching)
    : m_cacheFile(std::move(cacheFile)), m_matching(matching) {}

bool SeenReports::isSeen(const std::string& path) const {
  auto known = [&](const std::string& candidate) {
    return m_seen.count(candidate) != 0 || m_cachedSet.count(candidate) != 0;
  };
  if (known(path)) {
    return true;
  }
  return m_matching == Matching::movedToRetired && known(ReplaceRetired(path));
}

std::vector<std::string> SeenReports::startScan(const std::vector<std::string>& found) {
  m_found = found;
  m_cached.reset();
  m_cachedSet.clear();
  if (m_found.empty()) {
    return {};
  }
  m_cached = CommonUtils::loadCachedStringArray(m_cacheFile);
  if (m_cached) {
    m_cachedSet.insert(m_cached->begin(), m_cached->end());
  }
  const double now = NowSeconds();
  std::vector<std::string> toRead;
  for (const std::string& path : m_found) {
    if (isSeen(path)) {
      continue;
    }
    const std::optional<double> modified = CommonUtils::getFileModificationTimestamp(path);
    if (modified && std::fabs(now - *modified) < kSettleSeconds) {
      Logger::shared().log(LogLevel::debug,
                           "Report " + path + " changed just now; it is read at a later scan.");
      continue;
    }
    toRead.push_back(path);
  }
  return toRead;
}

void SeenReports::handled(const std::string& path) {
  m_seen.insert(path);
  m_failures.erase(path);
}

void SeenReports::failed(const std::string& path) {
  if (++m_failures[path] >= kReadAttempts) {
    Logger::shared().log(LogLevel::debug, "Report " + path + " could not be read in " +
                                              std::to_string(kReadAttempts) +
                                              " scans; it is not tried again.");
    handled(path);
  }
}

void SeenReports::finishScan() {
  if (m_found.empty()) {
    return;
  }
  std::vector<std::string> list;
  std::set<std::string> listed;
  const std::set<std::string> present(m_found.begin(), m_found.end());
  for (const std::string& path : m_found) {
    if (isSeen(path)) {
      list.push_back(path);
      listed.insert(path);
    }
  }
  // Failures are counted for reports that are still there and still not seen.
  for (auto it = m_failures.begin(); it != m_failures.end();) {
    const bool keep = present.count(it->first) != 0 && listed.count(it->first) == 0;
    it = keep ? std::next(it) : m_failures.erase(it);
  }
  if (!list.empty()) {
    if (!m_cached || *m_cached != list) {
      CommonUtils::cacheStringArray(list, m_cacheFile);
    }
    m_seen = std::move(listed);
  }
  m_found.clear();
  m_cached.reset();
  m_cachedSet.clear();
}

}  // namespace Pelmora
