/*
 * Runs one stream over a link, from connecting or accepting to the end-of-stream notice. Received
 * messages pass from recvMessages() into m_incomingMsgs, and a dispatch task hands them to the
 * application's callback with the mutex released. m_mutex guards the state, the waiting messages
 * and the link pointer, while atomic counters and a second mutex serve callers that wait for sends
 * to finish. An outgoing stream needs connect() and then completeConnect() before anything is
 * delivered, and an incoming one needs accept(). Once delivery is set up, closing queues an empty
 * message for the application, and the stream leaves its link after that message has been handled.
 */
#include "ipc/ipclib/ipclibStream.h"

#include "ipc/ipclib/ipclibFactory.h"
#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibLinkConnector.h"
#include "ipc/ipclib/ipclibTrace.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

namespace {

std::atomic<uint64_t> s_streamIdCtrl{0};
std::atomic<int64_t> s_connectTimeoutMs{5000};
std::atomic<int64_t> s_closeTimeoutMs{10000};
// 24 hours. waitForSentMsgCompletion() treats a longer timeout as a wait without limit.
constexpr auto kUnboundedWait = std::chrono::milliseconds(86400000);
// The most messages whose room a dispatch round keeps for the next one.
constexpr size_t kKeptDispatchRoom = 4096;

// Serves as the completion of protocol messages: nothing waits for them, and they are not counted
// as outstanding sends.
void ignoreCompletion(TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>) {}

}  // namespace

// Puts a 32-bit counter under a fixed upper half and skips a zero lower half. After 0xFFFFFFFF the
// counter reaches 0x100000000, whose lower half is zero, so the next id is 0x5300000000000001. Ids
// repeat once the lower half has wrapped.
uint64_t TvIpclibStream::getNextStreamId() {
  uint64_t v = ++s_streamIdCtrl;
  while ((v & 0xFFFFFFFFull) == 0)
    v = ++s_streamIdCtrl;
  return 0x5300000000000000ull | (v & 0xFFFFFFFFull);
}

// Ids handed out after this repeat earlier ones, so streams from before the restart should be
// gone.
void TvIpclibStream::restartStreamIdsForTesting() {
  s_streamIdCtrl = 0;
}

// The value is read when a wait begins, so a wait already under way keeps its old limit.
void TvIpclibStream::setConnectTimeoutForTesting(std::chrono::milliseconds timeout) {
  s_connectTimeoutMs = timeout.count();
}

void TvIpclibStream::setCloseTimeoutForTesting(std::chrono::milliseconds timeout) {
  s_closeTimeoutMs = timeout.count();
}

// The link is known from the start, but there is no receive callback yet: accept() supplies it.
std::shared_ptr<TvIpclibStream> TvIpclibStream::makeIncoming(
    const _GUID& ep, const PlatformString& name, uint32_t flags, uint32_t peerVersion,
    uint64_t peerStreamId, const TaskExecutorPtr& executor,
    const std::shared_ptr<TvIpclibLink>& link) {
  return std::make_shared<TvIpclibStream>(ConstructorKey(), ep, name, flags, peerVersion,
                                          peerStreamId, executor, link, nullptr);
}

// Starts without a link and with a peer version and stream id of 0. connect() sets the link, and
// the peer's id arrives with its answer.
std::shared_ptr<TvIpclibStream> TvIpclibStream::makeOutgoing(const _GUID& ep,
                                                             const PlatformString& name,
                                                             uint32_t flags,
                                                             const TaskExecutorPtr& executor,
                                                             TvIpclibMsgCallback recvCallback) {
  return std::make_shared<TvIpclibStream>(ConstructorKey(), ep, name, flags, 0, 0, executor,
                                          nullptr, std::move(recvCallback));
}

TvIpclibStream::TvIpclibStream(ConstructorKey, const _GUID& ep, const PlatformString& name,
                               uint32_t flags, uint32_t peerVersion, uint64_t peerStreamId,
                               const TaskExecutorPtr& executor, std::shared_ptr<TvIpclibLink> link,
                               TvIpclibMsgCallback recvCallback)
    : m_streamId(getNextStreamId()),
      m_ep(ep),
      m_name(name),
      m_flags(flags),
      m_peerVersion(peerVersion),
      m_peerStreamId(peerStreamId),
      m_executor(executor),
      m_recvCallback(std::move(recvCallback)),
      m_link(std::move(link)) {
  TVIPC_TRACE(getStream, "- state: {}, streamId: {:#x}", m_state, m_streamId);
}

TvIpclibStream::~TvIpclibStream() {
  TVIPC_TRACE(getStream, "- state: {}, streamId: {:#x}", m_state, m_streamId);
  // The tasks close here, outside the stream's mutex: a timer or dispatch run
  // that is waiting for the mutex would otherwise never let a close finish.
  m_closeTimer.close();
  m_dispatchTask.close();
}

// Takes the mutex, which is not recursive, so code that already holds it must read m_state
// directly.
TvIpclibStreamState TvIpclibStream::getState() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

