/*
 * Binds and listens on the endpoint's socket path, then takes each incoming connection from accept
 * to a running link. The accept wait hands a new socket to acceptConnection, which registers a
 * server handshake in m_pending and lets it drive the rest through callbacks. onRemoteInfoRecv
 * builds the link and its first stream, offers them to the library and sends back the verdict;
 * onRemoteConnectionComplete then starts the link, or onRemoteConnectionAbort undoes it.
 * Membership in m_pending decides who owns the outcome: stop swaps the list out and fails those
 * links, and a completion that no longer finds its handshake there leaves the link alone.
 */
#include "ipc/ipclib/ipclibLinkListenerUdsPosix.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/ipclib/ipclibLinkHandshakeUdsPosix.h"
#include "ipc/ipclib/ipclibLinkUdsPosix.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

namespace {

const char* refusalText(BindRefusal r) {
  switch (r) {
    case BindRefusal::PathTooLong:
      return "the socket path is too long";
    case BindRefusal::PathMalformed:
      return "the socket path is malformed";
    case BindRefusal::GrandparentUnsafe:
      return "grandparent directory is not a sticky root-owned directory.";
    case BindRefusal::ParentNotOwned:
      return "parent is not owned by us.";
    case BindRefusal::ParentNotDirectory:
      return "parent is not a directory.";
    case BindRefusal::ParentWrongMode:
      return "parent has wrong permissions.";
    case BindRefusal::NodeNotOwned:
      return "socket node is not owned by us.";
    // BindRefusal::Ok ends up here too: start passes it in as the initial value, so a bind that
    // fails without naming a refusal is traced as a system error.
    default:
      return "system error";
  }
}

}  // namespace

std::shared_ptr<TvIpclibLinkListenerUdsPosix> TvIpclibLinkListenerUdsPosix::make(
    const _GUID& ep, uint32_t flags, const TaskExecutorPtr& executor,
    TvIpclibIncomingStreamCallback onIncomingStream, TvIpclibLinkOpenedCallback onLinkOpened,
    TvIpclibLinkClosedCallback onLinkClosed) {
  // The listener has to be owned by a shared_ptr, because start, acceptConnection and
  // onRemoteInfoRecv call shared_from_this().
  return std::shared_ptr<TvIpclibLinkListenerUdsPosix>(
      new TvIpclibLinkListenerUdsPosix(ep, flags, executor, std::move(onIncomingStream),
                                       std::move(onLinkOpened), std::move(onLinkClosed)));
}

TvIpclibLinkListenerUdsPosix::~TvIpclibLinkListenerUdsPosix() {
  TVIPC_TRACE(getListener, "- ep: {}", GuidTrace{m_ep});
  // stop can run from the destructor because neither it nor abandon calls shared_from_this(),
  // which would throw at this point.
  uint32_t platformError = 0;
  (void)stop(platformError);
  m_acceptWait.close();
}

// Counts handshakes still under way. One leaves the count before its link is started, so a running
// link is never included.
size_t TvIpclibLinkListenerUdsPosix::getPendingHandshakeCount() const {
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  return m_pending.size();
}

// The mutex is held from storing the socket until the wait is armed, so a concurrent stop sees
// either nothing started or a complete listener. m_running turns true only on full success.
TvIpcStatusCode TvIpclibLinkListenerUdsPosix::start(uint32_t& platformError) {
  TVIPC_TRACE(getListener, "> ep: {}", GuidTrace{m_ep});
  platformError = 0;
  const std::string path = endpointSocketPath(m_ep);
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platformError = static_cast<uint32_t>(errno);
    status = posixStatusToIpcStatus(errno);
  } else {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_socket.reset(fd);
    BindRefusal refusal = BindRefusal::Ok;
    status = safeBindUnixDomainSocket(fd, path, platformError, refusal);
    if (status != TvIpcStatusCode::Success) {
      TVIPC_TRACE(getListener, "- ep: {}, {} {}", GuidTrace{m_ep}, path, refusalText(refusal));
    } else if (::listen(fd, 2048) != 0) {
      platformError = static_cast<uint32_t>(errno);
      TVIPC_TRACE(getListener, "- ep {}, failed to listen connection.", GuidTrace{m_ep});
      status = posixStatusToIpcStatus(errno);
    } else {
      (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
      TaskExecutorPtr executor = m_executor.lock();
      // The accept wait is a member of the listener, so a strong pointer in its handler would form
      // a cycle and keep the listener alive for good.
      std::weak_ptr<TvIpclibLinkListenerUdsPosix> weak =
          std::static_pointer_cast<TvIpclibLinkListenerUdsPosix>(shared_from_this());
      if (executor) {
        // Each firing accepts one connection and then arms the wait again, even if the accept
        // failed. The re-arm happens under the mutex and only while m_running is set, so a handler
        // that was busy accepting during a stop cannot revive the wait afterwards.
        m_acceptWait = IpcWait::make(executor, fd, IpcWait::Kind::Read, [weak] {
          if (auto self = weak.lock()) {
            (void)self->acceptRemoteConnection();
            std::unique_lock<std::shared_mutex> l(self->m_mutex);
            if (self->m_running)
              self->m_acceptWait.start();
          }
        });
      }
      // The wait is empty when the executor has already gone, or when it could not be made.
      if (!m_acceptWait) {
        status = TvIpcStatusCode::InvalidState;  // the library is stopping
      } else {
        m_running = true;
        m_acceptWait.start();
      }
    }
  }
  if (status != TvIpcStatusCode::Success) {
    TVIPC_TRACE(getListener, "< ep: {}, posix error: {}, status: {}", GuidTrace{m_ep},
                platformError, status);
  } else {
    TVIPC_TRACE(getListener, "< ep: {}, status: {}", GuidTrace{m_ep}, status);
  }
  return status;
}

