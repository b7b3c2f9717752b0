// The source of the HTTP synthetic test's subscription configuration.
//
// The loopback forwarder creates one source with itself as the sink and the path of the
// synthetic-test configuration file, starts and stops it with itself, and asks `GetConfig` for
// the configuration whenever it subscribes its events; an empty text means "no configuration",
// and then the synthetic test is not subscribed at all.
//
// Contract:
//  - `CreateInstance` gives the platform's source; on this platform it reads and watches no
//    file and its configuration is always empty, so `Start` and `Stop` always succeed, in any
//    order and any number of times.
//  - Every operation may be called from any thread; the source keeps no mutable state.
//  - `ParseJsonObj` (for sources that read the file) reads loosely quoted JSON: a single quote
//    that no backslash escapes stands for a double quote, "\'" for a single quote inside a
//    value; every other character, backslashes included, is JSON as it stands. It never throws:
//    a text that does not parse is logged and gives a null document.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "base/platformString.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "quorvDynamicConfig/dynamicConfigSink.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class ZolSyntheticTestConfig {
 public:
  static std::shared_ptr<ZolSyntheticTestConfig> CreateInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup, DynamicConfigSink& sink,
      const quelt::PlatformString& path);

  virtual ~ZolSyntheticTestConfig() = default;
  ZolSyntheticTestConfig(const ZolSyntheticTestConfig&) = delete;
  ZolSyntheticTestConfig& operator=(const ZolSyntheticTestConfig&) = delete;

  virtual TlmStatus Start() = 0;
  virtual TlmStatus Stop() = 0;
  // The configuration as JSON text; empty when there is none.
  virtual quelt::PlatformString GetConfig() const = 0;

  const quelt::PlatformString& GetPath() const { return m_path; }

  // The logger "telemetry::QuorvDynamicConfig".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

 protected:
  ZolSyntheticTestConfig(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                         DynamicConfigSink& sink, quelt::PlatformString path);

  nlohmann::json ParseJsonObj(const quelt::PlatformString& text) const;

  DynamicConfigSink& m_sink;  // not owned; outlives the source
  const quelt::PlatformString m_path;
};

}  // namespace telemetry
