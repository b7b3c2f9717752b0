// The console's log-ins and log-outs as the platform records them: records whose line is
// "console", a log-out naming its user.
#include "macos/utils/utmpxUtils.h"

#include <mutex>
#include <set>
#include <string>

#include "macos/utils/wtmpHistory.h"

namespace telemetry::macos {

namespace {

constexpr const char* kConsoleLine = "console";

}  // namespace

bool UtmpxUtils::IsConsoleLine(std::string_view line) { return line == kConsoleLine; }

SystemTimePoint UtmpxUtils::GetLogoutTime(const quelt::PlatformString& user) {
  return NewestLoginRecordTime([&user](const LoginRecord& record) {
    return record.type == kLoginRecordDeadProcess && IsConsoleLine(record.line) &&
           record.user == user;
  });
}

std::vector<quelt::PlatformString> UtmpxUtils::GetLoginUsers() {
  std::vector<quelt::PlatformString> users{quelt::PlatformString("root")};
  std::set<std::string> loggedOut;
  std::lock_guard lock(LoginHistoryMutex());
  WalkLoginHistory([&](const LoginRecord& record) {
    if (record.type == kLoginRecordBootTime) {
      return false;
    }
    if (!IsConsoleLine(record.line)) {
      return true;
    }
    if (record.type == kLoginRecordUserProcess && loggedOut.count(record.user) == 0) {
      users.emplace_back(record.user);
    } else if (record.type == kLoginRecordDeadProcess) {
      loggedOut.insert(record.user);
    }
    return true;
  });
  return users;
}

}  // namespace telemetry::macos
