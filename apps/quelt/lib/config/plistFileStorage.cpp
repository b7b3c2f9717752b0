/*
 * Binds the general file storage to the property-list loader: construction loads the file once and
 * destruction ends the watch, while OpenPlistFileStorage returns the result under shared
 * ownership.
 */
#include "config/plistFileStorage.h"

#include <utility>

namespace quelt::config {

PlistFileStorage::PlistFileStorage(std::filesystem::path path, FileLoadHandler onWarnings,
                                   FileLoadHandler onErrors,
                                   std::shared_ptr<task::TaskExecutor> executor,
                                   PlatformString name, StorageFlags flags)
    : FileStorage(std::move(path), std::move(onWarnings), std::move(onErrors), std::move(executor),
                  NameOr(std::move(name), "PlistFileStorage"), flags) {
  // Called here and not from the base constructor, because virtual calls made while the base is
  // being built do not reach this class's Load.
  FirstReload();
}

PlistFileStorage::~PlistFileStorage() {
  // Must happen in this body: once it ends, the object is only a FileStorage and its Load override
  // is gone.
  CloseWatch();
}

std::shared_ptr<PlistFileStorage> OpenPlistFileStorage(std::filesystem::path path,
                                                       FileLoadHandler onWarnings,
                                                       FileLoadHandler onErrors,
                                                       std::shared_ptr<task::TaskExecutor> executor,
                                                       PlatformString name, StorageFlags flags) {
  return std::make_shared<PlistFileStorage>(std::move(path), std::move(onWarnings),
                                            std::move(onErrors), std::move(executor),
                                            std::move(name), flags);
}

}  // namespace quelt::config
