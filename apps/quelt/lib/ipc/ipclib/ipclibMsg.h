// One message of the IPC library in memory.
//
// A sent message holds its header values and its payload until the link has
// written both, and reports the outcome once through its send-completion
// callback: Success when it was written to the socket, StreamClosed when the
// stream or link went away first (never "the peer received it"). A data
// message does not copy the caller's bytes: the caller keeps them valid until
// the completion has run. A received message owns its payload, which the link
// fills as bytes arrive; a payload of up to kInlinePayloadMax bytes lies in the
// message's own block, so that a received frame costs one allocation.
//
// A frame run is the one kind of sent message that holds copies: complete
// frames (header and payload each, in the wire format) that senders of one
// stream copied in one after the other while the run waited in its link's
// queue. The link writes a run as one piece and completes it once, with no
// callback; the stream counts each of its frames as one send.
//
// Messages are made only through the factories below and held by shared
// references. One thread uses a message at a time (its creator, then the
// link's write pass or read handler, then the stream and the application);
// the id counter is the only shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ipc/ipclib/ipclibTypes.h"

namespace quelt::ipc {

class TvIpclibStream;
class TvIpclibMsg;

using TvIpclibMsgCallback = std::function<void(TvIpcStatusCode, std::shared_ptr<TvIpclibMsg>)>;

class TvIpclibMsg : public std::enable_shared_from_this<TvIpclibMsg> {
 public:
  class ConstructorKey {
    friend class TvIpclibMsg;
    ConstructorKey() = default;
  };

  // A message sent from a buffer its sender keeps (data and protocol messages).
  static std::shared_ptr<TvIpclibMsg> makeSend(TvIpclibMsgType type, uint32_t flags,
                                               TvIpcStatusCode status,
                                               std::shared_ptr<TvIpclibStream> stream,
                                               uint64_t srcStreamId, uint64_t destStreamId,
                                               uint32_t size, const uint8_t* buffer,
                                               TvIpclibMsgCallback onSent);
  // A message without stream whose payload the sender builds with appendData.
  static std::shared_ptr<TvIpclibMsg> makeBuilt(TvIpclibMsgType type, uint32_t flags,
                                                TvIpcStatusCode status, uint64_t srcStreamId,
                                                uint64_t destStreamId, uint32_t size,
                                                TvIpclibMsgCallback onSent);
  // An empty frame run of `stream` with room for `capacity` bytes; nullptr when
  // the room cannot be allocated.
  static std::shared_ptr<TvIpclibMsg> makeFrameRun(std::shared_ptr<TvIpclibStream> stream,
                                                   uint32_t capacity);
  // The largest payload a received message keeps in its own block.
  static constexpr uint32_t kInlinePayloadMax = 3584;

  // A received message, filled with appendData.
  static std::shared_ptr<TvIpclibMsg> makeReceived(TvIpclibMsgType type, uint32_t flags,
                                                   TvIpcStatusCode status, uint64_t srcStreamId,
                                                   uint64_t destStreamId, uint32_t size);

  // `id` 0 takes the next id of the counter.
  TvIpclibMsg(ConstructorKey, TvIpclibMsgType type, uint32_t flags, TvIpcStatusCode status,
              uint64_t srcStreamId, uint64_t destStreamId, uint32_t size, uint64_t id = 0);
  virtual ~TvIpclibMsg();

  uint64_t getId() const { return m_id; }
  TvIpclibMsgType getType() const { return m_type; }
  uint32_t getFlags() const { return m_flags; }
  TvIpcStatusCode getStatus() const { return m_status; }
  std::shared_ptr<TvIpclibStream> getStream() const { return m_stream; }
  uint64_t getSrcStreamId() const { return m_srcStreamId; }
  uint64_t getDestStreamId() const { return m_destStreamId; }
  const unsigned char* getBuffer() const { return m_buffer; }
  uint32_t getSize() const { return m_size; }

  // Payload bytes not yet written (sending) or not yet filled (receiving).
  uint32_t getRemaining() const { return m_remaining; }
  bool isComplete() const { return m_remaining == 0; }

  // remaining := size, header not sent. The link calls it when it queues.
  void resetRemaining();
  // Appends payload bytes to an owned buffer: InvalidState when the buffer is
  // the caller's, BufferTooSmall beyond the remaining count, OutOfMemory when
  // the buffer cannot be allocated.
  TvIpcStatusCode appendData(uint32_t size, const uint8_t* data);
  // Reports the send outcome: the completion callback, then the stream.
  void sendComplete(TvIpcStatusCode status);

  // Frame runs: room for `size` more bytes at the end (nullptr when they do not
  // fit), which the caller fills with one frame and then adds with addFrame.
  bool isFrameRun() const { return m_frameRun; }
  uint8_t* frameRunRoom(uint32_t size);
  void addFrame(uint32_t size, uint32_t payloadSize);
  uint32_t getFrameCount() const { return m_frameCount; }
  uint64_t getFramePayloadBytes() const { return m_framePayloadBytes; }
  bool isOfStream(const TvIpclibStream* stream) const { return m_stream.get() == stream; }

  // Used by the library: ids taken from the counter in advance (`count`
  // consecutive ones, none 0; the first is returned), so that a reader that
  // makes message after message need not touch the shared counter for each;
  // a received message with such an id.
  static uint64_t reserveIds(uint32_t count);
  static std::shared_ptr<TvIpclibMsg> makeReceivedWithId(uint64_t id, TvIpclibMsgType type,
                                                         uint32_t flags, TvIpcStatusCode status,
                                                         uint64_t srcStreamId,
                                                         uint64_t destStreamId, uint32_t size);

  // Used by the library: binding a received message to its stream, and the
  // write pass's progress through header and payload.
  void setStream(std::shared_ptr<TvIpclibStream> stream) { m_stream = std::move(stream); }
  void releaseStream() { m_stream.reset(); }
  uint32_t m_headerSent = 0;  // header bytes written so far (36 when done)
  void consumeRemaining(uint32_t n) { m_remaining -= n; }
  const uint8_t* pendingPayload() const { return m_buffer + (m_size - m_remaining); }
  // Marks the stream's own end-of-stream notice, which no peer can forge.
  bool m_isEndOfStream = false;

 private:
  static std::atomic<uint64_t> s_msgIdCtrl;

  uint64_t m_id;
  TvIpclibMsgType m_type;
  uint32_t m_flags;
  TvIpcStatusCode m_status;
  std::shared_ptr<TvIpclibStream> m_stream;
  uint64_t m_srcStreamId;
  uint64_t m_destStreamId;
  uint32_t m_size;
  uint32_t m_remaining;
  const unsigned char* m_buffer = nullptr;
  uint8_t* m_ownedBuffer = nullptr;  // from the block cache, m_size bytes, unless inline
  bool m_inlineBuffer = false;       // m_ownedBuffer lies behind this object, in its block
  TvIpclibMsgCallback m_onSent;
  bool m_ownsBuffer = false;
  bool m_frameRun = false;
  uint32_t m_capacity = 0;  // a frame run's room, m_runBuffer's size
  uint8_t* m_runBuffer = nullptr;
  uint32_t m_frameCount = 0;
  uint64_t m_framePayloadBytes = 0;
};

}  // namespace quelt::ipc
