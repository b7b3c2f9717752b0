// The mounted file systems from the mount table, used space from the volume attributes.
#include <sys/attr.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

namespace {

// The used space of a volume as the file system reports it, else from the block counts.
uint64_t GetUsedSpace(const struct statfs& record) {
  struct {
    uint32_t length;
    off_t spaceUsed;
  } __attribute__((aligned(4), packed)) reply{};
  struct attrlist request {};
  request.bitmapcount = ATTR_BIT_MAP_COUNT;
  request.volattr = ATTR_VOL_INFO | ATTR_VOL_SPACEUSED;
  if (getattrlist(record.f_mntonname, &request, &reply, sizeof(reply), 0) == 0) {
    return static_cast<uint64_t>(reply.spaceUsed);
  }
  return static_cast<uint64_t>(record.f_bsize) * (record.f_blocks - record.f_bfree);
}

}  // namespace

std::vector<FileSystemInfo> FileSystemInfoProvider::GetFileSystemInfo() {
  std::vector<FileSystemInfo> list;
  const int count = getfsstat(nullptr, 0, MNT_NOWAIT);
  if (count < 1) {
    return list;
  }
  std::vector<struct statfs> records(static_cast<size_t>(count));
  const int read = getfsstat(records.data(), static_cast<int>(records.size() * sizeof(struct statfs)),
                             MNT_NOWAIT);
  if (read < 1) {
    return list;
  }
  for (int i = 0; i < read; ++i) {
    const struct statfs& record = records[static_cast<size_t>(i)];
    if (std::strcmp(record.f_fstypename, "autofs") == 0 ||
        std::strcmp(record.f_fstypename, "nullfs") == 0 ||
        std::strcmp(record.f_fstypename, "devfs") == 0) {
      continue;
    }
    FileSystemInfo info;
    info.fileSystemType = record.f_fstypename;
    info.mountedFrom = record.f_mntfromname;
    info.totalBytes = static_cast<uint64_t>(record.f_bsize) * record.f_blocks;
    info.usedBytes = GetUsedSpace(record);
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace telemetry::macos
