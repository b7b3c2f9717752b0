// The synthetic-test configuration source of this platform: it supplies no configuration.
// See "quorvDynamicConfig/zolSyntheticTestConfig.h" for the contract.
#pragma once

#include "quorvDynamicConfig/zolSyntheticTestConfig.h"

namespace telemetry::macos {

class ZolSyntheticTestConfigMacos final : public ZolSyntheticTestConfig {
 public:
  ZolSyntheticTestConfigMacos(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                              DynamicConfigSink& sink, quelt::PlatformString path);

  TlmStatus Start() override;
  TlmStatus Stop() override;
  quelt::PlatformString GetConfig() const override;
};

}  // namespace telemetry::macos
