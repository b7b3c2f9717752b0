/*
 * Implements a source with nothing to watch: the sink and path go straight to the base class, and
 * the configuration text is empty.
 */
#include "quorvDynamicConfig/zolSyntheticTestConfigMacos.h"

namespace telemetry::macos {

ZolSyntheticTestConfigMacos::ZolSyntheticTestConfigMacos(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup, DynamicConfigSink& sink,
    quelt::PlatformString path)
    : ZolSyntheticTestConfig(loggerGroup, sink, std::move(path)) {}

// No state is checked or changed, so a repeated start succeeds like the first.
TlmStatus ZolSyntheticTestConfigMacos::Start() {
  QUELT_LOG_INFO(GetLogger(), "Started synthetic test config watcher.");
  return TlmStatus::Success;
}

TlmStatus ZolSyntheticTestConfigMacos::Stop() {
  QUELT_LOG_INFO(GetLogger(), "Stopped synthetic test config watcher.");
  return TlmStatus::Success;
}

quelt::PlatformString ZolSyntheticTestConfigMacos::GetConfig() const {
  return {};
}

}  // namespace telemetry::macos
