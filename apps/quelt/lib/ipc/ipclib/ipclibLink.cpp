/*
 * Runs the part of a link that does not depend on the transport: queueing, the stream table and
 * the state machine. send and sendCopy append to one queue under the link's lock, and a sender
 * that finds the write pass idle submits m_sendWork, whose handler calls performDeferredSend with
 * the lock held. For reading, m_recvWait calls recv with a map of streams, which dispatch once it
 * has returned successfully. connecting must come before start, which creates both tasks. When the
 * last stream is removed, shutdownLinkWithCheck stops a connected link; a later call closes it
 * once nothing is left to write.
 */
#include "ipc/ipclib/ipclibLink.h"

#include <algorithm>
#include <cstring>

#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibStreamCtrl.h"
#include "ipc/ipclib/ipclibTrace.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

namespace {
std::atomic<uint64_t> s_linkIdCtrl{0};
// Frame run sizes (see sendCopy): one block of the block cache, and about one
// channel's worth.
constexpr uint32_t kSmallFrameRun = 4096;
constexpr uint32_t kLargeFrameRun = 65536;
}

// Puts a 32-bit counter under a fixed top byte and skips counts whose low half is zero. A count of
// 0x100000000 is passed over, and the next, 0x100000001, gives 0x4C00000000000001 again, so ids
// repeat after 2^32 - 1 links.
uint64_t TvIpclibLink::nextLinkId() {
  uint64_t v = ++s_linkIdCtrl;
  while ((v & 0xFFFFFFFFull) == 0)
    v = ++s_linkIdCtrl;
  return 0x4C00000000000000ull | (v & 0xFFFFFFFFull);
}

TvIpclibLink::TvIpclibLink(ConstructorKey, const _GUID& ep, uint32_t flags,
                           TvIpclibLinkCallback onStopping, TvIpclibLinkCallback onClosed)
    : m_linkId(nextLinkId()),
      m_ep(ep),
      m_flags(flags),
      m_onStopping(std::move(onStopping)),
      m_onClosed(std::move(onClosed)) {
  TVIPC_TRACE(getLink, "- m_state: {}, linkId: {:#x}", m_state, m_linkId);
}

// An accepted link gets no stopping callback, and it holds its listener weakly, so it does not
// keep the listener alive.
TvIpclibLink::TvIpclibLink(ConstructorKey, const _GUID& ep, uint32_t flags,
                           std::string peerUserName, uint32_t peerPid,
                           TvIpclibLinkCallback onClosed,
                           const std::shared_ptr<TvIpclibLinkListener>& listener)
    : m_linkId(nextLinkId()),
      m_ep(ep),
      m_flags(flags),
      m_peerUserName(std::move(peerUserName)),
      m_peerPid(peerPid),
      m_onClosed(std::move(onClosed)),
      m_linkListener(listener) {
  TVIPC_TRACE(getLink, "- m_state: {}, linkId: {:#x}", m_state, m_linkId);
}

TvIpclibLink::~TvIpclibLink() {
  m_sendWork.close();
  m_recvWait.close();
  TVIPC_TRACE(getLink, "- m_state: {}, linkId: {:#x}", m_state, m_linkId);
}

std::string TvIpclibLink::getClientProcessUsername() const {
  return m_peerUserName;
}

TvIpclibLinkState TvIpclibLink::getState() const {
  std::shared_lock<SpinSharedMutex> lock(m_lock);
  return m_state;
}

size_t TvIpclibLink::getStreamCount() const {
  std::shared_lock<SpinSharedMutex> lock(m_lock);
  return m_streams.size();
}

// Only the first caller succeeds, which leaves a single owner of the connection attempt.
TvIpcStatusCode TvIpclibLink::connecting() {
  LinkLock lock(m_lock);
  if (m_state != LinkStateInit) {
    return TvIpcStatusCode::InvalidState;
  }
  m_state = LinkStateConnecting;
  return TvIpcStatusCode::Success;
}

