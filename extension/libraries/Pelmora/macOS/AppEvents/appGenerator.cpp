#include "AppEvents/appGenerator.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "Common/Logger.h"
#include "Common/cfUtils.h"
#include "Common/commonUtils.h"
#include "Common/fileAccess.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

constexpr size_t kInfoListLimit = size_t{4} << 20;
constexpr size_t kCacheLimit = size_t{64} << 20;
// Bundles lie a few levels down; the bound keeps a pathological tree from holding a
// descriptor for every level.
constexpr size_t kMaxDepth = 64;
constexpr const char* kCachePathNotSet = "Error: The app list cache path is not set.";
// Info.plist key to property key. Constant data, not a static object: a scan may still run on
// a worker while the process exits and destroys its statics.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kInfoListKeys = {{
    {"CFBundleShortVersionString", "bundle_short_version"},
    {"CFBundleVersion", "bundle_version"},
    {"NSHumanReadableCopyright", "copyright"},
}};

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The names in an open folder, in name order. False when the folder cannot be listed.
bool NamesIn(int folder, std::vector<std::string>* names) {
  const int listing = ::dup(folder);
  if (listing < 0) {
    return false;
  }
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return false;
  }
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] != '.') {  // hidden entries, "." and ".." included
      names->emplace_back(entry->d_name);
    }
  }
  ::closedir(stream);
  std::sort(names->begin(), names->end());
  return true;
}

int OpenFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A property's value as the inventory keeps it.
std::string FactFrom(CFTypeRef value) {
  std::string text = stringFrom(value).value_or(std::string());
  if (EqualsIgnoringCase(text, "true") || EqualsIgnoringCase(text, "yes")) {
    return "1";
  }
  if (EqualsIgnoringCase(text, "false") || EqualsIgnoringCase(text, "no")) {
    return "0";
  }
  return text;
}

}  // namespace

AppGenerator::AppGenerator(std::string cacheFolder)
    : m_homeDirSearchPaths{"Applications"},
      m_systemSearchPaths{"/Applications",
                          "/System/Applications",
                          "/System/Library/CoreServices/Applications",
                          "/System/Library/Core Services/Applications",
                          "/Library/Apple/System/Library/CoreServices",
                          "/Users/Shared/Applications"},
      m_appListCacheDir(std::move(cacheFolder)) {}

bool AppGenerator::isPackageName(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kPackageExtensions = {
      ".app",    ".appex", ".bundle", ".component", ".framework",   ".kext", ".mdimporter",
      ".plugin", ".prefPane", ".qlgenerator", ".saver", ".wdgt", ".xpc"};
  for (std::string_view extension : kPackageExtensions) {
    if (name.size() > extension.size() &&
        EqualsIgnoringCase(name.substr(name.size() - extension.size()), extension)) {
      return true;
    }
  }
  return false;
}

std::vector<AppInfo> AppGenerator::genApps() {
  m_appContext.clear();
  for (const std::string& folder : m_systemSearchPaths) {
    genAppsFromPath(GuardedFolder{quelt::FixedPath(folder), ""});
  }
  for (const std::string& account : CommonUtils::listUsers()) {
    const std::optional<std::string> home = system::homeFolder(account);
    if (!home || home->empty()) {
      continue;
    }
    for (const std::string& folder : m_homeDirSearchPaths) {
      genAppsFromPath(GuardedFolder{*home, folder});
    }
  }
  cacheAppSearchResult();
  return m_appContext;
}

void AppGenerator::genAppsFromPath(const GuardedFolder& folder) {
  struct Level {
    int fd;
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  const auto closeAll = [&levels] {
    for (const Level& level : levels) {
      ::close(level.fd);
    }
    levels.clear();
  };
  const int top = folder.open();
  if (top < 0) {
    return;  // a folder that cannot be enumerated (or is reached through a link) adds nothing
  }
  const std::string topPath = folder.path();
  levels.push_back(Level{top, topPath, {}});
  if (!NamesIn(top, &levels.back().names)) {
    closeAll();
    return;
  }
  size_t entries = 0;
  size_t bundles = 0;
  const char* bound = nullptr;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      ::close(level.fd);
      levels.pop_back();
      continue;
    }
    if (++entries > kEntriesPerSearch) {
      bound = "entries";
      break;
    }
    const std::string& name = level.names[level.next++];
    struct stat status {};
    if (::fstatat(level.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since the folder was read, or unreadable: passed over
    }
    if (!S_ISDIR(status.st_mode)) {
      continue;
    }
    const std::string path = level.path + "/" + name;
    const bool named = EndsWith(name, "app");
    const bool searched = !isPackageName(name) && levels.size() < kMaxDepth;
    if (!named && !searched) {
      continue;
    }
    const int child = OpenFolderAt(level.fd, name.c_str());
    if (child < 0) {
      continue;  // unreadable entries are passed over
    }
    if (named && appendBundle(child, path) && ++bundles == kBundlesPerSearch) {
      ::close(child);
      bound = "applications";
      break;
    }
    Level inner{child, path, {}};
    if (!searched || !NamesIn(child, &inner.names)) {
      ::close(child);
      continue;
    }
    levels.push_back(std::move(inner));
  }
  closeAll();
  if (bound == nullptr) {
    m_overBound.erase(topPath);
  } else if (m_overBound.insert(topPath).second) {
    Logger::shared().log(LogLevel::warning,
                         "The search of " + topPath + " ends after " +
                             std::to_string(std::string_view(bound) == "entries"
                                                ? kEntriesPerSearch
                                                : kBundlesPerSearch) +
                             " " + bound + "; what lies beyond is not listed.");
  }
}

