// The process-wide loggers of the client library's remote side.
//
// They exist from the library's load, without sinks; each joins the host's logger group the
// first time its class is given one (see each class), and the implementation object moves them
// to a new group when the host replaces its log function.
#pragma once

#include <memory>

#include "log/logger.h"

namespace telemetry {

// "telemetry::RemoteClient"
struct RemoteClientDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

// "telemetry::ServerConnection"
struct ServerConnDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

// "telemetry::RemoteForwarderClient"
struct RemoteFwdClientDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

}  // namespace telemetry
