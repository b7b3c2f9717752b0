// A file storage over a TOML file (tomlLoad.h gives the mapping and the
// messages; fileStorage.h the reloading and its threads).
//
// OpenTomlFileStorage loads the file once before it returns, on the calling
// thread, with the callbacks already connected; it succeeds whether or not the
// file exists or parses. With an executor the storage then follows the file.
// Its default name is "TomlFileStorage".
#pragma once

#include <filesystem>
#include <memory>

#include "config/fileStorage.h"
#include "config/tomlLoad.h"

namespace quelt::config {

class TomlFileStorage final : public FileStorage {
 public:
  // Loads the file before returning. Prefer OpenTomlFileStorage.
  TomlFileStorage(std::filesystem::path path, FileLoadHandler onWarnings, FileLoadHandler onErrors,
                  std::shared_ptr<task::TaskExecutor> executor, PlatformString name,
                  StorageFlags flags);
  ~TomlFileStorage() override;

  FileLoadOutcome Load(const std::filesystem::path& path) override { return LoadTomlFile(path); }
};

std::shared_ptr<TomlFileStorage> OpenTomlFileStorage(std::filesystem::path path,
                                                     FileLoadHandler onWarnings,
                                                     FileLoadHandler onErrors,
                                                     std::shared_ptr<task::TaskExecutor> executor,
                                                     PlatformString name, StorageFlags flags);

}  // namespace quelt::config