TvIpcStatusCode TvIpclibLinkListenerUdsPosix::stop(uint32_t&) {
  TVIPC_TRACE(getListener, "> ep: {}", GuidTrace{m_ep});
  std::vector<Handshake> pending;
  {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    // Swapping the list out under the mutex takes these handshakes away from their callbacks: a
    // completion that arrives later gets false from removePending and does not start a link that
    // is being failed here. A second stop finds an empty list and abandons nothing.
    pending.swap(m_pending);
    m_running = false;
    m_acceptWait.stop();
  }
  // Outside the mutex: a handshake's close waits for its handlers. A dropped
  // handshake never completes, so a link it already made is failed here.
  for (const auto& h : pending)
    abandon(h);
  pending.clear();
  TVIPC_TRACE(getListener, "< ep: {}, status: {}", GuidTrace{m_ep}, TvIpcStatusCode::Success);
  return TvIpcStatusCode::Success;
}

// There is no separate accept step, since start has already armed the wait that takes connections.
TvIpcStatusCode TvIpclibLinkListenerUdsPosix::accepting(uint32_t& platformError) {
  platformError = 0;
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkListenerUdsPosix::acceptRemoteConnection() {
  int listenFd;
  {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    listenFd = m_socket.get();
  }
  // Runs without the mutex, on a copied descriptor. The listening socket is non-blocking, so if
  // the connection went away after the readiness event this fails at once and does not stall the
  // queue.
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    TVIPC_TRACE(getListener, "- ep: {}, accept failed: {}", GuidTrace{m_ep}, std::strerror(errno));
    return TvIpcStatusCode::Unexpected;
  }
  SharedSocket socket(fd);
  configureUnixSocket(fd);
  PeerCredentials peer;
  uint32_t err = 0;
  (void)getPeerCredentials(fd, peer, err);
  acceptConnection(std::move(socket), peer);
  return TvIpcStatusCode::Success;
}

void TvIpclibLinkListenerUdsPosix::acceptConnection(SharedSocket socket,
                                                    const PeerCredentials& peer) {
  TVIPC_TRACE(getListener, "- ep: {}, socket: {} create handshake to exchange info",
              GuidTrace{m_ep}, socket.get());
  // The listener holds the handshake in m_pending and the handshake holds these callbacks, so
  // strong captures would keep both alive.
  std::weak_ptr<TvIpclibLinkListenerUdsPosix> weak =
      std::static_pointer_cast<TvIpclibLinkListenerUdsPosix>(shared_from_this());
  auto handshake = TvIpclibLinkHandshakeUdsPosix::makeServer(
      m_ep, m_executor.lock(), socket, peer,
      [weak](Handshake h) {
        // With the listener gone there is no link to fail yet, because only onRemoteInfoRecv
        // creates one. The two callbacks below can come after that, so they abandon the handshake
        // instead.
        if (auto self = weak.lock())
          self->onRemoteInfoRecv(h);
      },
      [weak](Handshake h) {
        if (auto self = weak.lock()) {
          self->onRemoteConnectionAbort(h);
        } else {
          abandon(h);
        }
      },
      [weak](Handshake h) {
        if (auto self = weak.lock()) {
          self->onRemoteConnectionComplete(h);
        } else {
          abandon(h);
        }
      });
  {
    // The handshake must be in the list before it starts listening. Otherwise a quick completion
    // would not find it, would take that for a stop, and would never start the link.
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_pending.push_back(handshake);
  }
  (void)handshake->listenHandshakeMsg();
}

