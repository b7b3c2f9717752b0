// The console's log-ins and log-outs as Linux records them. The console is the seat's own
// terminals and displays (loginrecords/ConsoleLines.h); a pseudo-terminal, a serial line or a
// remote log-in is not the console. Linux's log-out record names only its line (its user is
// blank): it ends the newest log-in before it on that line. A log-out record that does name its
// user counts for that user, as on the platform.
#include "macos/utils/utmpxUtils.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "loginrecords/ConsoleLines.h"
#include "macos/utils/wtmpHistory.h"

namespace telemetry::macos {

bool UtmpxUtils::IsConsoleLine(std::string_view line) {
  return platform::loginrecords::IsConsoleLine(line);
}

SystemTimePoint UtmpxUtils::GetLogoutTime(const quelt::PlatformString& user) {
  // Newest first: a blank log-out waits for the log-in before it on its line, which tells whose
  // it was. What waits is the oldest log-out since that log-in, the time the session ended; a
  // log-out that names its user is that user's, and the log-in before it waits for nothing.
  std::map<std::string, std::optional<SystemTimePoint>> waiting;
  SystemTimePoint found{};
  std::lock_guard lock(LoginHistoryMutex());
  WalkLoginHistory([&](const LoginRecord& record) {
    if (record.type == kLoginRecordBootTime) {
      waiting.clear();  // no session outlasts a boot
      return true;
    }
    if (!IsConsoleLine(record.line)) {
      return true;
    }
    const SystemTimePoint time = ToMillisecondTimePoint(record.seconds, record.microseconds);
    if (record.type == kLoginRecordDeadProcess) {
      if (record.user.empty()) {
        waiting[record.line] = time;
      } else {
        waiting[record.line] = std::nullopt;
        if (record.user == user && time > found) {
          found = time;
        }
      }
    } else if (record.type == kLoginRecordUserProcess) {
      const auto ended = waiting.find(record.line);
      if (ended != waiting.end()) {
        if (ended->second && record.user == user && *ended->second > found) {
          found = *ended->second;
        }
        waiting.erase(ended);
      }
    }
    if (found == SystemTimePoint{}) {
      return true;
    }
    // Older records end older sessions: go on only while a waiting log-out is newer.
    for (const auto& [line, ended] : waiting) {
      if (ended && *ended > found) {
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<quelt::PlatformString> UtmpxUtils::GetLoginUsers() {
  std::vector<quelt::PlatformString> users{quelt::PlatformString("root")};
  // As on the platform, a log-out hides its user's older log-ins, here those on its line. A blank
  // log-out waits for the log-in it ends, which tells whose it was.
  std::set<std::pair<std::string, std::string>> loggedOut;  // line, user
  std::set<std::string> waiting;                           // lines
  std::lock_guard lock(LoginHistoryMutex());
  WalkLoginHistory([&](const LoginRecord& record) {
    if (record.type == kLoginRecordBootTime) {
      return false;
    }
    if (!IsConsoleLine(record.line)) {
      return true;
    }
    if (record.type == kLoginRecordDeadProcess) {
      if (record.user.empty()) {
        waiting.insert(record.line);
      } else {
        loggedOut.emplace(record.line, record.user);
      }
    } else if (record.type == kLoginRecordUserProcess) {
      if (waiting.erase(record.line) != 0) {
        loggedOut.emplace(record.line, record.user);
      } else if (loggedOut.count({record.line, record.user}) == 0) {
        users.emplace_back(record.user);
      }
    }
    return true;
  });
  return users;
}

}  // namespace telemetry::macos
