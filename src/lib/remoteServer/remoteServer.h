// The daemon's server for processes that load the client API library.
//
// `RemoteServer` listens on one IPC endpoint (by default {8BCEF482-A00E-478F-95D7-7B0D1018A0B2})
// and sorts every stream a client opens by the type field of its name: a "control" stream
// starts a new client connection registered under the client id the name carries; "forwarder"
// and "staticforwarder" streams go to the connection registered under their client id. Any
// other stream, and a stream whose name has fewer than three fields, is rejected with
// InvalidParam.
//
// States: Idle -> Init -> Inited -> Start -> Started -> Stop -> Inited ...; each operation in
// another state returns InvalidState and logs the state's name.
//
// Rules:
//  1. `Start` fails when the IPC library cannot be started, cannot listen or cannot accept; the
//     IPC library alone manages its socket path (it removes only its own stale socket).
//  2. A control stream whose client id is already connected is rejected: the live connection
//     keeps its id. At most `kMaxPendingConnectionsPerUser` connections of one user may wait
//     for their handshake; more are rejected with AccessDenied.
//  3. Peers are checked by the access manager of `Init`: the daemon's, or one a test gives.
//     There is no switch that turns the checks off.
//  4. `Stop` closes the listener and every connection and waits at most 30 seconds for the
//     connections to leave; it succeeds also when some stay.
//  5. The mutex guards the state, the IPC objects and the connection table. Streams arrive on
//     the IPC library's queue, possibly at the same time; a connection accepts its stream
//     outside the mutex. Callbacks hold the server weakly.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "aclMgr/aclMgr.h"
#include "base/guid.h"
#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "ipcConnector/ipcConnector.h"
#include "log/loggerGroup.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/trackerRegister.h"

namespace quelt::ipc {
class TvIpclib;
class TvIpclibListener;
class TvIpclibStream;
}  // namespace quelt::ipc

namespace telemetry {

class ClientConnection;
class SystemInfo;

enum class RemoteServerState : uint32_t { Idle = 0, Inited = 1, Started = 2 };

namespace remoteServerConfig {
extern const quelt::config::options::DeclareOption<int> ForwarderQueueMaxFrames;
extern const quelt::config::options::DeclareOption<int> ForwarderQueueMaxBytes;
}  // namespace remoteServerConfig

// The endpoint of the remote server unless "RemoteServer/EndpointGuid" names another.
inline constexpr _GUID kRemoteServerEndpoint = {
    0x8BCEF482, 0xA00E, 0x478F, {0x95, 0xD7, 0x7B, 0x0D, 0x10, 0x18, 0xA0, 0xB2}};

class RemoteServer : public std::enable_shared_from_this<RemoteServer> {
 public:
  using StreamPtr = std::shared_ptr<quelt::ipc::TvIpclibStream>;

  static constexpr size_t kMaxPendingConnectionsPerUser = 16;

  RemoteServer(std::shared_ptr<TrackerRegister> trackerRegister,
               std::shared_ptr<SystemInfo> systemInfo);
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // Keeps the endpoint and makes the IPC library object and the access manager (`aclMgr`, or
  // the daemon's own when none is given). Of the settings (defaults without them) it reads
  // what may wait to be written to a client's forwarder stream:
  // "RemoteServer/ForwarderQueueMaxFrames" and "RemoteServer/ForwarderQueueMaxBytes".
  TlmStatus Init(const _GUID& endpoint, std::shared_ptr<quelt::config::Storage> settings,
                 std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                 std::shared_ptr<AclMgr> aclMgr = nullptr);
  TlmStatus Start();
  TlmStatus Stop();

  // The listener's callback for each new stream.
  void HandleOpenedStream(StreamPtr stream);
  // A connection's close callback, after its control stream and forwarder streams are gone.
  void HandleControlStreamClosed(StreamPtr stream);

  RemoteServerState GetState();
  size_t GetConnectionCount();
  std::shared_ptr<ClientConnection> GetConnection(const quelt::PlatformString& clientId);

  // How long Stop waits for the connections (30 seconds).
  static void SetStopWaitForTesting(std::chrono::milliseconds wait);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // A connection and the user of its control stream's peer.
  struct Entry {
    std::shared_ptr<ClientConnection> m_connection;
    uid_t m_uid = PeerCredentials::kUnknownUid;
  };

  void HandleControlStream(const StreamPtr& stream, const quelt::PlatformString& type,
                           const quelt::PlatformString& name,
                           const quelt::PlatformString& clientId);
  void HandleForwarderStream(const StreamPtr& stream, const quelt::PlatformString& type,
                             const quelt::PlatformString& name,
                             const quelt::PlatformString& clientId);

  std::mutex m_mutex;
  std::condition_variable m_connectionLeft;
  _GUID m_endpoint{};
  RemoteServerState m_state = RemoteServerState::Idle;
  std::shared_ptr<quelt::ipc::TvIpclib> m_ipclib;
  std::shared_ptr<quelt::ipc::TvIpclibListener> m_listener;
  std::shared_ptr<AclMgr> m_aclMgr;
  std::unordered_map<quelt::PlatformString, Entry> m_connections;
  std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  IpcConnector::SendBound m_sendBound;
  const std::shared_ptr<TrackerRegister> m_register;
  const std::shared_ptr<SystemInfo> m_systemInfo;
};

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::RemoteServerState> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(telemetry::RemoteServerState state, FormatContext& ctx) const {
    std::string_view name = "<unknown>";
    switch (state) {
      case telemetry::RemoteServerState::Idle:
        name = "RemoteServerState::Idle";
        break;
      case telemetry::RemoteServerState::Inited:
        name = "RemoteServerState::Inited";
        break;
      case telemetry::RemoteServerState::Started:
        name = "RemoteServerState::Started";
        break;
    }
    return fmt::formatter<std::string_view>::format(name, ctx);
  }
};
