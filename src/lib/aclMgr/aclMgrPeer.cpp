// The credentials of a stream's peer, as the IPC library took them from its socket.
#include "aclMgr/aclMgr.h"
#include "ipc/ipclib/ipclibStream.h"

namespace telemetry {

PeerCredentials AclMgr::PeerOf(const quelt::ipc::TvIpclibStream& stream) {
  return PeerCredentials{stream.getPeerProcessId(), stream.getPeerUserId()};
}

}  // namespace telemetry