// Success means the link is Connected at the moment the waiter wakes; one that has already moved
// on to Closing reports InvalidState.
TvIpcStatusCode TvIpclibLink::connectWait() {
  LinkLock lock(m_lock);
  m_connectCv.wait(lock,
                   [this] { return m_state != LinkStateInit && m_state != LinkStateConnecting; });
  return m_state == LinkStateConnected ? TvIpcStatusCode::Success : TvIpcStatusCode::InvalidState;
}

// Takes the lock itself, so the caller must have released it. The state must have changed before
// this call, or the waiters go back to sleep.
void TvIpclibLink::notifyConnectWaiters() {
  LinkLock lock(m_lock);
  m_connectCv.notify_all();
}

TvIpcStatusCode TvIpclibLink::start(const TaskExecutorPtr& executor, uint32_t&) {
  // The caller (the platform link) holds the lock.
  TVIPC_TRACE(getLink, "> m_state: {}, linkId: {:#x}", m_state, m_linkId);
  if (m_state != LinkStateConnecting) {
    return TvIpcStatusCode::InvalidState;
  }
  auto self = shared_from_this();
  // The control stream is kept in its own member, not in m_streams, so it never keeps the link
  // from counting as empty.
  m_ctrlStream = TvIpclibStreamCtrl::make(m_ep, 0, m_peerVersion.load(), executor, self);
  TvIpcStatusCode status = m_ctrlStream->start();
  if (status != TvIpcStatusCode::Success) {
    return status;
  }
  m_ctrlStreamId = m_ctrlStream->getId();
  // The link owns both tasks, so their handlers hold it weakly; a strong reference would make the
  // link keep itself alive.
  std::weak_ptr<TvIpclibLink> weak = self;
  m_sendWork = IpcWork::make(executor, [weak] {
    if (auto link = weak.lock()) {
      LinkLock lock(link->m_lock);
      (void)link->performDeferredSend(lock);
    }
  });
  m_recvWait = makeRecvReadyWait([weak] {
    if (auto link = weak.lock()) {
      StreamDispatchMap streams;
      // Dispatch runs without this handler holding the link's lock, and the map keeps each stream
      // alive until the loop ends.
      if (link->recv(streams) == TvIpcStatusCode::Success) {
        for (auto& [id, stream] : streams)
          stream->deferredDispatch();
      }
    }
  });
  if (!m_sendWork || !m_recvWait) {
    return TvIpcStatusCode::Unexpected;
  }
  TVIPC_TRACE(getLink, "< m_state: {}, linkId: {:#x}, status: {}", m_state, m_linkId,
              TvIpcStatusCode::Success);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLink::send(const std::shared_ptr<TvIpclibMsg>& msg) {
  LinkLock lock(m_lock);
  TVIPC_TRACE(getMsg, "> m_state: {}, linkId: {:#x}, msgId: {}", m_state, m_linkId, msg->getId());
  if (m_state != LinkStateConnecting && m_state != LinkStateConnected) {
    return TvIpcStatusCode::InvalidState;
  }
  msg->resetRemaining();
  m_sendQueue.push_back(msg);
  countQueued();
  // In any other state the message just waits in the queue: either a pass is already due or
  // running, or sending has not started and m_sendWork may not exist yet.
  if (m_deferredSendState == SendIdle) {
    queueDeferredSend(lock);
  }
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLink::sendCopy(TvIpclibStream& stream, const uint8_t* head,
                                       uint32_t headSize, const uint8_t* data, uint32_t size) {
  const uint32_t payloadSize = headSize + size;
  const uint32_t frameSize = static_cast<uint32_t>(kMsgHeaderSize) + payloadSize;
  TvIpclibMsgHeader header;
  header.type = StreamMsg;
  header.flags = bit(TvIpclibMsgFlag::UserMessage);
  header.status = static_cast<uint32_t>(TvIpcStatusCode::Success);
  header.srcStreamId = stream.getId();
  header.destStreamId = stream.getPeerStreamId();
  header.size = payloadSize;
  LinkLock lock(m_lock);
  if (m_state != LinkStateConnecting && m_state != LinkStateConnected) {
    return TvIpcStatusCode::InvalidState;
  }
  uint8_t* at = nullptr;
  bool full = false;
  // Only the last queue entry may be extended. Adding to an earlier run would let this frame
  // overtake messages queued after that run.
  if (!m_sendQueue.empty() && m_sendQueue.back()->isFrameRun() &&
      m_sendQueue.back()->isOfStream(&stream)) {
    at = m_sendQueue.back()->frameRunRoom(frameSize);
    full = at == nullptr;
  }
  if (at == nullptr) {
    // A run starts small, so that a lone frame costs little; one that filled
    // up is followed by one as large as a write pass takes.
    const uint32_t room = std::max(frameSize, full ? kLargeFrameRun : kSmallFrameRun);
    // A first frame of 100 bytes gets a 4096-byte run, one of 5000 bytes gets exactly 5000, and a
    // frame that found its run full gets at least 65536.
    auto run = TvIpclibMsg::makeFrameRun(stream.shared_from_this(), room);
    if (!run) {
      return TvIpcStatusCode::OutOfMemory;
    }
    at = run->frameRunRoom(frameSize);
    m_sendQueue.push_back(std::move(run));
  }
  // The frame is filled in under the lock, so a write pass that takes the lock cannot meet a
  // half-copied one.
  encodeMsgHeader(header, at);
  // The size checks matter because memcpy must not be given a null pointer, even for zero bytes.
  if (headSize > 0) {
    std::memcpy(at + kMsgHeaderSize, head, headSize);
  }
  if (size > 0) {
    std::memcpy(at + kMsgHeaderSize + headSize, data, size);
  }
  m_sendQueue.back()->addFrame(frameSize, payloadSize);
  // A run's block was last read by the write pass on another core, so its lines
  // are not this core's to write: the copy would stall the lock's release until
  // they came. The next frame of this stream most likely goes right behind this
  // one: ask for those lines now, while the event that frame carries is built.
  if (uint8_t* next = m_sendQueue.back()->frameRunRoom(frameSize)) {
    // The extra line in the bound covers a frame that starts in mid-line. With 64-byte lines, 100
    // bytes starting at offset 60 touch three lines, and the steps 0, 64 and 128 reach them all.
    for (uint32_t line = 0; line < frameSize + kCacheLine; line += kCacheLine) {
      prefetchForWrite(next + line);
    }
  }
  countQueued();
  if (m_deferredSendState == SendIdle) {
    queueDeferredSend(lock);
  }
  return TvIpcStatusCode::Success;
}

// The state is set before the lock is released, so a second sender sees SendQueued and does not
// submit again. The lock is no longer held on return, so callers must not touch guarded members
// afterwards.
void TvIpclibLink::queueDeferredSend(LinkLock& lock) {
  m_deferredSendState = SendQueued;
  lock.unlock();
  m_sendWork.submit();
}

TvIpcStatusCode TvIpclibLink::addStream(const std::shared_ptr<TvIpclibStream>& stream) {
  LinkLock lock(m_lock);
  if (m_state == LinkStateClosing || m_state == LinkStateClosed || m_state == LinkStateError ||
      m_state == LinkStateShuttingDown) {
    return TvIpcStatusCode::InvalidState;
  }
  // emplace leaves an existing entry alone, so a duplicate id does not replace the stream already
  // registered.
  if (!m_streams.emplace(stream->getId(), stream).second) {
    return TvIpcStatusCode::AlreadyExists;
  }
  return TvIpcStatusCode::Success;
}

// Unlike eraseStream, this may stop or close the link when the last stream goes. The control
// stream is turned away first, as it is not in the table.
TvIpcStatusCode TvIpclibLink::removeStream(const std::shared_ptr<TvIpclibStream>& stream) {
  if (stream->getFlags() & bit(TvIpclibStreamFlag::ControlStream)) {
    return TvIpcStatusCode::NotFound;
  }
  LinkLock lock(m_lock);
  if (m_streams.erase(stream->getId()) == 0) {
    return TvIpcStatusCode::NotFound;
  }
  (void)shutdownLinkWithCheck(lock);
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibLink::eraseStream(const std::shared_ptr<TvIpclibStream>& stream) {
  LinkLock lock(m_lock);
  return m_streams.erase(stream->getId()) == 0 ? TvIpcStatusCode::NotFound
                                               : TvIpcStatusCode::Success;
}

// A queued pass with an empty queue does not hold up closing; one in the middle of writing does.
bool TvIpclibLink::canShutdown(LinkLock&) const {
  return m_sendQueue.empty() && m_deferredSendState != Sending;
}

// Returns true only for the call that closes the link, and that call also releases the lock. A
// connected link is merely stopped here and yields false.
bool TvIpclibLink::shutdownLinkWithCheck(LinkLock& lock) {
  bool closed = false;
  const TvIpclibLinkState state = m_state;
  if (!m_streams.empty()) {
    closed = false;
  } else if (state == LinkStateShuttingDown || state == LinkStateClosing) {
    if (canShutdown(lock)) {
      m_state = LinkStateClosed;
      linkStop(lock);
      // The callback is taken out under the lock and the member cleared, so it runs at most once.
      TvIpclibLinkCallback onClosed = std::move(m_onClosed);
      m_onClosed = nullptr;
      m_connectCv.notify_all();
      lock.unlock();
      // The state read on entry is tested, because m_state is Closed by now.
      if (state == LinkStateClosing) {
        stopWorkers();
      }
      if (onClosed) {
        onClosed(shared_from_this());
      }
      closed = true;
    }
  } else if (state == LinkStateConnected) {
    stop(lock);
  }
  TVIPC_TRACE(getLink, "m_state: {}, linkId: {:#x}, success: {}", state, m_linkId, closed);
  return closed;
}

TvIpclibStream* TvIpclibLink::recvFindStream(uint64_t srcStreamId, uint64_t destStreamId,
                                             StreamDispatchMap& map) {
  TvIpclibStream* candidate = nullptr;
  // The map doubles as a cache: the lock is taken for the first message to a stream, and later
  // ones in the same read find it here.
  auto it = map.find(destStreamId);
  if (it != map.end()) {
    candidate = it->second.get();
  } else {
    std::shared_ptr<TvIpclibStream> found;
    {
      LinkLock lock(m_lock);
      if (destStreamId == 0) {
        found = m_ctrlStream;
      } else if (auto entry = m_streams.find(destStreamId); entry != m_streams.end()) {
        found = entry->second;
      }
    }
    if (found) {
      candidate = found.get();
      map.emplace(destStreamId, std::move(found));
    }
  }
  if (candidate == nullptr) {
    return nullptr;
  }
  // Id 0 is the control stream, which accepts any source. Other streams accept only the peer
  // stream they are paired with.
  if (destStreamId == 0 || candidate->getPeerStreamId() == srcStreamId) {
    return candidate;
  }
  return nullptr;
}

void TvIpclibLink::close() {
  LinkLock lock(m_lock);
  if (m_state == LinkStateInit || m_state == LinkStateConnecting) {
    // Still connecting: the platform link honours the request when it starts.
    m_closeRequested = true;
    return;
  }
  stop(lock);
}

void TvIpclibLink::shutdown() {
  linkError();
}

std::shared_ptr<TvIpclibLinkListener> TvIpclibLink::getLinkListener() {
  LinkLock lock(m_lock);
  return m_linkListener.lock();
}

}  // namespace quelt::ipc
