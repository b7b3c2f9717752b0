// The login accounting records, read backwards from the wtmp file at its fixed path. Linux
// writes a shutdown as a run-level record of the user "shutdown"; it counts as the platform's
// shutdown record. The file is rotated, and may be empty or missing: when it holds no boot
// record, the kernel's own boot time ("btime" of /proc/stat, relocated under TLM_ROOT like the
// module's other /proc texts) is the last, oldest record of the walk.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "Common/fileAccess.h"
#include "Common/loginRecords.h"
#include "Common/procText.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

constexpr const char* kHistoryPath = "/var/log/wtmp";
constexpr size_t kRecordsPerRead = 64;

int PlatformType(const struct utmpx& record) {
  if (record.ut_type == RUN_LVL &&
      strncmp(record.ut_user, "shutdown", sizeof(record.ut_user)) == 0) {
    return kLoginRecordShutdownTime;
  }
  return record.ut_type;
}

// The kernel's boot time as a boot record.
std::optional<LoginRecord> KernelBootRecord() {
  const std::optional<std::string> stat = readRegularFile(quelt::FixedPath("/proc/stat"));
  const std::optional<uint64_t> seconds = stat ? system::proc::bootSeconds(*stat) : std::nullopt;
  if (!seconds || *seconds == 0 || *seconds > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  LoginRecord record;
  record.type = kLoginRecordBootTime;
  record.user = "reboot";
  record.line = "~";
  record.seconds = static_cast<int64_t>(*seconds);
  return record;
}

// The records of the file, newest first; false when it cannot be opened.
bool WalkHistory(const std::function<bool(const LoginRecord&)>& visit) {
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
  LoginRecord record;
  bool going = true;
  while (going && remaining > 0) {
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
    for (size_t i = count; going && i-- > 0;) {
      const struct utmpx& entry = block[i];
      record.type = PlatformType(entry);
      record.user.assign(entry.ut_user, strnlen(entry.ut_user, sizeof(entry.ut_user)));
      record.line.assign(entry.ut_line, strnlen(entry.ut_line, sizeof(entry.ut_line)));
      record.seconds = entry.ut_tv.tv_sec;
      record.microseconds = entry.ut_tv.tv_usec;
      going = visit(record);
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

bool walkLoginRecords(const std::function<bool(const LoginRecord&)>& visit) {
  bool boot = false;
  bool going = true;
  const bool opened = WalkHistory([&](const LoginRecord& record) {
    boot = boot || record.type == kLoginRecordBootTime;
    going = visit(record);
    return going;
  });
  if (going && !boot) {
    if (const std::optional<LoginRecord> record = KernelBootRecord()) {
      visit(*record);
      return true;
    }
  }
  return opened;
}

}  // namespace Pelmora
