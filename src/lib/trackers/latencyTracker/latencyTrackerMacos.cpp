/*
 * Supplies the macOS side of the latency tracker: the factory and the lookup of the default
 * gateways in the system's dynamic store. Each lookup reads the global network state afresh,
 * checks its shape and converts the router's text into an address. Every failure comes back as the
 * same `Unexpected` status, so callers learn the cause from the log at most.
 */
#include "trackers/latencyTracker/latencyTrackerMacos.h"

#include <net/if.h>

#include "macos/utils/cfStringUtils.h"
#include "utils/ipUtils.h"

namespace telemetry {

std::shared_ptr<LatencyTracker> LatencyTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::config::Storage> localStorage,
    std::shared_ptr<quelt::log::LoggerGroup> loggers) {
  return std::make_shared<macos::LatencyTrackerMacos>(name, std::move(settings),
                                                      std::move(localStorage), std::move(loggers));
}

}  // namespace telemetry

namespace telemetry::macos {

namespace {

// The dictionary of a global key, or none (with the error line) when it is missing or empty.
CFRef<CFDictionaryRef> CopyGlobal(SCDynamicStoreRef store, CFStringRef key) {
  // The copy call hands over a reference that `CFRef` owns. The store can hold other property list
  // types, so the cast proves nothing until the type check below.
  CFRef<CFDictionaryRef> value(static_cast<CFDictionaryRef>(SCDynamicStoreCopyValue(store, key)));
  if (value && CFGetTypeID(value.Get()) != CFDictionaryGetTypeID()) {
    value.Reset();
  }
  // Must follow the type check, since counting is valid for a dictionary only. Missing, mistyped
  // and empty values all end as null, which leaves callers one test.
  if (value && CFDictionaryGetCount(value.Get()) == 0) {
    value.Reset();
  }
  return value;
}

quelt::PlatformString TextOf(CFDictionaryRef dictionary, CFStringRef key) {
  // The value is borrowed from the dictionary and must not be released here. Null is tested first
  // because `CFGetTypeID` does not accept it; a missing or non-string value gives empty text.
  const void* value = CFDictionaryGetValue(dictionary, key);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return {};
  }
  return GetStringFromCFString(static_cast<CFStringRef>(value));
}

}  // namespace

// The store session is opened once and reused by both lookups. It has no callback, so changes are
// not announced and a lookup sees the state at the time of its call.
LatencyTrackerMacos::LatencyTrackerMacos(const quelt::PlatformString& name,
                                         std::shared_ptr<quelt::config::Storage> settings,
                                         std::shared_ptr<quelt::config::Storage> localStorage,
                                         std::shared_ptr<quelt::log::LoggerGroup> loggers)
    : LatencyTracker(name, std::move(settings), std::move(localStorage), std::move(loggers)),
      m_dynamicStore(SCDynamicStoreCreate(
          kCFAllocatorDefault, CFSTR("com.kv7.kv7orsk.latencyTracker"), nullptr, nullptr)) {}

LatencyTrackerMacos::~LatencyTrackerMacos() = default;

quelt::expected<_NetIpv4Addr, TlmStatus> LatencyTrackerMacos::GetDefaultGatewayIpv4() const {
  const auto failed = quelt::unexpected(TlmStatus::Unexpected);
  // Creating the session in the constructor can fail, and this is where that shows.
  if (!m_dynamicStore) {
    return failed;
  }
  CFRef<CFDictionaryRef> global =
      CopyGlobal(m_dynamicStore.Get(), CFSTR("State:/Network/Global/IPv4"));
  if (!global) {
    QUELT_LOG_ERROR(m_logger, "Failed to get ipv4 router dict.");
    return failed;
  }
  if (!CFDictionaryContainsKey(global.Get(), CFSTR("Router"))) {
    QUELT_LOG_ERROR(m_logger, "Failed to get ip value from dict.");
    return failed;
  }
  auto gateway = ConvertStringToIpv4Addr(TextOf(global.Get(), CFSTR("Router")));
  if (!gateway) {
    return failed;
  }
  QUELT_LOG_DEBUG(m_logger, "Get ipv4 default gateway {}.", *gateway);
  return *gateway;
}

quelt::expected<_NetIpv6Addr, TlmStatus> LatencyTrackerMacos::GetDefaultGatewayIpv6() const {
  const auto failed = quelt::unexpected(TlmStatus::Unexpected);
  if (!m_dynamicStore) {
    return failed;
  }
  CFRef<CFDictionaryRef> global =
      CopyGlobal(m_dynamicStore.Get(), CFSTR("State:/Network/Global/IPv6"));
  if (!global) {
    QUELT_LOG_ERROR(m_logger, "Failed to get ipv6 router dict.");
    return failed;
  }
  // Both keys are required: a link-local router address is ambiguous without its interface.
  if (!CFDictionaryContainsKey(global.Get(), CFSTR("Router")) ||
      !CFDictionaryContainsKey(global.Get(), CFSTR("PrimaryInterface"))) {
    QUELT_LOG_ERROR(m_logger, "Failed to get ip value from dict.");
    return failed;
  }
  auto gateway = ConvertStringToIpv6Addr(TextOf(global.Get(), CFSTR("Router")));
  if (!gateway) {
    return failed;
  }
  // The router lies in the primary interface's zone: "fe80::1%en0" names it fully.
  const quelt::PlatformString primary = TextOf(global.Get(), CFSTR("PrimaryInterface"));
  // `if_nametoindex` returns 0 for an unknown interface, and an empty name is mapped to 0 too, so
  // one test covers both.
  const unsigned index = primary.empty() ? 0 : ::if_nametoindex(primary.c_str());
  if (index == 0) {
    return failed;
  }
  // Replaces any scope left by the conversion. If "en0" has index 4, fe80::1 gets scope 4 and is
  // probed on that link.
  gateway->m_scopeId = index;
  QUELT_LOG_DEBUG(m_logger, "Get ipv6 default gateway {}.", *gateway);
  return *gateway;
}

}  // namespace telemetry::macos
