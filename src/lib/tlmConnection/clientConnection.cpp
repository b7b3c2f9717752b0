/*
 * Looks after one client's control stream and the forwarder streams that follow it, from admission
 * to closing. A stream enters through AcceptStream; its peer is checked and, for a forwarder
 * stream, a forwarder is created or looked up whose connector takes the stream over. The handshake
 * on the control stream sets the identifier that later forwarder streams are given, so it has to
 * come before them. The table m_forwarders joins the two closing paths: the control stream's
 * closing waits for it to empty, while a forwarder stream's closing takes its own entry out and
 * signals.
 */
#include "tlmConnection/clientConnection.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/peerText.h"
#include "base/weakMethod.h"
#include "ipc/ipclib/ipclibStream.h"
#include "remoteServer/remoteDiag.h"
#include "remoteServer/remoteForwarder.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "utils/guidutils.h"

namespace telemetry {

namespace {

const auto& s_logger = ClientConnDiag::s_logger;
// In milliseconds, shared by all connections. It is atomic because the setter below takes no lock;
// a changed value also holds for connections that already exist, as it is read when the wait
// begins.
std::atomic<int64_t> s_forwarderCloseWaitMs{11000};

// Takes a null stream and gives an empty name for it, because both accept methods log the name
// before they test the pointer.
quelt::PlatformString NameOf(const ClientConnection::StreamPtr& stream) {
  return stream ? stream->getName() : quelt::PlatformString();
}

}  // namespace

void ClientConnection::SetForwarderCloseWaitForTesting(std::chrono::milliseconds wait) {
  s_forwarderCloseWaitMs = wait.count();
}

ClientConnection::ClientConnection(std::shared_ptr<TrackerRegister> trackerRegister,
                                   CloseCallback onClosed,
                                   std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                                   std::shared_ptr<AclMgr> aclMgr,
                                   std::shared_ptr<SystemInfo> systemInfo,
                                   IpcConnector::SendBound sendBound)
    : m_onClosed(std::move(onClosed)),
      m_loggerGroup(std::move(loggerGroup)),
      m_aclMgr(std::move(aclMgr)),
      m_register(std::move(trackerRegister)),
      m_systemInfo(std::move(systemInfo)),
      m_sendBound(sendBound) {
  // The logger is shared by all connections, so it joins a group only if the group does not have
  // it yet; without a group this step is skipped.
  if (m_loggerGroup && !m_loggerGroup->HasLogger(s_logger) &&
      JoinLoggerGroup(m_loggerGroup, s_logger)) {
    QUELT_LOG_INFO(s_logger, "Logger is added to loggerGroup.");
  }
  QUELT_LOG_INFO(s_logger, "ClientConnection constructed.");
}

ClientConnection::~ClientConnection() {
  QUELT_LOG_INFO(s_logger, "ClientConnection is destructed.");
}

PeerCredentials ClientConnection::GetPeer() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_peer;
}

quelt::PlatformString ClientConnection::GetServerId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_serverId;
}

// A stream counts from just before its connector is asked to accept it until the accept fails or
// its close is handled.
size_t ClientConnection::GetForwarderStreamCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_forwarders.size();
}

bool ClientConnection::AcceptStream(StreamPtr stream, const quelt::PlatformString& type,
                                    const quelt::PlatformString& name,
                                    const quelt::PlatformString& clientId) {
  if (type == TlmProtocol::s_controlType) {
    return AcceptControlStream(std::move(stream), type, name, clientId);
  }
  if (type == TlmProtocol::s_forwarderType || type == TlmProtocol::s_staticforwarderType) {
    return AcceptForwarderStream(std::move(stream), type, name, clientId);
  }
  // The stream is neither accepted nor rejected here, so the caller has to reject it when it sees
  // false.
  QUELT_LOG_INFO(s_logger, "Invalid stream type: {}.", quelt::PeerText{type});
  return false;
}

bool ClientConnection::AcceptControlStream(StreamPtr stream, const quelt::PlatformString& type,
                                           const quelt::PlatformString&,
                                           const quelt::PlatformString& clientId) {
  QUELT_LOG_INFO(s_logger, "Ready to accept control stream: {}.", quelt::PeerText{NameOf(stream)});
  if (!stream || type != TlmProtocol::s_controlType) {
    return false;
  }
  // The control stream is admitted like every other stream of the connection.
  PeerCredentials peer = AclMgr::PeerOf(*stream);
  // Without an access manager no peer can be checked, so the stream is denied rather than let
  // through.
  if (!m_aclMgr || !m_aclMgr->IsAdminOrSignedTvClient(peer)) {
    QUELT_LOG_ERROR(s_logger, "Access is denied on control stream: {}",
                    quelt::PeerText{NameOf(stream)});
    stream->reject(TvIpcStatusCode::AccessDenied);
    return false;
  }

  // Held across the accept, so that a callback on another thread which needs the mutex waits until
  // the fields below are settled. The shared_from_this call needs the connection to be owned by a
  // shared_ptr already.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_controlStream = stream;
  m_clientId = clientId;
  m_peer = peer;
  m_protocol =
      TlmProtocol::MakeFor(stream, shared_from_this(), &ClientConnection::HandleMessageReceived,
                           &ClientConnection::HandleControlStreamClosed, m_loggerGroup);
  // The protocol is stored before the accept because a handshake may follow at once and
  // ProcessHandshake answers through m_protocol. If the accept fails, both pointers are dropped
  // again and the caller gets false, with no reject sent from here.
  if (stream->accept(0, m_protocol->MakeReceiveCallback()) != TvIpcStatusCode::Success) {
    QUELT_LOG_DEBUG(s_logger, "Failed to accept stream: {}.", quelt::PeerText{NameOf(stream)});
    m_controlStream.reset();
    m_protocol.reset();
    return false;
  }
  QUELT_LOG_INFO(s_logger, "Accepted control stream: {}.", quelt::PeerText{NameOf(stream)});
  return true;
}

