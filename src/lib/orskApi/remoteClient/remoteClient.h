// The client library's side of the daemon's remote server: one per process.
//
// The `RemoteClient` owns the IPC library instance of the process and the access-control
// manager, and keeps the table of open connections keyed by client id. `Init` starts the IPC
// library once (later calls only replace the logger group); `CreateConnection` makes one
// `ServerConnection` per `TlmOpen`; `Uninit` closes every connection and stops the IPC library.
//
// Rules:
//  1. Calling order: `Init`, then `CreateConnection` any number of times, `Uninit` before the
//     library is unloaded; `Init` may start it again afterwards. `CreateConnection` without a
//     successful `Init` fails with 2 InvalidState.
//  2. The mutex guards every member and is never held while a connection does its work:
//     `CreateConnection` takes it only to insert, `CloseAllConnections` copies the table first.
//  3. A connection leaves the table when its control stream reports its close, on the IPC
//     library's queue; the condition variable wakes `CloseAllConnections`, which waits up to 30
//     seconds (`ClientWaits`) for the table to empty.
//  4. The daemon's identity is `ExpectedServer` (production defaults); tests that serve the
//     protocol themselves set their own before the first `Init`.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/expected.h"
#include "base/guid.h"
#include "base/platformString.h"
#include "log/loggerGroup.h"
#include "orskApi/remoteClient/serverConnection.h"
#include "orskApi/remoteClient/serverTrust.h"
#include "tlmStatus/tlmStatus.h"

namespace quelt::ipc {
class TvIpclib;
class TvIpclibStream;
}  // namespace quelt::ipc

namespace telemetry {

class RemoteClient : public std::enable_shared_from_this<RemoteClient> {
 public:
  RemoteClient();
  virtual ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // 0, or 1 when the IPC library does not start (the next call tries again).
  TlmStatus Init(const _GUID& endpoint, std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  quelt::expected<std::shared_ptr<ServerConnection>, TlmStatus> CreateConnection(
      std::function<void()> onClosed, const quelt::PlatformString& connectionName);
  // Always 0.
  TlmStatus CloseAllConnections();
  // Always 0.
  TlmStatus Uninit();
  void HandleControlStreamClosed(std::shared_ptr<quelt::ipc::TvIpclibStream> stream);

  bool IsInitialized() const;
  size_t GetConnectionCount() const;

  // The daemon's identity that later `Init`s hand to the access-control manager.
  void SetExpectedServerForTesting(ExpectedServer expected);

 private:
  mutable std::mutex m_mutex;
  _GUID m_endpoint{};
  bool m_initialized = false;
  std::shared_ptr<quelt::ipc::TvIpclib> m_ipclib;
  std::unordered_map<quelt::PlatformString, std::shared_ptr<ServerConnection>> m_connections;
  std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  std::condition_variable m_connectionGone;
  std::shared_ptr<ServerAclMgr> m_aclMgr;
  ExpectedServer m_expected;
};

}  // namespace telemetry
