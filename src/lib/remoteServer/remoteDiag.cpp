#include "remoteServer/remoteDiag.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> RemoteServerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::RemoteServer");
const std::shared_ptr<quelt::log::Logger> ClientConnDiag::s_logger =
    quelt::log::CreateLogger("telemetry::ClientConnection");
const std::shared_ptr<quelt::log::Logger> RemoteFwrdDiag::s_logger =
    quelt::log::CreateLogger("telemetry::RemoteForwarder");

}  // namespace telemetry