// Runs when the peer's details have arrived. Every path ends in sendHandshakeMsg with the verdict,
// so a refusal is also reported; each failing branch undoes just the steps that had succeeded
// before it.
void TvIpclibLinkListenerUdsPosix::onRemoteInfoRecv(const Handshake& handshake) {
  const std::string name = handshake->getPeerStreamName();
  TVIPC_TRACE(getListener, "- ep: {}, receive peer linkID: {:#x}, streamID: {:#x} streamName: {}",
              GuidTrace{m_ep}, handshake->getPeerLinkId(), handshake->getPeerStreamId(), name);
  TvIpcStatusCode verdict = TvIpcStatusCode::Success;
  TaskExecutorPtr executor = m_executor.lock();
  std::shared_ptr<TvIpclibLinkUdsPosix> link;
  std::shared_ptr<TvIpclibStream> stream;
  uint32_t pid = 0;
  std::string userName;
  if (!executor) {
    verdict = TvIpcStatusCode::InvalidState;
  } else if ((verdict = handshake->getPeerAuthInfo(pid, userName)) != TvIpcStatusCode::Success) {
    TVIPC_TRACE(getListener, "- ep: {}, peer linkID: {:#x}, failed to peer auth info.",
                GuidTrace{m_ep}, handshake->getPeerLinkId());
  } else {
    TVIPC_TRACE(getLib, "- ep: {}, clientPid: {}, clientUsername: {}", GuidTrace{m_ep}, pid,
                userName);
    // Only the upper 16 bits come from the peer; the lower half is set locally. Peer flags of
    // 0x00030005 become 0x00030000 with the ListenerLink bit added, so a peer cannot choose the
    // low flags. The stream flags below are masked the same way.
    const uint32_t linkFlags =
        (handshake->getPeerLinkFlags() & 0xFFFF0000u) | bit(TvIpclibLinkFlag::ListenerLink);
    link = TvIpclibLinkUdsPosix::makeAccepted(m_ep, linkFlags, m_onLinkClosed, shared_from_this(),
                                              DEFAULT_CHANNEL_SIZE, handshake->getVersion(),
                                              handshake->getPeerLinkId(), pid, userName,
                                              bit(TvIpclibPeerInfoTrustFlag::PeerProcessId) |
                                                  bit(TvIpclibPeerInfoTrustFlag::PeerUserName));
    link->setPeerUserId(handshake->getPeerUserId());
    (void)link->connecting();
    // The link gets the socket while the handshake is still using it. They do not compete for
    // bytes, because the link reads nothing until start arms its receive wait.
    link->setSocket(handshake->getSocket());
    stream = TvIpclibStream::makeIncoming(
        m_ep, PlatformString(name), handshake->getPeerStreamFlags() & 0xFFFF0000u,
        handshake->getVersion(), handshake->getPeerStreamId(), executor, link);
    // Recorded before the link is offered to the library, so that a stop or abort from here on can
    // find it through getLink and release it.
    handshake->setLinkAndStream(link, stream);
    TVIPC_TRACE(getLib, "- ep: {}, serverLinkId: {:#x}, serverStreamId: {:#x}", GuidTrace{m_ep},
                link->getId(), stream->getId());
    if ((verdict = link->addStream(stream)) != TvIpcStatusCode::Success) {
      TVIPC_TRACE(getListener, "- ep: {}, failed to add stream {:#x} to link {:#x}.",
                  GuidTrace{m_ep}, stream->getId(), link->getId());
      // The link was not yet offered to m_onLinkOpened, so there is no closed callback to make.
      stream->shutdown();
    } else if ((verdict = m_onLinkOpened ? m_onLinkOpened(link) : TvIpcStatusCode::NotFound) !=
               TvIpcStatusCode::Success) {
      TVIPC_TRACE(getListener, "- ep: {}, failed to open link {:#x}.", GuidTrace{m_ep},
                  link->getId());
      (void)link->eraseStream(stream);
      // The opened callback refused the link (or none is set, which counts as NotFound), so the
      // stream is detached and ended without calling m_onLinkClosed.
      stream->shutdown();
    } else if ((verdict = connectStream(stream, false)) != TvIpcStatusCode::Success) {
      TVIPC_TRACE(getListener, "- ep: {}, stream {:#x} is rejected for reason {}.", GuidTrace{m_ep},
                  stream->getId(), verdict);
      // Here the opened callback had accepted the link, so the release must also go through
      // m_onLinkClosed.
      releaseAccepted(link, stream);
    }
  }
  // The verdict is checked as well because for any other verdict the branches above have already
  // cleaned up, and a second release would repeat the closed callback.
  if (handshake->sendHandshakeMsg(verdict) != TvIpcStatusCode::Success && link &&
      verdict == TvIpcStatusCode::Success) {
    // The handshake ended (its time ran out) while the stream was being
    // offered: the reply will never go out, so the accepted link and stream
    // are released here rather than left in the library's tables.
    TVIPC_TRACE(getListener, "- ep: {}, close link {:#x} for failed handshake.", GuidTrace{m_ep},
                link->getId());
    releaseAccepted(link, stream);
  }
}

