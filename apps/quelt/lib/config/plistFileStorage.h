// A file storage over a property-list file (plistLoad.h gives the mapping and the
// messages; fileStorage.h the reloading and its threads).
//
// OpenPlistFileStorage loads the file once before it returns, on the calling
// thread, with the callbacks already connected; it succeeds whether or not the
// file exists or parses. With an executor the storage then follows the file.
// Its default name is "PlistFileStorage".
#pragma once

#include <filesystem>
#include <memory>

#include "config/fileStorage.h"
#include "config/plistLoad.h"

namespace quelt::config {

class PlistFileStorage final : public FileStorage {
 public:
  // Loads the file before returning. Prefer OpenPlistFileStorage.
  PlistFileStorage(std::filesystem::path path, FileLoadHandler onWarnings, FileLoadHandler onErrors,
                   std::shared_ptr<task::TaskExecutor> executor, PlatformString name,
                   StorageFlags flags);
  ~PlistFileStorage() override;

  FileLoadOutcome Load(const std::filesystem::path& path) override { return LoadPlistFile(path); }
};

std::shared_ptr<PlistFileStorage> OpenPlistFileStorage(std::filesystem::path path,
                                                       FileLoadHandler onWarnings,
                                                       FileLoadHandler onErrors,
                                                       std::shared_ptr<task::TaskExecutor> executor,
                                                       PlatformString name, StorageFlags flags);

}  // namespace quelt::config
