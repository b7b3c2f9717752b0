#include "zolLatencyConfig/zolLatencyConfig.h"

#include <fmt/format.h>

#include "zolLatencyConfig/zolLatencyConfigMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger>& ZolLatencyConfig::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::ZolLatencyConfig");
  return s_logger;
}

std::shared_ptr<ZolLatencyConfig> ZolLatencyConfig::CreateInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    const std::shared_ptr<quelt::config::Storage>& /*policySettings*/,
    const SubscribeFunction& subscribe, const UnsubscribeFunction& unsubscribe) {
  return std::make_shared<ZolLatencyConfigMacos>(loggerGroup, subscribe, unsubscribe);
}

ZolLatencyConfig::ZolLatencyConfig(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                                   SubscribeFunction subscribe, UnsubscribeFunction unsubscribe)
    : m_subscribe(std::move(subscribe)), m_unsubscribe(std::move(unsubscribe)) {
  if (loggerGroup) {
    try {
      loggerGroup->AddLogger(GetLogger());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
  }
}

quelt::PlatformString ZolLatencyConfig::GenerateParameters(
    const std::optional<quelt::PlatformString>& ipVersion,
    const std::optional<int64_t>& sampleIntervalSeconds) const {
  std::string version = kDefaultIpVersion;
  if (ipVersion) {
    auto utf8 = quelt::ConvertMultibyteToUtf8(*ipVersion, quelt::ConvertStringMode::Exact);
    if (utf8 && (*utf8 == "ipv4" || *utf8 == "ipv6" || *utf8 == "both")) {
      version = *utf8;
    }
  }
  int64_t seconds = kDefaultSampleIntervalSeconds;
  if (sampleIntervalSeconds && *sampleIntervalSeconds > 0) {
    seconds = *sampleIntervalSeconds;
  }
  return fmt::format(R"({{"ip_version": "{}", "sample_interval_seconds": {}}})", version, seconds);
}

ZolLatencyConfigMacos::ZolLatencyConfigMacos(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup, SubscribeFunction subscribe,
    UnsubscribeFunction unsubscribe)
    : ZolLatencyConfig(loggerGroup, std::move(subscribe), std::move(unsubscribe)) {}

TlmStatus ZolLatencyConfigMacos::Start() {
  QUELT_LOG_INFO(GetLogger(), "Started latency config watcher.");
  return TlmStatus::Success;
}

TlmStatus ZolLatencyConfigMacos::Stop() {
  QUELT_LOG_INFO(GetLogger(), "Stopped latency config watcher.");
  return TlmStatus::Success;
}

void ZolLatencyConfigMacos::CheckConfigSubscribe() {
  quelt::PlatformString parameters = GenerateParameters(std::nullopt, std::nullopt);
  if (!m_subscribe) {
    return;
  }
  m_subscribe(kTrackerName, kLanGatewayEvent, parameters);
  m_subscribe(kTrackerName, kWanDnsEvent, parameters);
}

}  // namespace telemetry
