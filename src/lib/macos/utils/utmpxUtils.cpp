// What the console's records tell on every platform: boot, shutdown and log-in times. Which
// lines are the console's, and whose a log-out is, are the platform's rule
// (utmpxUtilsMacos.cpp, utmpxUtilsLinux.cpp).
#include "macos/utils/utmpxUtils.h"

#include "macos/utils/wtmpHistory.h"

namespace telemetry::macos {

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
    return record.type == kLoginRecordUserProcess && record.user == user &&
           IsConsoleLine(record.line);
  });
}

}  // namespace telemetry::macos
