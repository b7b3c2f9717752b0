#include "remoteServer/remoteServer.h"

#include <atomic>

#include "base/peerText.h"
#include "base/weakMethod.h"
#include "config/memoryStorage.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibListener.h"
#include "ipc/ipclib/ipclibStream.h"
#include "remoteServer/remoteDiag.h"
#include "tlmConnection/clientConnection.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

namespace {

const auto& s_logger = RemoteServerDiag::s_logger;
std::once_flag s_joinLoggerGroup;
std::atomic<int64_t> s_stopWaitMs{30000};

// What every server and client of the system passes to the IPC library.
constexpr uint32_t kIpclibFlags = 2;
constexpr uint32_t kListenerFlags = 0x20;

quelt::PlatformString NameOf(const RemoteServer::StreamPtr& stream) {
  return stream ? stream->getName() : quelt::PlatformString();
}

}  // namespace

void RemoteServer::SetStopWaitForTesting(std::chrono::milliseconds wait) {
  s_stopWaitMs = wait.count();
}

RemoteServer::RemoteServer(std::shared_ptr<TrackerRegister> trackerRegister,
                           std::shared_ptr<SystemInfo> systemInfo)
    : m_register(std::move(trackerRegister)), m_systemInfo(std::move(systemInfo)) {
  QUELT_LOG_INFO(s_logger, "Construct RemoteServer.");
}

RemoteServer::~RemoteServer() {
  QUELT_LOG_INFO(s_logger, "Start to destruct RemoteServer.");
  std::shared_ptr<quelt::ipc::TvIpclib> ipclib;
  {
    Lock lock(m_mutex);
    if (m_state == RemoteServerState::Started) {
      m_state = RemoteServerState::Idle;
      ipclib = m_ipclib;
    }
  }
  if (ipclib) {
    ipclib->uninit();
  }
  QUELT_LOG_INFO(s_logger, "Destruct RemoteServer completed.");
}

RemoteServerState RemoteServer::GetState() {
  Lock lock(m_mutex);
  return m_state;
}

size_t RemoteServer::GetConnectionCount() {
  Lock lock(m_mutex);
  return m_connections.size();
}

std::shared_ptr<ClientConnection> RemoteServer::GetConnection(
    const quelt::PlatformString& clientId) {
  Lock lock(m_mutex);
  auto entry = m_connections.find(clientId);
  return entry == m_connections.end() ? nullptr : entry->second.m_connection;
}

namespace remoteServerConfig {
// A client may lag this far behind before its events are dropped: about a second of heavy
// traffic, and a few megabytes at most per forwarder stream.
const quelt::config::options::DeclareOption<int> ForwarderQueueMaxFrames{
    "RemoteServer/ForwarderQueueMaxFrames", 65536, 16, 4 << 20};
const quelt::config::options::DeclareOption<int> ForwarderQueueMaxBytes{
    "RemoteServer/ForwarderQueueMaxBytes", 16 << 20, 64 << 10, 1 << 30};
}  // namespace remoteServerConfig

TlmStatus RemoteServer::Init(const _GUID& endpoint,
                             std::shared_ptr<quelt::config::Storage> settings,
                             std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                             std::shared_ptr<AclMgr> aclMgr) {
  Lock lock(m_mutex);
  m_loggerGroup = loggerGroup;
  if (m_loggerGroup) {
    std::call_once(s_joinLoggerGroup, [this] {
      if (JoinLoggerGroup(m_loggerGroup, s_logger)) {
        QUELT_LOG_INFO(s_logger, "Telemetry::RemoteServer logger is added to loggerGroup.");
      }
    });
  }
  QUELT_LOG_INFO(s_logger, "Start to init remote server.");
  if (m_state != RemoteServerState::Idle) {
    QUELT_LOG_ERROR(s_logger, "Fail to Init RemoteServer, invalid state: {}.", m_state);
    return TlmStatus::InvalidState;
  }
  auto options = quelt::config::CreateOptionStorage(
      settings ? settings : quelt::config::CreateMemoryStorage(), "RemoteServerOptions");
  options->Define(remoteServerConfig::ForwarderQueueMaxFrames);
  options->Define(remoteServerConfig::ForwarderQueueMaxBytes);
  m_sendBound.frames =
      static_cast<uint32_t>(options->ReadValue(remoteServerConfig::ForwarderQueueMaxFrames));
  m_sendBound.bytes =
      static_cast<uint64_t>(options->ReadValue(remoteServerConfig::ForwarderQueueMaxBytes));
  m_ipclib = quelt::ipc::TvIpclib::makeTvIpclib();
  m_endpoint = endpoint;
  m_aclMgr = aclMgr ? std::move(aclMgr) : std::make_shared<AclMgr>(m_loggerGroup);
  m_state = RemoteServerState::Inited;
  QUELT_LOG_INFO(s_logger, "Remote server inited.");
  return TlmStatus::Success;
}

