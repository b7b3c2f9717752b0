#include "testSupport/loginHistory.h"

#include <string.h>
#include <utmpx.h>

#include <fstream>
#include <stdexcept>

#include "testSupport/testRoot.h"

namespace telemetry::testing {

namespace {

constexpr const char* kHistoryPath = "/var/log/wtmp";

std::string Bytes(const std::vector<LoginHistoryRecord>& records) {
  std::string bytes;
  for (const LoginHistoryRecord& record : records) {
    struct utmpx entry;
    memset(&entry, 0, sizeof(entry));
    entry.ut_type = static_cast<short>(record.type);
    strncpy(entry.ut_user, record.user.c_str(), sizeof(entry.ut_user));
    strncpy(entry.ut_line, record.line.c_str(), sizeof(entry.ut_line));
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

void AppendLoginHistory(const std::string& root, const std::vector<LoginHistoryRecord>& records) {
  const std::string path = root + kHistoryPath;
  MakeFolders(root + "/var/log");
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << Bytes(records);
  if (!out) {
    throw std::runtime_error("cannot append to " + path);
  }
}

}  // namespace telemetry::testing
