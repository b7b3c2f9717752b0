/*
 * Runs the IPC library and keeps the table of open server connections, keyed by client id. Init
 * has to succeed before CreateConnection, which enters a connection only once its control stream
 * is up. An entry leaves the table when the end of that stream is reported, and
 * CloseAllConnections waits for the table to empty this way before Uninit shuts the IPC library
 * down. m_mutex guards this state but is released before streams are opened or closed, because the
 * close handler takes it too.
 */
#include "orskApi/remoteClient/remoteClient.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/peerText.h"
#include "base/weakMethod.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibStream.h"
#include "orskApi/remoteClient/clientDiag.h"
#include "orskApi/remoteClient/clientWaits.h"
#include "tlmProtocol/diagLogger.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

namespace {

// Binding the reference does not read the logger, so the order in which the source files' statics
// are initialized does not matter.
const auto& s_logger = RemoteClientDiag::s_logger;
// Shared by the whole process: only the first Init tries to join a logger group, even if that call
// brings a null group.
std::atomic<bool> s_joinChanceUsed{false};

constexpr uint32_t kLibraryFlags = 2;

}  // namespace

RemoteClient::RemoteClient() = default;

RemoteClient::~RemoteClient() = default;

// Takes effect at the next Init that really initializes; a running client keeps the identity it
// started with.
void RemoteClient::SetExpectedServerForTesting(ExpectedServer expected) {
  std::lock_guard lock(m_mutex);
  m_expected = std::move(expected);
}

TlmStatus RemoteClient::Init(const _GUID& endpoint,
                             std::shared_ptr<quelt::log::LoggerGroup> loggerGroup) {
  std::lock_guard lock(m_mutex);
  m_loggerGroup = std::move(loggerGroup);
  if (!s_joinChanceUsed.exchange(true) && m_loggerGroup &&
      JoinLoggerGroup(m_loggerGroup, s_logger)) {
    QUELT_LOG_INFO(s_logger, "Logger is added to loggerGroup.");
  }
  QUELT_LOG_INFO(s_logger, "Start to init remote client.");
  // A repeated Init succeeds and replaces the stored logger group, but keeps the endpoint, IPC
  // library and ServerAclMgr.
  if (m_initialized) {
    QUELT_LOG_DEBUG(s_logger, "RemoteClient alreay inited.");
    return TlmStatus::Success;
  }
  m_ipclib = quelt::ipc::TvIpclib::makeTvIpclib();
  // A missing instance is treated like a failed init. Both return Unexpected and leave
  // m_initialized false, so a later Init starts over with a new instance.
  TvIpcStatusCode status = m_ipclib ? m_ipclib->init(kLibraryFlags) : TvIpcStatusCode::OutOfMemory;
  if (status != TvIpcStatusCode::Success) {
    QUELT_LOG_ERROR(s_logger, "Ipclib instance init error, status: {}.", status);
    return TlmStatus::Unexpected;
  }
  m_endpoint = endpoint;
  m_aclMgr = std::make_shared<ServerAclMgr>(m_loggerGroup, m_expected);
  m_initialized = true;
  QUELT_LOG_INFO(s_logger, "Remote client inited.");
  return TlmStatus::Success;
}

quelt::expected<std::shared_ptr<ServerConnection>, TlmStatus> RemoteClient::CreateConnection(
    std::function<void()> onClosed, const quelt::PlatformString& connectionName) {
  _GUID endpoint;
  std::shared_ptr<quelt::ipc::TvIpclib> ipclib;
  std::shared_ptr<quelt::log::LoggerGroup> loggerGroup;
  std::shared_ptr<ServerAclMgr> aclMgr;
  {
    // Copies what the connection needs, so that the stream is created without the lock.
    std::lock_guard lock(m_mutex);
    if (!m_initialized) {
      QUELT_LOG_ERROR(s_logger, "Remote client is not inited.");
      return quelt::unexpected(TlmStatus::InvalidState);
    }
    endpoint = m_endpoint;
    ipclib = m_ipclib;
    loggerGroup = m_loggerGroup;
    aclMgr = m_aclMgr;
  }
  auto connection = std::make_shared<ServerConnection>(
      endpoint, ipclib, quelt::WeakMethod(this, &RemoteClient::HandleControlStreamClosed),
      std::move(onClosed), connectionName, loggerGroup, aclMgr);
  QUELT_LOG_INFO(s_logger, "Created a ServerConnection instance.");

  auto stream = connection->CreateControlStream();
  if (!stream) {
    QUELT_LOG_ERROR(s_logger, "Failed to create control stream, status: {}", stream.error());
    return quelt::unexpected(stream.error());
  }
  QUELT_LOG_INFO(s_logger, "Creating constrol stream {} finished.",
                 quelt::PeerText{(*stream)->getName()});
  quelt::PlatformString clientId = connection->GetClientId();
  {
    std::lock_guard lock(m_mutex);
    // The key must equal the third field of the control stream's name, by which
    // HandleControlStreamClosed removes the entry.
    m_connections[clientId] = connection;
  }
  QUELT_LOG_INFO(s_logger, "Added server instance into table, clientId {}",
                 quelt::PeerText{clientId});
  return connection;
}

