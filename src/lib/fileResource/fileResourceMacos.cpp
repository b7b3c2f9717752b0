/*
 * Turns an executable's path into a cache key and into the metadata object stored under that key.
 * Both start from GetAppPath: the key adds the Info.plist date to the bundle path, while the
 * object takes its name from that path and its other texts from the plist. Those texts are read
 * once, at construction, and afterwards only copied out.
 */
#include "fileResource/fileResourceMacos.h"

#include "macos/utils/appFiles.h"

namespace telemetry::macos {

namespace {

constexpr const char* kCopyrightKey = "NSHumanReadableCopyright";
constexpr const char* kVersionKey = "CFBundleShortVersionString";
// The bundle's property list. The platform's volumes ignore letter case in names; Linux file
// systems do not, and bundles name the file this way.
constexpr const char* kInfoPlist = "/Contents/Info.plist";

}  // namespace

FileResourceObjectMacos::FileResourceObjectMacos(const quelt::PlatformString& path)
    : FileResourceObject(path) {
  const auto bundle = GetAppPath(path);
  const quelt::PlatformString& named = bundle ? *bundle : path;
  // For /Applications/Mail.app the last slash is at index 13, so the name is the text from 14 on,
  // Mail.app.
  const size_t slash = named.rfind('/');
  if (slash != quelt::PlatformString::npos) {
    m_applicationName = named.substr(slash + 1);
  }
  const auto attributes = GetAppAttributes({kCopyrightKey, kVersionKey}, path);
  if (attributes) {
    if (auto found = attributes->find(kCopyrightKey); found != attributes->end()) {
      m_legalNotice = found->second;
    }
    if (auto found = attributes->find(kVersionKey); found != attributes->end()) {
      m_version = found->second;
    }
  }
}

FileResourceData FileResourceObjectMacos::GetFileResoureDataForEvent() {
  // Handing data to an event counts as an access and so postpones the object's expiry.
  UpdateLastAccessTime();
  FileResourceData data;
  data.applicationName = m_applicationName;
  data.legalNotice = m_legalNotice.empty() ? quelt::PlatformString(kNotAvailable) : m_legalNotice;
  data.version = m_version;
  return data;
}

quelt::PlatformString FileResourceMacos::GenerateKeyOfCache(const quelt::PlatformString& path,
                                                            void*) {
  const auto bundle = GetAppPath(path);
  if (!bundle) {
    return path;
  }
  const auto date = GetResourceContentModificationDate(*bundle + kInfoPlist);
  return date ? quelt::PlatformString(*bundle + *date) : *bundle;
}

bool FileResourceMacos::TryGetValidFileResourceObject(const quelt::PlatformString& path, void*,
                                                      std::shared_ptr<FileResourceObject>& object) {
  if (object) {
    return true;
  }
  // The object keeps the path of the executable that was asked for first, although the whole
  // bundle then shares it.
  object = std::make_shared<FileResourceObjectMacos>(path);
  return false;
}

}  // namespace telemetry::macos
