#include "AppEvents/appChangeEventGenerator.h"

#include <set>

#include "Common/Logger.h"

namespace Pelmora {

namespace {

const std::string* PathOf(const AppInfo& app) {
  const auto found = app.properties.find("app_path");
  return found == app.properties.end() ? nullptr : &found->second;
}

}  // namespace

AppChangeEventGenerator::AppChangeEventGenerator(AppGenerator appGenerator)
    : m_appGenerator(std::move(appGenerator)) {
  if (std::optional<std::vector<AppInfo>> cached = m_appGenerator.retrieveCachedAppSearchResult()) {
    rebuildBaseline(*cached);
  }
}

void AppChangeEventGenerator::rebuildBaseline(const std::vector<AppInfo>& apps) {
  m_currentAppsInfoDict.clear();
  for (const AppInfo& app : apps) {
    if (const std::string* path = PathOf(app)) {
      m_currentAppsInfoDict[*path] = app;
    }
  }
}

std::optional<std::vector<AppChange>> AppChangeEventGenerator::genAppChangeEvents() {
  const std::vector<AppInfo> apps = m_appGenerator.genApps();
  if (apps.empty()) {
    Logger::logDebug("No app has been collected.");
    return std::nullopt;
  }
  std::vector<AppChange> changes;
  if (!m_currentAppsInfoDict.empty()) {
    // A bundle that two searches reach is listed twice; its second entry is no installation.
    std::set<std::string> seen;
    for (const AppInfo& app : apps) {
      const std::string* path = PathOf(app);
      if (path == nullptr || !seen.insert(*path).second) {
        continue;
      }
      const auto before = m_currentAppsInfoDict.find(*path);
      if (before == m_currentAppsInfoDict.end()) {
        changes.push_back({AppChangeMethod::Installation, app});
        continue;
      }
      if (!(before->second == app)) {
        changes.push_back({AppChangeMethod::InstallUpdate, app});
      }
      m_currentAppsInfoDict.erase(before);
    }
    for (const auto& [path, app] : m_currentAppsInfoDict) {
      changes.push_back({AppChangeMethod::Uninstall, app});
    }
  }
  rebuildBaseline(apps);
  return changes;
}

}  // namespace Pelmora
