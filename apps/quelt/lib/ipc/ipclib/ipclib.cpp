/*
 * Keeps the tables of listeners and links behind one IPC object and moves that object through
 * Init, Started and Stopping, then back to Init. Listening and connecting are accepted only while
 * Started; both check the state and enter their listener or link under m_mutex. Listeners and
 * links report back through callbacks that hold the object weakly, and those callbacks take their
 * entries out of the tables. Shutdown relies on this: it closes everything, then sleeps until the
 * link callbacks have emptied the link table or the time is up. Trace sinks and levels go straight
 * to the shared trace object, with a record kept of the sinks added here.
 */
#include "ipc/ipclib/ipclib.h"

#include <algorithm>
#include <atomic>

#include "ipc/ipclib/ipclibFactory.h"
#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibWire.h"

namespace quelt::ipc {

namespace {

// Shared by all objects in the process. uninit reads it once and uses it for two waits, so a value
// of 50 bounds them at 100 ms together.
std::atomic<int64_t> s_stopWaitMs{10000};
// Marks an entry of m_ownSinks that was added without an area id, so that uninit picks the
// matching removeSink overload.
constexpr uint32_t kAllAreas = 0xFFFFFFFFu;

}  // namespace

void TvIpclib::setStopWaitForTesting(std::chrono::milliseconds wait) {
  s_stopWaitMs = wait.count();
}

std::shared_ptr<TvIpclib> TvIpclib::makeTvIpclib() {
  // make_shared needs a public constructor; the key argument keeps creation inside this class. The
  // object must live in a shared_ptr because listen and connect use weak_from_this.
  return std::make_shared<TvIpclib>(ConstructorKey());
}

std::shared_ptr<TvIpclib> TvIpclib::makeTvIpclib(const std::shared_ptr<quelt::log::Sink>& sink,
                                                 quelt::log::Level level) {
  return makeTvIpclib(sink, level, level, level, level, level);
}

std::shared_ptr<TvIpclib> TvIpclib::makeTvIpclib(const std::shared_ptr<quelt::log::Sink>& sink,
                                                 quelt::log::Level libLevel,
                                                 quelt::log::Level listenerLevel,
                                                 quelt::log::Level linkLevel,
                                                 quelt::log::Level streamLevel,
                                                 quelt::log::Level msgLevel) {
  auto lib = makeTvIpclib();
  (void)lib->addLoggerSink(sink);
  // The position in the array is the area id: 0 library, 1 listener, 2 link, 3 stream, 4 message.
  // The levels are set on the process-wide loggers, so they also change what other objects trace.
  const quelt::log::Level levels[5] = {libLevel, listenerLevel, linkLevel, streamLevel, msgLevel};
  for (uint32_t id = 0; id < 5; ++id)
    (void)lib->setLoggerLevel(id, levels[id]);
  return lib;
}

TvIpclib::TvIpclib(ConstructorKey) : m_trace(TvIpcTrace::getRef()) {}

// Does no shutdown of its own: closing links, stopping the task and removing the sinks happen in
// uninit, which has to run first.
TvIpclib::~TvIpclib() = default;

// Takes m_mutex, which is not recursive, so code that already holds the lock must read m_state
// directly.
TvIpclibState TvIpclib::getState() const {
  Lock lock(m_mutex);
  return m_state;
}

size_t TvIpclib::getListenerCount() const {
  Lock lock(m_mutex);
  return m_listeners.size();
}

// Counts incoming and outgoing links alike. A shared link counts once, since m_sharedLinks is only
// a second index to links held in m_links.
size_t TvIpclib::getLinkCount() const {
  Lock lock(m_mutex);
  return m_links.size();
}

TvIpcStatusCode TvIpclib::addLoggerSink(const std::shared_ptr<quelt::log::Sink>& sink) {
  {
    Lock lock(m_mutex);
    m_ownSinks.emplace_back(kAllAreas, sink);
  }
  return m_trace->addSink(sink);
}

TvIpcStatusCode TvIpclib::addLoggerSink(uint32_t id,
                                        const std::shared_ptr<quelt::log::Sink>& sink) {
  TvIpcStatusCode status = m_trace->addSink(id, sink);
  // Recorded only after success, so uninit does not try to remove a sink that this call failed to
  // add.
  if (status == TvIpcStatusCode::Success) {
    Lock lock(m_mutex);
    m_ownSinks.emplace_back(id, sink);
  }
  return status;
}

TvIpcStatusCode TvIpclib::removeLoggerSink(const std::shared_ptr<quelt::log::Sink>& sink) {
  {
    Lock lock(m_mutex);
    // Drops every record of the sink, including those added for a single area, because the call
    // below names no area either.
    m_ownSinks.erase(std::remove_if(m_ownSinks.begin(), m_ownSinks.end(),
                                    [&](const auto& e) { return e.second == sink; }),
                     m_ownSinks.end());
  }
  return m_trace->removeSink(sink);
}

TvIpcStatusCode TvIpclib::removeLoggerSink(uint32_t id,
                                           const std::shared_ptr<quelt::log::Sink>& sink) {
  return m_trace->removeSink(id, sink);
}

TvIpcStatusCode TvIpclib::setLoggerLevel(quelt::log::Level level) {
  return m_trace->setLevel(level);
}

TvIpcStatusCode TvIpclib::setLoggerLevel(uint32_t id, quelt::log::Level level) {
  return m_trace->setLevel(id, level);
}

// Succeeds only from Init; a second call while Started returns InvalidState and changes nothing.
// If the task fails to start, the state stays Init, so init can be called again and will make a
// new task.
TvIpcStatusCode TvIpclib::init(TvIpclibFlags flags) {
  Lock lock(m_mutex);
  TVIPC_TRACE(getLib, "> state: {}", m_state);
  TvIpcStatusCode status = TvIpcStatusCode::InvalidState;
  if (m_state == TvIpclibState::Init) {
    m_task = TvIpclibFactory::MakeTask();
    status = m_task->init();
    if (status == TvIpcStatusCode::Success) {
      m_state = TvIpclibState::Started;
      // Atomic because getFlags reads it without the mutex.
      m_flags = bitsOf(flags);
    }
  }
  TVIPC_TRACE(getLib, "< state: {}, status: {}", m_state, status);
  return status;
}

quelt::expected<std::shared_ptr<TvIpclibListener>, TvIpcStatusCode> TvIpclib::listen(
    const _GUID& ep, TvIpclibListenerFlags flags,
    std::function<void(std::shared_ptr<TvIpclibStream>)> onStream) {
  TVIPC_TRACE(getLib, "> state: {}, ep: {}", getState(), GuidTrace{ep});
  // Calls getState, which locks m_mutex, so each caller must have released the lock first;
  // otherwise the thread would deadlock on itself.
  auto fail = [this](TvIpcStatusCode status) {
    TVIPC_TRACE(getLib, "< state: {}, status: {}", getState(), status);
    return quelt::unexpected(status);
  };
  // The order decides the status: a reserved transport alone gives InvalidParam, while the same
  // flag together with TransportUnixSocket gives NotImplemented.
  if (!flags.test(TvIpclibListenerFlag::TransportUnixSocket)) {
    return fail(TvIpcStatusCode::InvalidParam);
  }
  if (flags.any(TvIpclibListenerFlags(TvIpclibListenerFlag::ReservedTransport08) |
                TvIpclibListenerFlag::ReservedTransport10)) {
    return fail(TvIpcStatusCode::NotImplemented);
  }
  std::shared_ptr<TvIpclibListener> listener;
  TaskExecutorPtr executor;
  {
    Lock lock(m_mutex);
    if (m_state != TvIpclibState::Started || !m_task || !m_task->getExecutor()) {
      lock.unlock();
      return fail(TvIpcStatusCode::InvalidState);
    }
    if (m_listeners.count(ep) != 0) {
      lock.unlock();
      return fail(TvIpcStatusCode::AlreadyExists);
    }
    executor = m_task->getExecutor();
    // The listener is stored in m_listeners, so a strong reference in its callbacks would form a
    // cycle and keep both alive.
    std::weak_ptr<TvIpclib> weak = weak_from_this();
    listener = TvIpclibListener::make(
        ep, std::move(onStream),
        [weak](std::shared_ptr<TvIpclibListener> l) {
          if (auto self = weak.lock())
            self->onListenerClosed(l);
        },
        [weak](std::shared_ptr<TvIpclibLink> link) {
          auto self = weak.lock();
          // With the object gone, the new link is answered with InvalidState, the same status
          // onLinkOpened gives once the object is no longer Started.
          return self ? self->onLinkOpened(link) : TvIpcStatusCode::InvalidState;
        },
        [weak](std::shared_ptr<TvIpclibLink> link) {
          if (auto self = weak.lock())
            self->onLinkClosed(link);
        });
    // Entered before it starts, so a concurrent listen on the same endpoint gets AlreadyExists.
    // The start itself runs without the mutex, as the listener's callbacks need it.
    m_listeners.emplace(ep, listener);
  }
  TvIpcStatusCode status = listener->start(flags, executor);
  if (status != TvIpcStatusCode::Success) {
    {
      Lock lock(m_mutex);
      auto it = m_listeners.find(ep);
      // The close callback may have removed the entry already, and another listen may have taken
      // the endpoint since; only this listener's own entry may go.
      if (it != m_listeners.end() && it->second == listener)
        m_listeners.erase(it);
    }
    return fail(status);
  }
  return listener;
}

quelt::expected<std::shared_ptr<TvIpclibStream>, TvIpcStatusCode> TvIpclib::connect(
    const _GUID& ep, const PlatformString& streamName, TvIpclibStreamFlags flags,
    TvIpclibMsgCallback recvCallback, unsigned int, void*) {
  TVIPC_TRACE(getLib, "> state: {}, ep: {}, streamName: {}", getState(), GuidTrace{ep},
              std::string_view(streamName));
  auto fail = [this](TvIpcStatusCode status) {
    TVIPC_TRACE(getLib, "< state: {}, status: {}", getState(), status);
    return quelt::unexpected(status);
  };
  const uint32_t bits = bitsOf(flags);
  const bool shared = (bits & bit(TvIpclibStreamFlag::SharedLink)) != 0;
  const bool own = (bits & bit(TvIpclibStreamFlag::OwnLink)) != 0;
  if (!(bits & bit(TvIpclibStreamFlag::TransportUnixSocket)))
    return fail(TvIpcStatusCode::InvalidParam);
  if (bits & (bit(TvIpclibStreamFlag::ReservedTransport08) |
              bit(TvIpclibStreamFlag::ReservedTransport10))) {
    return fail(TvIpcStatusCode::NotImplemented);
  }
  if (bits & bit(TvIpclibStreamFlag::ReservedLinkMode04))
    return fail(TvIpcStatusCode::NotImplemented);
  // Exactly one of the two link modes must be set: neither and both are equally refused.
  if (shared == own)
    return fail(TvIpcStatusCode::InvalidParam);
  // A stream needs a name the peer can take: never empty, never longer than
  // a peer accepts.
  if (streamName.empty() || streamName.size() > kMaxStreamNameSize) {
    return fail(TvIpcStatusCode::InvalidParam);
  }
  TaskExecutorPtr executor;
  {
    Lock lock(m_mutex);
    if (m_task)
      executor = m_task->getExecutor();
  }
  if (!executor)
    return fail(TvIpcStatusCode::InvalidState);

  std::weak_ptr<TvIpclib> weak = weak_from_this();
  // Each round either returns or starts over after a shared link turned out to be unusable. The
  // state is checked again every round, so a concurrent uninit ends the loop.
  for (;;) {
    std::shared_ptr<TvIpclibLink> existingLink;
    std::shared_ptr<TvIpclibLink> newLink;
    Lock lock(m_mutex);
    if (m_state != TvIpclibState::Started) {
      lock.unlock();
      return fail(TvIpcStatusCode::InvalidState);
    }
    if (shared) {
      auto it = m_sharedLinks.find(ep);
      if (it != m_sharedLinks.end()) {
        std::shared_ptr<TvIpclibLink> candidate = it->second;
        // Waiting for the handshake can block, and the link's callbacks need the mutex to make
        // progress in the tables, so it is released first.
        lock.unlock();
        if (candidate->connectWait() == TvIpcStatusCode::Success) {
          existingLink = candidate;
        } else {
          // It failed meanwhile; its callbacks take it out of the table.
          Lock relock(m_mutex);
          // Without this the next round could find the same failed link again; with it, the next
          // round makes a new link unless another thread has already registered one.
          eraseSharedLinkLocked(candidate);
          continue;
        }
      }
    }
    if (!existingLink) {
      if (lock.owns_lock())
        lock.unlock();
      newLink = TvIpclibFactory::MakeLink(
          ep, (bits & 0x3Fu) | bit(TvIpclibLinkFlag::OutgoingLink),
          [weak](std::shared_ptr<TvIpclibLink> link) {
            if (auto self = weak.lock())
              self->onLinkStopping(link);
          },
          [weak](std::shared_ptr<TvIpclibLink> link) {
            if (auto self = weak.lock())
              self->onLinkClosed(link);
          });
      if (!newLink)
        return fail(TvIpcStatusCode::NotImplemented);
      // Nobody else can reach the new link yet; it is moved on before the
      // object's mutex is taken, so that the link's lock never follows it.
      (void)newLink->connecting();
      lock.lock();
      // The mutex was free while the link was made, so uninit may have begun. A link added after
      // uninit copied the table would not be closed by it.
      if (m_state != TvIpclibState::Started) {
        lock.unlock();
        return fail(TvIpcStatusCode::InvalidState);
      }
      m_links.emplace(newLink->getId(), newLink);
      // emplace leaves an entry that another thread added meanwhile; this link then serves its own
      // stream but is not offered for sharing.
      if (shared)
        m_sharedLinks.emplace(ep, newLink);
      lock.unlock();
    }
    // recvCallback is copied, not moved, because a further round needs it for a fresh stream.
    auto stream = TvIpclibStream::makeOutgoing(ep, streamName, bits, executor, recvCallback);
    TvIpcStatusCode status = stream->connect(bits, existingLink, newLink);
    if (status == TvIpcStatusCode::Success) {
      return stream;
    }
    // Only a failure on a reused link is retried, and only if the peer had not answered and the
    // time had not run out. A failure on a new link goes straight to the caller.
    if (existingLink &&
        stream->getConnectExistingLinkCompleteState() !=
            TvIpclibStream::ConnectExistingLinkStateCompleteByAck &&
        status != TvIpcStatusCode::TimedOut) {
      continue;  // the link or the stream went away before the peer answered
    }
    return fail(status);
  }
}

// Enters an incoming link. Refusing it outside Started means the table can only shrink during
// uninit, so the wait there can finish.
TvIpcStatusCode TvIpclib::onLinkOpened(const std::shared_ptr<TvIpclibLink>& link) {
  TVIPC_TRACE(getLib, "> linkId: {:#x}", link->getId());
  Lock lock(m_mutex);
  if (m_state != TvIpclibState::Started) {
    return TvIpcStatusCode::InvalidState;
  }
  m_links.emplace(link->getId(), link);
  return TvIpcStatusCode::Success;
}

// Takes the link out of sharing early, so new connects do not pick it, but leaves it in m_links,
// where uninit still waits for it to close.
void TvIpclib::onLinkStopping(const std::shared_ptr<TvIpclibLink>& link) {
  removeSharedLink(link);
}

void TvIpclib::onLinkClosed(const std::shared_ptr<TvIpclibLink>& link) {
  removeLink(link);
}

// The caller must hold m_mutex.
void TvIpclib::eraseSharedLinkLocked(const std::shared_ptr<TvIpclibLink>& link) {
  // Only the entry that names this link: a newer link to the endpoint stays.
  auto it = m_sharedLinks.find(link->getEp());
  if (it != m_sharedLinks.end() && it->second == link) {
    m_sharedLinks.erase(it);
  }
}

void TvIpclib::removeSharedLink(const std::shared_ptr<TvIpclibLink>& link) {
  Lock lock(m_mutex);
  if (link->getFlags() &
      (bit(TvIpclibLinkFlag::OutgoingLink) | bit(TvIpclibLinkFlag::SharedLink))) {
    eraseSharedLinkLocked(link);
  }
}

void TvIpclib::removeLink(const std::shared_ptr<TvIpclibLink>& link) {
  Lock lock(m_mutex);
  auto it = m_links.find(link->getId());
  if (it != m_links.end() && it->second == link) {
    m_links.erase(it);
  }
  // Repeated here for a link that closes without having reported that it was stopping; if the
  // entry is already gone, nothing happens.
  if (link->getFlags() &
      (bit(TvIpclibLinkFlag::OutgoingLink) | bit(TvIpclibLinkFlag::SharedLink))) {
    eraseSharedLinkLocked(link);
  }
  // Wakes uninit after each removal; its predicate sends it back to sleep until the last link is
  // gone.
  if (m_state == TvIpclibState::Stopping) {
    m_stopCv.notify_all();
  }
}

void TvIpclib::onListenerClosed(const std::shared_ptr<TvIpclibListener>& listener) {
  TVIPC_TRACE(getLib, "> ep: {}", GuidTrace{listener->getEp()});
  Lock lock(m_mutex);
  auto it = m_listeners.find(listener->getEp());
  if (it != m_listeners.end() && it->second == listener) {
    m_listeners.erase(it);
  }
}

TvIpcStatusCode TvIpclib::uninit() {
  Lock lock(m_mutex);
  TVIPC_TRACE(getLib, "> state: {}", m_state);
  // Set before the tables are copied: from here on no listener or link can be added, so the copies
  // are complete.
  m_state = TvIpclibState::Stopping;
  // Closing may call back into onListenerClosed and onLinkClosed, which lock the mutex and erase
  // entries. Working on copies without the lock avoids both a deadlock and broken iterators.
  auto listeners = m_listeners;
  auto links = m_links;
  lock.unlock();

  TVIPC_TRACE(getLib, "- Closing listeners");
  for (auto& [ep, l] : listeners)
    (void)l->close();
  listeners.clear();
  TVIPC_TRACE(getLib, "- Closing links");
  for (auto& [id, link] : links)
    link->close();
  links.clear();

  const auto wait = std::chrono::milliseconds(s_stopWaitMs.load());
  lock.lock();
  TVIPC_TRACE(getLib, "- Waiting for deferred stops");
  // Releases the mutex while it sleeps, so removeLink can run. With no links it returns at once.
  m_stopCv.wait_for(lock, wait, [this] { return m_links.empty(); });
  if (!m_links.empty()) {
    links = m_links;
    lock.unlock();
    TVIPC_TRACE(getLib, "- Shutting down links");
    for (auto& [id, link] : links)
      link->shutdown();
    links.clear();
    lock.lock();
    TVIPC_TRACE(getLib, "- Waiting for deferred stops");
    m_stopCv.wait_for(lock, wait, [this] { return m_links.empty(); });
  }
  if (m_task) {
    m_task->uninit(lock);
    m_task.reset();
  }
  m_state = TvIpclibState::Init;
  // Must be worked out before the tables are moved away, or it would always be Success. Links left
  // after both waits give TimedOut, yet the state is Init again.
  const TvIpcStatusCode status =
      m_links.empty() ? TvIpcStatusCode::Success : TvIpcStatusCode::TimedOut;
  // Stale tables must not reach a later init.
  auto dropListeners = std::move(m_listeners);
  // The old tables are destroyed when the function returns, after the unlock below, so releasing
  // the last reference to a link does not happen under the mutex.
  auto dropLinks = std::move(m_links);
  auto dropShared = std::move(m_sharedLinks);
  m_listeners.clear();
  m_links.clear();
  m_sharedLinks.clear();
  // Traced before the sinks are removed, so they still receive this last line.
  TVIPC_TRACE(getLib, "< state: {}, status: {}", m_state, status);
  // Only the sinks this object added: the loggers are shared by the process.
  auto ownSinks = std::move(m_ownSinks);
  m_ownSinks.clear();
  lock.unlock();
  for (auto& [id, sink] : ownSinks) {
    if (id == kAllAreas) {
      (void)m_trace->removeSink(sink);
    } else {
      (void)m_trace->removeSink(id, sink);
    }
  }
  return status;
}

}  // namespace quelt::ipc
