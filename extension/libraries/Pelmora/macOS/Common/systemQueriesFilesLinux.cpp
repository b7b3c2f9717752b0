// The files and volumes of systemQueries.h from Linux: folder entries' flags and times, and the
// mounted file systems of the mount table (relocated under TLM_ROOT).
#include "Common/systemQueries.h"

#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fixedPath.h"

namespace Pelmora::system {

// Linux folders have no hidden flag: only the leading "." hides an entry.
bool hasHiddenFlag(const struct stat&) { return false; }

double modificationSeconds(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

std::optional<uint64_t> volumeSpaceUsed(const std::string&) { return std::nullopt; }

quelt::expected<std::vector<MountedFileSystem>, MountListingError> mountedFileSystems() {
  // A network file system's sizes come from its server, which may never answer: only file
  // systems mounted from a local device are asked (the others count no disk space anyway).
  FILE* table = ::setmntent(quelt::FixedPath("/proc/self/mounts").c_str(), "re");
  if (table == nullptr) {
    return quelt::unexpected(MountListingError{-1, errno});
  }
  std::vector<MountedFileSystem> systems;
  // A device holds one file system, which Linux lists once per mount of it: bind mounts, btrfs
  // subvolumes, the copies a container's mount namespace got. Each is listed at its first
  // mount only, as the file system it is, so that its space is not counted again.
  std::unordered_set<std::string> devices;
  struct mntent entry {};
  char buffer[4 * PATH_MAX];
  while (::getmntent_r(table, &entry, buffer, sizeof(buffer)) != nullptr) {
    MountedFileSystem system;
    system.type = entry.mnt_type;
    system.mountedOn = entry.mnt_dir;
    system.mountedFrom = entry.mnt_fsname;
    if (std::strncmp(entry.mnt_fsname, "/dev/", 5) == 0) {
      // The kernel's own name, as the storage media are named (/dev/mapper/root is /dev/dm-0).
      char resolved[PATH_MAX];
      if (::realpath(entry.mnt_fsname, resolved) != nullptr) {
        system.mountedFrom = resolved;
      }
      if (!devices.insert(system.mountedFrom).second) {
        continue;
      }
      struct statvfs sizes {};
      if (::statvfs(entry.mnt_dir, &sizes) == 0) {
        system.blockSize = sizes.f_frsize;
        system.totalBlocks = sizes.f_blocks;
        system.freeBlocks = sizes.f_bfree;
      }
    }
    systems.push_back(std::move(system));
  }
  ::endmntent(table);
  if (systems.empty()) {
    return quelt::unexpected(MountListingError{0, 0});
  }
  return systems;
}

}  // namespace Pelmora::system
