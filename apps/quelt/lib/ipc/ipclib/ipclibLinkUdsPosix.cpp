#include "ipc/ipclib/ipclibLinkUdsPosix.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibStreamCtrl.h"
#include "ipc/ipclib/ipclibTrace.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

namespace {

// The receive buffer is taken when bytes arrive and given back once the
// socket is drained and nothing is left in it, so that an idle link holds
// none. It starts small, so that a lone message costs little to take, and
// grows to follow the socket's own buffer when a read fills it; payloads
// never need to fit in it.
constexpr uint32_t kMinRecvBuffer = 8192;
constexpr uint32_t kMaxRecvBuffer = 65536;
// Reads per readiness event before the wait is armed again.
constexpr int kReadsPerEvent = 8;
// Message ids a reader takes from the shared counter at a time.
constexpr uint32_t kReservedIds = 64;
// Frames per write call.
constexpr int kMaxIov = 128;
// How long a pass that drained the queue, while frames kept coming as it wrote,
// waits for more before it ends: a sender that queues frame after frame then wakes
// no pass for each of them, and its frames gather in one run. The pass sleeps
// meanwhile, until the time is up or the sender has queued this many, which
// then go out in one write.
constexpr auto kLinger = std::chrono::microseconds(50);
constexpr uint64_t kLingerFrames = 32;

// The socket's send buffer is what the peer may lag behind by before a pass
// must wait for writability, and that wait costs a round through the event
// loop: a stream of frames keeps more of them in flight than the default
// buffer holds. A buffer made small on purpose stays as it is.
constexpr int kSendBuffer = 512 * 1024;
constexpr int kSmallSendBuffer = 64 * 1024;

void raiseSendBuffer(int fd) {
  int size = 0;
  socklen_t len = sizeof(size);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size >= kSmallSendBuffer &&
      size < kSendBuffer) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
  }
}

void completeAll(const std::vector<std::shared_ptr<TvIpclibMsg>>& msgs, TvIpcStatusCode status) {
  for (const auto& m : msgs)
    m->sendComplete(status);
}

}  // namespace

std::shared_ptr<TvIpclibLinkUdsPosix> TvIpclibLinkUdsPosix::makeOutgoing(
    const _GUID& ep, uint32_t flags, TvIpclibLinkCallback onStopping,
    TvIpclibLinkCallback onClosed) {
  return std::make_shared<TvIpclibLinkUdsPosix>(ConstructorKey(), ep, flags, std::move(onStopping),
                                                std::move(onClosed));
}

std::shared_ptr<TvIpclibLinkUdsPosix> TvIpclibLinkUdsPosix::makeAccepted(
    const _GUID& ep, uint32_t flags, TvIpclibLinkCallback onClosed,
    const std::shared_ptr<TvIpclibLinkListener>& listener, uint32_t channelSize,
    uint32_t peerVersion, uint64_t peerLinkId, uint32_t peerPid, std::string userName,
    uint32_t trustFlags) {
  return std::make_shared<TvIpclibLinkUdsPosix>(ConstructorKey(), ep, flags, std::move(onClosed),
                                                listener, channelSize, peerVersion, peerLinkId,
                                                peerPid, std::move(userName), trustFlags);
}

TvIpclibLinkUdsPosix::TvIpclibLinkUdsPosix(ConstructorKey key, const _GUID& ep, uint32_t flags,
                                           TvIpclibLinkCallback onStopping,
                                           TvIpclibLinkCallback onClosed)
    : TvIpclibLink(key, ep, flags, std::move(onStopping), std::move(onClosed)) {}

TvIpclibLinkUdsPosix::TvIpclibLinkUdsPosix(ConstructorKey key, const _GUID& ep, uint32_t flags,
                                           TvIpclibLinkCallback onClosed,
                                           const std::shared_ptr<TvIpclibLinkListener>& listener,
                                           uint32_t channelSize, uint32_t peerVersion,
                                           uint64_t peerLinkId, uint32_t peerPid,
                                           std::string userName, uint32_t trustFlags)
    : TvIpclibLink(key, ep, flags, std::move(userName), peerPid, std::move(onClosed), listener),
      m_channelSize(channelSize) {
  m_peerInfoTrustFlags |= trustFlags;
  m_peerVersion = peerVersion;
  m_peerLinkId = peerLinkId;
}

