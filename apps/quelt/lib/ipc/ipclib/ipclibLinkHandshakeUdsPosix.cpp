/*
 * Runs the opening exchange of a socket as a small state machine driven by read and write events.
 * The client goes from Ready through sendStep to DidSend, then through recvStep to DidRComplete.
 * The server reads first, the fixed block and then the name, reaches DidReceive, and answers
 * through sendStep once its owner has called sendHandshakeMsg. Both end in Shutdown through
 * completeHandshake, whether by success or abort. The steps run under m_mutex, which is released
 * around each callback to the owner and while waits are closed, so state has to be checked again
 * afterwards.
 */
#include "ipc/ipclib/ipclibLinkHandshakeUdsPosix.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTrace.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

namespace {
// Read when a server handshake starts listening, so a change affects only handshakes that listen
// later.
std::atomic<int64_t> s_serverTimeoutMs{5000};
}

void TvIpclibLinkHandshakeUdsPosix::setServerTimeoutForTesting(std::chrono::milliseconds timeout) {
  s_serverTimeoutMs = timeout.count();
}

std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> TvIpclibLinkHandshakeUdsPosix::makeServer(
    const _GUID& ep, const TaskExecutorPtr& executor, SharedSocket socket,
    const PeerCredentials& peer, Callback onRecvPeerInfo, Callback onAbort, Callback onComplete) {
  auto h = std::make_shared<TvIpclibLinkHandshakeUdsPosix>(ConstructorKey(), Side::Server, ep,
                                                           executor, std::move(socket));
  h->m_peer = peer;
  h->m_onRecvPeerInfo = std::move(onRecvPeerInfo);
  h->m_onAbort = std::move(onAbort);
  h->m_onComplete = std::move(onComplete);
  return h;
}

std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> TvIpclibLinkHandshakeUdsPosix::makeClient(
    const _GUID& ep, const TaskExecutorPtr& executor, SharedSocket socket,
    std::shared_ptr<TvIpclibLink> link, std::shared_ptr<TvIpclibStream> stream, uint32_t version,
    Callback onRecvPeerInfo, Callback onAbort, Callback onComplete) {
  auto h = std::make_shared<TvIpclibLinkHandshakeUdsPosix>(ConstructorKey(), Side::Client, ep,
                                                           executor, std::move(socket));
  // The result is not checked here; a caller learns of an unusable peer from getPeerPid, which
  // rejects a pid of zero or below.
  uint32_t err = 0;
  (void)getPeerCredentials(h->m_socket.get(), h->m_peer, err);
  h->m_link = std::move(link);
  h->m_stream = std::move(stream);
  h->m_version = version;
  h->m_onRecvPeerInfo = std::move(onRecvPeerInfo);
  h->m_onAbort = std::move(onAbort);
  h->m_onComplete = std::move(onComplete);
  return h;
}

TvIpclibLinkHandshakeUdsPosix::TvIpclibLinkHandshakeUdsPosix(ConstructorKey, Side side,
                                                             const _GUID& ep,
                                                             const TaskExecutorPtr& executor,
                                                             SharedSocket socket)
    : m_side(side), m_ep(ep), m_socket(std::move(socket)), m_executor(executor) {}

// No lock is needed: the last reference is gone, so the weak pointers held by the waits and the
// timer can no longer be turned into a live object.
TvIpclibLinkHandshakeUdsPosix::~TvIpclibLinkHandshakeUdsPosix() {
  m_timer.close();
  m_readWait.close();
  m_writeWait.close();
}

TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::listenHandshakeMsg() {
  Lock lock(m_mutex);
  TVIPC_TRACE(getLib, "> ep: {}, state: {}, socket: {}", GuidTrace{m_ep}, m_state, m_socket.get());
  TaskExecutorPtr executor = m_executor.lock();
  if (!executor) {
    return TvIpcStatusCode::InvalidState;
  }
  // The events hold the handshake weakly. A shared reference would form a cycle, since the
  // handshake owns the waits that own these functions.
  std::weak_ptr<TvIpclibLinkHandshakeUdsPosix> weak = weak_from_this();
  m_readWait = IpcWait::make(executor, m_socket.get(), IpcWait::Kind::Read, [weak] {
    if (auto self = weak.lock())
      self->onReadable();
  });
  if (!m_readWait) {
    return TvIpcStatusCode::Unexpected;
  }
  // Only the server arms a timer; it covers the whole exchange, including the time the owner takes
  // to give its verdict.
  if (m_side == Side::Server) {
    m_timer = IpcTimer::make(executor, [weak] {
      if (auto self = weak.lock())
        self->onTimeout();
    });
    m_timer.start(std::chrono::milliseconds(s_serverTimeoutMs.load()));
  }
  m_readWait.start();
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::sendHandshakeMsg(TvIpcStatusCode status) {
  Lock lock(m_mutex);
  TVIPC_TRACE(getLib, "> ep: {}, state: {}, socket: {}", GuidTrace{m_ep}, m_state, m_socket.get());
  TaskExecutorPtr executor = m_executor.lock();
  if (!executor || m_state == HandshakeStateShutdown) {
    // Ended already (aborted or timed out): no verdict is recorded, so the
    // abort path never takes this handshake for an accepted one.
    return TvIpcStatusCode::InvalidState;
  }
  // On the server this is the verdict written into the reply. On the client it is a placeholder
  // that parseRecvBlock overwrites with the server's verdict.
  m_status = status;
  std::weak_ptr<TvIpclibLinkHandshakeUdsPosix> weak = weak_from_this();
  m_writeWait = IpcWait::make(executor, m_socket.get(), IpcWait::Kind::Write, [weak] {
    if (auto self = weak.lock())
      self->onWritable();
  });
  if (!m_writeWait) {
    return TvIpcStatusCode::Unexpected;
  }
  m_writeWait.start();
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::getPeerPid(uint32_t& pid) {
  // Read without the mutex, because m_peer is written only in the factories, before the handshake
  // is handed out.
  if (m_peer.pid <= 0) {
    return TvIpcStatusCode::Unexpected;
  }
  pid = static_cast<uint32_t>(m_peer.pid);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::getPeerAuthInfo(uint32_t& pid,
                                                               std::string& userName) {
  TvIpcStatusCode status = getPeerPid(pid);
  if (status != TvIpcStatusCode::Success) {
    return status;
  }
  return lookupUserName(m_peer.uid, userName);
}

// Enter with the lock held; it is released on return. Both end callbacks are cleared before the
// chosen one runs, so a late event finds nothing left to call, and whatever they captured is let
// go. The caller must hold a shared reference for shared_from_this.
void TvIpclibLinkHandshakeUdsPosix::abort(Lock& lock) {
  completeHandshake(lock);
  Callback onAbort = std::move(m_onAbort);
  m_onAbort = nullptr;
  m_onComplete = nullptr;
  lock.unlock();
  if (onAbort)
    onAbort(shared_from_this());
}

void TvIpclibLinkHandshakeUdsPosix::onReadable() {
  Lock lock(m_mutex);
  TvIpcStatusCode status = recvStep(lock);
  // Success also covers a partial read that is waiting for more. InvalidState means the handshake
  // has already ended, so there is nothing to abort.
  if (status == TvIpcStatusCode::Success || status == TvIpcStatusCode::InvalidState) {
    return;
  }
  abort(lock);
}

void TvIpclibLinkHandshakeUdsPosix::onWritable() {
  Lock lock(m_mutex);
  if (sendStep(lock) != TvIpcStatusCode::Success) {
    abort(lock);
  }
}

void TvIpclibLinkHandshakeUdsPosix::onTimeout() {
  Lock lock(m_mutex);
  // The timer may fire just as the handshake finishes; whichever takes the mutex first decides the
  // outcome.
  if (m_state == HandshakeStateShutdown) {
    return;
  }
  TVIPC_TRACE(getLib, "- ep: {}, state: {}, socket: {}, handshake timed out", GuidTrace{m_ep},
              m_state, m_socket.get());
  abort(lock);
}

// Builds the whole outgoing message once. A server's is the bare block; a client's has the stream
// name behind it, so a five-letter name gives 40 + 5 + 1 = 46 bytes and a nameLength of 6. Link
// and stream must be present on both sides, which for a server means setLinkAndStream has to come
// before the first write event, even when the verdict is a refusal.
TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::createHandshakeMsgBlock() {
  if (!m_link || !m_stream) {
    return TvIpcStatusCode::Unexpected;
  }
  std::string name;
  uint32_t size = kHandshakeBlockSize;
  if (m_side == Side::Client) {
    name = m_stream->getName();
    if (name.empty()) {
      return TvIpcStatusCode::Unexpected;
    }
    size = static_cast<uint32_t>(kHandshakeBlockSize + name.size() + 1);
  }
  auto block = std::make_unique<TvIpclibLinkBufferUdsPosix>(size);
  if (!block->isValid()) {
    return TvIpcStatusCode::OutOfMemory;
  }
  TvIpclibHandshakeBlock b;
  b.senderVersion = kHandshakeVersion;
  b.clientVersion = m_version;
  b.linkId = m_link->getId();
  b.linkFlags = m_link->getFlags();
  b.streamId = m_stream->getId();
  b.streamFlags = m_stream->getFlags();
  if (m_side == Side::Server) {
    b.status = static_cast<uint32_t>(m_status);
  } else {
    b.nameLength = static_cast<uint32_t>(name.size() + 1);
    std::memcpy(block->getBufferPtr() + kHandshakeBlockSize, name.data(), name.size());
  }
  encodeHandshakeBlock(b, block->getBufferPtr());
  // Marks the bytes as data to send; sendStep works from the remaining data size.
  block->addDataSize(size);
  m_sendBlock = std::move(block);
  return TvIpcStatusCode::Success;
}

// Sends as much as the socket takes and returns Success both when finished and when more is to
// come. Any other status makes onWritable abort.
TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::sendStep(Lock& lock) {
  const bool server = m_side == Side::Server;
  // A server may write only after it has read the client's message, and a client only as its first
  // act; a write event in another state is an error.
  if (server ? m_state != HandshakeStateDidReceive : m_state != HandshakeStateReady) {
    return TvIpcStatusCode::Unexpected;
  }
  // The block survives between events, so a partial send continues where it stopped: if 30 of 46
  // bytes go out, the next event sends the remaining 16.
  if (!m_sendBlock) {
    TvIpcStatusCode status = createHandshakeMsgBlock();
    if (status != TvIpcStatusCode::Success)
      return status;
  }
  const ssize_t n = socketSend(m_socket.get(), m_sendBlock->getRemainingDataPtr(),
                               m_sendBlock->getRemainingDataSize());
  if (n > 0) {
    m_sendBlock->processDataSize(static_cast<uint32_t>(n));
    if (m_sendBlock->getRemainingDataSize() > 0) {
      m_writeWait.start();
      return TvIpcStatusCode::Success;
    }
    m_state = server ? HandshakeStateDidRComplete : HandshakeStateDidSend;
    // The server is done once its reply is out. The client has only reached DidSend and completes
    // in recvStep.
    if (server && m_onComplete) {
      TVIPC_TRACE(getLib, "- ep: {}, socket: {}, state: {}, will trigger onComplete",
                  GuidTrace{m_ep}, m_socket.get(), m_state);
      completeHandshake(lock);
      Callback onComplete = std::move(m_onComplete);
      m_onComplete = nullptr;
      m_onAbort = nullptr;
      lock.unlock();
      onComplete(shared_from_this());
      lock.lock();
    }
    return TvIpcStatusCode::Success;
  }
  // The socket was not ready or the call was interrupted: wait for the next write event rather
  // than fail.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    m_writeWait.start();
    return TvIpcStatusCode::Success;
  }
  // Saved before tracing, which could change errno.
  const int err = n < 0 ? errno : 0;
  TVIPC_TRACE(getLib, "- state: {}, len: {} errno: {}", m_state, n, err);
  return n == 0 ? TvIpcStatusCode::Abort : posixStatusToIpcStatus(err);
}

// Called only with a full buffer, twice on a server whose client sends a name: first for the fixed
// block, then with m_nameStage set for the name.
TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::parseRecvBlock() {
  if (m_nameStage) {
    if (m_recvMsgBlock->getDataSize() == 0) {
      return TvIpcStatusCode::BufferTooSmall;
    }
    const char* bytes = reinterpret_cast<const char*>(m_recvMsgBlock->getBufferPtr());
    // The length is bounded by the data received, so a name without its zero byte cannot be read
    // past the end. With a zero byte inside, the name stops there: 6 bytes holding "audio" and a
    // zero give 5 characters.
    m_peerStreamName.assign(bytes, strnlen(bytes, m_recvMsgBlock->getDataSize()));
    return TvIpcStatusCode::Success;
  }
  if (m_recvMsgBlock->getDataSize() != kHandshakeBlockSize) {
    return TvIpcStatusCode::Unexpected;
  }
  const TvIpclibHandshakeBlock b = decodeHandshakeBlock(m_recvMsgBlock->getBufferPtr());
  m_peerLinkId = b.linkId;
  m_peerLinkFlags = b.linkFlags;
  m_peerStreamId = b.streamId;
  m_peerStreamFlags = b.streamFlags;
  // The two sides keep different fields: a server adopts the client's version as m_version and
  // leaves m_peerVersion at 0, while a client fills m_peerVersion and takes the verdict.
  if (m_side == Side::Server) {
    m_version = b.clientVersion;
    m_nameLength = b.nameLength;
  } else {
    m_peerVersion = b.senderVersion;
    m_status = static_cast<TvIpcStatusCode>(b.status);
  }
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::recvStep(Lock& lock) {
  const bool server = m_side == Side::Server;
  if (m_state == HandshakeStateShutdown) {
    return TvIpcStatusCode::InvalidState;
  }
  // A server stays in Ready through both read stages. A client accepts input only after its own
  // message is fully sent, so a reply or a hang-up seen earlier fails the handshake.
  if (server ? m_state != HandshakeStateReady : m_state != HandshakeStateDidSend) {
    return TvIpcStatusCode::Unexpected;
  }
  if (!m_recvMsgBlock) {
    m_recvMsgBlock = std::make_unique<TvIpclibLinkBufferUdsPosix>(kHandshakeBlockSize);
  }
  // Never more than the block has room for: what the peer sends after its
  // handshake belongs to the link.
  const ssize_t n = socketRecv(m_socket.get(), m_recvMsgBlock->getRemainingBufferPtr(),
                               m_recvMsgBlock->getRemainingBufferSize());
  if (n > 0) {
    m_recvMsgBlock->addDataSize(static_cast<uint32_t>(n));
    // A stream socket may deliver the message in pieces: after 25 of 40 bytes, 15 are still
    // missing, so the wait is started again and the same buffer is filled further.
    if (m_recvMsgBlock->getRemainingBufferSize() > 0) {
      m_readWait.start();
      return TvIpcStatusCode::Success;
    }
  } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    m_readWait.start();
    return TvIpcStatusCode::Success;
  } else {
    const int err = n < 0 ? errno : 0;
    TVIPC_TRACE(getLib, "- state: {}, recv len: {}, errno: {}", m_state, n, err);
    // A receive of 0 means the peer closed its end before the message was complete.
    return n == 0 ? TvIpcStatusCode::Abort : posixStatusToIpcStatus(err);
  }
  TvIpcStatusCode status = parseRecvBlock();
  if (status != TvIpcStatusCode::Success) {
    return status;
  }
  if (server) {
    if (!m_nameStage && m_nameLength > 0) {
      // Checked before the allocation, so the length a peer announces cannot demand an arbitrarily
      // large buffer. The extra one is for the zero byte.
      if (m_nameLength > kMaxStreamNameSize + 1) {
        TVIPC_TRACE(getLib, "- ep: {}, socket: {}, stream name of {} bytes refused",
                    GuidTrace{m_ep}, m_socket.get(), m_nameLength);
        return TvIpcStatusCode::ProtocolError;
      }
      m_nameStage = true;
      // The new buffer has exactly the announced size, so this read too stops at the end of the
      // handshake. A length of 0 skips this stage and leaves the name empty.
      m_recvMsgBlock = std::make_unique<TvIpclibLinkBufferUdsPosix>(m_nameLength);
      if (!m_recvMsgBlock->isValid()) {
        return TvIpcStatusCode::OutOfMemory;
      }
      m_readWait.start();
      return TvIpcStatusCode::Success;
    }
    m_state = HandshakeStateDidReceive;
  } else {
    m_state = HandshakeStateDidRComplete;
  }
  if (m_onRecvPeerInfo) {
    TVIPC_TRACE(getLib, "- ep: {}, socket: {}, state: {}, will trigger onRecvPeerInfo",
                GuidTrace{m_ep}, m_socket.get(), m_state);
    // Copied and run without the mutex, because the owner calls the locking getters from it and,
    // on a server, sendHandshakeMsg, which would deadlock otherwise.
    Callback onRecvPeerInfo = m_onRecvPeerInfo;
    lock.unlock();
    onRecvPeerInfo(shared_from_this());
    lock.lock();
  }
  // The state is tested again because the handshake may have ended while the lock was released.
  if (!server && m_state == HandshakeStateDidRComplete && m_onComplete) {
    completeHandshake(lock);
    Callback onComplete = std::move(m_onComplete);
    m_onComplete = nullptr;
    m_onAbort = nullptr;
    lock.unlock();
    onComplete(shared_from_this());
    lock.lock();
  }
  return TvIpcStatusCode::Success;
}

// Enter with the lock held; it is held again on return but released in between. Shutdown is set
// first, so an event that gets in during that gap sees a finished handshake, and a second call
// does nothing.
void TvIpclibLinkHandshakeUdsPosix::completeHandshake(Lock& lock) {
  if (m_state == HandshakeStateShutdown) {
    return;
  }
  m_state = HandshakeStateShutdown;
  m_readWait.stop();
  m_writeWait.stop();
  m_timer.stop();
  // Moved to locals so that closing needs no access to the members. The event functions take
  // m_mutex, so a close that waited for a running one would deadlock if the mutex were still held.
  IpcWait readWait = std::move(m_readWait);
  IpcWait writeWait = std::move(m_writeWait);
  IpcTimer timer = std::move(m_timer);
  m_readWait = IpcWait();
  m_writeWait = IpcWait();
  m_timer = IpcTimer();
  lock.unlock();
  readWait.close();
  writeWait.close();
  timer.close();
  lock.lock();
  TVIPC_TRACE(getLib, "< ep: {}, state: {}, socket: {}", GuidTrace{m_ep}, m_state, m_socket.get());
}

std::string TvIpclibLinkHandshakeUdsPosix::getPeerStreamName() const {
  Lock lock(m_mutex);
  return m_peerStreamName;
}
uint32_t TvIpclibLinkHandshakeUdsPosix::getVersion() const {
  Lock lock(m_mutex);
  return m_version;
}
uint32_t TvIpclibLinkHandshakeUdsPosix::getPeerVersion() const {
  Lock lock(m_mutex);
  return m_peerVersion;
}
uint64_t TvIpclibLinkHandshakeUdsPosix::getPeerLinkId() const {
  Lock lock(m_mutex);
  return m_peerLinkId;
}
uint32_t TvIpclibLinkHandshakeUdsPosix::getPeerLinkFlags() const {
  Lock lock(m_mutex);
  return m_peerLinkFlags;
}
uint64_t TvIpclibLinkHandshakeUdsPosix::getPeerStreamId() const {
  Lock lock(m_mutex);
  return m_peerStreamId;
}
uint32_t TvIpclibLinkHandshakeUdsPosix::getPeerStreamFlags() const {
  Lock lock(m_mutex);
  return m_peerStreamFlags;
}
TvIpcStatusCode TvIpclibLinkHandshakeUdsPosix::getStatus() const {
  Lock lock(m_mutex);
  return m_status;
}
SharedSocket TvIpclibLinkHandshakeUdsPosix::getSocket() const {
  // Needs no lock, since m_socket is const and set in the constructor.
  return m_socket;
}
std::shared_ptr<TvIpclibLink> TvIpclibLinkHandshakeUdsPosix::getLink() const {
  Lock lock(m_mutex);
  return m_link;
}
std::shared_ptr<TvIpclibStream> TvIpclibLinkHandshakeUdsPosix::getStream() const {
  Lock lock(m_mutex);
  return m_stream;
}
// For the server's owner, which learns the stream only from the peer's message; a client already
// gets both in makeClient.
void TvIpclibLinkHandshakeUdsPosix::setLinkAndStream(std::shared_ptr<TvIpclibLink> link,
                                                     std::shared_ptr<TvIpclibStream> stream) {
  Lock lock(m_mutex);
  m_link = std::move(link);
  m_stream = std::move(stream);
}
TvIpclibHandshakeState TvIpclibLinkHandshakeUdsPosix::getState() const {
  Lock lock(m_mutex);
  return m_state;
}

}  // namespace quelt::ipc
