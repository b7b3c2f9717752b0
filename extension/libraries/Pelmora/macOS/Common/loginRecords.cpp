// The newest login accounting record of a type, through the platform's wtmp interface.
#include <utmpx.h>

#include <mutex>

#include "Common/deviceEventUtils.h"

namespace Pelmora {

bool DeviceEventUtils::newestRecordTime(int type, int64_t* seconds, int64_t* microseconds) {
  static std::mutex walk;
  std::lock_guard lock(walk);
  // 0: from the newest record to the oldest.
  setutxent_wtmp(0);
  bool found = false;
  while (const struct utmpx* record = getutxent_wtmp()) {
    if (record->ut_type == type) {
      *seconds = record->ut_tv.tv_sec;
      *microseconds = record->ut_tv.tv_usec;
      found = true;
      break;
    }
  }
  endutxent_wtmp();
  return found;
}

}  // namespace Pelmora