TvIpclibLinkUdsPosix::~TvIpclibLinkUdsPosix() {
  TVIPC_TRACE(getLink, "- m_state: {}, linkId: {:#x}", m_state, m_linkId);
  m_writeWait.close();
  m_sendWork.close();
  m_recvWait.close();
}

void TvIpclibLinkUdsPosix::setSocket(SharedSocket socket) {
  LinkLock lock(m_lock);
  m_socket = std::move(socket);
}

void TvIpclibLinkUdsPosix::setPeerProcessId(uint32_t pid) {
  m_peerPid = pid;
  m_peerInfoTrustFlags |= bit(TvIpclibPeerInfoTrustFlag::PeerProcessId);
}

TvIpcStatusCode TvIpclibLinkUdsPosix::sizeRecvBuffer() {
  if (!m_socket) {
    return TvIpcStatusCode::InvalidHandle;
  }
  int size = 0;
  socklen_t len = sizeof(size);
  m_recvCapacity = kMinRecvBuffer;
  if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size > 0) {
    m_recvCapacity =
        std::clamp<uint32_t>(static_cast<uint32_t>(size), kMinRecvBuffer, kMaxRecvBuffer);
  }
  return TvIpcStatusCode::Success;
}

bool TvIpclibLinkUdsPosix::takeRecvBuffer(uint32_t capacity) {
  if (m_recvBuffer && m_recvBuffer->getBufferSize() >= capacity) {
    return true;
  }
  auto buffer = std::make_unique<TvIpclibLinkBufferUdsPosix>(capacity);
  if (!buffer->isValid()) {
    return false;
  }
  if (m_recvBuffer) {
    // What the last read left (part of a header) moves along.
    m_recvBuffer->resetProcessedData();
    const uint32_t left = m_recvBuffer->getRemainingDataSize();
    if (left > 0) {
      std::memcpy(buffer->getRemainingBufferPtr(), m_recvBuffer->getRemainingDataPtr(), left);
      buffer->addDataSize(left);
    }
  }
  m_recvBuffer = std::move(buffer);
  return true;
}

TvIpcStatusCode TvIpclibLinkUdsPosix::start(const TaskExecutorPtr& executor,
                                            uint32_t& platformError) {
  TVIPC_TRACE(getLink, "> m_state: {}, linkId: {:#x}", getState(), m_linkId);
  LinkLock lock(m_lock);
  m_executor = executor;
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  if (!m_socket) {
    status = TvIpcStatusCode::InvalidHandle;
  } else {
    // Linux does not let a stream socket's send low-water mark be set; a
    // header that is only partly written is resumed like a payload instead.
    int lowat = static_cast<int>(kMsgHeaderSize);
    (void)::setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDLOWAT, &lowat, sizeof(lowat));
    raiseSendBuffer(m_socket.get());
    status = sizeRecvBuffer();
  }
  if (status == TvIpcStatusCode::Success) {
    status = TvIpclibLink::start(executor, platformError);
  }
  if (status == TvIpcStatusCode::Success) {
    std::weak_ptr<TvIpclibLinkUdsPosix> weak =
        std::static_pointer_cast<TvIpclibLinkUdsPosix>(shared_from_this());
    m_writeWait = IpcWait::make(executor, m_socket.get(), IpcWait::Kind::Write, [weak] {
      if (auto link = weak.lock()) {
        LinkLock l(link->m_lock);
        (void)link->performDeferredSend(l);
      }
    });
    if (!m_writeWait)
      status = TvIpcStatusCode::Unexpected;
  }
  if (status == TvIpcStatusCode::Success && m_closeRequested) {
    status = TvIpcStatusCode::StreamClosed;  // closed (by uninit) while connecting
  }
  if (status == TvIpcStatusCode::Success) {
    m_deferredSendState = SendWaitWritable;
    m_state = LinkStateConnected;
    m_recvWait.start();
    m_writeWait.start();
  } else {
    TVIPC_TRACE(getLink, "- m_state: {}, linkId: {:#x}, status: {}", m_state, m_linkId, status);
    linkError(lock);
  }
  TVIPC_TRACE(getLink, "< linkId: {:#x}, status: {}", m_linkId, status);
  return status;
}

