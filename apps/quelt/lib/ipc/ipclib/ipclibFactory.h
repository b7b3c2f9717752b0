// Chooses the platform classes of the IPC library by transport flags: the
// platform task, the link listeners of a listener, the connector of a stream
// that opens a new link, and the link of a connect. Only the Unix-domain
// socket transport (0x20) is built; other flags get nothing.
#pragma once

#include <memory>
#include <vector>

#include "ipc/ipclib/ipclibFlags.h"
#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibLinkConnector.h"
#include "ipc/ipclib/ipclibLinkListener.h"
#include "ipc/ipclib/ipclibTask.h"

namespace quelt::ipc {

class TvIpclibFactory {
 public:
  static std::unique_ptr<TvIpclibTask> MakeTask();
  static std::vector<std::shared_ptr<TvIpclibLinkListener>> MakeLinkListeners(
      const _GUID& ep, TvIpclibListenerFlags flags, const TaskExecutorPtr& executor,
      TvIpclibIncomingStreamCallback onIncomingStream, TvIpclibLinkOpenedCallback onLinkOpened,
      TvIpclibLinkClosedCallback onLinkClosed);
  static std::unique_ptr<TvIpclibLinkConnector> MakeLinkConnector(uint32_t streamFlags);
  static std::shared_ptr<TvIpclibLink> MakeLink(const _GUID& ep, uint32_t linkFlags,
                                                TvIpclibLinkCallback onStopping,
                                                TvIpclibLinkCallback onClosed);
};

}  // namespace quelt::ipc
