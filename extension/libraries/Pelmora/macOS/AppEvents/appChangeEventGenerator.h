// The applications installed, updated or removed since the previous scan.
//
// Contract:
//  1. The baseline is the inventory that the previous scan left in the inventory generator's
//     cache file (read once, at construction), later always the inventory of the last scan that
//     found any application. An application is its "app_path"; entries without one are left
//     out, and of two with one path the later counts.
//  2. genAppChangeEvents scans afresh. A scan that finds no application logs "No app has been
//     collected." at debug level and gives none, leaving the baseline. Against an empty
//     baseline a scan reports nothing and only becomes the baseline. Otherwise it gives an
//     Installation for each path new to the baseline and an InstallUpdate for each path whose
//     properties differ in any key or value, both with the new entry and in the order of the
//     new inventory, followed by an Uninstall with the old entry for each path gone, in path
//     order. A path that the new inventory lists twice (one home folder reached through two
//     accounts) is compared once.
//  3. One thread at a time (the change source's serial queue).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AppEvents/appGenerator.h"

namespace Pelmora {

enum class AppChangeMethod : uint32_t {
  Installation = 0,
  Uninstall = 1,
  InstallUpdate = 2,
};

struct AppChange {
  AppChangeMethod method;
  AppInfo app;

  bool operator==(const AppChange&) const = default;
};

class AppChangeEventGenerator {
 public:
  explicit AppChangeEventGenerator(AppGenerator appGenerator);

  std::optional<std::vector<AppChange>> genAppChangeEvents();

 private:
  void rebuildBaseline(const std::vector<AppInfo>& apps);

  std::map<std::string, AppInfo> m_currentAppsInfoDict;
  AppGenerator m_appGenerator;
};

}  // namespace Pelmora
