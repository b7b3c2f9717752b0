// The process-wide loggers of the remote server family.
//
// Each exists from program start, without sinks, and joins the owner's logger group when the
// first instance of its class is given one: "telemetry::RemoteServer" (the remote server),
// "telemetry::ClientConnection" (the client connections) and "telemetry::RemoteForwarder"
// (every remote forwarder, its connector and the event serializer).
#pragma once

#include <memory>

#include "log/logger.h"
#include "tlmProtocol/diagLogger.h"

namespace telemetry {

struct RemoteServerDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

struct ClientConnDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

struct RemoteFwrdDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

}  // namespace telemetry
