#include "macos/utils/utmpxUtils.h"

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "macos/utils/wtmpHistory.h"

namespace telemetry::macos {

namespace {

constexpr const char* kConsoleLine = "console";

std::mutex& HistoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// The time of the newest record that `matches` accepts; the epoch when there is none.
SystemTimePoint NewestTime(const std::function<bool(const LoginRecord&)>& matches) {
  std::lock_guard lock(HistoryMutex());
  SystemTimePoint found{};
  WalkLoginHistory([&](const LoginRecord& record) {
    if (!matches(record)) {
      return true;
    }
    found = UtmpxUtils::ConvertToTimePoint(record.seconds, record.microseconds);
    return false;
  });
  return found;
}

}  // namespace

SystemTimePoint UtmpxUtils::GetBootTime() {
  return NewestTime(
      [](const LoginRecord& record) { return record.type == kLoginRecordBootTime; });
}

SystemTimePoint UtmpxUtils::GetShutdownTime() {
  return NewestTime(
      [](const LoginRecord& record) { return record.type == kLoginRecordShutdownTime; });
}

SystemTimePoint UtmpxUtils::GetLoginTime(const quelt::PlatformString& user) {
  if (user == "root") {
    return GetBootTime();
  }
  return NewestTime([&user](const LoginRecord& record) {
    return record.type == kLoginRecordUserProcess && record.line == kConsoleLine &&
           record.user == user;
  });
}

SystemTimePoint UtmpxUtils::GetLogoutTime(const quelt::PlatformString& user) {
  return NewestTime([&user](const LoginRecord& record) {
    return record.type == kLoginRecordDeadProcess && record.line == kConsoleLine &&
           record.user == user;
  });
}

std::vector<quelt::PlatformString> UtmpxUtils::GetLoginUsers() {
  std::vector<quelt::PlatformString> users{quelt::PlatformString("root")};
  std::set<std::string> loggedOut;
  std::lock_guard lock(HistoryMutex());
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
