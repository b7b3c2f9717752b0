// The daemon's end of one accepted protocol stream that belongs to an object inside the
// daemon (a remote forwarder).
//
// An `IpcConnector` wraps an incoming stream that the client connection admitted in a protocol
// endpoint, accepts it, and offers its owner three things: sending a request, sending a
// response, and checking that a request carries the server identifier that the client received
// in its handshake. Incoming requests and the opening and closing of the stream reach the
// subclass through three virtual operations. `TvClientConnector` is a remote forwarder's
// connector: it checks the server identifier of every request and hands the subscribe and
// subscribeSpec requests to the forwarder's handlers.
//
// Answers: a compact JSON object {"ErrInfo":"...","Result":n} ("ErrInfo" only when "Result" is
// not 0), sent as a response under the request's invoke id and its response code.
//
// Rules:
//  1. Calling order: construct, `SetServerId`, `AcceptStream` (inside the IPC library's listen
//     callback), then sends from any thread while requests arrive on the IPC library's queue.
//     A connector serves one stream in its life; once that stream has closed every send returns
//     InvalidConn.
//  2. A request passes the identifier check only when its body is a JSON object whose
//     "ServerId" is a text equal, byte for byte, to the connector's identifier, and that
//     identifier is not empty: a connector whose stream was admitted before any handshake
//     refuses every request. A refused request is answered under its own response code with 15
//     (no body, not JSON) or 14 (no or a wrong identifier); a refused request that nobody waits
//     for (see `ResponseCodeOf`) is not answered.
//  3. The mutex guards the stream, the endpoint and the close callback and is never held while
//     sending, while calling the subclass or while calling the close callback. The server
//     identifier is written before the stream is accepted and only read afterwards.
//  4. Callbacks given away hold the connector (or its endpoint) weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/platformString.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmProtocol/tlmOpCode.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class IpcConnector : public std::enable_shared_from_this<IpcConnector> {
 public:
  using StreamPtr = TlmProtocol::StreamPtr;
  using IpcMsgPtr = TlmProtocol::IpcMsgPtr;
  using CloseCallback = std::function<void(StreamPtr)>;

  virtual ~IpcConnector();
  IpcConnector(const IpcConnector&) = delete;
  IpcConnector& operator=(const IpcConnector&) = delete;

  // A request that passed the identifier check; `data` is valid during the call only.
  virtual void OnMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                                 const unsigned char* data, unsigned int size,
                                 unsigned int invokeId) = 0;
  virtual void OnConnectionOpened() = 0;
  virtual void OnConnectionClosed() = 0;

  void SetServerId(const quelt::PlatformString& serverId);

  // Binds and accepts the stream; false when a stream is already bound (also after a failed
  // accept, which leaves it bound) or the IPC library refuses.
  bool AcceptStream(StreamPtr stream, const quelt::PlatformString& type,
                    const quelt::PlatformString& name, const CloseCallback& onStreamClosed);
  // The endpoint's stream-closed callback.
  void HandleStreamClosed(StreamPtr stream);

  // How much of the stream's outgoing frames may wait to be written; 0 is no bound.
  struct SendBound {
    uint32_t frames = 0;
    uint64_t bytes = 0;
  };
  // One request that nobody waits for an answer to. With a bound, a request that would take
  // the stream's frames waiting to be written past it is refused with 6 "OutOfMemory", without
  // a log line: the caller counts what it drops.
  TlmStatus SendRequest(TlmOpCode op, const unsigned char* data, unsigned int size,
                        const SendBound* bound = nullptr);
  // The frames, and their bytes, that wait to be written on the stream now.
  SendBound GetQueued();
  TlmStatus SendResponse(TlmOpCode op, const unsigned char* data, unsigned int size,
                         unsigned int invokeId);
  // Builds the answer body and sends it under `op`.
  void SendResponse(TlmStatus status, TlmOpCode op, const std::string& errInfo,
                    unsigned int invokeId);

  // True when the request carries the connector's identifier; otherwise the request has been
  // answered (rule 2) and the caller drops it.
  bool VerifyServerId(TlmOpCode op, const unsigned char* data, unsigned int size,
                      unsigned int invokeId);

  // The answer body: {"ErrInfo":"...","Result":n}, "ErrInfo" only for a failure.
  static std::string MakeResponseBody(TlmStatus status, const std::string& errInfo);

 protected:
  IpcConnector(std::shared_ptr<quelt::log::Logger> logger,
               std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);

  const std::shared_ptr<quelt::log::Logger> m_logger;

 private:
  // Answers a refused request, when its sender waits for an answer.
  void Refuse(TlmStatus status, const char* reason, TlmOpCode op, unsigned int invokeId);

  std::mutex m_mutex;
  StreamPtr m_stream;
  std::shared_ptr<TlmProtocol> m_protocol;
  CloseCallback m_onStreamClosed;
  quelt::PlatformString m_serverId;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
};

class TvClientConnector : public IpcConnector {
 public:
  // (request body, body size, invoke id); the body is valid during the call only.
  using RequestHandler = std::function<void(const unsigned char*, unsigned int, unsigned int)>;

  TvClientConnector(const RequestHandler& onSubscribe, const RequestHandler& onSubscribeSpec,
                    std::shared_ptr<quelt::log::Logger> logger,
                    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);

  void OnMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op, const unsigned char* data,
                         unsigned int size, unsigned int invokeId) override;
  void OnConnectionOpened() override;
  void OnConnectionClosed() override;

 private:
  RequestHandler m_onSubscribe;
  RequestHandler m_onSubscribeSpec;
};

}  // namespace telemetry