bool AppGenerator::appendBundle(int bundle, const std::string& path) {
  const int contents = openFolderBelow(bundle, "Contents");
  if (contents < 0) {
    return false;
  }
  struct stat status {};
  if (::fstatat(contents, "Info.plist", &status, AT_SYMLINK_NOFOLLOW) != 0) {
    ::close(contents);
    return false;
  }
  AppInfo app{{{"app_path", path}, {"app_plist", path + "/Contents/Info.plist"}}};
  if (const std::optional<std::string> bytes =
          readRegularFileAt(contents, "Info.plist", kInfoListLimit)) {
    factsFromInfoList(*bytes, &app);
  }
  ::close(contents);
  m_appContext.push_back(std::move(app));
  return true;
}

void AppGenerator::factsFromInfoList(std::string_view bytes, AppInfo* app) {
  CFRef<CFPropertyListRef> root =
      propertyListFrom(bytes, kCFPropertyListMutableContainersAndLeaves);
  if (!root || !isTextKeyedDictionary(root.get())) {
    return;
  }
  auto dictionary = static_cast<CFDictionaryRef>(root.get());
  for (const auto& [listKey, propertyKey] : kInfoListKeys) {
    app->properties[std::string(propertyKey)] = FactFrom(dictionaryValue(dictionary, listKey));
  }
}

bool AppGenerator::cacheAppSearchResult() {
  if (m_appListCacheDir.empty()) {
    Logger::logError("%s", kCachePathNotSet);
    return false;
  }
  if (m_appContext.empty()) {
    return false;  // the file of an earlier run stays as it is
  }
  if (!pathExists(m_appListCacheDir) && !makeFolders(m_appListCacheDir)) {
    return false;
  }
  const std::optional<std::string> bytes = encodeCache(m_appContext);
  return bytes && replaceFile(m_appListCacheDir + "/" + appsCacheFileName, *bytes);
}

std::optional<std::vector<AppInfo>> AppGenerator::retrieveCachedAppSearchResult() {
  if (m_appListCacheDir.empty()) {
    Logger::logError("%s", kCachePathNotSet);
    return std::nullopt;
  }
  const std::string path = m_appListCacheDir + "/" + appsCacheFileName;
  if (!pathExists(path)) {
    return std::nullopt;
  }
  const std::optional<std::string> bytes = readRegularFile(path, kCacheLimit);
  if (!bytes) {
    Logger::shared().log(LogLevel::debug, "Failed to load the cache file " + path);
    return std::nullopt;
  }
  std::optional<std::vector<AppInfo>> apps = decodeCache(*bytes);
  if (!apps) {
    Logger::logError("Error: Exception happened when decoding cache file.");
    return std::nullopt;
  }
  m_appContext = std::move(*apps);
  return m_appContext;
}

std::optional<std::string> AppGenerator::encodeCache(const std::vector<AppInfo>& apps) {
  CFRef<CFMutableArrayRef> array(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  for (const AppInfo& app : apps) {
    CFRef<CFMutableDictionaryRef> entry(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : app.properties) {
      CFRef<CFStringRef> k = makeCFString(key);
      CFRef<CFTypeRef> v = pathObject(value);
      if (!k || !v) {
        return std::nullopt;  // keys are the inventory's own, and always text
      }
      CFDictionarySetValue(entry.get(), k.get(), v.get());
    }
    CFArrayAppendValue(array.get(), entry.get());
  }
  return binaryPropertyList(array.get());
}

std::optional<std::vector<AppInfo>> AppGenerator::decodeCache(std::string_view bytes) {
  CFRef<CFPropertyListRef> root = propertyListFrom(bytes, kCFPropertyListImmutable);
  if (!root || CFGetTypeID(root.get()) != CFArrayGetTypeID()) {
    return std::nullopt;
  }
  auto entries = static_cast<CFArrayRef>(root.get());
  std::vector<AppInfo> apps;
  for (CFIndex i = 0, count = CFArrayGetCount(entries); i < count; ++i) {
    const CFTypeRef object = CFArrayGetValueAtIndex(entries, i);
    if (object == nullptr || CFGetTypeID(object) != CFDictionaryGetTypeID()) {
      return std::nullopt;
    }
    auto dictionary = static_cast<CFDictionaryRef>(object);
    const CFIndex size = CFDictionaryGetCount(dictionary);
    std::vector<const void*> keys(static_cast<size_t>(size));
    std::vector<const void*> values(static_cast<size_t>(size));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    AppInfo app;
    for (size_t k = 0; k < keys.size(); ++k) {
      std::optional<std::string> key = stringFrom(keys[k]);
      std::optional<std::string> value = pathFrom(values[k]);
      if (!key || !value) {
        return std::nullopt;
      }
      app.properties.emplace(std::move(*key), std::move(*value));
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace Pelmora
