// A listener: what a server holds for one endpoint it serves. Made by
// TvIpclib::listen; it owns the platform link listeners of its endpoint and
// hands every incoming stream to the listen callback, which must accept or
// reject it before it returns.
//
// States: Init -> Starting -> Listening -> Accepting -> Closing -> Closed,
// and Error when a start or a stop fails. Incoming streams are refused (with
// InvalidState) until accepting() has succeeded.
//
// Threads: every operation may be called from any thread. The listen
// callback runs on the library's queue without the listener's mutex; streams
// of different connections may reach it at the same time.
// Lifetime: a listener still open when its last reference goes is closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/ipclib/ipclibFlags.h"
#include "ipc/ipclib/ipclibLinkListener.h"

namespace quelt::ipc {

class TvIpclibListener;
using TvIpclibListenCallback = std::function<void(std::shared_ptr<TvIpclibStream>)>;
using TvIpclibListenerClosedCallback = std::function<void(std::shared_ptr<TvIpclibListener>)>;

class TvIpclibListener : public std::enable_shared_from_this<TvIpclibListener> {
 public:
  class ConstructorKey {
    friend class TvIpclibListener;
    ConstructorKey() = default;
  };

  static std::shared_ptr<TvIpclibListener> make(const _GUID& ep, TvIpclibListenCallback onStream,
                                                TvIpclibListenerClosedCallback onClosed,
                                                TvIpclibLinkOpenedCallback onLinkOpened,
                                                TvIpclibLinkClosedCallback onLinkClosed);

  TvIpclibListener(ConstructorKey, const _GUID& ep, TvIpclibListenCallback onStream,
                   TvIpclibListenerClosedCallback onClosed, TvIpclibLinkOpenedCallback onLinkOpened,
                   TvIpclibLinkClosedCallback onLinkClosed);
  ~TvIpclibListener();

  TvIpcStatusCode start(TvIpclibListenerFlags flags, const TaskExecutorPtr& executor);
  TvIpcStatusCode accepting();
  TvIpcStatusCode close();
  TvIpclibListenerState getState() const;
  const _GUID& getEp() const { return m_ep; }
  TvIpcStatusCode onIncomingConnect(const std::shared_ptr<TvIpclibStream>& stream);

 private:
  TvIpcStatusCode closeLocked(std::unique_lock<std::mutex>& lock, bool fromDestructor);

  mutable std::mutex m_mutex;
  TvIpclibListenerState m_state = ListenerStateInit;
  const _GUID m_ep;
  TvIpclibListenCallback m_onStream;
  TvIpclibListenerClosedCallback m_onClosed;
  TvIpclibLinkOpenedCallback m_onLinkOpened;
  TvIpclibLinkClosedCallback m_onLinkClosed;
  std::vector<std::shared_ptr<TvIpclibLinkListener>> m_linkListeners;
};

}  // namespace quelt::ipc
