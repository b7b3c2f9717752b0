// A stream: a named, two-way, message-oriented channel between two
// processes, one of many over a link.
//
// Contract for applications:
//  1. Messages of one stream reach its receive callback one at a time and in
//     arrival order, on the library's concurrent queue; callbacks of
//     different streams may run at the same time.
//  2. Once the stream has closed (by either side or by the loss of its link)
//     the callback receives exactly one more message, without payload. The
//     application answers it with close(); if it does not, the stream closes
//     itself when the callback returns. The end is always reported later, on
//     the library's queue, never from inside close().
//  3. send() does not copy: the buffer stays the caller's and must stay valid
//     until the completion callback, which runs exactly once: Success when
//     the message was written to the socket, StreamClosed when the stream or
//     link went away first. A refused send returns its status and never calls
//     the completion.
//  3a. sendCopy() copies instead: the data may change as soon as it returns,
//     and there is no message and no completion. Its frames go out in the same
//     order as send()'s, byte for byte as send() would write them, several of
//     them (one after the other, of this stream) in one piece; each counts as
//     one outstanding send until written. A frame lost because the stream or
//     link went away first is not reported by itself: the end of the stream
//     is. Refusals are as for send(), and OutOfMemory when no copy can be had.
//  4. accept() or reject() must be called from inside the listen callback.
//  5. No stream lock is held while the library calls the application.
//
// Streams are made only by the library (a client stream by TvIpclib::connect,
// a server stream by the socket listener or the link's control stream) and
// held by shared references: the application's, and the link's until the
// stream has closed.
// Locks: the stream's mutex comes before its link's lock.
// Waits: connect() blocks its caller: on an existing link until the peer's
// answer or 5 seconds; on a new link until the handshake's outcome or 5 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "ipc/ipclib/ipclibFlags.h"
#include "ipc/ipclib/ipclibLock.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibTaskUtil.h"

namespace quelt::ipc {

class TvIpclibLink;

class TvIpclibStream : public std::enable_shared_from_this<TvIpclibStream> {
 public:
  enum ConnectExistingLinkState : uint32_t {
    ConnectExistingLinkStateNone = 0,
    ConnectExistingLinkStatePending = 1,
    ConnectExistingLinkStateComplete = 2,
    ConnectExistingLinkStateCompleteByAck = 3,
  };
  enum EmptyMessageState : uint32_t { NotRequired = 0, Required = 1, Queued = 2, Delivered = 3 };
  enum CloseState : uint32_t {
    NotClosing = 0,
    WaitingForAck = 1,
    PeerClosed = 2,
    AckTimedOut = 3,
    Completed = 4,
  };
  enum DispatchState : uint32_t { DispatchIdle = 0, DispatchQueued = 1, DispatchRunning = 2 };

  class ConstructorKey {
    friend class TvIpclibStream;
    friend class TvIpclibStreamCtrl;
    ConstructorKey() = default;
  };

  // A server stream (from a handshake or an Open message).
  static std::shared_ptr<TvIpclibStream> makeIncoming(const _GUID& ep, const PlatformString& name,
                                                      uint32_t flags, uint32_t peerVersion,
                                                      uint64_t peerStreamId,
                                                      const TaskExecutorPtr& executor,
                                                      const std::shared_ptr<TvIpclibLink>& link);
  // A client stream (from TvIpclib::connect).
  static std::shared_ptr<TvIpclibStream> makeOutgoing(const _GUID& ep, const PlatformString& name,
                                                      uint32_t flags,
                                                      const TaskExecutorPtr& executor,
                                                      TvIpclibMsgCallback recvCallback);

  TvIpclibStream(ConstructorKey, const _GUID& ep, const PlatformString& name, uint32_t flags,
                 uint32_t peerVersion, uint64_t peerStreamId, const TaskExecutorPtr& executor,
                 std::shared_ptr<TvIpclibLink> link, TvIpclibMsgCallback recvCallback);
  virtual ~TvIpclibStream();

