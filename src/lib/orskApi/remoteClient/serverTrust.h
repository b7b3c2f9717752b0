// What the client library requires of the daemon before it talks to it.
//
// The daemon's endpoint socket lives in a folder under the world-writable /var/tmp, so anyone
// could put a socket there first. Before it connects, a client checks that the socket's folder
// is a real directory of the expected owner (root) that nobody else may write; after it
// connects, it checks the kernel's credentials of the socket's peer: the daemon's user (root)
// and the daemon's executable, which must pass the code-signature check.
//
// Rules:
//  1. `ExpectedServer` names the identity. Its defaults are the production values; there is no
//     value that turns a check off. Tests that serve the protocol from their own process name
//     their own executable (which still has to pass the signature check) and their own user.
//  2. Every failure to learn something (no folder information, unknown credentials, no
//     executable path) answers no. Nothing throws; only debug lines are written.
//  3. Stateless after construction; any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "aclMgr/aclMgr.h"
#include "base/guid.h"
#include "log/loggerGroup.h"

namespace telemetry {

struct ExpectedServer {
  // Owner of the folder of the daemon's endpoint socket.
  uid_t folderOwner = 0;
  // The user the daemon runs as.
  uid_t uid = 0;
  // The daemon's executable, exactly; empty means the daemon's built-in path (relocated under
  // TLM_ROOT like every built-in path).
  std::string executable;
};

// The access-control manager of the client side: the administrator and signed-daemon checks
// of `AclMgr`, held to the expected identity.
class ServerAclMgr : public AclMgr {
 public:
  ServerAclMgr(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup, ExpectedServer expected);

  bool IsRunningAsAdmin(const PeerCredentials& peer) const override;
  bool IsSignedTlmServer(const PeerCredentials& peer) const override;

  // Whether the folder that holds the endpoint's socket may be trusted: a directory (not a
  // link) of the expected owner without write permission for group or others. A folder that
  // does not exist is "trusted" here: the connection then fails on its own.
  bool IsTrustedEndpointFolder(const _GUID& endpoint) const;

  const ExpectedServer& Expected() const { return m_expected; }

 private:
  const ExpectedServer m_expected;
};

}  // namespace telemetry
