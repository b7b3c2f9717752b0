/*
 * Serves the control stream of a link: start() installs a receive callback through the base
 * class's accept(), and each Open message that reaches onRecv() becomes an incoming stream that is
 * entered in the link's table and then offered to the link's listener. A failure at either step is
 * answered through refuse() and the new stream is shut down. stop() closes the control stream
 * under its own mutex, after which a late callback has nothing to do.
 */
#include "ipc/ipclib/ipclibStreamCtrl.h"

#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibLinkListener.h"
#include "ipc/ipclib/ipclibTrace.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

// start() calls weak_from_this(), which yields a usable pointer only for an object already owned
// by a shared_ptr, hence make_shared here.
std::shared_ptr<TvIpclibStreamCtrl> TvIpclibStreamCtrl::make(
    const _GUID& ep, uint32_t flags, uint32_t peerVersion, const TaskExecutorPtr& executor,
    const std::shared_ptr<TvIpclibLink>& link) {
  return std::make_shared<TvIpclibStreamCtrl>(ConstructorKey(), ep, flags, peerVersion, executor,
                                              link);
}

TvIpclibStreamCtrl::TvIpclibStreamCtrl(ConstructorKey key, const _GUID& ep, uint32_t flags,
                                       uint32_t peerVersion, const TaskExecutorPtr& executor,
                                       const std::shared_ptr<TvIpclibLink>& link)
    : TvIpclibStream(key, ep, PlatformString("link-control"),
                     flags | bit(TvIpclibStreamFlag::ControlStream), peerVersion, 0, executor, link,
                     nullptr) {
  TVIPC_TRACE(getStream, "- state: {}, streamId: {:#x}", m_state, getId());
}

TvIpclibStreamCtrl::~TvIpclibStreamCtrl() {
  TVIPC_TRACE(getStream, "- state: {}, streamId: {:#x}", m_state, getId());
}

TvIpcStatusCode TvIpclibStreamCtrl::start() {
  TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", getState(), getId());
  // A shared reference captured in the callback would let the stream keep itself alive, since the
  // callback is handed to the stream itself.
  std::weak_ptr<TvIpclibStream> weak = weak_from_this();
  TvIpcStatusCode status =
      accept(TvIpclibStreamFlags(), [weak](TvIpcStatusCode s, std::shared_ptr<TvIpclibMsg> msg) {
        if (auto self = weak.lock()) {
          static_cast<TvIpclibStreamCtrl*>(self.get())->onRecv(s, msg);
        }
      });
  TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}, status: {}", getState(), getId(), status);
  return status;
}

void TvIpclibStreamCtrl::stop() {
  TVIPC_TRACE(getStream, "> state: {}, streamId: {:#x}", getState(), getId());
  {
    // The end of the control stream is news for nobody: it closes at once
    // and leaves its link, with no end message to deliver.
    Lock lock(m_mutex);
    m_closeTimer.stop();
    m_state = StreamStateClosed;
    // An end message that is already queued keeps its state; if it still arrives, onRecv() drops
    // it by m_isEndOfStream.
    if (m_emptyMessageState != Queued)
      m_emptyMessageState = Delivered;
    shutdownStream(lock);
  }
  TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}", getState(), getId());
}

// The completion and the link's result are both ignored: if the answer is lost, a connect()
// waiting at the opener ends by its own timeout.
void TvIpclibStreamCtrl::refuse(const std::shared_ptr<TvIpclibLink>& link, uint64_t newStreamId,
                                uint64_t openerId, TvIpcStatusCode status) {
  auto ack = TvIpclibMsg::makeSend(StreamOpenAck, 0, status, nullptr, newStreamId, openerId, 0,
                                   nullptr, [](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>) {});
  (void)link->send(ack);
}

void TvIpclibStreamCtrl::onRecv(TvIpcStatusCode, const std::shared_ptr<TvIpclibMsg>& msg) {
  TVIPC_TRACE(getMsg, "> state: {}, streamId: {:#x}, msgId: {}, msgType: {}, size: {}", getState(),
              getId(), msg->getId(), msg->getType(), msg->getSize());
  std::shared_ptr<TvIpclibLink> link = getLink();
  if (!link || msg->m_isEndOfStream) {
    return;
  }
  if (msg->getType() != StreamOpen) {
    // Not delivered; the link goes on.
    TVIPC_TRACE(getMsg, "- streamId: {:#x}, status: {}, Control stream received an invalid message",
                getId(), TvIpcStatusCode::InvalidParam);
    return;
  }
  // The lock keeps the executor alive until the new stream is set up. Once the library has let it
  // go, the Open gets no answer.
  TaskExecutorPtr executor = m_executor.lock();
  if (!executor) {
    TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}, status: {}", getState(), getId(),
                TvIpcStatusCode::InvalidState);
    return;
  }
  // The stream checked the name's length against the payload when it took
  // the message.
  const uint32_t nameLength = getLe32(msg->getBuffer());
  // The name follows its 4-byte little-endian length without needing a terminator: 03 00 00 00 'a'
  // 'b' 'c' gives nameLength 3 and "abc".
  PlatformString name(std::string(reinterpret_cast<const char*>(msg->getBuffer()) + 4, nameLength));
  // Only the upper 16 flag bits are taken from the peer: 0x00030005 becomes 0x00030000.
  auto stream =
      TvIpclibStream::makeIncoming(getEp(), name, msg->getFlags() & 0xFFFF0000u,
                                   link->getPeerVersion(), msg->getSrcStreamId(), executor, link);
  // The stream enters the table before the listener sees it, because the application may accept it
  // inside connectStream() and the peer may then send to it.
  TvIpcStatusCode status = link->addStream(stream);
  if (status == TvIpcStatusCode::Success) {
    // A link this process opened has no listener to offer the peer's stream to.
    auto listener = link->getLinkListener();
    status = listener ? listener->connectStream(stream, true) : TvIpcStatusCode::NotFound;
    if (status != TvIpcStatusCode::Success) {
      (void)link->eraseStream(stream);
    }
  }
  if (status != TvIpcStatusCode::Success) {
    refuse(link, stream->getId(), msg->getSrcStreamId(), status);
    stream->shutdown();
  }
  TVIPC_TRACE(getStream, "< state: {}, streamId: {:#x}", getState(), getId());
}

}  // namespace quelt::ipc