TlmStatus RemoteServer::Start() {
  QUELT_LOG_INFO(s_logger, "Starting remote server.");
  Lock lock(m_mutex);
  if (m_state != RemoteServerState::Inited) {
    QUELT_LOG_ERROR(s_logger, "Fail to Start RemoteServer, invalid state: {}.", m_state);
    return TlmStatus::InvalidState;
  }
  if (TvIpcStatusCode status = m_ipclib->init(quelt::ipc::TvIpclibFlags(kIpclibFlags));
      status != TvIpcStatusCode::Success) {
    QUELT_LOG_ERROR(s_logger, "Ipclib fail to init, status: {}.", status);
    return TlmStatus::Unexpected;
  }
  auto listener = m_ipclib->listen(m_endpoint, quelt::ipc::TvIpclibListenerFlags(kListenerFlags),
                                   quelt::WeakMethod(this, &RemoteServer::HandleOpenedStream));
  TlmStatus failed = TlmStatus::Success;
  if (!listener) {
    QUELT_LOG_ERROR(s_logger, "Ipclib fail to listen, status:{}.", listener.error());
    failed = TlmStatus::Unexpected;
  } else if (TvIpcStatusCode status = (*listener)->accepting();
             status != TvIpcStatusCode::Success) {
    QUELT_LOG_ERROR(s_logger, "Ipclib listener accepting error: {}.", status);
    failed = TlmStatus::Unexpected;
  }
  if (failed != TlmStatus::Success) {
    // Stopped again, so that a later Start can start it afresh.
    auto ipclib = m_ipclib;
    lock.unlock();
    ipclib->uninit();
    return failed;
  }
  m_listener = *listener;
  m_state = RemoteServerState::Started;
  QUELT_LOG_INFO(s_logger, "RemoteServer started.");
  return TlmStatus::Success;
}

TlmStatus RemoteServer::Stop() {
  QUELT_LOG_INFO(s_logger, "Stopping remote server.");
  Lock lock(m_mutex);
  if (m_state != RemoteServerState::Started) {
    QUELT_LOG_INFO(s_logger, "RemoteServer already stopped, state: {}.", m_state);
    return TlmStatus::InvalidState;
  }
  if (m_listener) {
    m_listener->close();
  }
  for (const auto& [clientId, entry] : m_connections) {
    (void)clientId;
    entry.m_connection->CloseConnection();
  }
  bool empty = m_connectionLeft.wait_for(lock, std::chrono::milliseconds(s_stopWaitMs),
                                         [this] { return m_connections.empty(); });
  if (!empty) {
    QUELT_LOG_ERROR(s_logger, "Timeout for all connections closed.");
  }
  m_state = RemoteServerState::Inited;
  m_listener.reset();
  auto ipclib = m_ipclib;
  lock.unlock();
  ipclib->uninit();
  QUELT_LOG_INFO(s_logger, "RemoteServer stopped.");
  return TlmStatus::Success;
}

void RemoteServer::HandleOpenedStream(StreamPtr stream) {
  if (!stream) {
    return;
  }
  QUELT_LOG_INFO(s_logger, "Incoming new stream request: {}.", quelt::PeerText{NameOf(stream)});
  auto fields = TlmProtocol::DecodeStreamName(stream->getName());
  if (!fields) {
    QUELT_LOG_ERROR(s_logger, "Invalid stream name: {}.", quelt::PeerText{NameOf(stream)});
    stream->reject(TvIpcStatusCode::InvalidParam);
    return;
  }
  const auto& [type, name, clientId] = *fields;
  if (type == TlmProtocol::s_controlType) {
    HandleControlStream(stream, type, name, clientId);
  } else if (type == TlmProtocol::s_forwarderType || type == TlmProtocol::s_staticforwarderType) {
    HandleForwarderStream(stream, type, name, clientId);
  } else {
    stream->reject(TvIpcStatusCode::InvalidParam);
  }
}

