/*
 * Holds what a platform listener shares with its owner and passes each new incoming stream to the
 * owner's callback, returning that callback's status to the code that made the stream.
 */
#include "ipc/ipclib/ipclibLinkListener.h"

#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

TvIpclibLinkListener::TvIpclibLinkListener(const _GUID& ep, uint32_t flags,
                                           const TaskExecutorPtr& executor,
                                           TvIpclibIncomingStreamCallback onIncomingStream,
                                           TvIpclibLinkOpenedCallback onLinkOpened,
                                           TvIpclibLinkClosedCallback onLinkClosed)
    : m_ep(ep),
      m_flags(flags),
      m_executor(executor),
      m_onIncomingStream(std::move(onIncomingStream)),
      m_onLinkOpened(std::move(onLinkOpened)),
      m_onLinkClosed(std::move(onLinkClosed)) {
  TVIPC_TRACE(getListener, "- ep: {}", GuidTrace{m_ep});
}

TvIpclibLinkListener::~TvIpclibLinkListener() {
  TVIPC_TRACE(getListener, "- ep: {}", GuidTrace{m_ep});
}

TvIpcStatusCode TvIpclibLinkListener::connectStream(const std::shared_ptr<TvIpclibStream>& stream,
                                                    bool onAcceptSendOpenAck) {
  TVIPC_TRACE(getListener, "> ep: {}, streamId: {:#x}, onAcceptSendOpenAck: {}", GuidTrace{m_ep},
              stream->getId(), onAcceptSendOpenAck);
  // Set before the stream is offered, because the callback may accept it at once and the flag must
  // be in place by then.
  stream->setOnAcceptSendOpenAck(onAcceptSendOpenAck);
  // With no callback set there is nobody to take the stream, so the caller gets NotFound, as for
  // any other refusal.
  TvIpcStatusCode status =
      m_onIncomingStream ? m_onIncomingStream(stream) : TvIpcStatusCode::NotFound;
  TVIPC_TRACE(getListener, "< status: {}", status);
  return status;
}

}  // namespace quelt::ipc