TlmStatus RemoteClient::CloseAllConnections() {
  QUELT_LOG_INFO(s_logger, "Closing all the connections to the server.");
  std::vector<std::shared_ptr<ServerConnection>> connections;
  {
    std::lock_guard lock(m_mutex);
    if (!m_initialized) {
      QUELT_LOG_INFO(s_logger, "Stopping closing all connections, inited: false.");
      return TlmStatus::Success;
    }
    for (const auto& [clientId, connection] : m_connections) {
      // Works on copies because closing a connection can erase its entry from the table.
      connections.push_back(connection);
    }
  }
  for (const auto& connection : connections) {
    connection->CloseConnection();
  }
  // Drops the extra references, so that these copies keep no connection alive during the wait.
  connections.clear();
  {
    std::unique_lock lock(m_mutex);
    // An empty table ends the wait at once. Running out of time is only logged, and the caller
    // still gets Success.
    if (!m_connectionGone.wait_for(lock, GetClientWaits().allConnections,
                                   [this] { return m_connections.empty(); })) {
      QUELT_LOG_ERROR(s_logger, "Timeout for all connections closed.");
    }
  }
  QUELT_LOG_INFO(s_logger, "All the connections closed.");
  return TlmStatus::Success;
}

TlmStatus RemoteClient::Uninit() {
  QUELT_LOG_INFO(s_logger, "Remote client start to uninit.");
  CloseAllConnections();
  std::shared_ptr<quelt::ipc::TvIpclib> ipclib;
  {
    std::lock_guard lock(m_mutex);
    // Checked again because the lock was free since the closing, and another Uninit may have
    // finished meanwhile.
    if (!m_initialized) {
      return TlmStatus::Success;
    }
    // Cleared before the library shuts down, so a CreateConnection from here on gets InvalidState.
    m_initialized = false;
    ipclib = m_ipclib;
  }
  ipclib->uninit();
  QUELT_LOG_INFO(s_logger, "Remote client uninit completed.");
  return TlmStatus::Success;
}

void RemoteClient::HandleControlStreamClosed(std::shared_ptr<quelt::ipc::TvIpclibStream> stream) {
  // A null stream gives an empty name, which then has to pass the same decoding.
  quelt::PlatformString name = stream ? stream->getName() : quelt::PlatformString();
  auto fields = TlmProtocol::DecodeStreamName(name);
  if (!fields) {
    QUELT_LOG_ERROR(s_logger, "Fail to close ServerConnection, stream: {}.", quelt::PeerText{name});
    return;
  }
  const quelt::PlatformString& clientId = std::get<2>(*fields);
  {
    std::lock_guard lock(m_mutex);
    // Erasing an unknown id does nothing; the waiter rechecks the table after each notice.
    m_connections.erase(clientId);
    m_connectionGone.notify_all();
  }
  QUELT_LOG_INFO(s_logger, "ServerConnection is removed from connection table for client {}.",
                 quelt::PeerText{clientId});
}

bool RemoteClient::IsInitialized() const {
  std::lock_guard lock(m_mutex);
  return m_initialized;
}

size_t RemoteClient::GetConnectionCount() const {
  std::lock_guard lock(m_mutex);
  return m_connections.size();
}

}  // namespace telemetry
