#include "testSupport/loginHistory.h"

#include <string.h>
#include <utmpx.h>

#include <fstream>
#include <stdexcept>

#include "testSupport/testRoot.h"

namespace telemetry::testing {

namespace {

constexpr const char* kHistoryPath = "/var/log/wtmp";
constexpr const char* kFailedPath = "/var/log/btmp";

std::string Bytes(const std::vector<LoginHistoryRecord>& records) {
  std::string bytes;
  for (const LoginHistoryRecord& record : records) {
    struct utmpx entry;
    memset(&entry, 0, sizeof(entry));
    entry.ut_type = static_cast<short>(record.type);
    strncpy(entry.ut_user, record.user.c_str(), sizeof(entry.ut_user));
    strncpy(entry.ut_line, record.line.c_str(), sizeof(entry.ut_line));
    strncpy(entry.ut_host, record.host.c_str(), sizeof(entry.ut_host));
    entry.ut_pid = record.pid;
    entry.ut_tv.tv_sec = static_cast<int32_t>(record.seconds);
    entry.ut_tv.tv_usec = static_cast<int32_t>(record.microseconds);
    bytes.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
  }
  return bytes;
}

}  // namespace

void WriteLoginHistory(const std::string& root, const std::vector<LoginHistoryRecord>& records) {
  WriteFile(root + kHistoryPath, Bytes(records));
}

namespace {

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
  out.flush();
  if (!out) {
    throw std::runtime_error("cannot append to " + path);
  }
}

}  // namespace

void AppendLoginHistory(const std::string& root, const std::vector<LoginHistoryRecord>& records) {
  MakeFolders(root + "/var/log");
  Append(root + kHistoryPath, Bytes(records));
}

void AppendFailedLogins(const std::string& root, const std::vector<LoginHistoryRecord>& records) {
  MakeFolders(root + "/var/log");
  Append(root + kFailedPath, Bytes(records));
}

}  // namespace telemetry::testing