// shutdownStream() turns the strong reference into a weak one. The peer getters therefore go on
// working after the stream has closed, for as long as something else keeps the link alive.
std::shared_ptr<TvIpclibLink> TvIpclibStream::getLink() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_link ? m_link : m_weakLink.lock();
}

unsigned TvIpclibStream::getPeerProcessId() const {
  auto link = getLink();
  return link ? link->getPeerProcessId() : 0;
}

unsigned TvIpclibStream::getPeerUserId() const {
  std::shared_ptr<TvIpclibLink> link = getLink();
  // Without a link the answer is not 0, because 0 is the user id of root.
  return link ? link->getPeerUserId() : 0xFFFFFFFFu;
}

PlatformString TvIpclibStream::getClientProcessUsername() const {
  auto link = getLink();
  return link ? PlatformString(link->getClientProcessUsername()) : PlatformString();
}

uint32_t TvIpclibStream::getPeerInfoTrustFlags() const {
  auto link = getLink();
  return link ? link->getPeerInfoTrustFlags() : 0;
}

// Works once, from Init. The steps run under the mutex, so a dispatch run cannot start on a
// half-prepared stream: it waits for the mutex and then finds the callback set.
TvIpcStatusCode TvIpclibStream::accept(TvIpclibStreamFlags flags,
                                       TvIpclibMsgCallback recvCallback) {
  Lock lock(m_mutex);
  TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", m_state, m_streamId);
  if (m_state != StreamStateInit) {
    return TvIpcStatusCode::InvalidState;
  }
  // Delivery is not enabled yet, so the queueDispatch() inside connectedInit() does nothing here.
  // The call further down starts delivery, after the callback is in place.
  TvIpcStatusCode status = connectedInit(lock);
  if (status != TvIpcStatusCode::Success) {
    m_state = StreamStateClosed;
    shutdownStream(lock);
    TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}, status: {}", m_state, m_streamId, status);
    return status;
  }
  if (m_onAcceptSendOpenAck && m_link) {
    // The ack carries just the upper 16 flag bits, the half that the two sides exchange. The
    // caller's flags are added after this, so they are not part of it.
    auto ack = TvIpclibMsg::makeSend(StreamOpenAck, m_flags.load() & 0xFFFF0000u,
                                     TvIpcStatusCode::Success, nullptr, m_streamId,
                                     m_peerStreamId.load(), 0, nullptr, ignoreCompletion);
    (void)m_link->send(ack);
  }
  m_state = StreamStateConnected;
  m_deliveryEnabled = true;
  m_flags |= bitsOf(flags);
  m_recvCallback = std::move(recvCallback);
  queueDispatch(lock);
  TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}", m_state, m_streamId);
  return TvIpcStatusCode::Success;
}

// Only records the decision and its reason. Nothing is sent from here, and the stream is not taken
// off its link.
TvIpcStatusCode TvIpclibStream::reject(TvIpcStatusCode status) {
  Lock lock(m_mutex);
  TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", m_state, m_streamId);
  if (m_state != StreamStateInit) {
    return TvIpcStatusCode::InvalidState;
  }
  m_state = StreamStateClosed;
  m_rejectedReason = status;
  return TvIpcStatusCode::Success;
}

// Prepares delivery for accept() and completeConnect(). The caller holds the mutex and, on
// failure, has to close the stream itself.
TvIpcStatusCode TvIpclibStream::connectedInit(Lock& lock) {
  TaskExecutorPtr executor = m_executor.lock();
  if (!executor) {
    return TvIpcStatusCode::Unexpected;
  }
  // The task belongs to the stream, so a strong reference in its closure would make the stream
  // keep itself alive.
  std::weak_ptr<TvIpclibStream> weak = weak_from_this();
  m_dispatchTask = IpcWork::make(executor, [weak] {
    if (auto self = weak.lock())
      self->dispatch();
  });
  if (!m_dispatchTask) {
    return TvIpcStatusCode::Unexpected;
  }
  // From here on a close has to reach the application as an empty message. The value moves from
  // NotRequired to Required, then Queued, then Delivered, and so the notice is queued at most
  // once.
  if (m_emptyMessageState == NotRequired) {
    m_emptyMessageState = Required;
  }
  queueDispatch(lock);
  return TvIpcStatusCode::Success;
}