void TvIpclibLinkListenerUdsPosix::releaseAccepted(const std::shared_ptr<TvIpclibLink>& link,
                                                   const std::shared_ptr<TvIpclibStream>& stream) {
  // The link never started: it leaves the library's tables and its stream
  // ends; the connection closes with its last owner.
  (void)link->eraseStream(stream);
  if (m_onLinkClosed)
    m_onLinkClosed(link);
  stream->shutdown();
}

void TvIpclibLinkListenerUdsPosix::abandon(const Handshake& handshake) {
  // The link may already be in the library's tables; failing it takes it
  // out (through its closed callback) and ends its stream.
  if (auto link = handshake->getLink()) {
    // A handshake that never received the peer's details has no link and is skipped. linkError
    // returns early on a link that is closed or shutting down, so failing one twice does no harm.
    link->linkError();
  }
}

void TvIpclibLinkListenerUdsPosix::onRemoteConnectionComplete(const Handshake& handshake) {
  TaskExecutorPtr executor = m_executor.lock();
  // Without an executor the link cannot be started, so it is failed instead.
  if (!executor) {
    abandon(handshake);
    removePending(handshake);
    return;
  }
  // The handshake leaves the pending list before its link starts: a stop of the
  // listener fails the links of the handshakes still under way, and must never
  // fail one that completed and started meanwhile, with its frames queued.
  if (!removePending(handshake)) {
    return;  // the listener stopped first and failed the link (abandon)
  }
  // The downcast holds because the links set on these handshakes come from makeAccepted in
  // onRemoteInfoRecv.
  auto link = std::static_pointer_cast<TvIpclibLinkUdsPosix>(handshake->getLink());
  if (link && handshake->getStatus() == TvIpcStatusCode::Success) {
    TVIPC_TRACE(getListener, "- ep: {}, start link {:#x}", GuidTrace{m_ep}, link->getId());
    uint32_t platformError = 0;
    TvIpcStatusCode status = link->start(executor, platformError);
    // Tracing is enough here: a failing start has already called linkError on itself.
    if (status != TvIpcStatusCode::Success) {
      TVIPC_TRACE(getListener, "- ep: {}, failed starting link {:#x} for reason {}.",
                  GuidTrace{m_ep}, link->getId(), status);
    }
  } else if (link) {
    // A refused stream: the link was never started; it leaves with the
    // handshake, which closes the connection.
  }
  TVIPC_TRACE(getListener, "< ep: {}", GuidTrace{m_ep});
}

void TvIpclibLinkListenerUdsPosix::onRemoteConnectionAbort(const Handshake& handshake) {
  auto link = handshake->getLink();
  auto stream = handshake->getStream();
  // A handshake with another status is not released here, since onRemoteInfoRecv undid its link
  // when it refused the stream.
  if (link && stream && handshake->getStatus() == TvIpcStatusCode::Success) {
    TVIPC_TRACE(getListener, "- ep: {}, close link {:#x} for failed handshake.", GuidTrace{m_ep},
                link->getId());
    releaseAccepted(link, stream);
  }
  removePending(handshake);
  TVIPC_TRACE(getListener, "< ep: {}", GuidTrace{m_ep});
}

bool TvIpclibLinkListenerUdsPosix::removePending(const Handshake& handshake) {
  // Declared before the lock so that it is destroyed after it. It takes over the list's reference,
  // so erase only drops an empty pointer and a handshake's destruction cannot run under the mutex.
  Handshake keep;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  auto it = std::find(m_pending.begin(), m_pending.end(), handshake);
  if (it == m_pending.end()) {
    return false;
  }
  keep = std::move(*it);
  m_pending.erase(it);
  lock.unlock();
  return true;
}

}  // namespace quelt::ipc
