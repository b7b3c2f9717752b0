// A file storage over a Json file (jsonLoad.h gives the mapping and the
// messages; fileStorage.h the reloading and its threads).
//
// OpenJsonFileStorage loads the file once before it returns, on the calling
// thread, with the callbacks already connected; it succeeds whether or not the
// file exists or parses. With an executor the storage then follows the file.
// Its default name is "JsonFileStorage".
#pragma once

#include <filesystem>
#include <memory>

#include "config/fileStorage.h"
#include "config/jsonLoad.h"

namespace quelt::config {

class JsonFileStorage final : public FileStorage {
 public:
  // Loads the file before returning. Prefer OpenJsonFileStorage.
  JsonFileStorage(std::filesystem::path path, FileLoadHandler onWarnings, FileLoadHandler onErrors,
                  std::shared_ptr<task::TaskExecutor> executor, PlatformString name,
                  StorageFlags flags);
  ~JsonFileStorage() override;

  FileLoadOutcome Load(const std::filesystem::path& path) override { return LoadJsonFile(path); }
};

std::shared_ptr<JsonFileStorage> OpenJsonFileStorage(std::filesystem::path path,
                                                     FileLoadHandler onWarnings,
                                                     FileLoadHandler onErrors,
                                                     std::shared_ptr<task::TaskExecutor> executor,
                                                     PlatformString name, StorageFlags flags);

}  // namespace quelt::config