quelt::expected<std::shared_ptr<TvIpclibMsg>, TvIpcStatusCode> TvIpclibStream::send(
    TvIpclibMsgFlags flags, unsigned size, const unsigned char* data, TvIpclibMsgCallback onSent) {
  if (data == nullptr || size == 0 || bitsOf(flags) != 0 || !onSent) {
    return quelt::unexpected(TvIpcStatusCode::InvalidParam);
  }
  if (size > kMaxMsgPayloadSize) {
    // The peer would end the link for it.
    return quelt::unexpected(TvIpcStatusCode::BufferTooSmall);
  }
  Lock lock(m_mutex);
  // Sending stays possible after the peer has closed, until the application closes too. After the
  // stream's own close() it is refused.
  if (!(m_state == StreamStateConnected ||
        (m_state == StreamStateClosing && m_closeState == PeerClosed)) ||
      !m_link) {
    return quelt::unexpected(TvIpcStatusCode::InvalidState);
  }
  auto msg = TvIpclibMsg::makeSend(StreamMsg, bit(TvIpclibMsgFlag::UserMessage),
                                   TvIpcStatusCode::Success, shared_from_this(), m_streamId,
                                   m_peerStreamId.load(), size, data, std::move(onSent));
  // Counted before the link sees the message: its completion may run on another thread before
  // send() returns, and would then take the unsigned counters below zero.
  ++m_outstandingSends;
  m_outstandingBytes += size;
  TvIpcStatusCode status = m_link->send(msg);
  if (status == TvIpcStatusCode::Success) {
    m_sentUsefulBytes += size;
    ++m_sentUsefulMsgs;
    return msg;
  }
  // decrementOutstandingSends() may take m_waitMutex. Releasing m_mutex first keeps the two from
  // being held together.
  lock.unlock();
  decrementOutstandingSends(1, size);
  return quelt::unexpected(status);
}

// Sends head and data as one message, with no completion callback and no message handed back.
// Either part may be empty, but not both.
TvIpcStatusCode TvIpclibStream::sendCopy(unsigned headSize, const unsigned char* head,
                                         unsigned size, const unsigned char* data) {
  if ((head == nullptr && headSize != 0) || (data == nullptr && size != 0) ||
      headSize + static_cast<uint64_t>(size) == 0) {
    return TvIpcStatusCode::InvalidParam;
  }
  // Added in 64 bits, because a 32-bit sum can wrap: 0xFFFFFFFF plus 2 would give 1 and pass the
  // limit.
  if (headSize + static_cast<uint64_t>(size) > kMaxMsgPayloadSize) {
    return TvIpcStatusCode::BufferTooSmall;
  }
  Lock lock(m_mutex);
  if (!(m_state == StreamStateConnected ||
        (m_state == StreamStateClosing && m_closeState == PeerClosed)) ||
      !m_link) {
    return TvIpcStatusCode::InvalidState;
  }
  ++m_outstandingSends;
  m_outstandingBytes += headSize + size;
  TvIpcStatusCode status = m_link->sendCopy(*this, head, headSize, data, size);
  if (status == TvIpcStatusCode::Success) {
    m_sentUsefulBytes += headSize + size;
    ++m_sentUsefulMsgs;
    return status;
  }
  lock.unlock();
  decrementOutstandingSends(1, headSize + size);
  return status;
}

// The unnamed Lock parameter shows that the caller holds m_mutex; it is not taken here.
TvIpcStatusCode TvIpclibStream::sendProtocolMsg(Lock&, TvIpclibMsgType type) {
  if (!m_link) {
    return TvIpcStatusCode::InvalidState;
  }
  auto msg = TvIpclibMsg::makeSend(type, 0, TvIpcStatusCode::Success, nullptr, m_streamId,
                                   m_peerStreamId.load(), 0, nullptr, ignoreCompletion);
  return m_link->send(msg);
}

// The timeout argument is not used; s_closeTimeoutMs sets the limit. The call does not wait for
// the peer: a connected stream sends StreamClose and goes to Closing, and the ack, the peer's own
// close, a shutdown or the timer finishes the work. Closing a closed stream succeeds.
TvIpcStatusCode TvIpclibStream::close(std::chrono::milliseconds) {
  Lock lock(m_mutex);
  TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", m_state, m_streamId);
  TvIpcStatusCode result = TvIpcStatusCode::Success;
  if (m_state == StreamStateClosed) {
    // already closed
  } else if (m_connectExistingLinkState == ConnectExistingLinkStatePending) {
    // Ends the wait in connectExistingLink() on the other thread, which then returns StreamClosed.
    completeConnectExistingLink(lock, TvIpcStatusCode::StreamClosed, 0, 0,
                                ConnectExistingLinkStateComplete);
  } else if (m_state == StreamStateConnected) {
    m_state = StreamStateClosing;
    m_closeState = WaitingForAck;
    if (sendProtocolMsg(lock, StreamClose) != TvIpcStatusCode::Success) {
      // The link is going away: the close completes here, and the application
      // learns of it from the end-of-stream message as always.
      m_closeState = Completed;
      closeStream(lock);
    } else {
      // Bounded whatever the caller asked: a peer that never answers must not
      // keep the stream, its link and whoever waits for its end, for ever.
      startCloseTimer(lock);
    }
  } else if (m_state == StreamStateClosing && m_closeState == PeerClosed) {
    (void)sendProtocolMsg(lock, StreamCloseAck);
    // The stream stays on its link for now. Its end-of-stream message is queued or being
    // delivered, and onProtoMsg() calls shutdownStream() once the callback has returned.
    m_state = StreamStateClosed;
  } else {
    // Reached from Init, while a new link is still connecting, and on a second close() while the
    // first waits for its ack.
    result = TvIpcStatusCode::InvalidState;
  }
  TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}, status: {}", m_state, m_streamId, result);
  return result;
}