void RemoteServer::HandleControlStream(const StreamPtr& stream, const quelt::PlatformString& type,
                                       const quelt::PlatformString& name,
                                       const quelt::PlatformString& clientId) {
  auto connection = std::make_shared<ClientConnection>(
      m_register, quelt::WeakMethod(this, &RemoteServer::HandleControlStreamClosed), m_loggerGroup,
      m_aclMgr, m_systemInfo, m_sendBound);
  PeerCredentials peer = AclMgr::PeerOf(*stream);
  {
    Lock lock(m_mutex);
    if (m_connections.contains(clientId)) {
      // The live connection keeps its id; a second one could never be reached and its
      // closing would end the first.
      lock.unlock();
      QUELT_LOG_ERROR(s_logger, "Client id {} is already connected, rejected: {}.",
                      quelt::PeerText{clientId}, quelt::PeerText{NameOf(stream)});
      stream->reject(TvIpcStatusCode::InvalidParam);
      return;
    }
    size_t pending = 0;
    for (const auto& [id, entry] : m_connections) {
      (void)id;
      pending += entry.m_uid == peer.uid && !entry.m_connection->HasHandshaken() ? 1 : 0;
    }
    if (pending >= kMaxPendingConnectionsPerUser) {
      lock.unlock();
      QUELT_LOG_ERROR(s_logger,
                      "Too many connections of user {} wait for their handshake, rejected: {}.",
                      peer.uid, quelt::PeerText{NameOf(stream)});
      stream->reject(TvIpcStatusCode::AccessDenied);
      return;
    }
    // Held for this stream while it is accepted, so that a second stream of the same id is
    // refused meanwhile.
    m_connections[clientId] = Entry{connection, peer.uid};
  }
  if (!connection->AcceptStream(stream, type, name, clientId)) {
    stream->reject(TvIpcStatusCode::InvalidParam);
    QUELT_LOG_ERROR(s_logger, "New stream {} is rejected by connection.",
                    quelt::PeerText{NameOf(stream)});
    Lock lock(m_mutex);
    auto entry = m_connections.find(clientId);
    if (entry != m_connections.end() && entry->second.m_connection == connection) {
      m_connections.erase(entry);
    }
    m_connectionLeft.notify_all();
    return;
  }
  QUELT_LOG_INFO(s_logger, "New control stream accepted: {}.", quelt::PeerText{NameOf(stream)});
  bool stopping = false;
  {
    Lock lock(m_mutex);
    stopping = m_state != RemoteServerState::Started;
  }
  if (stopping) {
    // Stop has already asked the connections to close; this one came in meanwhile.
    connection->CloseConnection();
  }
}

void RemoteServer::HandleForwarderStream(const StreamPtr& stream, const quelt::PlatformString& type,
                                         const quelt::PlatformString& name,
                                         const quelt::PlatformString& clientId) {
  std::shared_ptr<ClientConnection> connection = GetConnection(clientId);
  if (!connection) {
    stream->reject(TvIpcStatusCode::InvalidParam);
    QUELT_LOG_ERROR(s_logger, "Not found client id {}, rejected", quelt::PeerText{clientId});
    return;
  }
  if (connection->AcceptStream(stream, type, name, clientId)) {
    QUELT_LOG_INFO(s_logger, "New forwarder stream accepted: {}.", quelt::PeerText{NameOf(stream)});
    return;
  }
  stream->reject(TvIpcStatusCode::InvalidParam);
  QUELT_LOG_ERROR(s_logger, "New stream {} is rejected by connection.",
                  quelt::PeerText{NameOf(stream)});
}

void RemoteServer::HandleControlStreamClosed(StreamPtr stream) {
  auto fields =
      stream ? TlmProtocol::DecodeStreamName(stream->getName())
             : quelt::expected<
                   std::tuple<quelt::PlatformString, quelt::PlatformString, quelt::PlatformString>,
                   TlmStatus>(quelt::unexpect, TlmStatus::InvalidFormat);
  if (!fields) {
    QUELT_LOG_ERROR(s_logger, "Fail to close ClientConnection, stream: {}.",
                    quelt::PeerText{NameOf(stream)});
    return;
  }
  const quelt::PlatformString& clientId = std::get<2>(*fields);
  {
    Lock lock(m_mutex);
    m_connections.erase(clientId);
  }
  m_connectionLeft.notify_all();
  QUELT_LOG_INFO(s_logger, "ClientConnection is removed from connection table for client {}.",
                 quelt::PeerText{clientId});
}

}  // namespace telemetry
