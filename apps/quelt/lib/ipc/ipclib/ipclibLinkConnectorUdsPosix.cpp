/*
 * Opens the client end of a link synchronously on top of a handshake that runs by callbacks.
 * connect() checks the endpoint's folder, connects a Unix socket under a send time-out, gives it
 * to the link and starts a client handshake, then sleeps on a condition variable until a callback
 * records the outcome. Caller and callbacks meet in the shared State, guarded by its mutex. The
 * callbacks hold State weakly, because State owns the handshake and the handshake owns the
 * callbacks.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "ipc/ipclib/ipclibLinkConnector.h"
#include "ipc/ipclib/ipclibLinkHandshakeUdsPosix.h"
#include "ipc/ipclib/ipclibLinkUdsPosix.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTrace.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

namespace {

std::atomic<int64_t> s_handshakeTimeoutMs{5000};
std::function<SharedSocket(const _GUID&)> s_openForTesting;
std::function<void()> s_pumpForTesting;

TvIpcStatusCode connectToEndpoint(const _GUID& ep, int64_t timeoutMs, uint32_t& platformError,
                                  SharedSocket& socketOut) {
  const std::string path = endpointSocketPath(ep);
  // /var/tmp is writable by everyone: only a folder of root's or of our own
  // user is trusted to hold the server's socket.
  TvIpcStatusCode status = checkEndpointFolder(path, platformError);
  if (status != TvIpcStatusCode::Success) {
    TVIPC_TRACE(getLink, "< ep: {}, platform status: {}, status: {}", GuidTrace{ep}, platformError,
                status);
    return status;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platformError = static_cast<uint32_t>(errno);
    status = posixStatusToIpcStatus(errno);
    TVIPC_TRACE(getLink, "< ep: {}, platform status: {}, status: {}", GuidTrace{ep}, platformError,
                status);
    return status;
  }
  // socketOut takes the descriptor before any further check, so the error returns below have no
  // close of their own.
  socketOut.reset(fd);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the memset above supplies. On Linux
  // sun_path has 108 bytes, so 107 characters fit and 108 are refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    platformError = EINVAL;
    return TvIpcStatusCode::InvalidParam;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A server that stopped accepting lets its backlog fill up, and a connect
  // then blocks until there is room: bound it like the handshake's wait.
  struct timeval tv;
  // tv_usec has to stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is copied first, since later calls may change it. A blocking Unix socket whose send
    // time-out runs out during connect reports EAGAIN, which is why that maps to TimedOut.
    const int err = errno;
    platformError = static_cast<uint32_t>(err);
    status = (err == EAGAIN || err == EINPROGRESS) ? TvIpcStatusCode::TimedOut
                                                   : posixStatusToIpcStatus(err);
    TVIPC_TRACE(getLink, "< ep: {}, socket: {}, platform status: {}, status: {}", GuidTrace{ep}, fd,
                platformError, status);
    return status;
  }
  configureUnixSocket(fd);  // non-blocking from here on, so the time-out no longer applies
  TVIPC_TRACE(getLink, "< status: {}", TvIpcStatusCode::Success);
  return TvIpcStatusCode::Success;
}

}  // namespace

// Shared by connect, the destructor and the handshake's callbacks, which hold the mutex for each
// access. The state goes from Init to Connecting and then to Connected or Failed; nothing sets it
// back to Init.
struct TvIpclibLinkConnectorUdsPosix::State {
  std::mutex mutex;
  std::condition_variable cv;
  TvIpclibConnectorState state = ConnectorStateInit;
  // Stays Unexpected until the completion callback stores a verdict.
  TvIpcStatusCode status = TvIpcStatusCode::Unexpected;
  std::shared_ptr<TvIpclibStream> stream;
  std::shared_ptr<TvIpclibLinkUdsPosix> link;
  std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> handshake;
};

TvIpclibLinkConnector::~TvIpclibLinkConnector() = default;

void TvIpclibLinkConnectorUdsPosix::setHandshakeTimeoutForTesting(
    std::chrono::milliseconds timeout) {
  s_handshakeTimeoutMs = timeout.count();
}

void TvIpclibLinkConnectorUdsPosix::setTransportForTesting(
    std::function<SharedSocket(const _GUID&)> open, std::function<void()> pump) {
  s_openForTesting = std::move(open);
  s_pumpForTesting = std::move(pump);
}

TvIpclibLinkConnectorUdsPosix::TvIpclibLinkConnectorUdsPosix()
    : m_state(std::make_shared<State>()) {
  TVIPC_TRACE(getLink, "-");
}

TvIpclibLinkConnectorUdsPosix::~TvIpclibLinkConnectorUdsPosix() {
  TVIPC_TRACE(getLink, "-");
  // Declared outside the locked block so that the reference is dropped after the mutex is
  // released: destroying the handshake closes its waits, and its callbacks take this same mutex.
  std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> handshake;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    handshake = std::move(m_state->handshake);
    m_state->stream.reset();
    m_state->link.reset();
  }
}

TvIpcStatusCode TvIpclibLinkConnectorUdsPosix::connect(
    const TaskExecutorPtr& executor, const std::shared_ptr<TvIpclibStream>& stream,
    const std::shared_ptr<TvIpclibLink>& link, uint32_t& platformError) {
  TVIPC_TRACE(getLink, "-");
  std::shared_ptr<State> st = m_state;
  std::unique_lock<std::mutex> lock(st->mutex);
  // One attempt per connector: a second call ends here whether the first one succeeded, failed or
  // timed out.
  if (st->state != ConnectorStateInit) {
    TVIPC_TRACE(getLink, "< status: {}", TvIpcStatusCode::InvalidState);
    return TvIpcStatusCode::InvalidState;
  }
  st->state = ConnectorStateConnecting;
  st->stream = stream;
  // The downcast is unchecked, so the caller must pass a TvIpclibLinkUdsPosix.
  st->link = std::static_pointer_cast<TvIpclibLinkUdsPosix>(link);
  const _GUID ep = link->getEp();
  TVIPC_TRACE(getLink, "- m_state: {}, ep: {}, linkId: {:#x}", st->state, GuidTrace{ep},
              link->getId());
  SharedSocket socket;
  const int64_t timeoutMs = s_handshakeTimeoutMs.load();
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  // The test transport replaces the folder check as well as the connect, and status keeps its
  // initial Success.
  if (s_openForTesting) {
    socket = s_openForTesting(ep);
  } else {
    status = connectToEndpoint(ep, timeoutMs, platformError, socket);
  }
  if (status != TvIpcStatusCode::Success) {
    st->state = ConnectorStateFailed;
    TVIPC_TRACE(getLink, "< m_state: {}, status: {} ep: {}, linkId: {:#x}", st->state, status,
                GuidTrace{ep}, link->getId());
    return status;
  }
  st->link->setSocket(socket);
  TVIPC_TRACE(getLink, "- ep: {}, socket: {}, create handshake for link {:#x}", GuidTrace{ep},
              socket.get(), link->getId());
  std::weak_ptr<State> weak = st;
  st->handshake = TvIpclibLinkHandshakeUdsPosix::makeClient(
      ep, executor, socket, link, stream, kHandshakeVersion,
      [weak](std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> h) {
        auto s = weak.lock();
        if (!s)
          return;
        // This nests two mutexes, State's first and then the handshake's inside the getters. The
        // reverse order does not arise, because the handshake releases its own mutex before it
        // runs a callback.
        std::lock_guard<std::mutex> l(s->mutex);
        // The destructor clears stream and link, so a callback that arrives during teardown may
        // find either one empty.
        if (s->stream) {
          s->stream->setPeerProperties(h->getPeerVersion(), h->getPeerStreamId(),
                                       h->getPeerStreamFlags());
        }
        if (s->link) {
          s->link->setPeerVersion(h->getPeerVersion());
          s->link->setPeerLinkId(h->getPeerLinkId());
          s->link->setPeerFlags(h->getPeerLinkFlags());
        }
      },
      [weak](std::shared_ptr<TvIpclibLinkHandshakeUdsPosix>) {
        auto s = weak.lock();
        if (!s)
          return;
        std::lock_guard<std::mutex> l(s->mutex);
        // The handshake's own status is not consulted: on the client it holds the Success passed
        // to sendHandshakeMsg until a reply has been parsed. State's status is left at Unexpected,
        // which connect then returns.
        s->state = ConnectorStateFailed;
        s->cv.notify_all();
      },
      [weak](std::shared_ptr<TvIpclibLinkHandshakeUdsPosix> h) {
        auto s = weak.lock();
        if (!s)
          return;
        const TvIpcStatusCode verdict = h->getStatus();
        std::lock_guard<std::mutex> l(s->mutex);
        s->status = verdict;
        s->state =
            verdict == TvIpcStatusCode::Success ? ConnectorStateConnected : ConnectorStateFailed;
        s->cv.notify_all();
      });
  uint32_t pid = 0;
  // Without a peer pid the attempt ends before anything is sent to the server.
  status = st->handshake->getPeerPid(pid);
  if (status != TvIpcStatusCode::Success) {
    st->state = ConnectorStateFailed;
    return status;
  }
  st->link->setPeerProcessId(pid);
  st->link->setPeerUserId(st->handshake->getPeerUserId());
  // The local reference keeps the handshake alive while the lock is released. The lock has to go
  // because the callbacks need it to deliver their results.
  auto handshake = st->handshake;
  lock.unlock();
  status = handshake->listenHandshakeMsg();
  if (status == TvIpcStatusCode::Success) {
    status = handshake->sendHandshakeMsg(TvIpcStatusCode::Success);
  }
  lock.lock();
  if (status != TvIpcStatusCode::Success) {
    st->state = ConnectorStateFailed;
    return status;
  }
  if (s_pumpForTesting) {
    lock.unlock();
    s_pumpForTesting();
    lock.lock();
  }
  const auto timeout = std::chrono::milliseconds(timeoutMs);
  // The predicate is tested before sleeping, so an outcome that came in between sendHandshakeMsg
  // and this wait is not lost. It also filters out spurious wake-ups.
  const bool finished = st->cv.wait_for(lock, timeout, [&] {
    return st->state == ConnectorStateConnected || st->state == ConnectorStateFailed;
  });
  if (!finished) {
    // The state remains Connecting here; the handshake is not stopped by the time-out but released
    // with the connector.
    status = TvIpcStatusCode::TimedOut;
  } else if (st->state == ConnectorStateConnected) {
    status = TvIpcStatusCode::Success;
  } else {
    // The server's verdict, or Unexpected for an abort without one.
    status = st->status == TvIpcStatusCode::Success ? TvIpcStatusCode::Unexpected : st->status;
  }
  TVIPC_TRACE(getLink, "< m_state: {}, status: {} ep: {}, linkId: {:#x}", st->state, status,
              GuidTrace{ep}, link->getId());
  return status;
}

}  // namespace quelt::ipc
