/*
 * Builds a storage whose content comes from a JSON file: the base class gets the path, callbacks
 * and executor, while this class adds the parser and the points where loading starts and watching
 * ends.
 */
#include "config/jsonFileStorage.h"

#include <utility>

namespace quelt::config {

JsonFileStorage::JsonFileStorage(std::filesystem::path path, FileLoadHandler onWarnings,
                                 FileLoadHandler onErrors,
                                 std::shared_ptr<task::TaskExecutor> executor, PlatformString name,
                                 StorageFlags flags)
    : FileStorage(std::move(path), std::move(onWarnings), std::move(onErrors), std::move(executor),
                  NameOr(std::move(name), "JsonFileStorage"), flags) {
  // Called here and not in the base constructor, because a virtual call reaches this class's Load
  // only once the base part is complete.
  FirstReload();
}

JsonFileStorage::~JsonFileStorage() {
  // Must run in this destructor: once its body ends the object is a plain FileStorage and virtual
  // calls no longer reach Load here.
  CloseWatch();
}

std::shared_ptr<JsonFileStorage> OpenJsonFileStorage(std::filesystem::path path,
                                                     FileLoadHandler onWarnings,
                                                     FileLoadHandler onErrors,
                                                     std::shared_ptr<task::TaskExecutor> executor,
                                                     PlatformString name, StorageFlags flags) {
  return std::make_shared<JsonFileStorage>(std::move(path), std::move(onWarnings),
                                           std::move(onErrors), std::move(executor),
                                           std::move(name), flags);
}

}  // namespace quelt::config
