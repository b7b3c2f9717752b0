// The macOS file resources: an application bundle's executables share one object, keyed by
// the bundle path and the modification date of its Info.plist, so that an updated bundle gets
// a new object; the metadata comes from that Info.plist.
//
// Contract (beyond fileResource.h):
//  1. Key: for a path inside a bundle (GetAppPath), the bundle path followed by the date text
//     of "<bundle>/Contents/Info.plist", or the bundle path alone when that date cannot be
//     read; for any other path the path itself.
//  2. Object: the application name is the last component of the bundle path (Safari.app) or
//     of the path itself (a loose executable); a text without "/" gives an empty name. The
//     legal notice is "NSHumanReadableCopyright" and the version "CFBundleShortVersionString"
//     of the bundle's Info.plist, each empty when missing. The event data report an empty
//     legal notice as "Not Available".
//  3. An object in the cache is always valid: a changed bundle is a new key, not a stale
//     object.
#pragma once

#include <memory>

#include "fileResource/fileResource.h"

namespace telemetry::macos {

class FileResourceObjectMacos : public FileResourceObject {
 public:
  static constexpr const char* kNotAvailable = "Not Available";

  explicit FileResourceObjectMacos(const quelt::PlatformString& path);

  FileResourceData GetFileResoureDataForEvent() override;
};

class FileResourceMacos : public FileResource {
 public:
  using FileResource::FileResource;

 protected:
  quelt::PlatformString GenerateKeyOfCache(const quelt::PlatformString& path,
                                           void* context) override;
  bool TryGetValidFileResourceObject(const quelt::PlatformString& path, void* context,
                                     std::shared_ptr<FileResourceObject>& object) override;
};

}  // namespace telemetry::macos
