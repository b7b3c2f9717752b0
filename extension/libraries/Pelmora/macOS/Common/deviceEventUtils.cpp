#include "Common/deviceEventUtils.h"

#include <limits>

#include "Common/loginRecords.h"

namespace Pelmora {

namespace {

bool TimeOf(int type, uint64_t* result) {
  if (result == nullptr) {
    return false;
  }
  *result = 0;
  int64_t seconds = 0;
  int64_t microseconds = 0;
  if (!DeviceEventUtils::newestRecordTime(type, &seconds, &microseconds)) {
    return false;
  }
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000 - 1;
  if (seconds < 0 || seconds > kMaxSeconds || microseconds < 0 || microseconds >= 1000000) {
    return false;
  }
  *result = static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(microseconds) / 1000;
  return *result != 0;
}

}  // namespace

bool DeviceEventUtils::newestRecordTime(int type, int64_t* seconds, int64_t* microseconds) {
  bool found = false;
  walkLoginRecords([&](const LoginRecord& record) {
    if (record.type != type) {
      return true;
    }
    *seconds = record.seconds;
    *microseconds = record.microseconds;
    found = true;
    return false;
  });
  return found;
}

bool DeviceEventUtils::getBootTime(uint64_t* result) { return TimeOf(kLoginRecordBootTime, result); }

bool DeviceEventUtils::getShutdownTime(uint64_t* result) {
  return TimeOf(kLoginRecordShutdownTime, result);
}

}  // namespace Pelmora
