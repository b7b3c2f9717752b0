// The IPC library object: the entry point of local stream IPC in a process.
//
// An application makes one object (makeTvIpclib), starts it with init, listens
// on endpoints or opens named streams to them (connect), and stops it with
// uninit before it lets go of the last reference. An endpoint is a GUID; its
// socket lives at "/var/tmp/tvn-ipclib-<GUID>/socket" (relocated by TLM_ROOT).
//
// Rules:
//  1. Every operation may be called from any thread and returns a status; none
//     throws.
//  2. All IPC work of an object, and every callback it makes to the
//     application (listen callbacks, receive callbacks, send completions),
//     runs on the object's own concurrent dispatch queue.
//  3. connect with SharedLink reuses this object's link to the endpoint (one
//     socket, many streams); OwnLink always makes a new link.
//  4. Bounded waits: connect waits at most 5 seconds for a handshake or for
//     the peer's answer on a shared link; uninit waits 10 seconds for its
//     links to close, shuts the rest down and waits 10 seconds more.
//  5. Trace sinks added through an object are removed by its uninit; sinks
//     other objects added stay.
//  6. uninit waits for the object's queue to finish its work: it must not be
//     called from one of the object's own callbacks.
// Locks: a link's lock comes before the object's mutex; the object never calls
// into a link, listener or stream while it holds its mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "ipc/ipclib/ipclibFlags.h"
#include "ipc/ipclib/ipclibListener.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipc/ipclib/ipclibTask.h"
#include "ipc/ipclib/ipclibTrace.h"

namespace quelt::ipc {

class TvIpclibLink;

class TvIpclib : public std::enable_shared_from_this<TvIpclib> {
 public:
  class ConstructorKey {
    friend class TvIpclib;
    ConstructorKey() = default;
  };

  static std::shared_ptr<TvIpclib> makeTvIpclib();
  static std::shared_ptr<TvIpclib> makeTvIpclib(const std::shared_ptr<quelt::log::Sink>& sink,
                                                quelt::log::Level level);
  static std::shared_ptr<TvIpclib> makeTvIpclib(const std::shared_ptr<quelt::log::Sink>& sink,
                                                quelt::log::Level libLevel,
                                                quelt::log::Level listenerLevel,
                                                quelt::log::Level linkLevel,
                                                quelt::log::Level streamLevel,
                                                quelt::log::Level msgLevel);

  explicit TvIpclib(ConstructorKey);
  ~TvIpclib();

  TvIpcStatusCode init(TvIpclibFlags flags);
  TvIpcStatusCode uninit();
  TvIpclibFlags getFlags() const { return flagsOf<TvIpclibFlag>(m_flags.load()); }
  TvIpclibState getState() const;
  size_t getListenerCount() const;
  size_t getLinkCount() const;

  TvIpcStatusCode addLoggerSink(const std::shared_ptr<quelt::log::Sink>& sink);
  TvIpcStatusCode addLoggerSink(uint32_t id, const std::shared_ptr<quelt::log::Sink>& sink);
  TvIpcStatusCode removeLoggerSink(const std::shared_ptr<quelt::log::Sink>& sink);
  TvIpcStatusCode removeLoggerSink(uint32_t id, const std::shared_ptr<quelt::log::Sink>& sink);
  TvIpcStatusCode setLoggerLevel(quelt::log::Level level);
  TvIpcStatusCode setLoggerLevel(uint32_t id, quelt::log::Level level);

  quelt::expected<std::shared_ptr<TvIpclibListener>, TvIpcStatusCode> listen(
      const _GUID& ep, TvIpclibListenerFlags flags,
      std::function<void(std::shared_ptr<TvIpclibStream>)> onStream);

  quelt::expected<std::shared_ptr<TvIpclibStream>, TvIpcStatusCode> connect(
      const _GUID& ep, const PlatformString& streamName, TvIpclibStreamFlags flags,
      TvIpclibMsgCallback recvCallback, unsigned int reserved = 0, void* context = nullptr);

  // How long uninit waits in each of its two waits.
  static void setStopWaitForTesting(std::chrono::milliseconds wait);

 private:
  using Lock = std::unique_lock<std::mutex>;

  void onListenerClosed(const std::shared_ptr<TvIpclibListener>& listener);
  TvIpcStatusCode onLinkOpened(const std::shared_ptr<TvIpclibLink>& link);
  void onLinkStopping(const std::shared_ptr<TvIpclibLink>& link);
  void onLinkClosed(const std::shared_ptr<TvIpclibLink>& link);
  void removeLink(const std::shared_ptr<TvIpclibLink>& link);
  void removeSharedLink(const std::shared_ptr<TvIpclibLink>& link);
  void eraseSharedLinkLocked(const std::shared_ptr<TvIpclibLink>& link);

  mutable std::mutex m_mutex;
  TvIpclibState m_state = TvIpclibState::Init;
  std::atomic<uint32_t> m_flags{0};
  std::map<_GUID, std::shared_ptr<TvIpclibListener>, GuidLess> m_listeners;
  std::map<uint64_t, std::shared_ptr<TvIpclibLink>> m_links;
  std::map<_GUID, std::shared_ptr<TvIpclibLink>, GuidLess> m_sharedLinks;
  std::unique_ptr<TvIpclibTask> m_task;
  std::condition_variable_any m_stopCv;
  std::shared_ptr<TvIpcTrace> m_trace;
  // Sinks this object added to the process-wide trace loggers, by area.
  std::vector<std::pair<uint32_t, std::shared_ptr<quelt::log::Sink>>> m_ownSinks;
};

}  // namespace quelt::ipc
