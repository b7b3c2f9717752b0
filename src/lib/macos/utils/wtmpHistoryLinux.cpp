// The history from the wtmp file at its fixed path, read backwards in blocks of records.
// Linux writes a shutdown as a run-level record of the user "shutdown"; it is reported as the
// platform's shutdown record.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fixedPath.h"
#include "macos/utils/wtmpHistory.h"

namespace telemetry::macos {

namespace {

constexpr const char* kHistoryPath = "/var/log/wtmp";
constexpr size_t kRecordsPerRead = 64;

bool ReadExactly(int fd, void* buffer, size_t size, off_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

}  // namespace

bool WalkLoginHistory(const std::function<bool(const LoginRecord&)>& visit) {
  const std::string path = quelt::FixedPath(kHistoryPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A torn last record (a write in progress) is left out.
  size_t remaining = static_cast<size_t>(st.st_size) / sizeof(struct utmpx);
  std::vector<struct utmpx> block(kRecordsPerRead);
  LoginRecord record;
  bool going = true;
  while (going && remaining > 0) {
    const size_t count = std::min(remaining, kRecordsPerRead);
    remaining -= count;
    if (!ReadExactly(fd, block.data(), count * sizeof(struct utmpx),
                     static_cast<off_t>(remaining * sizeof(struct utmpx)))) {
      break;
    }
    for (size_t i = count; going && i-- > 0;) {
      const struct utmpx& entry = block[i];
      record.user.assign(entry.ut_user, strnlen(entry.ut_user, sizeof(entry.ut_user)));
      record.line.assign(entry.ut_line, strnlen(entry.ut_line, sizeof(entry.ut_line)));
      record.type = entry.ut_type;
      if (entry.ut_type == RUN_LVL && record.user == "shutdown") {
        record.type = kLoginRecordShutdownTime;
      }
      record.seconds = entry.ut_tv.tv_sec;
      record.microseconds = entry.ut_tv.tv_usec;
      going = visit(record);
    }
  }
  ::close(fd);
  return true;
}

}  // namespace telemetry::macos
