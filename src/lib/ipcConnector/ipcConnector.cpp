/*
 * Connects one accepted stream to an owner in the daemon through a TlmProtocol endpoint. Incoming
 * messages go from the endpoint to OnMessageReceived, where TvClientConnector checks the server
 * identifier before it calls a handler; a failed check ends in Refuse, which answers through the
 * same path as any other response. Outgoing calls take the endpoint under the mutex and send after
 * releasing it. A close notice clears stream and endpoint, then informs the subclass and finally
 * the owner.
 */
#include "ipcConnector/ipcConnector.h"

#include <nlohmann/json.hpp>

#include "base/peerText.h"
#include "ipc/ipclib/ipclibStream.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

namespace {

using Json = nlohmann::json;

// Lets the log lines name a stream that may be null; such a stream gets an empty name.
quelt::PlatformString NameOf(const IpcConnector::StreamPtr& stream) {
  return stream ? stream->getName() : quelt::PlatformString();
}

}  // namespace

IpcConnector::IpcConnector(std::shared_ptr<quelt::log::Logger> logger,
                           std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : m_logger(std::move(logger)), m_loggerGroup(std::move(loggerGroup)) {}

IpcConnector::~IpcConnector() = default;

void IpcConnector::SetServerId(const quelt::PlatformString& serverId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_serverId = serverId;
}

// The connector must already be owned by a shared_ptr, because shared_from_this throws otherwise.
// The two text arguments are not used.
bool IpcConnector::AcceptStream(StreamPtr stream, const quelt::PlatformString&,
                                const quelt::PlatformString&, const CloseCallback& onStreamClosed) {
  QUELT_LOG_INFO(m_logger, "Start accepting stream: {}.", quelt::PeerText{NameOf(stream)});
  {
    // Held until the accept call returns, so a close notice or a send on another thread sees the
    // binding either not at all or complete.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stream) {
      QUELT_LOG_ERROR(m_logger, "Stream exists: {}.", quelt::PeerText{NameOf(m_stream)});
      return false;
    }
    m_stream = stream;
    m_onStreamClosed = onStreamClosed;
    m_protocol = TlmProtocol::MakeFor(stream, shared_from_this(), &IpcConnector::OnMessageReceived,
                                      &IpcConnector::HandleStreamClosed, m_loggerGroup);
    if (!stream ||
        stream->accept(0, m_protocol->MakeReceiveCallback()) != TvIpcStatusCode::Success) {
      QUELT_LOG_ERROR(m_logger, "Failed to accept stream: {}.", quelt::PeerText{NameOf(stream)});
      return false;
    }
    QUELT_LOG_INFO(m_logger, "Complete accepting stream: {}.", quelt::PeerText{NameOf(stream)});
  }
  // Called after the lock is released, so a subclass can send from here; SendRequest and
  // SendResponse take the same non-recursive mutex.
  OnConnectionOpened();
  return true;
}

void IpcConnector::HandleStreamClosed(StreamPtr stream) {
  QUELT_LOG_INFO(m_logger, "Stream close is notifying for {}.", quelt::PeerText{NameOf(stream)});
  CloseCallback onClosed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A repeated notice for the same stream also ends here, since the first one emptied m_stream.
    // The subclass and the owner therefore hear of a close once.
    if (!stream || stream != m_stream) {
      QUELT_LOG_ERROR(m_logger,
                      "Unexpected two different stream, closed stream: {}, current stream: {}",
                      quelt::PeerText{NameOf(stream)}, quelt::PeerText{NameOf(m_stream)});
      return;
    }
    m_stream.reset();
    m_protocol.reset();
    // Copied out so that it can run without the lock; the owner may then call back into the
    // connector.
    onClosed = m_onStreamClosed;
  }
  OnConnectionClosed();
  if (onClosed) {
    onClosed(std::move(stream));
  }
}

