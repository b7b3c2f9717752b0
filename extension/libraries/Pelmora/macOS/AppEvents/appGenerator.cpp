/*
 * Builds the inventory of application bundles by walking fixed system folders and the users'
 * Applications folders, and stores it as a binary property list. genApps runs the searches one
 * after another; they append to m_appContext and note in m_searched and m_unjudged what was
 * covered and what could not be read. keepUnjudged then carries earlier entries over, so that a
 * folder which is unreadable for a while does not make its applications disappear. Loading the
 * cache fills the same m_appContext, so a load before genApps supplies those earlier entries.
 */
#include "AppEvents/appGenerator.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include "Common/Logger.h"
#include "Common/cfUtils.h"
#include "Common/commonUtils.h"
#include "Common/fileAccess.h"
#include "Common/systemQueries.h"
#include "Common/textHelpers.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

// Upper bounds for reading whole files into memory: 4 MiB for an Info.plist and 64 MiB for the
// stored inventory.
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

// The lengths are compared first because the views need not end with a zero byte; strncasecmp then
// stays within both.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The names in an open folder, in name order. False when the folder cannot be listed.
bool NamesIn(int folder, std::vector<std::string>* names) {
  // closedir also closes the descriptor that the stream was made from. Listing a duplicate leaves
  // the caller's descriptor open for the fstatat and openat calls that follow.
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
  // readdir gives no particular order; sorting makes the walk repeatable, and with it the choice
  // of what falls within the bounds.
  std::sort(names->begin(), names->end());
  return true;
}

