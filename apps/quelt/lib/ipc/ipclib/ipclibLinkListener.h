// The platform side of a listener: the abstract base of the objects that
// accept connections for one endpoint (on this platform one socket
// listener). It keeps the endpoint, the listener flags, the executor and the
// three callbacks that tie it to its listener and to the library object, and
// offers incoming streams to the listener (connectStream).
//
// Threads: connectStream runs on the library's queue, in the handler that
// made the stream; the incoming-stream callback reaches the listener weakly.
#pragma once

#include <functional>
#include <memory>

#include "ipc/ipclib/ipclibTaskUtil.h"
#include "ipc/ipclib/ipclibTypes.h"

namespace quelt::ipc {

class TvIpclibLink;
class TvIpclibStream;

using TvIpclibIncomingStreamCallback =
    std::function<TvIpcStatusCode(std::shared_ptr<TvIpclibStream>)>;
using TvIpclibLinkOpenedCallback = std::function<TvIpcStatusCode(std::shared_ptr<TvIpclibLink>)>;
using TvIpclibLinkClosedCallback = std::function<void(std::shared_ptr<TvIpclibLink>)>;

class TvIpclibLinkListener : public std::enable_shared_from_this<TvIpclibLinkListener> {
 public:
  virtual ~TvIpclibLinkListener();

  virtual TvIpcStatusCode start(uint32_t& platformError) = 0;
  virtual TvIpcStatusCode stop(uint32_t& platformError) = 0;
  virtual TvIpcStatusCode accepting(uint32_t& platformError) = 0;

  // Offers a stream to the listener; a status other than Success means the
  // caller takes the stream back and tells the peer.
  TvIpcStatusCode connectStream(const std::shared_ptr<TvIpclibStream>& stream,
                                bool onAcceptSendOpenAck);

  const _GUID& getEp() const { return m_ep; }
  uint32_t getFlags() const { return m_flags; }

 protected:
  TvIpclibLinkListener(const _GUID& ep, uint32_t flags, const TaskExecutorPtr& executor,
                       TvIpclibIncomingStreamCallback onIncomingStream,
                       TvIpclibLinkOpenedCallback onLinkOpened,
                       TvIpclibLinkClosedCallback onLinkClosed);

  const _GUID m_ep;
  const uint32_t m_flags;
  std::weak_ptr<quelt::task::TaskExecutor> m_executor;
  TvIpclibIncomingStreamCallback m_onIncomingStream;
  TvIpclibLinkOpenedCallback m_onLinkOpened;
  TvIpclibLinkClosedCallback m_onLinkClosed;
};

}  // namespace quelt::ipc