void TvIpclibStream::startCloseTimer(Lock&) {
  TaskExecutorPtr executor = m_executor.lock();
  if (!executor)
    return;
  std::weak_ptr<TvIpclibStream> weak = weak_from_this();
  // The closure holds a weak reference for the same reason as the dispatch task, so an expiry
  // after the stream has gone does nothing.
  m_closeTimer = IpcTimer::make(executor, [weak] {
    if (auto self = weak.lock())
      self->onCloseTimerExpired();
  });
  m_closeTimer.start(std::chrono::milliseconds(s_closeTimeoutMs.load()));
}

void TvIpclibStream::onCloseTimerExpired() {
  Lock lock(m_mutex);
  // Checked again because the timer may already have fired and been waiting for the mutex while
  // the ack was handled.
  if (m_state == StreamStateClosing && m_closeState == WaitingForAck) {
    m_closeState = AckTimedOut;
    closeStream(lock);
  }
}

// Uses existingLink if given, otherwise newLink. Success leaves the stream Connected but not
// delivering: messages that arrive wait in m_incomingMsgs until completeConnect() is called.
TvIpcStatusCode TvIpclibStream::connect(uint32_t flags,
                                        const std::shared_ptr<TvIpclibLink>& existingLink,
                                        const std::shared_ptr<TvIpclibLink>& newLink) {
  const std::shared_ptr<TvIpclibLink>& link = existingLink ? existingLink : newLink;
  TaskExecutorPtr executor = m_executor.lock();
  if (!executor || !link) {
    if (newLink) {
      // Others may wait for this link's attempt: it ends here.
      newLink->linkError();
      newLink->notifyConnectWaiters();
    }
    return TvIpcStatusCode::InvalidState;
  }
  {
    Lock lock(m_mutex);
    TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", m_state, m_streamId);
    if (m_state != StreamStateInit) {
      return TvIpcStatusCode::InvalidState;
    }
    m_link = link;
    // Set before the stream joins the link, because recvLocked() drops what reaches a stream in
    // Init and an early answer would be lost.
    m_state = StreamStateConnecting;
  }
  TvIpcStatusCode status = link->addStream(shared_from_this());
  if (status != TvIpcStatusCode::Success) {
    Lock lock(m_mutex);
    if (existingLink) {
      m_connectStatus = status;
      m_connectExistingLinkState = ConnectExistingLinkStateComplete;
    }
    m_state = StreamStateClosed;
    // Done by hand instead of through shutdownStream(), which would also remove the stream from a
    // link that did not take it.
    m_weakLink = m_link;
    m_link.reset();
    TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}, status: {}", m_state, m_streamId, status);
    return status;
  }
  status =
      existingLink ? connectExistingLink(existingLink) : connectNewLink(flags, newLink, executor);
  Lock lock(m_mutex);
  if (status != TvIpcStatusCode::Success) {
    // A nonzero id means that the peer already has its end of the stream, so it is told to drop
    // it. The local link is used because m_link may have been reset by now.
    if (m_peerStreamId.load() != 0) {
      auto msg =
          TvIpclibMsg::makeSend(StreamShutdown, 0, TvIpcStatusCode::Success, nullptr, m_streamId,
                                m_peerStreamId.load(), 0, nullptr, ignoreCompletion);
      (void)link->send(msg);
    }
    if (m_state != StreamStateClosed) {
      m_state = StreamStateClosed;
      shutdownStream(lock);
    }
  } else if (m_state == StreamStateConnecting) {
    m_state = StreamStateConnected;
  } else {
    // The attempt itself succeeded, but the stream was shut down before the mutex was taken again.
    status = TvIpcStatusCode::StreamClosed;
  }
  TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}, status: {}", m_state, m_streamId, status);
  return status;
}

