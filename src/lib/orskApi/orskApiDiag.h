// The logger of the C API, its handles and the forwarders' queues: "telemetry::OrskApiImpl".
// It exists from the library's load without sinks and joins the host's logger group when the
// host sets a log function.
#pragma once

#include <memory>

#include "log/logger.h"

namespace telemetry {

struct OrskApiImplDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

}  // namespace telemetry
