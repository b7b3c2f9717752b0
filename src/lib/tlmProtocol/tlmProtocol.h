// The telemetry protocol: frames, invoke ids and stream names over one IPC stream.
//
// A `TlmProtocol` is one protocol endpoint bound to one stream of the IPC library. It puts a
// small header in front of each payload, numbers requests with invoke ids, hands incoming
// requests to its owner, parks incoming responses until their waiter collects them, and reports
// the closing of its stream. Both sides of every stream use it.
//
// Frame: one IPC message is one frame, all fields little-endian. Version 1 has an 8-byte header
// (flags and version, reserved, op code, 16-bit invoke id, 16-bit payload length), version 2 a
// 20-byte one (flags and version, reserved, op code, 32-bit invoke id, 8 reserved bytes, 32-bit
// payload length). The first byte is request flag * 16 + version; the payload fills the rest.
//
// Rules:
//  1. Sends and waits may come from any thread. Receipt runs on the IPC library's queue; the
//     message callback and the stream-closed callback run synchronously on it.
//  2. A fresh endpoint sends version 2 headers; from then on it sends with the header version
//     of the last frame it decoded. With version 1 the invoke ids handed out are the counter's
//     low 16 bits, and a payload longer than 65,535 bytes cannot be sent (InvalidLength).
//  3. Responses are kept only for requests whose sender waits for an answer (see
//     `ResponseCodeOf`): handing out an invoke id clears whatever an earlier use of it left,
//     a response for an id that nobody waits for (never handed out, not awaited, already
//     collected or given up on) is dropped, and a wait that times out gives its id up. So a
//     stale response can never answer a later request that reuses its id.
//  4. A received payload is never copied: requests get a pointer into the IPC message (valid
//     during the callback), responses keep the IPC message alive inside their `TlmMsg`. A
//     sent frame is copied once, header and payload, into the IPC library's queue, which
//     writes the queued frames of a stream together; a frame that the library accepted but
//     lost with its stream or link is not reported by itself (the stream's end is).
//  5. Trace lines name operation codes and invoke ids only; no payload is ever logged.
//  6. Callbacks that the endpoint gives away hold it weakly and do nothing once it is gone.
// Locks: one mutex guards the stream reference, the invoke-id counter and the response table;
// it is never held while sending or while calling the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/expected.h"
#include "base/platformString.h"
#include "ipc/ipclib/ipclibTypes.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmProtocol/tlmOpCode.h"
#include "tlmStatus/tlmStatus.h"

namespace quelt::ipc {
class TvIpclibStream;
class TvIpclibMsg;
}  // namespace quelt::ipc

namespace telemetry {

// The protocol's process-wide logger, "telemetry::TlmProt"; it has no sinks until the first
// endpoint joins it to a logger group.
struct TlmProtDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

// One decoded response. The payload points into the IPC message, which the object keeps.
class TlmMsg {
 public:
  TlmMsg(std::shared_ptr<quelt::ipc::TvIpclibMsg> ipcMsg, const unsigned char* data, uint32_t size,
         TlmOpCode opCode, uint32_t invokeId)
      : m_ipcMsg(std::move(ipcMsg)),
        m_data(data),
        m_size(size),
        m_opCode(opCode),
        m_invokeId(invokeId) {}

  const std::shared_ptr<quelt::ipc::TvIpclibMsg>& GetIpcMsg() const { return m_ipcMsg; }
  const unsigned char* GetData() const { return m_data; }
  uint32_t GetSize() const { return m_size; }
  TlmOpCode GetOpCode() const { return m_opCode; }
  uint32_t GetInvokeId() const { return m_invokeId; }

 private:
  std::shared_ptr<quelt::ipc::TvIpclibMsg> m_ipcMsg;
  const unsigned char* m_data;
  uint32_t m_size;
  TlmOpCode m_opCode;
  uint32_t m_invokeId;
};

class TlmProtocol : public std::enable_shared_from_this<TlmProtocol> {
 public:
  using StreamPtr = std::shared_ptr<quelt::ipc::TvIpclibStream>;
  using IpcMsgPtr = std::shared_ptr<quelt::ipc::TvIpclibMsg>;
  // (stream, IPC message, op code, payload, payload length, invoke id); the payload is valid
  // during the call only.
  using MessageCallback = std::function<void(StreamPtr, IpcMsgPtr, TlmOpCode, const unsigned char*,
                                             unsigned int, unsigned int)>;
  using StreamClosedCallback = std::function<void(StreamPtr)>;
  using ReceiveCallback = std::function<void(TvIpcStatusCode, IpcMsgPtr)>;