// Opens the stream on a running link: sends StreamOpen, then sleeps until the ack, a failed send,
// a close or the timeout settles the attempt. The payload is the name's length in 4 little-endian
// bytes and then the name, so a name of size 2 makes 6 bytes starting 02 00 00 00.
TvIpcStatusCode TvIpclibStream::connectExistingLink(const std::shared_ptr<TvIpclibLink>& link) {
  Lock lock(m_mutex);
  if (m_state != StreamStateConnecting) {
    m_connectExistingLinkState = ConnectExistingLinkStateComplete;
    return TvIpcStatusCode::StreamClosed;
  }
  const uint32_t nameLength = static_cast<uint32_t>(m_name.size());
  std::weak_ptr<TvIpclibStream> weak = weak_from_this();
  auto open = TvIpclibMsg::makeBuilt(
      StreamOpen, m_flags.load() & 0xFFFF0000u, TvIpcStatusCode::Success, m_streamId, 0,
      4 + nameLength, [weak](TvIpcStatusCode status, std::shared_ptr<TvIpclibMsg>) {
        if (status == TvIpcStatusCode::Success)
          return;
        // Only a failed send ends the attempt here; after a successful one the peer's ack does.
        // The closure takes the mutex, which this function holds across link->send(), so it must
        // not run on this thread inside that call.
        if (auto self = weak.lock()) {
          Lock l(self->m_mutex);
          self->completeConnectExistingLink(l, status, 0, 0, ConnectExistingLinkStateComplete);
        }
      });
  uint8_t lengthBytes[4];
  putLe32(lengthBytes, nameLength);
  TvIpcStatusCode status = open->appendData(4, lengthBytes);
  if (status == TvIpcStatusCode::Success && nameLength > 0) {
    status = open->appendData(nameLength, reinterpret_cast<const uint8_t*>(m_name.data()));
  }
  // Must be Pending before the wait releases the mutex, as completeConnectExistingLink() ignores
  // an answer in any other state.
  m_connectExistingLinkState = ConnectExistingLinkStatePending;
  m_connectStatus = status == TvIpcStatusCode::Success ? link->send(open) : status;
  if (m_connectStatus != TvIpcStatusCode::Success) {
    m_connectExistingLinkState = ConnectExistingLinkStateComplete;
    m_state = StreamStateClosed;
    shutdownStream(lock);
    return m_connectStatus;
  }
  // A peer that never answers must not hold the caller forever.
  const auto timeout = std::chrono::milliseconds(s_connectTimeoutMs.load());
  // The wait releases the mutex so that the ack can be processed. The predicate covers spurious
  // wake-ups.
  if (!m_connectCv.wait_for(lock, timeout, [this] {
        return m_connectExistingLinkState != ConnectExistingLinkStatePending;
      })) {
    // An ack that comes after this has no effect: recvLocked() drops it because the stream is
    // Closed.
    m_connectStatus = TvIpcStatusCode::TimedOut;
    m_connectExistingLinkState = ConnectExistingLinkStateComplete;
    m_state = StreamStateClosed;
    shutdownStream(lock);
  }
  return m_connectStatus;
}

// Settles a pending attempt for the ack, a failed send or close(). The first to arrive wins and
// later calls return at once. On success the state stays Connecting, and connect() moves it to
// Connected.
void TvIpclibStream::completeConnectExistingLink(Lock& lock, TvIpcStatusCode status, uint32_t flags,
                                                 uint64_t peerStreamId,
                                                 ConnectExistingLinkState newState) {
  if (m_connectExistingLinkState != ConnectExistingLinkStatePending) {
    return;
  }
  m_connectStatus = status;
  if (status != TvIpcStatusCode::Success) {
    m_state = StreamStateClosed;
    shutdownStream(lock);
  } else {
    // The peer can add only upper bits: flags of 0x00030001 add 0x00030000, and its lower half is
    // ignored.
    m_flags |= (flags & 0xFFFF0000u);
    m_peerStreamId = peerStreamId;
  }
  m_connectExistingLinkState = newState;
  m_connectCv.notify_all();
}

TvIpcStatusCode TvIpclibStream::connectNewLink(uint32_t flags,
                                               const std::shared_ptr<TvIpclibLink>& link,
                                               const TaskExecutorPtr& executor) {
  // Stays NotFound if the flags give no connector, and that case goes through the same link error
  // path as a failed connect.
  TvIpcStatusCode status = TvIpcStatusCode::NotFound;
  uint32_t platformError = 0;
  if (auto connector = TvIpclibFactory::MakeLinkConnector(flags)) {
    status = connector->connect(executor, shared_from_this(), link, platformError);
    if (status == TvIpcStatusCode::Success) {
      status = link->start(executor, platformError);
    }
  }
  if (status != TvIpcStatusCode::Success) {
    link->linkError();
  }
  // Called on success and failure alike, as other streams may be waiting for this link. On failure
  // linkError() has already run, so they wake to a finished attempt.
  link->notifyConnectWaiters();
  return status;
}

// Second half of an outgoing connect. m_deliveryEnabled also guards against a repeated call, which
// gets InvalidState.
TvIpcStatusCode TvIpclibStream::completeConnect() {
  Lock lock(m_mutex);
  TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", m_state, m_streamId);
  if (m_state != StreamStateConnected || m_deliveryEnabled) {
    return TvIpcStatusCode::InvalidState;
  }
  // Set before connectedInit(), whose queueDispatch() checks it. Messages that came in since
  // connect() are then delivered without waiting for another one to arrive.
  m_deliveryEnabled = true;
  TvIpcStatusCode status = connectedInit(lock);
  if (status != TvIpcStatusCode::Success) {
    m_deliveryEnabled = false;
    m_emptyMessageState = NotRequired;
    m_state = StreamStateClosed;
    shutdownStream(lock);
  }
  TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}, status: {}", m_state, m_streamId, status);
  return status;
}

