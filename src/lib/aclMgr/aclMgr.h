// Whether a local peer may be trusted.
//
// Every IPC connection of the system is between two local processes. A peer is known by the
// credentials the kernel attached to its socket (SO_PEERCRED), taken once, when the socket was
// accepted or connected: its process id and its effective user id. `AclMgr` answers the four
// questions the system asks about such a peer:
//  - `IsRunningAsAdmin`: the socket's user id is 0;
//  - `IsSignedTvClient`: the peer's executable, wherever it lies, passes the code-signature
//    check;
//  - `IsSignedTlmServer`: the executable is exactly the daemon's and passes the check;
//  - `IsSignedTlmClient`: the executable is exactly one of the two agents' and passes it;
//  - `IsSignedTlmAgent`: the executable is exactly the one agent's given and passes it.
// `IsAdminOrSignedTvClient` is the admission rule of the remote server's streams.
//
// Rules:
//  1. Every failure to learn something about the peer (no such process, no executable path, a
//     path that is not the expected one, no or a wrong signature, unknown credentials) answers
//     no. Nothing is thrown; only debug lines are written, with the peer's texts escaped.
//  2. The user id is the socket's, never looked up again by process id; the executable is
//     resolved once per check from the socket's process id.
//  3. There is no switch that turns the checks off. Tests that need other answers give the
//     owner a subclass that overrides the checks.
//  4. The checks keep no state and may run on any thread at the same time.
//  5. The expected executable paths are built-in paths: they are relocated under TLM_ROOT.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/platformString.h"
#include "log/logger.h"
#include "log/loggerGroup.h"

namespace quelt::ipc {
class TvIpclibStream;
}  // namespace quelt::ipc

namespace telemetry {

// The daemon's executable, and the two agents'.
inline constexpr const char* g_tlmPath =
    "/Library/Application Support/Quillane/Sorrelhaven/kv7orsk/Quillane Tesk.app/Contents/MacOS/"
    "kv7orsk";
inline constexpr const char* g_tlmuPath =
    "/Library/Application "
    "Support/Quillane/Sorrelhaven/kv7orsk/Vendemar.app/Contents/MacOS/kv7orsku";
inline constexpr const char* g_brindlePath =
    "/Library/Application Support/Quillane/Sorrelhaven/kv7orsk/brindle";

// "telemetry::AclMgr"
struct AclMgrDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

// What the kernel said about a socket's peer when it was accepted or connected.
struct PeerCredentials {
  static constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

  unsigned int pid = 0;
  uid_t uid = kUnknownUid;
};

class AclMgr {
 public:
  // The first construction that is given a logger group joins the class's logger to it.
  explicit AclMgr(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  virtual ~AclMgr();

  virtual bool IsRunningAsAdmin(const PeerCredentials& peer) const;
  virtual bool IsSignedTvClient(const PeerCredentials& peer) const;
  virtual bool IsSignedTlmServer(const PeerCredentials& peer) const;
  virtual bool IsSignedTlmClient(const PeerCredentials& peer) const;
  // `agentPath` is g_tlmuPath or g_brindlePath (a built-in path).
  virtual bool IsSignedTlmAgent(const PeerCredentials& peer, const char* agentPath) const;

  // Administrator, or else a signed client.
  bool IsAdminOrSignedTvClient(const PeerCredentials& peer) const {
    return IsRunningAsAdmin(peer) || IsSignedTvClient(peer);
  }

  // The credentials the IPC library took from the stream's socket.
  static PeerCredentials PeerOf(const quelt::ipc::TvIpclibStream& stream);
};

// Whether the peer's executable is exactly `expectedPath` (a built-in path) and signed.
bool IsSignedExecutable(const PeerCredentials& peer, const char* expectedPath);

}  // namespace telemetry