IpcWait TvIpclibLinkUdsPosix::makeRecvReadyWait(std::function<void()> handler) {
  TaskExecutorPtr executor = m_executor.lock();
  if (!executor || !m_socket)
    return IpcWait();
  return IpcWait::make(executor, m_socket.get(), IpcWait::Kind::Read, std::move(handler));
}

TvIpcStatusCode TvIpclibLinkUdsPosix::deliver(std::shared_ptr<TvIpclibMsg> msg,
                                              StreamDispatchMap& streams) {
  const uint64_t src = msg->getType() == StreamOpenAck ? 0 : msg->getSrcStreamId();
  const uint64_t dest = msg->getDestStreamId();
  if (m_recvRunStream == nullptr || src != m_recvRunSrc || dest != m_recvRunDest) {
    if (flushDelivery() != TvIpcStatusCode::Success) {
      return TvIpcStatusCode::ProtocolError;
    }
    TvIpclibStream* stream = recvFindStream(src, dest, streams);
    if (!stream) {
      TVIPC_TRACE(getMsg, "- linkId: {:#x}, msgId: {} has no stream, dropped", m_linkId,
                  msg->getId());
      return TvIpcStatusCode::Success;
    }
    m_recvRunStream = stream;
    m_recvRunSrc = src;
    m_recvRunDest = dest;
  }
  m_recvRun.push_back(std::move(msg));
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkUdsPosix::flushDelivery() {
  TvIpclibStream* stream = m_recvRunStream;
  m_recvRunStream = nullptr;
  if (stream == nullptr || m_recvRun.empty()) {
    return TvIpcStatusCode::Success;
  }
  if (stream->recvMessages(m_recvRun) == TvIpcStatusCode::ProtocolError) {
    TVIPC_TRACE(getMsg, "< m_state: {}, linkId: {:#x}, status: {}", getState(), m_linkId,
                TvIpcStatusCode::ProtocolError);
    return TvIpcStatusCode::ProtocolError;
  }
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkUdsPosix::parse(StreamDispatchMap& streams, bool& peerStopped) {
  // What the read gathered reaches its stream in runs, also when the read
  // ends in an error: the messages before it were received.
  TvIpcStatusCode status = parseFrames(streams, peerStopped);
  if (flushDelivery() != TvIpcStatusCode::Success) {
    status = TvIpcStatusCode::ProtocolError;
  }
  m_recvRun.clear();
  return status;
}

TvIpcStatusCode TvIpclibLinkUdsPosix::parseFrames(StreamDispatchMap& streams, bool& peerStopped) {
  TvIpclibLinkBufferUdsPosix& buf = *m_recvBuffer;
  while (buf.getRemainingDataSize() > 0) {
    if (m_recvMsg) {
      const uint32_t take = std::min(buf.getRemainingDataSize(), m_recvMsg->getRemaining());
      if (m_recvMsg->appendData(take, buf.getRemainingDataPtr()) != TvIpcStatusCode::Success) {
        return TvIpcStatusCode::ProtocolError;
      }
      buf.processDataSize(take);
      if (!m_recvMsg->isComplete())
        break;
      std::shared_ptr<TvIpclibMsg> msg = std::move(m_recvMsg);
      if (deliver(std::move(msg), streams) != TvIpcStatusCode::Success) {
        return TvIpcStatusCode::ProtocolError;
      }
      continue;
    }
    if (buf.getRemainingDataSize() < kMsgHeaderSize) {
      break;  // the rest of the header comes with the next read
    }
    const TvIpclibMsgHeader h = decodeMsgHeader(buf.getRemainingDataPtr());
    buf.processDataSize(kMsgHeaderSize);
    if (h.trxFlag != 0) {
      TVIPC_TRACE(getLink, "- state: {}, linkId: {:#x}, peer link set trxFlag as stopped.",
                  getState(), m_linkId);
      peerStopped = true;
      break;
    }
    if (h.size > kMaxMsgPayloadSize) {
      TVIPC_TRACE(getLink, "- state: {}, linkId: {:#x}, message size {} exceeds the limit",
                  getState(), m_linkId, h.size);
      return TvIpcStatusCode::ProtocolError;
    }
    if (m_recvIdNext == m_recvIdEnd) {
      m_recvIdNext = TvIpclibMsg::reserveIds(kReservedIds);
      m_recvIdEnd = m_recvIdNext + kReservedIds;
    }
    auto msg = TvIpclibMsg::makeReceivedWithId(
        m_recvIdNext++, static_cast<TvIpclibMsgType>(h.type), h.flags,
        static_cast<TvIpcStatusCode>(h.status), h.srcStreamId, h.destStreamId, h.size);
    if (h.size > 0) {
      const uint32_t take = std::min(buf.getRemainingDataSize(), h.size);
      if (msg->appendData(take, buf.getRemainingDataPtr()) != TvIpcStatusCode::Success) {
        return TvIpcStatusCode::ProtocolError;
      }
      buf.processDataSize(take);
      if (!msg->isComplete()) {
        m_recvMsg = std::move(msg);
        break;
      }
    }
    if (deliver(std::move(msg), streams) != TvIpcStatusCode::Success) {
      return TvIpcStatusCode::ProtocolError;
    }
  }
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLinkUdsPosix::recv(StreamDispatchMap& streams) {
  TVIPC_TRACE(getMsg, "> m_state: {}, linkId: {:#x}", getState(), m_linkId);
  const int fd = m_socket.get();
  bool peerStopped = false;
  bool readFailed = false;
  ssize_t rv = 0;
  int err = 0;
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  bool drained = false;
  for (int round = 0; round < kReadsPerEvent; ++round) {
    if (!takeRecvBuffer(m_recvBuffer && m_recvBuffer->getRemainingBufferSize() == 0
                            ? m_recvCapacity
                            : kMinRecvBuffer)) {
      status = TvIpcStatusCode::OutOfMemory;
      break;
    }
    m_recvBuffer->resetProcessedData();
    const uint32_t room = m_recvBuffer->getRemainingBufferSize();
    if (room == 0) {
      status = TvIpcStatusCode::ProtocolError;
      break;
    }
    rv = socketRecv(fd, m_recvBuffer->getRemainingBufferPtr(), room);
    if (rv < 0 && errno == EINTR) {
      continue;
    }
    if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      drained = true;
      break;
    }
    if (rv <= 0) {
      err = rv < 0 ? errno : 0;
      readFailed = true;
      break;
    }
    m_recvBuffer->addDataSize(static_cast<uint32_t>(rv));
    m_recvBytes += static_cast<uint64_t>(rv);
    status = parse(streams, peerStopped);
    if (status != TvIpcStatusCode::Success || peerStopped) {
      break;
    }
    if (static_cast<uint32_t>(rv) < room) {
      drained = true;
      break;
    }
  }
  if (drained && m_recvBuffer && m_recvBuffer->getRemainingDataSize() == 0) {
    m_recvBuffer.reset();  // taken again when the next bytes come
  }
  if (peerStopped) {
    LinkLock lock(m_lock);
    m_stopReason = 1;
    TVIPC_TRACE(getLink, "- state: {}, linkId: {:#x}, stop link per peer state.", m_state,
                m_linkId);
    stop(lock);
    return TvIpcStatusCode::Success;
  }
  if (status != TvIpcStatusCode::Success) {
    LinkLock lock(m_lock);
    m_stopReason = 2;
    TVIPC_TRACE(getLink, "- state: {}, linkId: {:#x}, stop link per error.", m_state, m_linkId);
    linkError(lock);
    return TvIpcStatusCode::ProtocolError;
  }
  if (readFailed) {
    TVIPC_TRACE(getLink, "- m_state: {}, linkId: {:#x} failed to receive data - rv: {}, errno: {}",
                getState(), m_linkId, rv, err);
    LinkLock lock(m_lock);
    m_stopReason = 2;
    linkError(lock);
    return TvIpcStatusCode::ProtocolError;
  }
  LinkLock lock(m_lock);
  if (m_recvWait && m_state != LinkStateClosed && m_state != LinkStateError &&
      m_state != LinkStateShuttingDown) {
    m_recvWait.start();
  }
  return TvIpcStatusCode::Success;
}

int TvIpclibLinkUdsPosix::writeBatch(int fd, std::deque<std::shared_ptr<TvIpclibMsg>>& batch,
                                     std::vector<std::shared_ptr<TvIpclibMsg>>& completed,
                                     uint64_t& byteCount) {
  struct iovec iov[kMaxIov];
  uint8_t headers[kMaxIov / 2][kMsgHeaderSize];
  while (!batch.empty()) {
    int n = 0;
    int h = 0;
    size_t total = 0;
    uint64_t payload = byteCount;
    for (auto it = batch.begin(); it != batch.end() && n + 2 <= kMaxIov; ++it) {
      TvIpclibMsg& m = **it;
      if (m.m_headerSent < kMsgHeaderSize) {
        TvIpclibMsgHeader hd;
        hd.type = m.getType();
        hd.flags = m.getFlags();
        hd.status = static_cast<uint32_t>(m.getStatus());
        hd.srcStreamId = m.getSrcStreamId();
        hd.destStreamId = m.getDestStreamId();
        hd.size = m.getSize();
        encodeMsgHeader(hd, headers[h]);
        iov[n].iov_base = headers[h] + m.m_headerSent;
        iov[n].iov_len = kMsgHeaderSize - m.m_headerSent;
        total += iov[n].iov_len;
        ++n;
        ++h;
      }
      if (m.getRemaining() > 0) {
        iov[n].iov_base = const_cast<uint8_t*>(m.pendingPayload());
        iov[n].iov_len = m.getRemaining();
        total += iov[n].iov_len;
        ++n;
      }
      payload += m.getSize();
      if (payload > m_channelSize)
        break;  // this message crosses the channel size
    }
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    const ssize_t w = socketSendmsg(fd, &mh);
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return PassWaitWritable;
    if (w <= 0) {
      TVIPC_TRACE(getMsg, "- m_state: {}, linkId: {:#x} failed to send message - rv: {} errno: {}",
                  getState(), m_linkId, w, w < 0 ? errno : 0);
      return PassError;
    }
    m_sentBytes += static_cast<uint64_t>(w);
    size_t left = static_cast<size_t>(w);
    while (!batch.empty()) {
      TvIpclibMsg& m = *batch.front();
      if (m.m_headerSent < kMsgHeaderSize) {
        const size_t take = std::min(left, kMsgHeaderSize - m.m_headerSent);
        m.m_headerSent += static_cast<uint32_t>(take);
        left -= take;
        if (m.m_headerSent < kMsgHeaderSize)
          break;
      }
      if (m.getRemaining() > 0) {
        const size_t take = std::min<size_t>(left, m.getRemaining());
        m.consumeRemaining(static_cast<uint32_t>(take));
        if (!m.isFrameRun())
          m_sentUsefulBytes += take;
        left -= take;
        if (m.getRemaining() > 0)
          break;
      }
      if (m.isFrameRun())
        m_sentUsefulBytes += m.getFramePayloadBytes();  // its frames' headers are not useful
      byteCount += m.getSize();
      completed.push_back(std::move(batch.front()));
      batch.pop_front();
    }
    if (static_cast<size_t>(w) < total)
      return PassWaitWritable;  // the socket is full
    if (byteCount > m_channelSize)
      return PassYield;  // the socket still takes more: let other work run first
  }
  return PassContinue;
}

TvIpcStatusCode TvIpclibLinkUdsPosix::performDeferredSend(LinkLock& lock) {
  if (m_deferredSendState == Sending) {
    return TvIpcStatusCode::Success;
  }
  if (m_sendQueue.empty()) {
    m_deferredSendState = SendIdle;
    return TvIpcStatusCode::Success;
  }
  TVIPC_TRACE(getMsg, "> m_state: {}, linkId: {:#x}", m_state, m_linkId);
  // Frames queued while this pass writes show a sender still at work.
  const uint64_t queuedAtStart = m_queuedCount.load(std::memory_order_relaxed);
  int outcome = PassContinue;
  uint64_t byteCount = 0;
  std::vector<std::shared_ptr<TvIpclibMsg>> completed;
  std::vector<std::shared_ptr<TvIpclibMsg>> failed;
  const int fd = m_socket.get();
  std::deque<std::shared_ptr<TvIpclibMsg>> batch;
  do {
    // Take what one write can carry (up to the message that crosses the
    // channel size): the rest stays queued, so a long queue is never copied.
    uint64_t budget = byteCount;
    while (!m_sendQueue.empty() && batch.size() < kMaxIov / 2 && budget <= m_channelSize) {
      budget += m_sendQueue.front()->getRemaining();
      batch.push_back(std::move(m_sendQueue.front()));
      m_sendQueue.pop_front();
    }
    m_deferredSendState = Sending;
    lock.unlock();
    outcome = writeBatch(fd, batch, completed, byteCount);
    lock.lock();
    if (!batch.empty()) {
      if (m_state == LinkStateError || m_state == LinkStateShuttingDown || m_stopReason != 0) {
        failed.insert(failed.end(), batch.begin(), batch.end());
        failed.insert(failed.end(), m_sendQueue.begin(), m_sendQueue.end());
        m_sendQueue.clear();
        outcome = PassClosing;
      } else {
        // Ahead of what was queued meanwhile, in order.
        m_sendQueue.insert(m_sendQueue.begin(), std::make_move_iterator(batch.begin()),
                           std::make_move_iterator(batch.end()));
      }
      batch.clear();
    } else if (m_sendQueue.empty() && (m_state == LinkStateClosing || m_state == LinkStateError ||
                                       m_state == LinkStateShuttingDown)) {
      // Everything went out while the link was stopping: the stop waits for
      // this pass (canShutdown), so this pass finishes it.
      outcome = PassClosing;
    }
  } while (outcome == PassContinue && !m_sendQueue.empty());

  // No other pass may start while the completions run without the lock.
  m_deferredSendState = SendWaitWritable;
  lock.unlock();
  completeAll(completed, TvIpcStatusCode::Success);
  completeAll(failed, TvIpcStatusCode::StreamClosed);
  lock.lock();
  switch (outcome) {
    case PassError:
      m_stopReason = 2;
      stop(lock);
      break;
    case PassClosing:
      if (!shutdownLinkWithCheck(lock)) {
        if (!lock.owns_lock())
          lock.lock();
        if (m_state != LinkStateClosed && m_writeWait)
          m_writeWait.start();
      }
      break;
    case PassWaitWritable:
      if (m_writeWait)
        m_writeWait.start();
      break;
    default:
      // Drained (or yielding) and the socket took everything: the next send
      // (or the pass queued here) goes on without a round through the
      // writability wait, which would cost a system call under the lock.
      // Only a pass that saw frames come while it wrote lingers: after a lone
      // message, or a burst that was whole when the pass began, nothing
      // follows to wait for.
      const bool streaming = m_queuedCount.load(std::memory_order_relaxed) != queuedAtStart;
      const bool lingered = streaming && m_sendQueue.empty() && m_state == LinkStateConnected;
      if (lingered) {
        lingerForSends(lock);
      }
      if (m_sendQueue.empty()) {
        m_deferredSendState = SendIdle;
        if (lingered && (m_state == LinkStateClosing || m_state == LinkStateError ||
                         m_state == LinkStateShuttingDown)) {
          // A stop came while the pass lingered, and waited for it.
          if (!shutdownLinkWithCheck(lock)) {
            if (!lock.owns_lock())
              lock.lock();
            if (m_state != LinkStateClosed && m_writeWait)
              m_writeWait.start();
          }
        }
      } else if (m_state == LinkStateConnected || m_state == LinkStateConnecting) {
        queueDeferredSend(lock);
      } else if (m_writeWait) {
        m_writeWait.start();
      }
      break;
  }
  return TvIpcStatusCode::Success;
}

void TvIpclibLinkUdsPosix::lingerForSends(LinkLock& lock) {
  // While the pass counts as running, senders queue without posting a pass of
  // their own; what they queue within the linger goes out with this one.
  m_deferredSendState = Sending;
  m_lingerWakeAt = m_queuedCount.load(std::memory_order_relaxed) + kLingerFrames;
  m_lingering = true;
  (void)m_lingerCv.wait_for(lock, kLinger, [this] { return !m_lingering; });
  m_lingering = false;
  // Back to the state the pass ends in: a writability wait that the caller
  // starts must find a pass it may run.
  m_deferredSendState = SendWaitWritable;
}

void TvIpclibLinkUdsPosix::stop(LinkLock& lock) {
  TVIPC_TRACE(getLink, "> m_state: {}, linkId: {:#x}", m_state, m_linkId);
  auto self = shared_from_this();
  if (m_state == LinkStateConnected) {
    m_state = LinkStateClosing;
    TvIpclibLinkCallback onStopping = std::move(m_onStopping);
    m_onStopping = nullptr;
    if (onStopping)
      onStopping(self);
    std::vector<std::shared_ptr<TvIpclibStream>> streams;
    for (auto& [id, s] : m_streams)
      streams.push_back(s);
    if (m_stopReason != 0) {
      std::vector<std::shared_ptr<TvIpclibMsg>> queued(m_sendQueue.begin(), m_sendQueue.end());
      m_sendQueue.clear();
      lock.unlock();
      completeAll(queued, TvIpcStatusCode::StreamClosed);
      lock.lock();
    }
    if (streams.empty()) {
      (void)shutdownLinkWithCheck(lock);
    } else {
      // A peer that has stopped its link answers nothing more: a close would
      // leave a stream that is already waiting for its answer (or still
      // connecting) open for ever, and the link with it.
      const bool peerGone = m_stopReason != 0;
      lock.unlock();
      for (auto& s : streams) {
        if (peerGone)
          s->shutdown();
        else
          (void)s->close(std::chrono::milliseconds::max());
      }
    }
  } else if (m_state == LinkStateError) {
    m_state = LinkStateShuttingDown;
    m_connectCv.notify_all();
    TvIpclibLinkCallback onStopping = std::move(m_onStopping);
    m_onStopping = nullptr;
    if (onStopping)
      onStopping(self);
    std::vector<std::shared_ptr<TvIpclibMsg>> queued(m_sendQueue.begin(), m_sendQueue.end());
    m_sendQueue.clear();
    std::vector<std::shared_ptr<TvIpclibStream>> streams;
    for (auto& [id, s] : m_streams)
      streams.push_back(s);
    stopRecvWorker(lock);
    stopWorkers();
    completeAll(queued, TvIpcStatusCode::StreamClosed);
    for (auto& s : streams)
      s->shutdown();
    lock.lock();
    (void)shutdownLinkWithCheck(lock);
  }
  TVIPC_TRACE(getLink, "< linkId: {:#x}", m_linkId);
}

void TvIpclibLinkUdsPosix::linkError() {
  LinkLock lock(m_lock);
  linkError(lock);
}

void TvIpclibLinkUdsPosix::linkError(LinkLock& lock) {
  if (m_state == LinkStateClosed || m_state == LinkStateShuttingDown) {
    return;
  }
  m_state = LinkStateError;
  stop(lock);
}

void TvIpclibLinkUdsPosix::linkStop(LinkLock& lock) {
  // A link that never started has not spoken the framed protocol yet: its
  // peer may still be in the handshake, which must not read a close reason.
  if (m_stopReason == 0 && m_socket && m_deferredSendState != SendNotStarted) {
    (void)sendLinkCloseReason(lock, 1);
  }
}

TvIpcStatusCode TvIpclibLinkUdsPosix::sendLinkCloseReason(LinkLock&, uint32_t reason) {
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  if (m_stopReason != 0 || m_state != LinkStateClosed) {
    status = TvIpcStatusCode::InvalidState;
  } else {
    TvIpclibMsgHeader h;
    h.trxFlag = reason;
    uint8_t bytes[kMsgHeaderSize];
    encodeMsgHeader(h, bytes);
    if (socketSend(m_socket.get(), bytes, sizeof(bytes)) < 1) {
      status = TvIpcStatusCode::Unexpected;
    }
  }
  TVIPC_TRACE(getLink, "< m_state: {}, linkId: {:#x}, status: {}", m_state, m_linkId, status);
  return status;
}

void TvIpclibLinkUdsPosix::stopRecvWorker(LinkLock& lock) {
  m_recvWait.stop();
  IpcWait wait = std::move(m_recvWait);
  m_recvWait = IpcWait();
  lock.unlock();
  wait.close();
}

void TvIpclibLinkUdsPosix::stopWorkers() {
  LinkLock lock(m_lock);
  std::shared_ptr<TvIpclibStreamCtrl> ctrl = std::move(m_ctrlStream);
  m_ctrlStream.reset();
  m_writeWait.stop();
  m_recvWait.stop();
  lock.unlock();
  if (ctrl)
    ctrl->stop();
}

}  // namespace quelt::ipc
