// The socket link: one connected Unix-domain stream socket between two
// processes, in the message wire format of ipclibWire.h (a 36-byte header,
// then the payload; messages follow one another without separator).
//
// Reading: one reader at a time (the read wait is one-shot and re-armed at the
// end of recv). Bytes go into one receive buffer, held only while they come;
// a payload goes into its own message as it arrives, so a message larger than
// the buffer is assembled across reads. A peer announcing more than kMaxMsgPayloadSize ends the link.
// Writing: one writer at a time (performDeferredSend, under the lock, turns a
// second entry away). A pass takes the whole queue and writes it with the
// lock released, several frames per system call (a frame run, however many
// frames it holds, is one piece); a short write of a header or a payload
// resumes where it stopped at the next writability. One call writes about one
// channel size of payload before it yields, by queueing itself again.
// Closing: a link that reaches Closed by itself tells the peer with a close
// reason (a header whose trxFlag is 1) unless the peer stopped first or an
// error ended it.
//
// Made by the factory (outgoing) or the socket listener (accepted); the
// connector or the listener gives it its socket before start.
#pragma once

#include <vector>

#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibLinkBufferUdsPosix.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"

namespace quelt::ipc {

inline constexpr uint32_t DEFAULT_CHANNEL_SIZE = 65536;

class TvIpclibLinkUdsPosix : public TvIpclibLink {
 public:
  static std::shared_ptr<TvIpclibLinkUdsPosix> makeOutgoing(const _GUID& ep, uint32_t flags,
                                                            TvIpclibLinkCallback onStopping,
                                                            TvIpclibLinkCallback onClosed);
  static std::shared_ptr<TvIpclibLinkUdsPosix> makeAccepted(
      const _GUID& ep, uint32_t flags, TvIpclibLinkCallback onClosed,
      const std::shared_ptr<TvIpclibLinkListener>& listener, uint32_t channelSize,
      uint32_t peerVersion, uint64_t peerLinkId, uint32_t peerPid, std::string userName,
      uint32_t trustFlags);

  TvIpclibLinkUdsPosix(ConstructorKey key, const _GUID& ep, uint32_t flags,
                       TvIpclibLinkCallback onStopping, TvIpclibLinkCallback onClosed);
  TvIpclibLinkUdsPosix(ConstructorKey key, const _GUID& ep, uint32_t flags,
                       TvIpclibLinkCallback onClosed,
                       const std::shared_ptr<TvIpclibLinkListener>& listener, uint32_t channelSize,
                       uint32_t peerVersion, uint64_t peerLinkId, uint32_t peerPid,
                       std::string userName, uint32_t trustFlags);
  ~TvIpclibLinkUdsPosix() override;

  void setSocket(SharedSocket socket);
  void setPeerProcessId(uint32_t pid);

  TvIpcStatusCode start(const TaskExecutorPtr& executor, uint32_t& platformError) override;
  void stop(LinkLock& lock) override;
  TvIpcStatusCode recv(StreamDispatchMap& streamsToDispatch) override;
  IpcWait makeRecvReadyWait(std::function<void()> handler) override;
  void stopWorkers() override;
  void linkError() override;
  void linkStop(LinkLock& lock) override;
  TvIpcStatusCode performDeferredSend(LinkLock& lock) override;
  void linkError(LinkLock& lock);

 private:
  enum PassOutcome {
    PassContinue = 0,
    PassWaitWritable = 1,
    PassError = 2,
    PassClosing = 3,
    PassYield = 4,
  };

  // The receive buffer's full size, from the socket's.
  TvIpcStatusCode sizeRecvBuffer();
  // Makes sure a receive buffer of at least `capacity` is held, keeping what
  // it holds; false when it cannot be had.
  bool takeRecvBuffer(uint32_t capacity);
  void stopRecvWorker(LinkLock& lock);
  TvIpcStatusCode sendLinkCloseReason(LinkLock& lock, uint32_t reason);
  int writeBatch(int fd, std::deque<std::shared_ptr<TvIpclibMsg>>& batch,
                 std::vector<std::shared_ptr<TvIpclibMsg>>& completed, uint64_t& byteCount);
  TvIpcStatusCode parse(StreamDispatchMap& streams, bool& peerStopped);
  TvIpcStatusCode parseFrames(StreamDispatchMap& streams, bool& peerStopped);
  // Sleeps a moment, without the lock, for sends to follow; returns locked.
  void lingerForSends(LinkLock& lock);
  // Adds a complete message to the run of messages for one stream that a
  // read gathered; a message for another stream hands the run over first.
  TvIpcStatusCode deliver(std::shared_ptr<TvIpclibMsg> msg, StreamDispatchMap& streams);
  // Hands the gathered run to its stream, under one lock of the stream.
  TvIpcStatusCode flushDelivery();

  SharedSocket m_socket;
  std::weak_ptr<quelt::task::TaskExecutor> m_executor;
  IpcWait m_writeWait;
  // Held while bytes are coming (see recv).
  std::unique_ptr<TvIpclibLinkBufferUdsPosix> m_recvBuffer;
  uint32_t m_recvCapacity = 0;
  std::shared_ptr<TvIpclibMsg> m_recvMsg;
  // The read handler's run of complete messages for one stream, in arrival
  // order, and that stream with the ids it was found by. The stream is held
  // by the read handler's map while the run waits; the run is handed over
  // before the handler returns.
  std::vector<std::shared_ptr<TvIpclibMsg>> m_recvRun;
  TvIpclibStream* m_recvRunStream = nullptr;
  uint64_t m_recvRunSrc = 0;
  uint64_t m_recvRunDest = 0;
  // Message ids the read handler took in advance: the next one and the end.
  uint64_t m_recvIdNext = 0;
  uint64_t m_recvIdEnd = 0;
  uint32_t m_channelSize = DEFAULT_CHANNEL_SIZE;
};

}  // namespace quelt::ipc