void ClientConnection::HandleMessageReceived(StreamPtr stream, IpcMsgPtr, TlmOpCode op,
                                             const unsigned char*, unsigned int,
                                             unsigned int invokeId) {
  if (op == TlmOpCode::TlmHandShakeReq) {
    QUELT_LOG_INFO(s_logger, "Received a hand shake message from stream {}.",
                   quelt::PeerText{NameOf(stream)});
    ProcessHandshake(invokeId);
    return;
  }
  // Only the handshake is served on the control stream; any other operation is logged and gets no
  // answer.
  QUELT_LOG_ERROR(s_logger, "Received an unsupported message: {}.",
                  static_cast<int>(static_cast<int16_t>(op)));
}

void ClientConnection::ProcessHandshake(unsigned int invokeId) {
  quelt::PlatformString serverId = guidutils::GuidToString(guidutils::NewGuid());
  std::shared_ptr<TlmProtocol> protocol;
  {
    // The protocol is copied out so that the answer is sent without the mutex, and so that a
    // closing which resets m_protocol meanwhile cannot destroy the object in use.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverId = serverId;
    protocol = m_protocol;
  }
  // The body reads like {"ServerId":"<guid>"}. TlmConnectionClient looks for exactly this key in a
  // handshake answer, so the spelling is part of the protocol.
  std::string body = nlohmann::json{{"ServerId", serverId}}.dump();
  // Before the answer: a client that has it may open its next connection at once, and the
  // server must no longer count this one as waiting for its handshake.
  m_handshaken = true;
  // Null once the control stream's closing has reset it; the handshake is then noted but nothing
  // is sent.
  if (protocol) {
    (void)protocol->SendMessageResponse(TlmOpCode::TlmHandShakeRsp,
                                        reinterpret_cast<const unsigned char*>(body.data()),
                                        static_cast<unsigned int>(body.size()), invokeId);
  }
  QUELT_LOG_INFO(s_logger, "Send back a handshake rsp with serverId.");
}

bool ClientConnection::AcceptForwarderStream(StreamPtr stream, const quelt::PlatformString& type,
                                             const quelt::PlatformString& name,
                                             const quelt::PlatformString&) {
  QUELT_LOG_INFO(s_logger, "Ready to accept forwarder stream: {}", quelt::PeerText{NameOf(stream)});
  if (!stream ||
      (type != TlmProtocol::s_forwarderType && type != TlmProtocol::s_staticforwarderType)) {
    return false;
  }
  if (!m_aclMgr || !m_aclMgr->IsAdminOrSignedTvClient(AclMgr::PeerOf(*stream))) {
    QUELT_LOG_ERROR(s_logger, "Access is denied on forwarder stream: {}",
                    quelt::PeerText{NameOf(stream)});
    stream->reject(TvIpcStatusCode::AccessDenied);
    return false;
  }

  // Read once, so that the forwarder and its connector get the same identifier even if another
  // handshake replaces it meanwhile.
  quelt::PlatformString serverId = GetServerId();
  std::shared_ptr<Forwarder> forwarder;
  bool created = false;
  // A "forwarder" stream gets a new forwarder of its own, while a "staticforwarder" stream must
  // name one that is registered already. If either way fails, `forwarder` stays null and the
  // stream ends in the common rejection below.
  if (type == TlmProtocol::s_forwarderType) {
    // Registered under the stream's full name, which no other client can reuse.
    auto made = m_register
                    ? m_register->CreateForwarder<RemoteForwarder>(
                          stream->getName(), std::string(serverId), m_loggerGroup, m_systemInfo)
                    : quelt::expected<std::shared_ptr<RemoteForwarder>, TlmStatus>(
                          quelt::unexpect, TlmStatus::InvalidState);
    if (made) {
      (*made)->SetSendBound(m_sendBound);
      forwarder = *made;
      created = true;
    }
  } else if (m_register) {
    forwarder = m_register->GetForwarder(name);
  }
  // Null passes through both steps: a missing forwarder, or one that is not an IpcServer, gives no
  // connector and so no accept.
  auto ipcServer = std::dynamic_pointer_cast<IpcServer>(forwarder);
  std::shared_ptr<IpcConnector> connector = ipcServer ? ipcServer->GetConnector() : nullptr;

  bool accepted = false;
  if (connector) {
    // Entered before the accept, so that a close reported right after it finds the entry.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_forwarders[stream] = forwarder;
    }
    connector->SetServerId(serverId);
    accepted = connector->AcceptStream(
        stream, type, name,
        quelt::WeakMethod(this, &ClientConnection::HandleForwarderStreamClosed));
    // The close handler may have taken the entry out already; erasing an absent key does nothing.
    // The signal is for a control stream's closing that may be waiting for the table to empty.
    if (!accepted) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_forwarders.erase(stream);
      m_forwardersGone.notify_all();
    }
  }
  if (!accepted) {
    QUELT_LOG_ERROR(s_logger, "Found no specified forwarder: {}, reject the request.",
                    quelt::PeerText{name});
    stream->reject(TvIpcStatusCode::InvalidParam);
    // The table entry is gone by now, so HandleForwarderStreamClosed would not find the stream and
    // would not unregister the new forwarder. A static forwarder is left alone because `created`
    // is false for it.
    if (created) {
      // Nobody could ever reach it.
      m_register->RemoveForwarder(forwarder->GetName());
    }
    return false;
  }
  QUELT_LOG_INFO(s_logger, "Accepted forwarder stream: {}", quelt::PeerText{NameOf(stream)});
  return true;
}

