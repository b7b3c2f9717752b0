// The device decoration of analytics records.
//
// Nine facts of the device and its operating system, read from the system information:
// "os_major", "os_minor", "os_name_version", "os_version", "device_make", "device_model",
// "device_serial_number", "device_name", "platform", always in this order. The decorator hash
// (kept by the system information) changes whenever one of them changes; the loopback
// forwarder seeds its snapshot checksums with it, so a changed decoration makes every snapshot
// entity deliverable again.
//
// Contract:
//  - `GetDecorationData`, `GetDecorationDataWithType` and `GetDecoratorHash` take no lock of
//    the decorator: each value is read under the system information's own lock, the nine are
//    not read as one snapshot. Any thread.
//  - `GetDecorationDataInstance` hands out one shared list while the hash stays the same and
//    builds a new one when it changes; lists handed out earlier stay valid. Its callers are
//    serialised on the decorator's lock (taken before the system information's).
//  - Without system information every value is empty or 0 and the hash is 0.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/platformString.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "quorvDecorator/quorvFieldType.h"
#include "systemInfo/systemInfo.h"
#include "tracker/lockTrackingMutex.h"

namespace telemetry {

// One decoration field with its analytics type: a signed 32-bit integer for
// `QuorvFieldType::Int32`, a `quelt::PlatformString` for `QuorvFieldType::Text`.
struct QuorvDecorationValue {
  quelt::PlatformString m_name;
  QuorvFieldType m_type = QuorvFieldType::Text;
  std::any m_value;
};

using QuorvDecorationList = std::vector<QuorvDecorationValue>;
using QuorvDecorationPairs = std::vector<std::pair<quelt::PlatformString, quelt::PlatformString>>;

class QuorvDecorator {
 public:
  QuorvDecorator(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                 std::shared_ptr<SystemInfo> systemInfo);
  QuorvDecorator(const QuorvDecorator&) = delete;
  QuorvDecorator& operator=(const QuorvDecorator&) = delete;

  // The nine fields as (name, text), in order, read now.
  QuorvDecorationPairs GetDecorationData() const;
  // The nine fields with their types, in order, read now.
  QuorvDecorationList GetDecorationDataWithType() const;
  // The typed fields, built again only when the decorator hash changed.
  std::shared_ptr<const QuorvDecorationList> GetDecorationDataInstance();
  uint64_t GetDecoratorHash() const;

  // The logger "telemetry::QuorvDecorator".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

 private:
  const std::shared_ptr<SystemInfo> m_systemInfo;
  LockTrackingMutex m_mutex;
  uint64_t m_cachedHash = 0;                            // guarded by m_mutex
  std::shared_ptr<const QuorvDecorationList> m_cached;  // guarded by m_mutex
};

}  // namespace telemetry
