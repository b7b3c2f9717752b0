/*
 * Builds the Unix-domain socket classes behind the factory. Each transport choice tests the socket
 * bit of its own flag type and ignores the other bits, so stream flags 0x21 select the socket
 * connector just as 0x20 would. Without the bit a caller gets an empty list or a null pointer and
 * must check for it; MakeTask takes no flags and makes its task unconditionally.
 */
#include "ipc/ipclib/ipclibFactory.h"
#include "ipc/ipclib/ipclibLinkListenerUdsPosix.h"
#include "ipc/ipclib/ipclibLinkUdsPosix.h"

namespace quelt::ipc {

std::unique_ptr<TvIpclibTask> TvIpclibFactory::MakeTask() {
  return std::make_unique<TvIpclibTaskPosix>();
}

std::vector<std::shared_ptr<TvIpclibLinkListener>> TvIpclibFactory::MakeLinkListeners(
    const _GUID& ep, TvIpclibListenerFlags flags, const TaskExecutorPtr& executor,
    TvIpclibIncomingStreamCallback onIncomingStream, TvIpclibLinkOpenedCallback onLinkOpened,
    TvIpclibLinkClosedCallback onLinkClosed) {
  std::vector<std::shared_ptr<TvIpclibLinkListener>> result;
  if (flags.test(TvIpclibListenerFlag::TransportUnixSocket)) {
    // The callbacks are moved only on this branch, since without the transport bit there is no
    // listener to own them.
    result.push_back(
        TvIpclibLinkListenerUdsPosix::make(ep, bitsOf(flags), executor, std::move(onIncomingStream),
                                           std::move(onLinkOpened), std::move(onLinkClosed)));
  }
  return result;
}

std::unique_ptr<TvIpclibLinkConnector> TvIpclibFactory::MakeLinkConnector(uint32_t streamFlags) {
  if (streamFlags & bit(TvIpclibStreamFlag::TransportUnixSocket)) {
    return std::make_unique<TvIpclibLinkConnectorUdsPosix>();
  }
  return nullptr;
}

std::shared_ptr<TvIpclibLink> TvIpclibFactory::MakeLink(const _GUID& ep, uint32_t linkFlags,
                                                        TvIpclibLinkCallback onStopping,
                                                        TvIpclibLinkCallback onClosed) {
  if (linkFlags & bit(TvIpclibLinkFlag::TransportUnixSocket)) {
    return TvIpclibLinkUdsPosix::makeOutgoing(ep, linkFlags, std::move(onStopping),
                                              std::move(onClosed));
  }
  return nullptr;
}

}  // namespace quelt::ipc
