// One connection of the client library to the daemon: its control stream and its forwarders.
//
// A `ServerConnection` is what one successful `TlmOpen` makes. It opens the control stream to
// the daemon's endpoint, checks that the daemon is genuine, shakes hands to learn the server id
// that every forwarder request carries, creates one `RemoteForwarderClient` (with a stream of
// its own) per forwarder, and tears everything down when either side closes the control
// stream. Nothing reconnects: a closed connection stays closed.
//
// Stream names: "control#<connection name or client>#<client id>" and, per forwarder,
// "forwarder#<name>#<client id>#<sequence>" (the client id is a new upper-case GUID per
// connection; sequence numbers count from 0 per connection, used up also by failures).
//
// Rules:
//  1. Life: created -> `CreateControlStream` succeeds -> open -> the control stream's close
//     notification -> closed (`CreateForwarderClient` then returns 2 InvalidState). A failed
//     `CreateControlStream` closes the stream it may have opened before it returns; its creator
//     drops the connection.
//  2. Identity (before the handshake): the endpoint's socket folder must be trusted before the
//     connect; the peer must run as the daemon's user and be the signed daemon (`ServerAclMgr`).
//     Any failure closes the stream and fails with 1.
//  3. The mutex is held for the whole of `CreateControlStream` (the handshake wait included),
//     `CreateForwarderClient`, `CloseConnection` and the table work of
//     `HandleControlStreamClosed`; its waits for the forwarder table release it. It is never
//     held while a notice runs, so no path holds it together with the remote client's mutex.
//  4. Close notifications and the control stream's messages arrive on the IPC library's queue;
//     the IPC library reports a close later, never from inside `close`.
//  5. Every callback given away holds the connection weakly.
//  6. Waits: 10 seconds for the handshake, 11 seconds for the forwarder streams to close
//     (`ClientWaits`).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/expected.h"
#include "base/guid.h"
#include "base/platformString.h"
#include "log/loggerGroup.h"
#include "orskApi/remoteClient/remoteForwarderClient.h"
#include "orskApi/remoteClient/serverTrust.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  using StreamPtr = std::shared_ptr<quelt::ipc::TvIpclibStream>;
  using IpcMsgPtr = std::shared_ptr<quelt::ipc::TvIpclibMsg>;
  using ControlStreamNotice = std::function<void(StreamPtr)>;
  using ClosedNotice = std::function<void()>;

  // Joins "telemetry::ServerConnection" to the group when there is one.
  ServerConnection(const _GUID& endpoint, std::shared_ptr<quelt::ipc::TvIpclib> ipclib,
                   ControlStreamNotice onControlStreamClosed, ClosedNotice onClosed,
                   const quelt::PlatformString& connectionName,
                   std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                   std::shared_ptr<ServerAclMgr> aclMgr);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Connects, checks the daemon, shakes hands. 1 for a failed connection or identity check,
  // 16 for a connection name holding "#", the handshake's status otherwise (13 when the daemon
  // does not answer within the response wait).
  quelt::expected<StreamPtr, TlmStatus> CreateControlStream();
  TlmStatus ProcessHandshake();
  // The server identifier in the daemon's handshake reply; Unexpected for another op code or a
  // body without a text "ServerId".
  static quelt::expected<std::string, TlmStatus> ServerIdOfHandshakeReply(const TlmMsg& msg);

  // A forwarder with a stream of its own; 2 when the connection is closed.
  quelt::expected<std::shared_ptr<RemoteForwarderClient>, TlmStatus> CreateForwarderClient(
      const RemoteForwarderClient::MessageCallback& onMessage, const ClosedNotice& onClosed,
      const quelt::PlatformString& forwarderName, bool isStatic);
  uint32_t GenerateSequenceId();

  // Closes the control stream and waits (11 seconds) for the forwarder clients to go.
  void CloseConnection();

  void HandleControlStreamClosed(StreamPtr stream);
  void HandleForwarderStreamClosed(StreamPtr stream);
  void HandleMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                             const unsigned char* data, unsigned int size, unsigned int invokeId);

  quelt::PlatformString GetClientId() const;
  std::string GetServerId() const;
  size_t GetForwarderCount() const;

 private:
  // Closes the control stream made by a failed `CreateControlStream` (under the mutex).
  void DropControlStreamLocked();

  ControlStreamNotice m_onControlStreamClosed;
  ClosedNotice m_onClosed;
  quelt::PlatformString m_clientId;
  const quelt::PlatformString m_connectionName;
  const _GUID m_endpoint;
  const std::shared_ptr<quelt::ipc::TvIpclib> m_ipclib;
  std::string m_serverId;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  StreamPtr m_controlStream;
  mutable std::mutex m_mutex;
  std::condition_variable m_forwarderGone;
  std::unordered_map<StreamPtr, std::shared_ptr<RemoteForwarderClient>> m_forwarders;
  std::shared_ptr<TlmProtocol> m_protocol;
  const std::shared_ptr<ServerAclMgr> m_aclMgr;
  uint32_t m_sequence = 0;
};

}  // namespace telemetry