// Opens one name relative to an open parent and refuses a link in its place. As the walk goes down
// one name at a time, no link is followed at any level below the top folder.
int OpenFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `path` is `folder` or lies inside it.
bool Within(const std::string& path, const std::string& folder) {
  // The character behind the prefix has to be a slash, or "/Applications2/X.app" would count as
  // lying in "/Applications": there the character at index 13 is "2".
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether `path` or one of the folders that hold it is in `folders`.
bool WithinAny(const std::string& path, const std::set<std::string>& folders) {
  // Shortens the path by one component per round: "/A/B.app" is looked up as "/A/B.app" and then
  // as "/A". The loop ends when the slash found is at index 0, so the root folder itself is never
  // looked up.
  for (size_t end = path.size(); end != std::string::npos && end > 0;
       end = path.rfind('/', end - 1)) {
    if (folders.count(path.substr(0, end)) != 0) {
      return true;
    }
  }
  return false;
}

// A property's value as the inventory keeps it.
std::string FactFrom(CFTypeRef value) {
  // A value that cannot be turned into text becomes an empty one. Truth words are then brought to
  // one form, so "YES" and "true" both give "1", whichever property they stand in.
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

// Tells which folders the walk does not go down into. The name has to be longer than the
// extension, so "Tool.APP" is a package name and a bare ".app" is not.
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

// Replaces the inventory by a new search and returns it. The sets of the last run have to be
// emptied before the first search, since keepUnjudged reads them as a description of this run
// only.
std::vector<AppInfo> AppGenerator::genApps() {
  // The earlier entries are set aside because the searches append to m_appContext. They are needed
  // twice below: for what could not be judged, and as a whole when nothing was found.
  std::vector<AppInfo> previous = std::move(m_appContext);
  m_appContext.clear();
  m_searched.clear();
  m_unjudged.clear();
  for (const std::string& folder : m_systemSearchPaths) {
    genAppsFromPath(GuardedFolder{quelt::FixedPath(folder), ""});
  }
  const std::optional<std::vector<std::string>> accounts = CommonUtils::readUsers();
  // An account list that could not be read is treated as empty here, and keepUnjudged is told
  // about it. Otherwise the applications in all home folders would look removed.
  for (const std::string& account : accounts ? *accounts : std::vector<std::string>()) {
    const std::optional<std::string> home = system::homeFolder(account);
    if (!home || home->empty()) {
      continue;
    }
    for (const std::string& folder : m_homeDirSearchPaths) {
      genAppsFromPath(GuardedFolder{*home, folder});
    }
  }
  keepUnjudged(previous, !accounts);
  if (m_appContext.empty()) {
    // Nothing found: the file stays as it was (rule 4), and so does what the next search keeps.
    cacheAppSearchResult();
    // The caller gets an empty list, but the member keeps the earlier entries, so that the next
    // search can still carry them over.
    m_appContext = std::move(previous);
    return {};
  }
  cacheAppSearchResult();
  return m_appContext;
}

// Adds to the new inventory those earlier entries whose absence proves nothing: they lie in or
// below something this run could not read, or in a home folder while the accounts are unknown. An
// entry that was looked for properly and not found is left out, which is how a removal shows.
void AppGenerator::keepUnjudged(const std::vector<AppInfo>& previous, bool accountsUnknown) {
  std::set<std::string> found;
  // Bundles per top folder, the found and the kept together (rule 2's bound).
  std::map<std::string, size_t> perSearch;
  // Gives the innermost searched folder that holds the path, or null. With "/A" and "/A/B" both
  // searched, "/A/B/X.app" belongs to "/A/B", so it counts against the bound of that search.
  const auto searchOf = [&](const std::string& path) -> const std::string* {
    const std::string* longest = nullptr;
    for (const std::string& top : m_searched) {
      if (Within(path, top) && (longest == nullptr || top.size() > longest->size())) {
        longest = &top;
      }
    }
    return longest;
  };
  // What was found now is counted before any earlier entry is considered, so kept entries can only
  // fill the room that the found ones leave.
  for (const AppInfo& app : m_appContext) {
    const auto path = app.properties.find("app_path");
    if (path == app.properties.end()) {
      continue;
    }
    found.insert(path->second);
    if (const std::string* top = searchOf(path->second)) {
      ++perSearch[*top];
    }
  }
  for (const AppInfo& app : previous) {
    const auto path = app.properties.find("app_path");
    // insert reports whether the path is new, so this one step skips both the bundles found again
    // and repeated entries within the earlier list.
    if (path == app.properties.end() || !found.insert(path->second).second) {
      continue;
    }
    const std::string* top = searchOf(path->second);
    bool keep = false;
    if (top == nullptr) {
      // No search of this run covers it: an account that the database did not give this time.
      keep = accountsUnknown;
    } else {
      keep = WithinAny(path->second, m_unjudged) && perSearch[*top] < kBundlesPerSearch;
      perSearch[*top] += keep ? 1 : 0;
    }
    if (keep) {
      m_appContext.push_back(app);
    }
  }
}

// Walks one top folder depth first with an explicit stack of open folders. Entries are examined
// through the descriptor of their parent, so the walk stays in the folder it opened even if a path
// is renamed meanwhile. A descriptor on the stack is closed when its level is finished or by
// closeAll.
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
  const std::string topPath = folder.path();
  // Noted before the folder is opened, so that a folder which no longer exists still counts as
  // searched. Its earlier applications are then dropped instead of being taken for those of an
  // unknown account.
  m_searched.push_back(topPath);
  // What could not be judged this time keeps what it held (rule 2); what is not there holds
  // nothing.
  const auto unjudged = [this](const std::string& path) { m_unjudged.insert(path); };
  const int top = folder.open();
  if (top < 0) {
    // A folder that cannot be enumerated (or is reached through a link) adds nothing.
    if (errno != ENOENT) {
      unjudged(topPath);
    }
    return;
  }
  levels.push_back(Level{top, topPath, {}});
  if (!NamesIn(top, &levels.back().names)) {
    unjudged(topPath);
    closeAll();
    return;
  }
  size_t entries = 0;
  size_t bundles = 0;
  const char* bound = nullptr;
  while (!levels.empty()) {
    Level& level = levels.back();
    // This level has no names left: its descriptor is closed and the loop goes on with the parent,
    // whose `next` still points behind the folder just finished.
    if (level.next == level.names.size()) {
      ::close(level.fd);
      levels.pop_back();
      continue;
    }
    // Counts files as well as folders, but not the hidden names that NamesIn leaves out. The
    // search stops at the first entry beyond the limit, so a tree with exactly that many is still
    // walked to its end.
    if (++entries > kEntriesPerSearch) {
      bound = "entries";
      break;
    }
    const std::string& name = level.names[level.next++];
    const std::string path = level.path + "/" + name;
    struct stat status {};
    if (::fstatat(level.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the folder was read, or unreadable: passed over.
      if (errno != ENOENT) {
        unjudged(path);
      }
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      continue;
    }
    // Two separate questions: whether the folder may be an application, and whether to look inside
    // it. "X.app" is only tried as a bundle, "Utilities" is only searched, and "Webapp" is both,
    // as it has no package extension.
    const bool named = EndsWith(name, "app");
    const bool searched = !isPackageName(name) && levels.size() < kMaxDepth;
    if (!named && !searched) {
      continue;
    }
    const int child = OpenFolderAt(level.fd, name.c_str());
    if (child < 0) {
      if (errno != ENOENT) {
        unjudged(path);  // unreadable entries are passed over
      }
      continue;
    }
    // The limit is reached with this bundle, which is already in the list. `child` is not on the
    // stack yet, so closeAll would miss it and it is closed here.
    if (named && appendBundle(child, path) && ++bundles == kBundlesPerSearch) {
      ::close(child);
      bound = "applications";
      break;
    }
    Level inner{child, path, {}};
    if (!searched) {
      ::close(child);
      continue;
    }
    if (!NamesIn(child, &inner.names)) {
      unjudged(path);
      ::close(child);
      continue;
    }
    // From here on the stack owns the descriptor. Growing the vector may move its elements, so
    // `level` and `name` must not be used after this line.
    levels.push_back(std::move(inner));
  }
  closeAll();
  if (bound != nullptr) {
    // Marks the whole top folder, because an earlier entry missing from this run may simply lie
    // behind the point where the walk stopped.
    unjudged(topPath);  // what lies beyond the bound was not looked at
  }
  if (bound == nullptr) {
    // A search that stays within its bounds clears the mark, and insert is true only for a new
    // one. The warning therefore appears once for a folder and again only after a complete search
    // in between.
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

// Appends the folder as an application if it has a Contents folder with an entry named Info.plist,
// and returns whether it did. `bundle` stays open and remains the caller's to close. A failure
// that does not settle the question puts the path into m_unjudged.
bool AppGenerator::appendBundle(int bundle, const std::string& path) {
  const int contents = openFolderBelow(bundle, "Contents");
  if (contents < 0) {
    // No Contents, or one that is a link or no folder: no bundle. Anything else says nothing.
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      m_unjudged.insert(path);
    }
    return false;
  }
  struct stat status {};
  if (::fstatat(contents, "Info.plist", &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Tested before the close call, which may change errno.
    if (errno != ENOENT) {
      m_unjudged.insert(path);
    }
    ::close(contents);
    return false;
  }
  AppInfo app{{{"app_path", path}, {"app_plist", path + "/Contents/Info.plist"}}};
  // The entry is appended even if the list cannot be read or is too large; it then holds just the
  // two paths and no version facts.
  if (const std::optional<std::string> bytes =
          readRegularFileAt(contents, "Info.plist", kInfoListLimit)) {
    factsFromInfoList(*bytes, &app);
  }
  ::close(contents);
  m_appContext.push_back(std::move(app));
  return true;
}

// Sets the three properties of kInfoListKeys together or not at all: content that is not a
// dictionary with text keys leaves `app` as it was.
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

// Writes m_appContext to the cache file and returns whether that worked. The unset folder is
// tested before the empty inventory, so the error is logged even when there is nothing to write.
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
  // The bytes are complete before the file is touched, so an entry that cannot be encoded leaves
  // the stored inventory as it is.
  const std::optional<std::string> bytes = encodeCache(m_appContext);
  return bytes && replaceFile(m_appListCacheDir + "/" + appsCacheFileName, *bytes);
}

// Loads the stored inventory into m_appContext and returns a copy of it. On every failure the
// result is null and the member keeps what it held.
std::optional<std::vector<AppInfo>> AppGenerator::retrieveCachedAppSearchResult() {
  if (m_appListCacheDir.empty()) {
    Logger::logError("%s", kCachePathNotSet);
    return std::nullopt;
  }
  const std::string path = m_appListCacheDir + "/" + appsCacheFileName;
  // Without a cache file, as on a first run, the result is null and nothing is logged; the
  // messages below are for a file that is there but cannot be used.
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

// Writes the inventory as an array of dictionaries, one for each application. Keys are stored as
// plain text and values through pathObject; decodeCache reads them back with stringFrom and
// pathFrom, so the two methods have to change together.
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
    // The array retains the dictionary, so it outlives `entry`, which gives up its own reference
    // at the end of the round.
    CFArrayAppendValue(array.get(), entry.get());
  }
  return binaryPropertyList(array.get());
}

// Accepts the file as a whole or not at all: a single entry of the wrong type or with an unusable
// key or value gives null. Partly read entries would make the missing applications look newly
// installed or removed. An empty array is valid and gives an empty list.
std::optional<std::vector<AppInfo>> AppGenerator::decodeCache(std::string_view bytes) {
  CFRef<CFPropertyListRef> root = propertyListFrom(bytes, kCFPropertyListImmutable);
  if (!root || CFGetTypeID(root.get()) != CFArrayGetTypeID()) {
    return std::nullopt;
  }
  auto entries = static_cast<CFArrayRef>(root.get());
  std::vector<AppInfo> apps;
  for (CFIndex i = 0, count = CFArrayGetCount(entries); i < count; ++i) {
    const CFTypeRef object = CFArrayGetValueAtIndex(entries, i);
    // The null test has to come first, as CFGetTypeID must not be called with a null reference.
    if (object == nullptr || CFGetTypeID(object) != CFDictionaryGetTypeID()) {
      return std::nullopt;
    }
    auto dictionary = static_cast<CFDictionaryRef>(object);
    const CFIndex size = CFDictionaryGetCount(dictionary);
    // Both arrays need room for the whole dictionary, because the call below writes that many
    // pointers without a bound. The pointers are borrowed from `root` and are not released here;
    // keys[k] belongs to values[k].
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
