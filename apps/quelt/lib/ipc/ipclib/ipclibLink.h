// A link: one connection between two processes, carrying any number of
// streams (each known by its id) and one control stream that takes requests
// to open further streams.
//
// The link owns the queue of messages waiting to be written, the work task
// that writes them and the wait task that reads what arrives; it records what
// it learned about its peer and runs the state machine that decides when it
// may close. This class holds what does not depend on the transport; the
// socket link (ipclibLinkUdsPosix.h) implements the platform operations.
//
// States: Init -> Connecting -> Connected -> Closing -> Closed, and from any
// state but Closed and ShuttingDown: Error -> ShuttingDown -> Closed.
//
// Ownership: links are held by shared references (the library object's link
// table, each of its streams, the stream that connects it). Tasks and the
// control stream hold it weakly.
// Locks: the link's lock (a shared mutex, taken exclusively for every change)
// guards state, tables and queue. Lock order: a stream's mutex, then the
// link's lock, then the library object's mutex. The stopping callback runs
// with the link's lock held; the closed callback after it is released, once.
// Waits: connectWait blocks until the link has left Init and Connecting; the
// connection attempt that it waits for is bounded by the connector.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ipc/ipclib/ipclibLock.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibTaskUtil.h"
#include "ipc/ipclib/ipclibTypes.h"

namespace quelt::ipc {

class TvIpclibStream;
class TvIpclibStreamCtrl;
class TvIpclibLinkListener;
class TvIpclibLink;

using TvIpclibLinkCallback = std::function<void(std::shared_ptr<TvIpclibLink>)>;
using StreamDispatchMap = std::map<uint64_t, std::shared_ptr<TvIpclibStream>>;

class TvIpclibLink : public std::enable_shared_from_this<TvIpclibLink> {
 public:
  using LinkLock = std::unique_lock<SpinSharedMutex>;

  enum DeferredSendState : uint32_t {
    SendNotStarted = 0,
    SendIdle = 1,
    SendQueued = 2,
    SendWaitWritable = 3,
    Sending = 4,
  };

  virtual ~TvIpclibLink();

  uint64_t getId() const { return m_linkId; }
  const _GUID& getEp() const { return m_ep; }
  uint32_t getFlags() const { return m_flags.load(); }
  uint32_t getPeerInfoTrustFlags() const { return m_peerInfoTrustFlags.load(); }
  uint32_t getPeerVersion() const { return m_peerVersion.load(); }
  uint64_t getPeerLinkId() const { return m_peerLinkId.load(); }
  uint64_t getSentBytes() const { return m_sentBytes.load(); }
  uint64_t getRecvBytes() const { return m_recvBytes.load(); }
  uint64_t getSentUsefulBytes() const { return m_sentUsefulBytes.load(); }
  uint64_t getRecvUsefulBytes() const { return m_recvUsefulBytes.load(); }
  std::string getClientProcessUsername() const;
  uint32_t getPeerProcessId() const { return m_peerPid.load(); }
  // The effective user id in the socket's credentials; all bits set when unknown.
  uint32_t getPeerUserId() const { return m_peerUid.load(); }
  void setPeerUserId(uint32_t uid) { m_peerUid = uid; }
  TvIpclibLinkState getState() const;

  void setPeerInfoTrustFlags(uint32_t flags) { m_peerInfoTrustFlags |= flags; }
  void setPeerVersion(uint32_t version) { m_peerVersion = version; }
  void setPeerLinkId(uint64_t id) { m_peerLinkId = id; }
  void setPeerFlags(uint32_t flags) { m_flags |= (flags & 0xFFFF0000u); }

  TvIpcStatusCode connecting();
  TvIpcStatusCode connectWait();
  void notifyConnectWaiters();

  virtual TvIpcStatusCode start(const TaskExecutorPtr& executor, uint32_t& platformError);
  TvIpcStatusCode send(const std::shared_ptr<TvIpclibMsg>& msg);
  // Queues a copy of one data frame of `stream` whose payload is `head` then
  // `data`: appended to the frame run at the end of the queue when that run is
  // the stream's and has room, else to a new run. InvalidState when the link
  // does not take sends, OutOfMemory when no run can be had.
  TvIpcStatusCode sendCopy(TvIpclibStream& stream, const uint8_t* head, uint32_t headSize,
                           const uint8_t* data, uint32_t size);
  void queueDeferredSend(LinkLock& lock);

  TvIpcStatusCode addStream(const std::shared_ptr<TvIpclibStream>& stream);
  TvIpcStatusCode removeStream(const std::shared_ptr<TvIpclibStream>& stream);
  TvIpcStatusCode eraseStream(const std::shared_ptr<TvIpclibStream>& stream);
  size_t getStreamCount() const;

