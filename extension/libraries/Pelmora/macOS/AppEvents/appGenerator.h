// The inventory of installed applications: the bundles of the system's application folders and
// of every local user's "Applications" folder, with three facts from each bundle's
// Contents/Info.plist, kept in "apps.plist" in a cache folder so that the next run can compare.
//
// Contract:
//  1. genApps searches, in this order, "/Applications", "/System/Applications",
//     "/System/Library/CoreServices/Applications", "/System/Library/Core Services/Applications",
//     "/Library/Apple/System/Library/CoreServices", "/Users/Shared/Applications" (each through
//     the fixed-path helper), then the "Applications" folder in the home folder of every local
//     account, in the order the account database lists them (an account without a home folder
//     is passed over); a home's "Applications" that is a link is not searched. Inside a folder
//     the entries are taken in name order. The inventory is neither sorted nor freed of
//     duplicates: a bundle that two searches reach is listed twice.
//  2. A search walks the folder's tree without following symbolic links, passing over hidden
//     entries and never entering a package (a folder named like a bundle: "X.app",
//     "X.framework", ...), so the inside of a bundle is never searched. Every folder whose name
//     ends in "app" (also without a dot, "webapp") and that holds Contents/Info.plist (its
//     "Contents" no link) is listed; one that is not a package is searched further. An entry
//     that vanished or cannot be examined is passed over and the search goes on. One search
//     lists at most kBundlesPerSearch bundles and looks at at most kEntriesPerSearch entries;
//     a search that a bound cuts short is logged once at warning level (until a search of that
//     folder ends within the bounds again).
//     What a search could not judge keeps what it held: the entries of the previous inventory
//     (the last one found, or the cache file's) that lie in a folder or bundle which could not
//     be opened, listed or examined this time for any reason but its absence (a top folder that
//     is a link included), or in a top folder whose search a bound cut short, stay in the
//     inventory, after the ones found, so that they are not reported removed and then installed
//     again; at most kBundlesPerSearch per top folder, found and kept together. Entries of a
//     home folder stay as well when the account database could not be read. Only what a search
//     judged drops out.
//  3. An entry holds "app_path" and "app_plist" (the bundle's Info.plist path), and, once its
//     list was read and parsed, "bundle_short_version", "bundle_version" and "copyright" (from
//     CFBundleShortVersionString, CFBundleVersion, NSHumanReadableCopyright): a value that is
//     not text gives the empty text, "true"/"yes" in any letter case give "1", "false"/"no" "0".
//     A list that cannot be read (not a regular file, a link, over 4 MiB) or parsed leaves the
//     two paths only. The list is read from the bundle's folder as the search opened it.
//  4. genApps writes the inventory to "apps.plist" (a binary property list, an array of
//     dictionaries from texts to texts, or, for a path that is not UTF-8, to data holding its
//     bytes: cfUtils.h pathObject) before it returns, through a temporary file and a rename, so
//     a reader or a process killed mid-write always finds the old file or the new one whole,
//     and every path round-trips. An empty inventory leaves the file as it was (and the
//     inventory that the next search keeps from, rule 2); an empty cache
//     folder text writes nothing and logs "Error: The app list cache path is not set.".
//  5. retrieveCachedAppSearchResult makes the file's inventory the current one and returns it;
//     none, leaving the current one, when the folder text is empty (logged as above), the file
//     is missing (silently), cannot be read (debug "Failed to load the cache file <path>") or
//     is not an array of such dictionaries (error "Error: Exception happened when decoding
//     cache file.").
//  6. No lock: one thread at a time (the change source's serial queue). Nothing is thrown.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Common/fileAccess.h"

namespace Pelmora {

struct AppInfo {
  std::map<std::string, std::string> properties;

  bool operator==(const AppInfo&) const = default;
};

class AppGenerator {
 public:
  static constexpr const char* appsCacheFileName = "apps.plist";

  explicit AppGenerator(std::string cacheFolder);

  std::vector<AppInfo> genApps();
  std::optional<std::vector<AppInfo>> retrieveCachedAppSearchResult();

  // Bounds of one top folder's search (rule 2).
  static constexpr size_t kBundlesPerSearch = 2000;
  static constexpr size_t kEntriesPerSearch = 100000;

  // The steps.
  void genAppsFromPath(const GuardedFolder& folder);
  // Lists the folder `bundle` (open, at `path`) when it holds Contents/Info.plist, with the
  // facts of that list; false when it holds none.
  bool appendBundle(int bundle, const std::string& path);
  // The three facts of an Info.plist's bytes into the entry (rule 3); nothing when the bytes
  // are no property list whose root is a dictionary.
  static void factsFromInfoList(std::string_view bytes, AppInfo* app);
  bool cacheAppSearchResult();
  // Appends to the inventory the entries of `previous` that rule 2 keeps.
  void keepUnjudged(const std::vector<AppInfo>& previous, bool accountsUnknown);

  // The cache file's form of an inventory, and the inventory of a cache file's bytes (none when
  // it is not an array of text-to-text dictionaries).
  static std::optional<std::string> encodeCache(const std::vector<AppInfo>& apps);
  static std::optional<std::vector<AppInfo>> decodeCache(std::string_view bytes);

  // Whether a folder of this name is a package, whose inside the search never enters.
  static bool isPackageName(std::string_view name);

  const std::vector<AppInfo>& appContext() const { return m_appContext; }

 private:
  const std::vector<std::string> m_homeDirSearchPaths;
  const std::vector<std::string> m_systemSearchPaths;
  std::vector<AppInfo> m_appContext;
  const std::string m_appListCacheDir;
  // The top folders whose search was logged as cut by a bound.
  std::set<std::string> m_overBound;
  // This run's top folders, and the folders and bundles it could not judge (rule 2).
  std::vector<std::string> m_searched;
  std::set<std::string> m_unjudged;
};

}  // namespace Pelmora
