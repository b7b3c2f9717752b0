#include "config/tomlFileStorage.h"

#include <utility>

namespace quelt::config {

TomlFileStorage::TomlFileStorage(std::filesystem::path path, FileLoadHandler onWarnings,
                                 FileLoadHandler onErrors,
                                 std::shared_ptr<task::TaskExecutor> executor, PlatformString name,
                                 StorageFlags flags)
    : FileStorage(std::move(path), std::move(onWarnings), std::move(onErrors), std::move(executor),
                  NameOr(std::move(name), "TomlFileStorage"), flags) {
  FirstReload();
}

TomlFileStorage::~TomlFileStorage() {
  CloseWatch();
}

std::shared_ptr<TomlFileStorage> OpenTomlFileStorage(std::filesystem::path path,
                                                     FileLoadHandler onWarnings,
                                                     FileLoadHandler onErrors,
                                                     std::shared_ptr<task::TaskExecutor> executor,
                                                     PlatformString name, StorageFlags flags) {
  return std::make_shared<TomlFileStorage>(std::move(path), std::move(onWarnings),
                                           std::move(onErrors), std::move(executor),
                                           std::move(name), flags);
}

}  // namespace quelt::config