  // For applications.
  PlatformString getName() const { return m_name; }
  TvIpcStatusCode accept(TvIpclibStreamFlags flags, TvIpclibMsgCallback recvCallback);
  TvIpcStatusCode reject(TvIpcStatusCode status);
  quelt::expected<std::shared_ptr<TvIpclibMsg>, TvIpcStatusCode> send(TvIpclibMsgFlags flags,
                                                                      unsigned size,
                                                                      const unsigned char* data,
                                                                      TvIpclibMsgCallback onSent);
  // One data message whose payload is `head` followed by `data`, copied.
  TvIpcStatusCode sendCopy(unsigned headSize, const unsigned char* head, unsigned size,
                           const unsigned char* data);
  // A close that waits for the peer's answer arms a 10-second timer, whatever
  // `timeout` says (the value is kept for callers): when no answer has come
  // by then the stream ends as if it had.
  TvIpcStatusCode close(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  TvIpcStatusCode completeConnect();
  unsigned getPeerProcessId() const;
  // The effective user id of the peer, from its socket's credentials; all bits set when unknown.
  unsigned getPeerUserId() const;
  PlatformString getClientProcessUsername() const;
  uint32_t getPeerInfoTrustFlags() const;
  TvIpclibStreamState getState() const;
  TvIpcStatusCode getRejectedReason() const { return m_rejectedReason.load(); }
  const _GUID& getEp() const { return m_ep; }
  uint64_t getId() const { return m_streamId; }
  uint32_t getFlags() const { return m_flags.load(); }
  uint32_t getPeerVersion() const { return m_peerVersion.load(); }
  uint64_t getPeerStreamId() const { return m_peerStreamId.load(); }
  uint32_t getOutstandingSends() const { return m_outstandingSends.load(); }
  // The payload bytes of the outstanding sends.
  uint64_t getOutstandingBytes() const { return m_outstandingBytes.load(); }
  uint64_t getRecvBytes() const { return m_recvBytes.load(); }
  uint64_t getSentUsefulBytes() const { return m_sentUsefulBytes.load(); }
  uint64_t getRecvUsefulBytes() const { return m_recvUsefulBytes.load(); }
  uint64_t getSentUsefulMsgs() const { return m_sentUsefulMsgs.load(); }
  uint64_t getRecvUsefulMsgs() const { return m_recvUsefulMsgs.load(); }
  // Waits until at most `count` sends are outstanding; when `timeout` (at
  // most a day; longer waits without limit) passes first, shuts the link down,
  // which completes them with StreamClosed. Returns the last count seen.
  unsigned waitForSentMsgCompletion(unsigned count, std::chrono::milliseconds timeout);

  // For the library.
  TvIpcStatusCode connect(uint32_t flags, const std::shared_ptr<TvIpclibLink>& existingLink,
                          const std::shared_ptr<TvIpclibLink>& newLink);
  // Takes `msgs` (all for this stream, in arrival order) under one lock, in
  // order, and leaves `msgs` empty. On the first message that
  // breaks the protocol it returns ProtocolError: the messages before it are
  // taken, that one and the rest are dropped.
  TvIpcStatusCode recvMessages(std::vector<std::shared_ptr<TvIpclibMsg>>& msgs);
  void deferredDispatch();
  void shutdown();
  void setPeerProperties(uint32_t peerVersion, uint64_t peerStreamId, uint32_t peerFlags);
  void setOnAcceptSendOpenAck(bool on);
  ConnectExistingLinkState getConnectExistingLinkCompleteState() const;
  void onSendComplete(const std::shared_ptr<TvIpclibMsg>& msg);
  std::shared_ptr<TvIpclibLink> getLink() const;

  // How long a connect on an existing link waits for the peer's answer.
  static void setConnectTimeoutForTesting(std::chrono::milliseconds timeout);
  // How long a close waits for the peer's answer (10 seconds).
  static void setCloseTimeoutForTesting(std::chrono::milliseconds timeout);
  // The next stream made gets the first id again (0x5300000000000001), so that a fuzz target,
  // which makes streams input after input, can name them in its inputs.
  static void restartStreamIdsForTesting();

 protected:
  using Lock = std::unique_lock<std::mutex>;

  static uint64_t getNextStreamId();
  TvIpcStatusCode connectedInit(Lock& lock);
  void startCloseTimer(Lock& lock);
  void onCloseTimerExpired();
  TvIpcStatusCode connectExistingLink(const std::shared_ptr<TvIpclibLink>& link);
  void completeConnectExistingLink(Lock& lock, TvIpcStatusCode status, uint32_t flags,
                                   uint64_t peerStreamId, ConnectExistingLinkState newState);
  TvIpcStatusCode connectNewLink(uint32_t flags, const std::shared_ptr<TvIpclibLink>& link,
                                 const TaskExecutorPtr& executor);
  struct RecvCounts {
    uint64_t bytes = 0;
    uint64_t usefulBytes = 0;
    uint64_t usefulMsgs = 0;
  };
  TvIpcStatusCode recvLocked(Lock& lock, std::shared_ptr<TvIpclibMsg>&& msg, RecvCounts& counts);
  void addRecvCounts(const RecvCounts& counts);
  void addIncomingMessage(Lock& lock, std::shared_ptr<TvIpclibMsg>&& msg);
  void queueDispatch(Lock& lock);
  void dispatch();
  void onProtoMsg(const TvIpclibMsgCallback& callback, std::shared_ptr<TvIpclibMsg> msg);
  void onProtoClose();
  void onProtoCloseAck();
  void closeStream(Lock& lock);
  void queueEmptyMsg(Lock& lock);
  void shutdownStream(Lock& lock);
  TvIpcStatusCode sendProtocolMsg(Lock& lock, TvIpclibMsgType type);
  void decrementOutstandingSends(uint32_t count = 1, uint64_t bytes = 0);

  mutable std::mutex m_mutex;
  TvIpclibStreamState m_state = StreamStateInit;
  bool m_deliveryEnabled = false;
  const uint64_t m_streamId;
  const _GUID m_ep;
  const PlatformString m_name;
  std::atomic<uint32_t> m_flags;
  std::atomic<TvIpcStatusCode> m_rejectedReason{TvIpcStatusCode::Unexpected};
  std::atomic<uint32_t> m_peerVersion;
  std::atomic<uint64_t> m_peerStreamId;
  std::weak_ptr<quelt::task::TaskExecutor> m_executor;
  TvIpclibMsgCallback m_recvCallback;
  std::shared_ptr<TvIpclibLink> m_link;
  std::weak_ptr<TvIpclibLink> m_weakLink;
  std::vector<std::shared_ptr<TvIpclibMsg>> m_incomingMsgs;
  bool m_onAcceptSendOpenAck = false;
  std::atomic<uint64_t> m_recvBytes{0};
  std::atomic<uint64_t> m_sentUsefulBytes{0};
  std::atomic<uint64_t> m_recvUsefulBytes{0};
  std::atomic<uint64_t> m_sentUsefulMsgs{0};
  std::atomic<uint64_t> m_recvUsefulMsgs{0};
  ConnectExistingLinkState m_connectExistingLinkState = ConnectExistingLinkStateNone;
  TvIpcStatusCode m_connectStatus = TvIpcStatusCode::Unexpected;
  std::condition_variable m_connectCv;
  // Decremented by the write pass while senders count their sends: kept off
  // the line of the sender's own counters.
  alignas(kCacheLine) std::atomic<uint32_t> m_outstandingSends{0};
  std::atomic<uint64_t> m_outstandingBytes{0};
  std::atomic<uint32_t> m_outstandingSendsWaitersCount{0};
  std::mutex m_waitMutex;
  std::condition_variable m_waitCv;
  IpcWork m_dispatchTask;
  IpcTimer m_closeTimer;
  DispatchState m_dispatchState = DispatchIdle;
  EmptyMessageState m_emptyMessageState = NotRequired;
  CloseState m_closeState = NotClosing;
};

}  // namespace quelt::ipc
