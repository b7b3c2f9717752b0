// The source of the latency events' subscription parameters.
//
// The loopback forwarder creates one source with two functions that subscribe and unsubscribe
// one event of one tracker with a JSON configuration, starts and stops it with itself, and
// calls `CheckConfigSubscribe` whenever it subscribes its events; the source then pushes the
// parameters of "lan_gw_latency" and "wan_dns_latency" of the tracker "LatencyTracker".
//
// Contract:
//  - The parameters are the JSON text {"ip_version": "<v>", "sample_interval_seconds": <n>}
//    with one blank after each colon and after the comma; <v> is "ipv4", "ipv6" or "both"
//    (default "both"), <n> a positive number of seconds (default 600).
//  - On this platform the source always pushes the defaults; `Start` and `Stop` always
//    succeed, in any order. The per-event disable switches are the latency tracker's business.
//  - `CheckConfigSubscribe` calls the subscribe function synchronously on the caller's thread,
//    "lan_gw_latency" first; without a subscribe function it does nothing. The unsubscribe
//    function is kept for sources that withdraw a configuration.
//  - Every operation may be called from any thread; the source keeps no mutable state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/platformString.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class ZolLatencyConfig {
 public:
  using SubscribeFunction = std::function<void(const quelt::PlatformString& trackerName,
                                               const quelt::PlatformString& eventName,
                                               const quelt::PlatformString& configuration)>;
  using UnsubscribeFunction = std::function<void(const quelt::PlatformString& trackerName,
                                                 const quelt::PlatformString& eventName)>;

  static constexpr const char* kTrackerName = "LatencyTracker";
  static constexpr const char* kLanGatewayEvent = "lan_gw_latency";
  static constexpr const char* kWanDnsEvent = "wan_dns_latency";
  static constexpr const char* kDefaultIpVersion = "both";
  static constexpr int64_t kDefaultSampleIntervalSeconds = 600;

  // `policySettings` (the policy feature settings) is not kept on this platform.
  static std::shared_ptr<ZolLatencyConfig> CreateInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
      const std::shared_ptr<quelt::config::Storage>& policySettings,
      const SubscribeFunction& subscribe, const UnsubscribeFunction& unsubscribe);

  virtual ~ZolLatencyConfig() = default;
  ZolLatencyConfig(const ZolLatencyConfig&) = delete;
  ZolLatencyConfig& operator=(const ZolLatencyConfig&) = delete;

  virtual TlmStatus Start() = 0;
  virtual TlmStatus Stop() = 0;
  virtual void CheckConfigSubscribe() = 0;

  // The parameters with `ipVersion` when it is exactly "ipv4", "ipv6" or "both" and with
  // `sampleIntervalSeconds` when it is above 0; the defaults otherwise.
  quelt::PlatformString GenerateParameters(
      const std::optional<quelt::PlatformString>& ipVersion,
      const std::optional<int64_t>& sampleIntervalSeconds) const;

  // The logger "telemetry::ZolLatencyConfig".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

 protected:
  ZolLatencyConfig(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                   SubscribeFunction subscribe, UnsubscribeFunction unsubscribe);

  const SubscribeFunction m_subscribe;
  const UnsubscribeFunction m_unsubscribe;
};

}  // namespace telemetry