// Only stores the messages; deferredDispatch() starts their delivery. A ProtocolError ends the
// batch and drops the rest, while a message refused because of the stream's state is skipped and
// the loop goes on.
TvIpcStatusCode TvIpclibStream::recvMessages(std::vector<std::shared_ptr<TvIpclibMsg>>& msgs) {
  RecvCounts counts;
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  {
    Lock lock(m_mutex);
    for (auto& msg : msgs) {
      if (recvLocked(lock, std::move(msg), counts) == TvIpcStatusCode::ProtocolError) {
        status = TvIpcStatusCode::ProtocolError;
        break;
      }
    }
  }
  // Dropped here, outside the mutex: the last reference to a message may be
  // the last one to its memory.
  msgs.clear();
  addRecvCounts(counts);
  return status;
}

TvIpcStatusCode TvIpclibStream::recvLocked(Lock& lock, std::shared_ptr<TvIpclibMsg>&& msg,
                                           RecvCounts& counts) {
  // Messages are dropped in Init, after the end, and once the peer has closed, since nothing may
  // follow its close.
  if (!(m_state == StreamStateConnecting || m_state == StreamStateConnected ||
        (m_state == StreamStateClosing && m_closeState == WaitingForAck))) {
    return TvIpcStatusCode::InvalidState;
  }
  counts.bytes += msg->getSize() + kMsgHeaderSize;
  counts.usefulBytes += msg->getSize();
  switch (msg->getType()) {
    case StreamOpenAck:
      // Handled on the receiving thread, not by dispatch: the dispatch task does not exist until
      // completeConnect(), and the thread in connect() is waiting for this.
      completeConnectExistingLink(lock, msg->getStatus(), msg->getFlags(), msg->getSrcStreamId(),
                                  ConnectExistingLinkStateCompleteByAck);
      return TvIpcStatusCode::Success;
    case StreamOpen: {
      if (msg->getDestStreamId() != 0 || msg->getSize() <= 4) {
        return TvIpcStatusCode::ProtocolError;
      }
      const uint32_t nameLength = getLe32(msg->getBuffer());
      // The size is already known to exceed 4, so the subtraction cannot wrap. A 10-byte message
      // allows name lengths from 1 to 6.
      if (nameLength == 0 || nameLength > msg->getSize() - 4 || nameLength > kMaxStreamNameSize) {
        return TvIpcStatusCode::ProtocolError;
      }
      break;
    }
    case StreamMsg:
      if (msg->getSize() == 0) {
        // Only this stream may make its end-of-stream notice; a peer's empty
        // message is dropped so that it cannot end delivery.
        TVIPC_TRACE(getMsg, "- state: {}, streamId: {:#x}, msgId: {} dropped: empty message",
                    m_state, m_streamId, msg->getId());
        return TvIpcStatusCode::Success;
      }
      ++counts.usefulMsgs;
      break;
    default:
      break;
  }
  addIncomingMessage(lock, std::move(msg));
  return TvIpcStatusCode::Success;
}

void TvIpclibStream::addRecvCounts(const RecvCounts& counts) {
  // One update per batch of messages, not one per message.
  if (counts.bytes != 0) {
    // Relaxed order is enough, as these totals are statistics that no other data depends on.
    m_recvBytes.fetch_add(counts.bytes, std::memory_order_relaxed);
    m_recvUsefulBytes.fetch_add(counts.usefulBytes, std::memory_order_relaxed);
  }
  if (counts.usefulMsgs != 0) {
    m_recvUsefulMsgs.fetch_add(counts.usefulMsgs, std::memory_order_relaxed);
  }
}

void TvIpclibStream::addIncomingMessage(Lock&, std::shared_ptr<TvIpclibMsg>&& msg) {
  // The message learns its stream when it is delivered: a waiting message
  // that held its stream would keep the stream (and its link) alive for as
  // long as it waits, past the library's stop if it is never delivered.
  m_incomingMsgs.push_back(std::move(msg));
}

// Submits a run only when none is queued or running, so callbacks for one stream do not overlap.
// Messages that arrive during a run are picked up by its loop.
void TvIpclibStream::queueDispatch(Lock&) {
  if (m_deliveryEnabled && !m_incomingMsgs.empty() && m_dispatchState == DispatchIdle &&
      m_dispatchTask) {
    m_dispatchState = DispatchQueued;
    m_dispatchTask.submit(shared_from_this());
  }
}

// Entry point for callers that do not hold the mutex, to be used after recvMessages() has stored
// something.
void TvIpclibStream::deferredDispatch() {
  Lock lock(m_mutex);
  queueDispatch(lock);
}

