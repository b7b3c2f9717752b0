/*
 * Runs the life of one served endpoint as a state machine guarded by a single mutex. start() has
 * the factory build the link listeners and starts them, accepting() opens the gate for streams,
 * and close() or the destructor stops them through closeLocked(). Streams come back from the link
 * listeners into onIncomingConnect(), which runs the user's callback and turns the state the
 * stream is left in into a status. The calls must come in the order start, accepting, close; one
 * made in the wrong state gets InvalidState and changes nothing.
 */
#include "ipc/ipclib/ipclibListener.h"

#include "ipc/ipclib/ipclibFactory.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

// The object must be owned by a shared_ptr: start() relies on weak_from_this() and closeLocked()
// on shared_from_this().
std::shared_ptr<TvIpclibListener> TvIpclibListener::make(const _GUID& ep,
                                                         TvIpclibListenCallback onStream,
                                                         TvIpclibListenerClosedCallback onClosed,
                                                         TvIpclibLinkOpenedCallback onLinkOpened,
                                                         TvIpclibLinkClosedCallback onLinkClosed) {
  return std::make_shared<TvIpclibListener>(ConstructorKey(), ep, std::move(onStream),
                                            std::move(onClosed), std::move(onLinkOpened),
                                            std::move(onLinkClosed));
}

TvIpclibListener::TvIpclibListener(ConstructorKey, const _GUID& ep, TvIpclibListenCallback onStream,
                                   TvIpclibListenerClosedCallback onClosed,
                                   TvIpclibLinkOpenedCallback onLinkOpened,
                                   TvIpclibLinkClosedCallback onLinkClosed)
    : m_ep(ep),
      m_onStream(std::move(onStream)),
      m_onClosed(std::move(onClosed)),
      m_onLinkOpened(std::move(onLinkOpened)),
      m_onLinkClosed(std::move(onLinkClosed)) {
  TVIPC_TRACE(getListener, "- state: {}, ep: {}", m_state, GuidTrace{m_ep});
}

TvIpclibListener::~TvIpclibListener() {
  std::unique_lock<std::mutex> lock(m_mutex);
  TVIPC_TRACE(getListener, "- state: {}, ep: {}", m_state, GuidTrace{m_ep});
  if (m_state == ListenerStateListening || m_state == ListenerStateAccepting) {
    // A listener let go while open is closed, not left listening.
    (void)closeLocked(lock, true);
  }
}

TvIpclibListenerState TvIpclibListener::getState() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

TvIpcStatusCode TvIpclibListener::start(TvIpclibListenerFlags flags,
                                        const TaskExecutorPtr& executor) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != ListenerStateInit) {
      TVIPC_TRACE(getListener, "< state: {}, status: {}", m_state, TvIpcStatusCode::InvalidState);
      return TvIpcStatusCode::InvalidState;
    }
    // Claims the start before the mutex is released, so a second start() or a close() arriving
    // while the link listeners start gets InvalidState.
    m_state = ListenerStateStarting;
  }
  // The link listeners belong to this object, so a strong reference kept in their callback would
  // form a cycle and the destructor would never run.
  std::weak_ptr<TvIpclibListener> weak = weak_from_this();
  auto linkListeners = TvIpclibFactory::MakeLinkListeners(
      m_ep, flags, executor,
      [weak](std::shared_ptr<TvIpclibStream> stream) {
        auto self = weak.lock();
        return self ? self->onIncomingConnect(stream) : TvIpcStatusCode::NotFound;
      },
      m_onLinkOpened, m_onLinkClosed);
  TvIpcStatusCode status = TvIpcStatusCode::Success;
  if (linkListeners.empty()) {
    status = TvIpcStatusCode::NotFound;
  } else {
    uint32_t platformError = 0;
    for (auto& l : linkListeners) {
      status = l->start(platformError);
      if (status != TvIpcStatusCode::Success)
        break;
    }
    if (status != TvIpcStatusCode::Success) {
      // All or nothing: if the second of three fails, all three are stopped, the third without
      // having been started. The stop results are dropped so that status still names the failed
      // start.
      for (auto& l : linkListeners)
        (void)l->stop(platformError);
      linkListeners.clear();
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (status == TvIpcStatusCode::Success) {
    m_linkListeners = std::move(linkListeners);
    m_state = ListenerStateListening;
  } else {
    m_state = ListenerStateError;
  }
  TVIPC_TRACE(getListener, "< state: {}, status: {}", m_state, status);
  return status;
}

// A failure part way leaves the state at Listening, so onIncomingConnect() keeps refusing streams;
// another call begins again from the first link listener.
TvIpcStatusCode TvIpclibListener::accepting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != ListenerStateListening) {
    return TvIpcStatusCode::InvalidState;
  }
  uint32_t platformError = 0;
  for (auto& l : m_linkListeners) {
    TvIpcStatusCode status = l->accepting(platformError);
    if (status != TvIpcStatusCode::Success)
      return status;
  }
  m_state = ListenerStateAccepting;
  return TvIpcStatusCode::Success;
}

