// The history through the platform's wtmpx cursor, which reads it backwards.
#include "macos/utils/wtmpHistory.h"

#include <string.h>
#include <utmpx.h>

namespace telemetry::macos {

bool WalkLoginHistory(const std::function<bool(const LoginRecord&)>& visit) {
  // A non-zero argument would read the history forwards.
  setutxent_wtmp(0);
  LoginRecord record;
  bool any = false;
  while (struct utmpx* entry = getutxent_wtmp()) {
    any = true;
    record.user.assign(entry->ut_user, strnlen(entry->ut_user, sizeof(entry->ut_user)));
    record.line.assign(entry->ut_line, strnlen(entry->ut_line, sizeof(entry->ut_line)));
    record.type = entry->ut_type;
    record.seconds = entry->ut_tv.tv_sec;
    record.microseconds = entry->ut_tv.tv_usec;
    if (!visit(record)) {
      break;
    }
  }
  endutxent_wtmp();
  return any;
}

}  // namespace telemetry::macos
