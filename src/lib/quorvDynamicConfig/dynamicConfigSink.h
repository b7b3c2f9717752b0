// The receiver of subscription configurations that a dynamic configuration source produces.
//
// A source (the synthetic-test configuration, for example) calls the sink to subscribe one
// event of one tracker with a JSON configuration text, or to remove that subscription again.
// The loopback forwarder implements it. The sink outlives every source that holds it; calls
// come on the thread of the source's caller and must not block for long.
#pragma once

#include "base/platformString.h"

namespace telemetry {

class DynamicConfigSink {
 public:
  virtual void ConfigSubscribe(const quelt::PlatformString& trackerName,
                               const quelt::PlatformString& eventName,
                               const quelt::PlatformString& configuration) = 0;
  virtual void ConfigUnsubscribe(const quelt::PlatformString& trackerName,
                                 const quelt::PlatformString& eventName) = 0;
  virtual ~DynamicConfigSink() = default;
};

}  // namespace telemetry
