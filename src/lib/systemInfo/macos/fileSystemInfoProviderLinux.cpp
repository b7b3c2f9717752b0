// The mounted file systems from Linux's mount table, sizes from statvfs.
//
// Linux cannot report a file system's sizes without asking it, and a network file system asks
// its server, which may never answer. Only file systems mounted from a local device are asked;
// the others (network, memory and kernel file systems, which never count as disk space) are
// listed with zero sizes. Device paths are resolved to the kernel's own names
// (/dev/mapper/root becomes /dev/dm-0), as the storage media are named.
#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

namespace {

constexpr const char* kMountTable = "/proc/self/mounts";

struct MountTable {
  FILE* file;
  ~MountTable() {
    if (file != nullptr) {
      ::endmntent(file);
    }
  }
};

}  // namespace

std::vector<FileSystemInfo> FileSystemInfoProvider::GetFileSystemInfo() {
  std::vector<FileSystemInfo> list;
  MountTable table{::setmntent(kMountTable, "re")};
  if (table.file == nullptr) {
    return list;
  }
  struct mntent entry {};
  char buffer[4 * PATH_MAX];
  while (::getmntent_r(table.file, &entry, buffer, sizeof(buffer)) != nullptr) {
    if (std::strcmp(entry.mnt_type, "autofs") == 0 || std::strcmp(entry.mnt_type, "nullfs") == 0 ||
        std::strcmp(entry.mnt_type, "devfs") == 0) {
      continue;
    }
    FileSystemInfo info;
    info.fileSystemType = entry.mnt_type;
    info.mountedFrom = entry.mnt_fsname;
    if (std::strncmp(entry.mnt_fsname, "/dev/", 5) == 0) {
      char resolved[PATH_MAX];
      if (::realpath(entry.mnt_fsname, resolved) != nullptr) {
        info.mountedFrom = resolved;
      }
      struct statvfs sizes {};
      if (::statvfs(entry.mnt_dir, &sizes) == 0) {
        info.totalBytes = static_cast<uint64_t>(sizes.f_frsize) * sizes.f_blocks;
        info.usedBytes = static_cast<uint64_t>(sizes.f_frsize) * (sizes.f_blocks - sizes.f_bfree);
      }
    }
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace telemetry::macos