void TvIpclibStream::dispatch() {
  Lock lock(m_mutex);
  const bool control = (m_flags.load() & bit(TvIpclibStreamFlag::ControlStream)) != 0;
  // The two lists trade places on every round, so that a steady flow of
  // messages reuses their room instead of allocating it again.
  std::vector<std::shared_ptr<TvIpclibMsg>> batch;
  // Keeps the stream alive through the run, even if a callback drops the application's last
  // reference.
  const std::shared_ptr<TvIpclibStream> self = shared_from_this();
  while (!m_incomingMsgs.empty()) {
    m_dispatchState = DispatchRunning;
    // Messages already taken out are still delivered if shutdownStream() clears m_incomingMsgs
    // meanwhile.
    batch.swap(m_incomingMsgs);
    // The callback is set before delivery starts and never changes after.
    const TvIpclibMsgCallback& callback = m_recvCallback;
    // The callback may call send() or close(), which take the mutex, so it has to be free while
    // the batch is handled.
    lock.unlock();
    for (auto& msg : batch) {
      msg->setStream(self);
      if (control) {
        // The control stream judges every message itself: a peer must not be
        // able to close it with a Close or Shutdown addressed to it.
        onProtoMsg(callback, std::move(msg));
        continue;
      }
      switch (msg->getType()) {
        case StreamOpen:
        case StreamMsg:
          onProtoMsg(callback, std::move(msg));
          break;
        case StreamClose:
          onProtoClose();
          break;
        case StreamCloseAck:
          onProtoCloseAck();
          break;
        case StreamShutdown:
          shutdown();
          break;
        default:
          break;
      }
    }
    batch.clear();
    if (batch.capacity() > kKeptDispatchRoom) {
      batch = {};  // a backlog's room is not kept
    }
    lock.lock();
  }
  // The list was seen empty under this same lock. A message added later finds Idle and gets a run
  // of its own.
  m_dispatchState = DispatchIdle;
}

void TvIpclibStream::onProtoMsg(const TvIpclibMsgCallback& callback,
                                std::shared_ptr<TvIpclibMsg> msg) {
  TVIPC_TRACE(getMsg, "> state: {}, streamId: {:#x}, msgId: {}, msgType: {}, size: {}", getState(),
              m_streamId, msg->getId(), msg->getType(), msg->getSize());
  // Read first, because the message is moved into the callback.
  const bool endOfStream = msg->m_isEndOfStream;
  if (callback) {
    // An exception that escaped would leave m_dispatchState at Running, and queueDispatch() would
    // not submit again.
    try {
      // Handed over: the application's reference is the only one left.
      callback(TvIpcStatusCode::Success, std::move(msg));
    } catch (...) {
      TVIPC_TRACE(getStream, "- streamId: {:#x}, receive callback threw", m_streamId);
    }
  }
  if (!endOfStream) {
    return;
  }
  Lock lock(m_mutex);
  m_emptyMessageState = Delivered;
  if (m_state != StreamStateClosed) {
    // The application returned without closing: close for it, so that the
    // stream leaves its link and the link can close.
    if (m_state == StreamStateClosing && m_closeState == PeerClosed) {
      (void)sendProtocolMsg(lock, StreamCloseAck);
    }
    m_state = StreamStateClosed;
  }
  // Also runs if the stream is already Closed. On the usual way out this is where it gives up its
  // link.
  shutdownStream(lock);
}

// Answers the peer's StreamClose. If the application still needs its notice, the ack waits until
// it closes or its callback returns; otherwise it is sent at once.
void TvIpclibStream::onProtoClose() {
  Lock lock(m_mutex);
  if (m_state == StreamStateConnected) {
    m_state = StreamStateClosing;
    m_closeState = PeerClosed;
    if (m_emptyMessageState == Required) {
      queueEmptyMsg(lock);
    } else {
      (void)sendProtocolMsg(lock, StreamCloseAck);
      m_state = StreamStateClosed;
      shutdownStream(lock);
    }
  } else if (m_state == StreamStateClosing && m_closeState == WaitingForAck) {
    // Both sides closed at the same time. The peer's close counts as the answer, and no further
    // ack is sent.
    m_closeTimer.stop();
    m_closeState = Completed;
    closeStream(lock);
  }
}

void TvIpclibStream::onProtoCloseAck() {
  Lock lock(m_mutex);
  // An ack that nobody waits for, for example one that comes after the timeout, changes nothing.
  if (m_state == StreamStateClosing && m_closeState == WaitingForAck) {
    m_closeTimer.stop();
    m_closeState = Completed;
    closeStream(lock);
  }
}

// Ends the stream without an exchange with the peer. A stream that the peer has closed is left
// alone: its end-of-stream message is already on the way, and onProtoMsg() finishes the work.
void TvIpclibStream::shutdown() {
  Lock lock(m_mutex);
  TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", m_state, m_streamId);
  if (m_state == StreamStateInit) {
    m_state = StreamStateClosed;
    shutdownStream(lock);
  } else if (m_state == StreamStateConnecting || m_state == StreamStateConnected ||
             (m_state == StreamStateClosing && m_closeState == WaitingForAck)) {
    m_closeTimer.stop();
    closeStream(lock);
  }
}

