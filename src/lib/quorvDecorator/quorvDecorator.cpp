/*
 * Turns the getters of the system information into the decoration fields, once as text pairs and
 * once as typed values. Both builders put the two version numbers first and then walk one shared
 * table of getters, which keeps their order the same. The shared instance puts a cache keyed by
 * the decorator hash in front of the typed builder, and the mutex covers both the comparison and
 * the rebuild.
 */
#include "quorvDecorator/quorvDecorator.h"

#include <fmt/format.h>

#include <mutex>

namespace telemetry {

namespace {

// The nine fields in their order: name, and how to read the value.
struct Field {
  const char* m_name;
  quelt::PlatformString (SystemInfo::*m_text)() const;  // null for the two numbers
};

constexpr const char* kOsMajor = "os_major";
constexpr const char* kOsMinor = "os_minor";

// The order of the rows is the order of the output after the two numbers. Both builders call the
// getter without a null check, so each row needs one.
const Field kTextFields[] = {
    {"os_name_version", &SystemInfo::GetOSName},
    {"os_version", &SystemInfo::GetOSVersion},
    {"device_make", &SystemInfo::GetManufacturer},
    {"device_model", &SystemInfo::GetProductName},
    {"device_serial_number", &SystemInfo::GetSerialNumber},
    {"device_name", &SystemInfo::GetDeviceName},
    {"platform", &SystemInfo::GetPlatform},
};

}  // namespace

const std::shared_ptr<quelt::log::Logger>& QuorvDecorator::GetLogger() {
  // One logger serves all decorators of the process, which is why it may already belong to a group
  // when a later decorator is constructed.
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::QuorvDecorator");
  return s_logger;
}

QuorvDecorator::QuorvDecorator(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                               std::shared_ptr<SystemInfo> systemInfo)
    : m_systemInfo(std::move(systemInfo)) {
  if (loggerGroup) {
    try {
      loggerGroup->AddLogger(GetLogger());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
  }
}

QuorvDecorationPairs QuorvDecorator::GetDecorationData() const {
  QuorvDecorationPairs pairs;
  pairs.reserve(2 + std::size(kTextFields));
  const uint32_t major = m_systemInfo ? m_systemInfo->GetOSMajorVer() : 0;
  const uint32_t minor = m_systemInfo ? m_systemInfo->GetOSMinorVer() : 0;
  pairs.emplace_back(kOsMajor, fmt::format("{}", major));
  pairs.emplace_back(kOsMinor, fmt::format("{}", minor));
  for (const Field& field : kTextFields) {
    pairs.emplace_back(field.m_name,
                       m_systemInfo ? ((*m_systemInfo).*field.m_text)() : quelt::PlatformString());
  }
  return pairs;
}

QuorvDecorationList QuorvDecorator::GetDecorationDataWithType() const {
  QuorvDecorationList list;
  list.reserve(2 + std::size(kTextFields));
  const uint32_t major = m_systemInfo ? m_systemInfo->GetOSMajorVer() : 0;
  const uint32_t minor = m_systemInfo ? m_systemInfo->GetOSMinorVer() : 0;
  // std::any remembers the exact type: without the cast it would hold a uint32_t, and a reader's
  // any_cast to int32_t would throw.
  list.push_back({kOsMajor, QuorvFieldType::Int32, static_cast<int32_t>(major)});
  list.push_back({kOsMinor, QuorvFieldType::Int32, static_cast<int32_t>(minor)});
  for (const Field& field : kTextFields) {
    list.push_back({field.m_name, QuorvFieldType::Text,
                    m_systemInfo ? ((*m_systemInfo).*field.m_text)() : quelt::PlatformString()});
  }
  return list;
}

std::shared_ptr<const QuorvDecorationList> QuorvDecorator::GetDecorationDataInstance() {
  std::lock_guard<LockTrackingMutex> lock(m_mutex);
  // The hash is read before the values. If a fact changes in between, the newer value is stored
  // under the older hash, and the next call sees a different hash and rebuilds. The other way
  // round, an outdated list could stay cached under the new hash.
  const uint64_t hash = GetDecoratorHash();
  // The null check matters for hash 0, which equals the initial m_cachedHash: without it the first
  // call would return an empty pointer.
  if (m_cached && hash == m_cachedHash) {
    return m_cached;
  }
  m_cachedHash = hash;
  m_cached = std::make_shared<const QuorvDecorationList>(GetDecorationDataWithType());
  return m_cached;
}

uint64_t QuorvDecorator::GetDecoratorHash() const {
  return m_systemInfo ? m_systemInfo->GetDecoratorHash() : 0;
}

}  // namespace telemetry