TvIpcStatusCode TvIpclibListener::close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  return closeLocked(lock, false);
}

// Enters and returns with the lock held, but releases it around the stops and the callback.
TvIpcStatusCode TvIpclibListener::closeLocked(std::unique_lock<std::mutex>& lock,
                                              bool fromDestructor) {
  if (m_state != ListenerStateListening && m_state != ListenerStateAccepting) {
    return TvIpcStatusCode::InvalidState;
  }
  // Taking the list and setting Closing under the lock lets one caller do the stopping; a
  // concurrent close() or incoming stream is refused at once instead of waiting.
  auto linkListeners = std::move(m_linkListeners);
  m_linkListeners.clear();
  m_state = ListenerStateClosing;
  lock.unlock();
  TvIpcStatusCode result = TvIpcStatusCode::Success;
  uint32_t platformError = 0;
  for (auto& l : linkListeners) {
    TvIpcStatusCode status = l->stop(platformError);
    // Every link listener is stopped even after a failure, and the first failure is the one
    // reported: Success, NotFound, InvalidState gives NotFound and state Error.
    if (status != TvIpcStatusCode::Success && result == TvIpcStatusCode::Success)
      result = status;
  }
  linkListeners.clear();
  lock.lock();
  m_state = result == TvIpcStatusCode::Success ? ListenerStateClosed : ListenerStateError;
  TvIpclibListenerClosedCallback onClosed = std::move(m_onClosed);
  m_onClosed = nullptr;
  lock.unlock();
  // Runs after a failed stop too, and unlocked, so the callback may call getState(). In the
  // destructor no shared_ptr owner is left, and shared_from_this() would throw.
  if (onClosed && !fromDestructor) {
    onClosed(shared_from_this());
  }
  lock.lock();
  return result;
}

TvIpcStatusCode TvIpclibListener::onIncomingConnect(const std::shared_ptr<TvIpclibStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != ListenerStateAccepting) {
      TVIPC_TRACE(getListener, "< state: {}, status: {}", m_state, TvIpcStatusCode::InvalidState);
      return TvIpcStatusCode::InvalidState;
    }
  }
  // The mutex is free here, so close() may begin while the callback runs. A throw does not settle
  // the result: a stream accepted before it still counts as Success.
  try {
    if (m_onStream)
      m_onStream(stream);
  } catch (...) {
    TVIPC_TRACE(getListener, "- ep: {}, listen callback threw", GuidTrace{m_ep});
  }
  TvIpcStatusCode status = TvIpcStatusCode::Unexpected;
  switch (stream->getState()) {
    case StreamStateConnected:
    case StreamStateClosing:  // accepted, and already closing (say, after a last word)
      status = TvIpcStatusCode::Success;
      break;
    case StreamStateClosed:
      status = stream->getRejectedReason();
      // A closed stream must not be reported as accepted, so a Success reason becomes Unexpected,
      // the same answer as for a stream the callback neither accepted nor rejected.
      if (status == TvIpcStatusCode::Success)
        status = TvIpcStatusCode::Unexpected;
      break;
    default:
      break;
  }
  TVIPC_TRACE(getListener, "< state: {}, status: {}", getState(), status);
  return status;
}

}  // namespace quelt::ipc
