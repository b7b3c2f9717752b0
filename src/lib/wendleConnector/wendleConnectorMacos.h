// The device-agent connector of this platform: no channel to the app, the status follows the
// analytics mode. See "wendleConnector/wendleConnector.h" for the contract.
#pragma once

#include "wendleConnector/wendleConnector.h"

namespace telemetry {

namespace macos {

class WendleConnectorMacos final : public WendleConnector {
 public:
  WendleConnectorMacos(const std::shared_ptr<quelt::config::Storage>& settings,
                       const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                       std::shared_ptr<SystemInfo> systemInfo,
                       const std::shared_ptr<MetricManager>& metricManager);

  TlmStatus Start() override;
  TlmStatus Stop() override;
  void RefreshWendleConfig() override;
};

}  // namespace macos

}  // namespace telemetry