  static constexpr unsigned int MSG_HEADER_LEN_V1 = 8;
  static constexpr unsigned int MSG_HEADER_LEN_V2 = 20;

  // The stream types: the first field of every stream name.
  static inline const quelt::PlatformString s_controlType{"control"};
  static inline const quelt::PlatformString s_forwarderType{"forwarder"};
  static inline const quelt::PlatformString s_staticforwarderType{"staticforwarder"};
  static inline const quelt::PlatformString s_trackerType{"tracker"};
  static inline const quelt::PlatformString s_internalType{"internal"};

  // A frame made by a header coder: header and room for the payload.
  struct Frame {
    std::unique_ptr<unsigned char[]> m_buffer;
    uint32_t m_size = 0;
  };

  // The header coder of one version.
  class ProtEncDec {
   public:
    ProtEncDec() = default;
    ProtEncDec(bool request, uint32_t invokeId, TlmOpCode opCode, uint32_t payloadLength)
        : m_request(request),
          m_invokeId(invokeId),
          m_opCode(opCode),
          m_payloadLength(payloadLength) {}
    virtual ~ProtEncDec() = default;

    // Success, InvalidLength (empty, shorter than the header, or a payload length that does
    // not match the size) or InvalidVersion (another version nibble). Failures are logged,
    // except for an empty buffer.
    virtual TlmStatus Decode(const unsigned char* buffer, unsigned int size) = 0;
    // A buffer of header length plus payload length with the header written; InvalidLength
    // when the payload length does not fit the header's field, OutOfMemory when the buffer
    // cannot be had.
    virtual quelt::expected<Frame, TlmStatus> Encode() const = 0;
    // Writes the header into the first GetHeaderLength() bytes of `frame`; InvalidLength as
    // for Encode.
    virtual TlmStatus EncodeHeader(unsigned char* frame) const = 0;
    virtual unsigned int GetHeaderLength() const = 0;

    bool m_request = false;
    uint32_t m_invokeId = 0;
    TlmOpCode m_opCode = TlmOpCode::TlmTestOnlyReq;
    uint32_t m_payloadLength = 0;
  };

  class ProtEncDecV1 : public ProtEncDec {
   public:
    using ProtEncDec::ProtEncDec;
    TlmStatus Decode(const unsigned char* buffer, unsigned int size) override;
    quelt::expected<Frame, TlmStatus> Encode() const override;
    TlmStatus EncodeHeader(unsigned char* frame) const override;
    unsigned int GetHeaderLength() const override { return MSG_HEADER_LEN_V1; }
  };

  class ProtEncDecV2 : public ProtEncDec {
   public:
    using ProtEncDec::ProtEncDec;
    TlmStatus Decode(const unsigned char* buffer, unsigned int size) override;
    quelt::expected<Frame, TlmStatus> Encode() const override;
    TlmStatus EncodeHeader(unsigned char* frame) const override;
    unsigned int GetHeaderLength() const override { return MSG_HEADER_LEN_V2; }
  };

