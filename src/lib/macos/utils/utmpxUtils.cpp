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

SystemTimePoint UtmpxUtils::GetBootTime() {
  return NewestLoginRecordTime(
      [](const LoginRecord& record) { return record.type == kLoginRecordBootTime; });
}

SystemTimePoint UtmpxUtils::GetShutdownTime() {
  return NewestLoginRecordTime(
      [](const LoginRecord& record) { return record.type == kLoginRecordShutdownTime; });
}

SystemTimePoint UtmpxUtils::GetLoginTime(const quelt::PlatformString& user) {
  if (user == "root") {
    return GetBootTime();
  }
  return NewestLoginRecordTime([&user](const LoginRecord& record) {
    return record.type == kLoginRecordUserProcess && record.line == kConsoleLine &&
           record.user == user;
  });
}

SystemTimePoint UtmpxUtils::GetLogoutTime(const quelt::PlatformString& user) {
  return NewestLoginRecordTime([&user](const LoginRecord& record) {
    return record.type == kLoginRecordDeadProcess && record.line == kConsoleLine &&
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
    if (record.line != kConsoleLine) {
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