// Common end for a completed, timed-out or broken stream. A stream still connecting leaves its
// link and wakes its waiter; one with delivery set up queues the notice and stays on the link
// until it is handled. If the notice is already queued or delivered, nothing more is done.
void TvIpclibStream::closeStream(Lock& lock) {
  const TvIpclibStreamState old = m_state;
  m_state = StreamStateClosed;
  if (old == StreamStateConnecting) {
    shutdownStream(lock);
    if (m_connectExistingLinkState == ConnectExistingLinkStatePending) {
      m_connectExistingLinkState = ConnectExistingLinkStateComplete;
      m_connectStatus = TvIpcStatusCode::StreamClosed;
      m_connectCv.notify_all();
    }
  } else if (m_emptyMessageState == Required) {
    queueEmptyMsg(lock);
  } else if (m_emptyMessageState == NotRequired) {
    shutdownStream(lock);
  }
}

// Goes straight to addIncomingMessage(), since recvLocked() drops empty messages and refuses a
// closed stream. The notice lands behind the messages already waiting, so the application gets
// those first.
void TvIpclibStream::queueEmptyMsg(Lock& lock) {
  auto msg = TvIpclibMsg::makeReceived(StreamMsg, 0, TvIpcStatusCode::Success,
                                       m_peerStreamId.load(), m_streamId, 0);
  msg->m_isEndOfStream = true;
  addIncomingMessage(lock, std::move(msg));
  m_emptyMessageState = Queued;
  queueDispatch(lock);
}

void TvIpclibStream::shutdownStream(Lock&) {
  m_incomingMsgs.clear();
  m_closeTimer.stop();
  // The local copy keeps the link alive through removeStream(). A second call finds no link and
  // skips that part, so repeated calls do no harm.
  std::shared_ptr<TvIpclibLink> link = std::move(m_link);
  m_link.reset();
  if (link) {
    m_weakLink = link;
    (void)link->removeStream(shared_from_this());
  }
}

// Adds the peer's upper flag bits without clearing any. Once the id is nonzero, a connect() that
// fails afterwards sends StreamShutdown to the peer.
void TvIpclibStream::setPeerProperties(uint32_t peerVersion, uint64_t peerStreamId,
                                       uint32_t peerFlags) {
  m_peerVersion = peerVersion;
  m_peerStreamId = peerStreamId;
  m_flags |= (peerFlags & 0xFFFF0000u);
}

// Has to be called before accept(), which reads the setting once.
void TvIpclibStream::setOnAcceptSendOpenAck(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_onAcceptSendOpenAck = on;
}

TvIpclibStream::ConnectExistingLinkState TvIpclibStream::getConnectExistingLinkCompleteState()
    const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connectExistingLinkState;
}

void TvIpclibStream::onSendComplete(const std::shared_ptr<TvIpclibMsg>& msg) {
  // Protocol messages were not counted when they were sent, so they must not be subtracted here.
  if (msg->getFlags() & bit(TvIpclibMsgFlag::UserMessage)) {
    if (msg->isFrameRun()) {
      // A frame run stands for several counted sends: one with 3 frames and 30 payload bytes takes
      // off 3 and 30.
      decrementOutstandingSends(msg->getFrameCount(), msg->getFramePayloadBytes());
    } else {
      decrementOutstandingSends(1, msg->getSize());
    }
  }
}

void TvIpclibStream::decrementOutstandingSends(uint32_t count, uint64_t bytes) {
  m_outstandingBytes -= bytes;
  m_outstandingSends -= count;
  // Skips the mutex when nobody waits. This loses no wake-up: a waiter raises its count before it
  // tests the number of sends, so either it is seen here or it sees the lower number.
  if (m_outstandingSendsWaitersCount.load() != 0) {
    // Without the mutex the notification could fall between a waiter's test and its sleep.
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waitCv.notify_all();
  }
}

// Waits until at most count sends are outstanding and returns the number left; a count of 0 waits
// for them all. Running out of time does not end the wait: it shuts the link down and waits again.
unsigned TvIpclibStream::waitForSentMsgCompletion(unsigned count,
                                                  std::chrono::milliseconds timeout) {
  unsigned outstanding = m_outstandingSends.load();
  if (outstanding <= count) {
    return outstanding;
  }
  // Fetched before the wait, because the stream may let go of its link while this thread sleeps.
  std::shared_ptr<TvIpclibLink> link = getLink();
  ++m_outstandingSendsWaitersCount;
  std::unique_lock<std::mutex> lock(m_waitMutex);
  auto done = [&] { return m_outstandingSends.load() <= count; };
  if (timeout <= kUnboundedWait) {
    while (!m_waitCv.wait_for(lock, timeout, done)) {
      // Released because completions caused by the shutdown take m_waitMutex in
      // decrementOutstandingSends().
      lock.unlock();
      if (link)
        link->shutdown();
      lock.lock();
    }
  } else {
    // wait_for() adds its timeout to the current time, which can overflow for a value such as
    // milliseconds::max(), so very long waits have no deadline.
    m_waitCv.wait(lock, done);
  }
  outstanding = m_outstandingSends.load();
  lock.unlock();
  --m_outstandingSendsWaitersCount;
  return outstanding;
}

}  // namespace quelt::ipc
