// The newest login accounting record of a type, read backwards from the wtmp file at its fixed
// path. Linux writes a shutdown as a run-level record of the user "shutdown"; it counts as the
// platform's shutdown record.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <vector>

#include "Common/deviceEventUtils.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

constexpr const char* kHistoryPath = "/var/log/wtmp";
constexpr int kShutdownTime = 11;
constexpr size_t kRecordsPerRead = 64;

int PlatformType(const struct utmpx& record) {
  if (record.ut_type == RUN_LVL &&
      strncmp(record.ut_user, "shutdown", sizeof(record.ut_user)) == 0) {
    return kShutdownTime;
  }
  return record.ut_type;
}

}  // namespace

bool DeviceEventUtils::newestRecordTime(int type, int64_t* seconds, int64_t* microseconds) {
  const std::string path = quelt::FixedPath(kHistoryPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return false;
  }
  // A torn last record (a write in progress) is left out.
  size_t remaining = static_cast<size_t>(status.st_size) / sizeof(struct utmpx);
  std::vector<struct utmpx> block(kRecordsPerRead);
  bool found = false;
  while (!found && remaining > 0) {
    const size_t count = remaining < kRecordsPerRead ? remaining : kRecordsPerRead;
    remaining -= count;
    const size_t bytes = count * sizeof(struct utmpx);
    const off_t offset = static_cast<off_t>(remaining * sizeof(struct utmpx));
    ssize_t got;
    do {
      got = ::pread(fd, block.data(), bytes, offset);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(bytes)) {
      break;
    }
    for (size_t i = count; i-- > 0;) {
      if (PlatformType(block[i]) == type) {
        *seconds = block[i].ut_tv.tv_sec;
        *microseconds = block[i].ut_tv.tv_usec;
        found = true;
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace Pelmora