void ClientConnection::HandleControlStreamClosed(StreamPtr stream) {
  StreamPtr closed;
  {
    Lock lock(m_mutex);
    QUELT_LOG_INFO(s_logger, "Constrol stream closing is notifying: {}.",
                   quelt::PeerText{NameOf(stream)});
    QUELT_LOG_INFO(s_logger, "All the forwarder steams are closing under control stream {}.",
                   quelt::PeerText{NameOf(stream)});
    // The loop only asks the streams to close. HandleForwarderStreamClosed erases entries under
    // the same mutex, so on another thread it cannot change the table while the loop walks it.
    for (const auto& [forwarderStream, forwarder] : m_forwarders) {
      (void)forwarder;
      forwarderStream->close(std::chrono::milliseconds::max());
    }
    // The wait gives the mutex up, which lets the close handlers in. With three streams the table
    // shrinks from 3 to 2, 1 and 0, and only the last signal ends the wait. When the time runs
    // out, closing goes on with the entries that are left.
    bool gone = m_forwardersGone.wait_for(lock, std::chrono::milliseconds(s_forwarderCloseWaitMs),
                                          [this] { return m_forwarders.empty(); });
    if (!gone) {
      QUELT_LOG_ERROR(s_logger, "Timeout for waiting forwarders stopping.");
    }
    QUELT_LOG_INFO(s_logger, "All the forwarder steams are closed under control stream {}.",
                   quelt::PeerText{NameOf(stream)});
    // Moved out, so that a later CloseConnection finds no control stream and merely logs that.
    closed = std::move(m_controlStream);
    m_protocol.reset();
  }
  if (m_onClosed) {
    // If no stored stream was left, for instance after a failed accept, the reported one is passed
    // on, so the owner still learns which stream ended.
    m_onClosed(closed ? closed : stream);
  }
}

void ClientConnection::HandleForwarderStreamClosed(StreamPtr stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto entry = m_forwarders.find(stream);
  if (entry != m_forwarders.end()) {
    // A static forwarder belongs to the daemon and stays registered.
    if (std::dynamic_pointer_cast<RemoteForwarder>(entry->second) && m_register) {
      m_register->RemoveForwarder(entry->second->GetName());
    }
    m_forwarders.erase(entry);
    QUELT_LOG_INFO(s_logger, "Remove forward stream from ClientConnection, stream: {}.",
                   quelt::PeerText{NameOf(stream)});
  }
  // Signalled even when the stream was not in the table; the waiting side tests for emptiness
  // itself, so an extra signal is harmless.
  m_forwardersGone.notify_all();
}

void ClientConnection::CloseConnection() {
  QUELT_LOG_DEBUG(s_logger, "Start to close connection.");
  StreamPtr control;
  quelt::PlatformString clientId;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied, not moved: HandleControlStreamClosed still needs the member to hand the stream to
    // the close callback.
    control = m_controlStream;
    clientId = m_clientId;
  }
  // Closed outside the mutex: the stopping thread then holds no lock of this connection while
  // the library works, and the closing of the streams on the library's queue never waits on it.
  if (control) {
    control->close(std::chrono::milliseconds::max());
  } else {
    QUELT_LOG_DEBUG(s_logger, "Control stream for client {} has already closed.",
                    quelt::PeerText{clientId});
  }
}

}  // namespace telemetry
