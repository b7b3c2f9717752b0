// The login accounting records through the platform's wtmp interface.
#include <string.h>
#include <utmpx.h>

#include <mutex>

#include "Common/loginRecords.h"

namespace Pelmora {

bool walkLoginRecords(const std::function<bool(const LoginRecord&)>& visit) {
  static std::mutex walk;
  std::lock_guard lock(walk);
  // 0: from the newest record to the oldest.
  setutxent_wtmp(0);
  LoginRecord record;
  bool any = false;
  while (const struct utmpx* entry = getutxent_wtmp()) {
    any = true;
    record.type = entry->ut_type;
    record.user.assign(entry->ut_user, strnlen(entry->ut_user, sizeof(entry->ut_user)));
    record.line.assign(entry->ut_line, strnlen(entry->ut_line, sizeof(entry->ut_line)));
    record.seconds = entry->ut_tv.tv_sec;
    record.microseconds = entry->ut_tv.tv_usec;
    if (!visit(record)) {
      break;
    }
  }
  endutxent_wtmp();
  return any;
}

}  // namespace Pelmora
