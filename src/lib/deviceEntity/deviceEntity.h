// The identity of a device as the daemon reports it: the record shared by the hardware devices
// and the network adapters, and the result of storing a value into one of its fields.
//
// Contract:
//  - `DeviceEntity` is a plain copyable record without virtual operations, meant to be a virtual
//    base of the platform records that fill it. A new record has empty texts, no problem, both
//    driver dates unknown (the minimum time point), no removal time and is present.
//  - `TlmPutFlag` names what storing a value did; a set of them (`TlmPutFlags`) is what an update
//    of several fields did. Both print through {fmt}: a single value by its name ("<unknown>" for
//    a value without one), a set by the names of its bits in the order of the enumeration, joined
//    by ", ", and an empty set as "None".
//  - `TlmPutFrom` stores a value into a field when it differs: Changed, else Unchanged.
//  - Plain data and pure functions: a record is guarded by whoever shares it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/flags.h"
#include "base/platformString.h"
#include "tracker/eventTypes.h"

namespace telemetry {

enum class TlmPutFlag : uint32_t {
  Error = 1,
  NotSupported = 4,
  New = 8,
  Unchanged = 16,
  KeyChanged = 32,
  Changed = 64,
};

using TlmPutFlags = quelt::Flags<TlmPutFlag>;

constexpr TlmPutFlags operator|(TlmPutFlag a, TlmPutFlag b) noexcept {
  return TlmPutFlags(a) | b;
}

std::string_view ToString(TlmPutFlag flag) noexcept;
std::string FormatPutFlags(TlmPutFlags flags);

class DeviceEntity {
 public:
  // Meaning "not known" for the two driver dates.
  static constexpr TlmTimePoint kUnknownTime = TlmTimePoint::min();

  quelt::PlatformString m_manufacturer;
  quelt::PlatformString m_model;
  quelt::PlatformString m_driverName;
  quelt::PlatformString m_driverProvider;
  quelt::PlatformString m_driverVersion;
  TlmTimePoint m_driverPublishedDate = kUnknownTime;
  TlmTimePoint m_driverInstallDate = kUnknownTime;
  // The decimal hash of the instance id: the key under which the device is kept and reported.
  quelt::PlatformString m_deviceId;
  quelt::PlatformString m_deviceInstanceId;
  quelt::PlatformString m_deviceName;
  quelt::PlatformString m_deviceType;
  quelt::PlatformString m_busType;  // "USB" or "PCI"
  bool m_hasProblem = false;
  uint32_t m_problemCode = 0;
  std::optional<quelt::PlatformString> m_problemDesc;
  std::optional<TlmTimePoint> m_lastRemovalTime;
  bool m_isPresent = true;

  // Every field equal.
  bool operator==(const DeviceEntity&) const = default;
};

// Assigns `value` to `field` unless it holds it already (texts compare byte for byte).
template <typename T>
TlmPutFlag TlmPutFrom(T& field, std::type_identity_t<T> value) {
  if (field == value) {
    return TlmPutFlag::Unchanged;
  }
  field = std::move(value);
  return TlmPutFlag::Changed;
}

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::TlmPutFlag> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(telemetry::TlmPutFlag flag, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(telemetry::ToString(flag), ctx);
  }
};

template <>
struct fmt::formatter<telemetry::TlmPutFlags> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(telemetry::TlmPutFlags flags, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(telemetry::FormatPutFlags(flags), ctx);
  }
};