  bool canShutdown(LinkLock& lock) const;
  bool shutdownLinkWithCheck(LinkLock& lock);
  // The stream a received message is for, or nullptr; `map` holds it (and so
  // keeps it alive) until the read handler has dispatched what it read.
  TvIpclibStream* recvFindStream(uint64_t srcStreamId, uint64_t destStreamId,
                                 StreamDispatchMap& map);

  // A graceful close; on a link still connecting, it fails the link as soon
  // as it starts (nothing has been said on it yet).
  void close();
  void shutdown();
  std::shared_ptr<TvIpclibLinkListener> getLinkListener();

  // Platform operations.
  virtual void stop(LinkLock& lock) = 0;
  virtual TvIpcStatusCode recv(StreamDispatchMap& streamsToDispatch) = 0;
  virtual IpcWait makeRecvReadyWait(std::function<void()> handler) = 0;
  virtual void stopWorkers() = 0;
  virtual void linkError() = 0;
  virtual void linkStop(LinkLock& lock) = 0;
  virtual TvIpcStatusCode performDeferredSend(LinkLock& lock) = 0;

 protected:
  class ConstructorKey {
    friend class TvIpclibLink;
    friend class TvIpclibLinkUdsPosix;
    ConstructorKey() = default;
  };

  // Outgoing (made by TvIpclib::connect).
  TvIpclibLink(ConstructorKey, const _GUID& ep, uint32_t flags, TvIpclibLinkCallback onStopping,
               TvIpclibLinkCallback onClosed);
  // Accepted (made by the socket listener).
  TvIpclibLink(ConstructorKey, const _GUID& ep, uint32_t flags, std::string peerUserName,
               uint32_t peerPid, TvIpclibLinkCallback onClosed,
               const std::shared_ptr<TvIpclibLinkListener>& listener);

  static uint64_t nextLinkId();

  const uint64_t m_linkId;
  const _GUID m_ep;
  std::atomic<uint32_t> m_flags;
  std::string m_peerUserName;
  std::atomic<uint32_t> m_peerPid{0};
  std::atomic<uint32_t> m_peerUid{0xFFFFFFFFu};
  std::shared_ptr<TvIpclibStreamCtrl> m_ctrlStream;
  uint64_t m_ctrlStreamId = 0;
  IpcWork m_sendWork;
  IpcWait m_recvWait;
  uint32_t m_stopReason = 0;      // 0 none, 1 the peer announced its stop, 2 a socket error
  bool m_closeRequested = false;  // close() came while the link was still connecting
  TvIpclibLinkCallback m_onStopping;
  TvIpclibLinkCallback m_onClosed;
  std::map<uint64_t, std::shared_ptr<TvIpclibStream>> m_streams;
  // Written by the write pass and the reader: apart from what senders touch.
  alignas(kCacheLine) std::atomic<uint64_t> m_sentBytes{0};
  std::atomic<uint64_t> m_recvBytes{0};
  std::atomic<uint64_t> m_sentUsefulBytes{0};
  std::atomic<uint64_t> m_recvUsefulBytes{0};
  std::atomic<uint32_t> m_peerInfoTrustFlags{0};
  std::atomic<uint32_t> m_peerVersion{0};
  std::atomic<uint64_t> m_peerLinkId{0};
  std::condition_variable_any m_connectCv;
  std::weak_ptr<TvIpclibLinkListener> m_linkListener;

  // What a sender touches for every frame, on lines of their own: the write
  // pass takes these lines only when it takes the lock.
  alignas(kCacheLine) mutable SpinSharedMutex m_lock;
  TvIpclibLinkState m_state = LinkStateInit;
  uint32_t m_deferredSendState = SendNotStarted;
  std::deque<std::shared_ptr<TvIpclibMsg>> m_sendQueue;
  // Counts every message and copied frame queued; read without the lock by a
  // pass that waits for more. Written under the lock only, so a plain store
  // serves and the sender pays for no locked instruction.
  std::atomic<uint64_t> m_queuedCount{0};
  // A write pass that lingers for more frames sleeps on m_lingerCv (with the
  // lock) until m_queuedCount reaches m_lingerWakeAt or its time is up.
  bool m_lingering = false;
  uint64_t m_lingerWakeAt = 0;
  std::condition_variable_any m_lingerCv;
  void countQueued() {
    const uint64_t count = m_queuedCount.load(std::memory_order_relaxed) + 1;
    m_queuedCount.store(count, std::memory_order_relaxed);
    if (m_lingering && count >= m_lingerWakeAt) {
      m_lingering = false;
      m_lingerCv.notify_one();
    }
  }
};

}  // namespace quelt::ipc
