// The latency configuration source of this platform: the default parameters for both events.
// See "zolLatencyConfig/zolLatencyConfig.h" for the contract.
#pragma once

#include "zolLatencyConfig/zolLatencyConfig.h"

namespace telemetry {

class ZolLatencyConfigMacos final : public ZolLatencyConfig {
 public:
  ZolLatencyConfigMacos(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                        SubscribeFunction subscribe, UnsubscribeFunction unsubscribe);

  TlmStatus Start() override;
  TlmStatus Stop() override;
  void CheckConfigSubscribe() override;
};

}  // namespace telemetry