  // The first construction in the process joins the protocol's logger to `loggerGroup` (when
  // one is given).
  TlmProtocol(StreamPtr stream, MessageCallback onMessage, StreamClosedCallback onStreamClosed,
              std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  ~TlmProtocol();
  TlmProtocol(const TlmProtocol&) = delete;
  TlmProtocol& operator=(const TlmProtocol&) = delete;

  // Replaces the stream (a connecting side attaches it once the IPC library connected it).
  void SetStream(StreamPtr stream);
  StreamPtr GetStream() const;

  // A receive callback for the IPC library's accept or connect that passes every message to
  // `ReceiveMessage` while the endpoint lives.
  ReceiveCallback MakeReceiveCallback();

  // An endpoint over `stream` whose callbacks call the owner's members while the owner lives.
  template <typename Owner>
  static std::shared_ptr<TlmProtocol> MakeFor(
      StreamPtr stream, const std::shared_ptr<Owner>& owner,
      void (Owner::*onMessage)(StreamPtr, IpcMsgPtr, TlmOpCode, const unsigned char*, unsigned int,
                               unsigned int),
      void (Owner::*onStreamClosed)(StreamPtr),
      std::shared_ptr<quelt::log::LoggerGroup> loggerGroup) {
    std::weak_ptr<Owner> weak = owner;
    return std::make_shared<TlmProtocol>(
        std::move(stream),
        [weak, onMessage](StreamPtr from, IpcMsgPtr msg, TlmOpCode op, const unsigned char* data,
                          unsigned int size, unsigned int invokeId) {
          if (auto self = weak.lock()) {
            ((*self).*onMessage)(std::move(from), std::move(msg), op, data, size, invokeId);
          }
        },
        [weak, onStreamClosed](StreamPtr closed) {
          if (auto self = weak.lock()) {
            ((*self).*onStreamClosed)(std::move(closed));
          }
        },
        std::move(loggerGroup));
  }

  // Sends a request under a new invoke id: the id to wait on, or the failure status
  // (InvalidLength, OutOfMemory, Unexpected when the IPC library refused the send,
  // InvalidConn when no stream is attached).
  quelt::expected<uint32_t, TlmStatus> SendMessageRequest(TlmOpCode op, const unsigned char* data,
                                                          unsigned int size);
  // Sends a response under the request's invoke id.
  TlmStatus SendMessageResponse(TlmOpCode op, const unsigned char* data, unsigned int size,
                                unsigned int invokeId);
  // The common path of both.
  quelt::expected<uint32_t, TlmStatus> SendMessage(bool request, TlmOpCode op,
                                                   const unsigned char* data, unsigned int size,
                                                   unsigned int invokeId);

  // Blocks until the response to `invokeId` has arrived (and takes it) or the time is up
  // (Timeout; the id is given up, rule 3). A time-out of 0 looks once.
  quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> WaitResponse(
      unsigned int invokeId, std::chrono::milliseconds timeout);

  // The stream's receive path; the status argument is not consulted.
  void ReceiveMessage(TvIpcStatusCode status, IpcMsgPtr msg);

  // Takes the next invoke id and clears what an earlier use of it left (rule 3).
  uint32_t GenerateInvokeId();

  // The header version the endpoint sends with now (1 or 2).
  unsigned char GetVersion() const { return m_version.load(std::memory_order_relaxed); }

  // A coder of `version` (1 or 2) filled with the four values; empty for another version.
  static std::unique_ptr<ProtEncDec> CreateProtEncoder(unsigned char version, bool request,
                                                       unsigned int invokeId, TlmOpCode op,
                                                       unsigned int size);

  // type#name#clientId, and "#number" when number is 0 or more. InvalidParam when a field
  // holds "#", which would shift the fields of the name.
  static quelt::expected<quelt::PlatformString, TlmStatus> EncodeStreamName(
      const quelt::PlatformString& type, const quelt::PlatformString& name,
      const quelt::PlatformString& clientId, int number);
  // (type, name, client id), or InvalidFormat for fewer than three fields.
  static quelt::expected<
      std::tuple<quelt::PlatformString, quelt::PlatformString, quelt::PlatformString>, TlmStatus>
  DecodeStreamName(const quelt::PlatformString& name);

 private:
  // Takes an invoke id; an awaited one gets a slot in the response table. `stream` gets the
  // attached stream, read under the same lock.
  uint32_t TakeInvokeId(bool awaited, StreamPtr& stream);
  quelt::expected<uint32_t, TlmStatus> SendMessage(const StreamPtr& stream, bool request,
                                                   TlmOpCode op, const unsigned char* data,
                                                   unsigned int size, unsigned int invokeId);
  void ReleaseInvokeId(uint32_t invokeId);
  quelt::PlatformString StreamName(const StreamPtr& stream) const;

  StreamPtr m_stream;
  MessageCallback m_onMessage;
  StreamClosedCallback m_onStreamClosed;
  mutable std::mutex m_mutex;
  std::condition_variable m_responseArrived;
  uint32_t m_invokeIdCounter = 0;
  std::atomic<unsigned char> m_version{2};
  // Awaited invoke ids: an empty entry until the response arrives.
  std::unordered_map<uint32_t, std::shared_ptr<TlmMsg>> m_responses;
};

}  // namespace telemetry