TlmStatus IpcConnector::SendRequest(TlmOpCode op, const unsigned char* data, unsigned int size,
                                    const SendBound* bound) {
  std::shared_ptr<TlmProtocol> protocol;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stream) {
      return TlmStatus::InvalidConn;
    }
    // The frame bound refuses once the queue is full: with 100 frames allowed, 99 waiting lets
    // this request through and 100 does not. The byte bound counts the new body too: with 1000
    // allowed and 900 waiting, a body of 100 passes and one of 101 is refused.
    if (bound && ((bound->frames != 0 && m_stream->getOutstandingSends() >= bound->frames) ||
                  (bound->bytes != 0 && m_stream->getOutstandingBytes() + size > bound->bytes))) {
      return TlmStatus::OutOfMemory;
    }
    // This copy keeps the endpoint alive during the send even if HandleStreamClosed drops the
    // member meanwhile.
    protocol = m_protocol;
  }
  auto sent = protocol->SendMessageRequest(op, data, size);
  if (!sent) {
    QUELT_LOG_ERROR(m_logger, "Failed to send out {}.", op);
    return sent.error();
  }
  QUELT_LOG_DEBUG(m_logger, "Sent out {} successfully.", op);
  return TlmStatus::Success;
}

IpcConnector::SendBound IpcConnector::GetQueued() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_stream) {
    // Zeros mean here that nothing is waiting, while zeros in a bound given to SendRequest mean no
    // limit. Do not pass this result on as a bound.
    return {};
  }
  return {m_stream->getOutstandingSends(), m_stream->getOutstandingBytes()};
}

TlmStatus IpcConnector::SendResponse(TlmOpCode op, const unsigned char* data, unsigned int size,
                                     unsigned int invokeId) {
  std::shared_ptr<TlmProtocol> protocol;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stream) {
      return TlmStatus::InvalidConn;
    }
    // As in SendRequest, the local copy outlives a close that happens during the send.
    protocol = m_protocol;
  }
  TlmStatus status = protocol->SendMessageResponse(op, data, size, invokeId);
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Failed to send out {}.", op);
    return status;
  }
  QUELT_LOG_DEBUG(m_logger, "Sent out {} successfully.", op);
  return TlmStatus::Success;
}

// Success gives {"Result":0}; a status of 14 gives {"ErrInfo":"...","Result":14}, with the keys in
// alphabetical order because the JSON library sorts them.
std::string IpcConnector::MakeResponseBody(TlmStatus status, const std::string& errInfo) {
  Json body = Json::object();
  body["Result"] = static_cast<int32_t>(status);
  if (status != TlmStatus::Success) {
    body["ErrInfo"] = errInfo;
  }
  // An indent of -1 writes everything on one line. The replace handler swaps invalid UTF-8 in the
  // error text for the replacement character; the default handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Here op must already be the response code, as it is sent unchanged; Refuse, by contrast, takes
// the request's code and looks up the response. The caller learns of a failed send only through
// the log.
void IpcConnector::SendResponse(TlmStatus status, TlmOpCode op, const std::string& errInfo,
                                unsigned int invokeId) {
  std::string body = MakeResponseBody(status, errInfo);
  if (SendResponse(op, reinterpret_cast<const unsigned char*>(body.data()),
                   static_cast<unsigned int>(body.size()), invokeId) != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "IpcConnector failed to send back {}.", op);
  } else {
    QUELT_LOG_DEBUG(m_logger, "IpcConnector sent back {} with success.", op);
  }
}

// The reason serves twice, as the log line and as the answer's ErrInfo, so its wording reaches the
// peer.
void IpcConnector::Refuse(TlmStatus status, const char* reason, TlmOpCode op,
                          unsigned int invokeId) {
  QUELT_LOG_INFO(m_logger, "{}", reason);
  std::optional<TlmOpCode> answer = ResponseCodeOf(op);
  if (!answer) {
    // Nobody waits: an answer under op + 1 would be another operation (29 + 1 is 30).
    QUELT_LOG_DEBUG(m_logger, "Refused {} is not answered, its sender does not wait.", op);
    return;
  }
  std::string body = MakeResponseBody(status, reason);
  if (SendResponse(*answer, reinterpret_cast<const unsigned char*>(body.data()),
                   static_cast<unsigned int>(body.size()), invokeId) != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Remote forwarder client failed to send back a response for {}.",
                    *answer);
  } else {
    QUELT_LOG_DEBUG(m_logger,
                    "Remote forwarder client sent back a response for {} with error of "
                    "authentication failure.",
                    *answer);
  }
}

