// The client library's end of one forwarder stream to the daemon.
//
// A `RemoteForwarderClient` opens one named forwarder stream on the daemon's endpoint and sends
// the forwarder's requests on it: each one a compact JSON body with the connection's "ServerId"
// and the request's members (in ascending order of their names), answered by the daemon with
// {"Result": n, "ErrInfo": "..."}; the client waits for the answer and returns "Result" as its
// status. Every request the daemon sends on the stream (events, token, status and capabilities
// messages) goes to the message callback, unanswered.
//
// Rules:
//  1. Life: created (no stream) -> `CreateForwarderStream` (once) -> open -> the stream's close
//     notification -> closed. `CloseRemoteForwarderClient` starts a close; the notification
//     completes it whoever closed the stream. Once closed every request returns 2 InvalidState.
//  2. Requests may come from several threads at once; each caller gets the reply to its own
//     request (matched by invoke id). Every request but `QueryForwarderStatus` blocks its
//     caller until the reply or the response wait (10 seconds, `ClientWaits`) is over: 13
//     Timeout. A reply with another operation code, or one that is not a JSON object with an
//     integer "Result", gives 1 Unexpected. A body that cannot be written (text that is not
//     valid UTF-8) gives 16 InvalidParam and sends nothing.
//  3. The mutex guards the stream and the protocol endpoint. It is held while a request is sent
//     and for the whole of `CreateForwarderStream` and `CloseRemoteForwarderClient`, never
//     while waiting for a reply or while a notice or the message callback runs.
//  4. `HandleMessageReceived` and `HandleForwarderStreamClosed` run on the IPC library's queue,
//     one message at a time per stream; the message callback is called there and must only
//     queue the message. Once the stream has closed, the closed notice (the forwarder handle's)
//     and then the stream-closed notice (the connection's table) run there, so that a
//     connection waiting for its forwarders reports itself after them.
//  5. Callbacks given away hold the forwarder client weakly. No refresh token, attribute or
//     configuration text is ever logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/expected.h"
#include "base/guid.h"
#include "base/platformString.h"
#include "log/loggerGroup.h"
#include "tlmProtocol/tlmOpCode.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"

namespace quelt::ipc {
class TvIpclib;
class TvIpclibStream;
class TvIpclibMsg;
}  // namespace quelt::ipc

namespace telemetry {

class RemoteForwarderClient : public std::enable_shared_from_this<RemoteForwarderClient> {
 public:
  using StreamPtr = std::shared_ptr<quelt::ipc::TvIpclibStream>;
  using IpcMsgPtr = std::shared_ptr<quelt::ipc::TvIpclibMsg>;
  using StreamClosedNotice = std::function<void(StreamPtr)>;
  using ClosedNotice = std::function<void()>;
  using MessageCallback = std::function<void(std::shared_ptr<TlmMsg>)>;

  // The first construction given a logger group joins "telemetry::RemoteForwarderClient" to
  // it; a first construction without one uses that chance up.
  RemoteForwarderClient(const _GUID& endpoint, std::shared_ptr<quelt::ipc::TvIpclib> ipclib,
                        std::string serverId, const quelt::PlatformString& clientId,
                        const quelt::PlatformString& connectionName,
                        const quelt::PlatformString& forwarderName, int sequence,
                        const StreamClosedNotice& onStreamClosed, const ClosedNotice& onClosed,
                        const MessageCallback& onMessage,
                        std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  ~RemoteForwarderClient();
  RemoteForwarderClient(const RemoteForwarderClient&) = delete;
  RemoteForwarderClient& operator=(const RemoteForwarderClient&) = delete;

  // Opens the "forwarder" (or, with `isStatic`, "staticforwarder") stream. 1 when the IPC
  // library cannot connect or complete it (the daemon refused it), 16 for a name holding "#".
  quelt::expected<StreamPtr, TlmStatus> CreateForwarderStream(bool isStatic);

  TlmStatus Subscribe(unsigned int apiFlags, const quelt::PlatformString& trackerName,
                      const quelt::PlatformString& eventName, unsigned int eventFlags,
                      unsigned int eventVersion, const std::string& configuration);
  TlmStatus Subscribe(unsigned int apiFlags, const quelt::PlatformString& trackerName,
                      const std::string& eventsJson);
  TlmStatus SetRefreshToken(const std::string& token, const std::string& region);
  // `json` must be an object with "attributes"; only that member is sent.
  TlmStatus SetEventAttribute(const std::string& json);
  TlmStatus SendTvCapabilities(const std::string& json);
  TlmStatus QuorvTvSetConfig(const std::string& json);
  // Sends the query and returns without waiting.
  TlmStatus QueryForwarderStatus();
  // A request of any operation with the caller's JSON object as body, "ServerId" set in it.
  TlmStatus SendRequestWithServerId(TlmOpCode op, const unsigned char* body, unsigned int length);
  // Sends a ready body and waits for the reply message.
  quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> SendRequest(TlmOpCode op,
                                                                  const unsigned char* body,
                                                                  unsigned int length);
  // Evaluates the outcome of a wait for a reply of operation `replyOp`.
  TlmStatus HandleResponseMessage(const quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus>& reply,
                                  TlmOpCode replyOp);

  void CloseRemoteForwarderClient();
  // The stream's name, or 1 when there is no stream.
  quelt::expected<quelt::PlatformString, TlmStatus> GetStreamName() const;

  // The protocol endpoint's callbacks.
  void HandleMessageReceived(StreamPtr stream, IpcMsgPtr msg, TlmOpCode op,
                             const unsigned char* data, unsigned int size, unsigned int invokeId);
  void HandleForwarderStreamClosed(StreamPtr stream);

 private:
  // Sends `body` (ServerId added) as `op` and waits for `replyOp`.
  TlmStatus Request(TlmOpCode op, TlmOpCode replyOp, std::string body, const char* sendFailure,
                    const char* sendSuccess);
  // Sends under the mutex; 2 without a stream. The endpoint is handed out for the wait.
  quelt::expected<uint32_t, TlmStatus> Send(TlmOpCode op, const std::string& body,
                                            std::shared_ptr<TlmProtocol>& protocol);

  StreamClosedNotice m_onStreamClosed;
  ClosedNotice m_onClosed;
  MessageCallback m_onMessage;
  const _GUID m_endpoint;
  const std::shared_ptr<quelt::ipc::TvIpclib> m_ipclib;
  const quelt::PlatformString m_clientId;
  const quelt::PlatformString m_connectionName;
  const quelt::PlatformString m_forwarderName;
  const std::string m_serverId;
  const int m_sequence;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  mutable std::mutex m_mutex;
  StreamPtr m_stream;
  std::shared_ptr<TlmProtocol> m_protocol;
};

}  // namespace telemetry
