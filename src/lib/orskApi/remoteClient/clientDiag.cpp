/*
 * Builds the remote side's loggers during static initialization; each name is the bracketed tag
 * that marks its lines in the host's log.
 */
#include "orskApi/remoteClient/clientDiag.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> RemoteClientDiag::s_logger =
    quelt::log::CreateLogger("telemetry::RemoteClient");
const std::shared_ptr<quelt::log::Logger> ServerConnDiag::s_logger =
    quelt::log::CreateLogger("telemetry::ServerConnection");
const std::shared_ptr<quelt::log::Logger> RemoteFwdClientDiag::s_logger =
    quelt::log::CreateLogger("telemetry::RemoteForwarderClient");

}  // namespace telemetry