// The checks go from shape to content, and the first that fails decides the status sent back.
bool IpcConnector::VerifyServerId(TlmOpCode op, const unsigned char* data, unsigned int size,
                                  unsigned int invokeId) {
  if (size == 0 || data == nullptr) {
    Refuse(TlmStatus::InvalidFormat, "NO data in message.", op, invokeId);
    return false;
  }
  // The body is a counted range and need not end in a zero byte. Exceptions are switched off, so
  // malformed text comes back as a discarded value instead of throwing on the library's queue.
  Json body = Json::parse(data, data + size, nullptr, false, false);
  if (body.is_discarded()) {
    Refuse(TlmStatus::InvalidFormat, "Invalid message, json parse error.", op, invokeId);
    return false;
  }
  // Valid JSON that is no object, such as 5 or [1], gets past the parse and is refused here, as a
  // missing identifier rather than a format error.
  auto member = body.is_object() ? body.find("ServerId") : body.end();
  if (!body.is_object() || member == body.end()) {
    Refuse(TlmStatus::AuthenticateFail, "No server id in the message.", op, invokeId);
    return false;
  }
  // Compared through a copy because Refuse sends an answer, and SendResponse locks m_mutex again;
  // calling it with the lock held would deadlock.
  quelt::PlatformString serverId;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    serverId = m_serverId;
  }
  // The type test has to come first: get_ref throws when the member is not a string, for example
  // with "ServerId":5.
  if (!member->is_string() || serverId.empty() ||
      member->get_ref<const std::string&>() != serverId) {
    Refuse(TlmStatus::AuthenticateFail, "Invalid server id in the message.", op, invokeId);
    return false;
  }
  return true;
}

TvClientConnector::TvClientConnector(const RequestHandler& onSubscribe,
                                     const RequestHandler& onSubscribeSpec,
                                     std::shared_ptr<quelt::log::Logger> logger,
                                     std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : IpcConnector(std::move(logger), std::move(loggerGroup)),
      m_onSubscribe(onSubscribe),
      m_onSubscribeSpec(onSubscribeSpec) {}

// Runs for every message the endpoint delivers. The handlers get the whole body, ServerId
// included, and parse it themselves; answering a request that passed the check is left to them.
void TvClientConnector::OnMessageReceived(StreamPtr, IpcMsgPtr, TlmOpCode op,
                                          const unsigned char* data, unsigned int size,
                                          unsigned int invokeId) {
  QUELT_LOG_DEBUG(m_logger, "TvClientConnector received a message: {}.", op);
  if (!VerifyServerId(op, data, size, invokeId)) {
    return;
  }
  switch (op) {
    case TlmOpCode::TlmSubscribeReq:
      // Either handler may be empty, and calling an empty std::function throws.
      if (m_onSubscribe) {
        m_onSubscribe(data, size, invokeId);
      }
      break;
    case TlmOpCode::TlmSubscribeSpecReq:
      if (m_onSubscribeSpec) {
        m_onSubscribeSpec(data, size, invokeId);
      }
      break;
    default:
      QUELT_LOG_ERROR(m_logger, "Unexpected op code: {}, pls improve me.",
                      static_cast<int>(static_cast<int16_t>(op)));
      break;
  }
}

void TvClientConnector::OnConnectionOpened() {
  QUELT_LOG_INFO(m_logger, "Connection Opened.");
}

void TvClientConnector::OnConnectionClosed() {
  QUELT_LOG_INFO(m_logger, "Connection Closed.");
}

}  // namespace telemetry
