// The protocol endpoint: sending, receiving and waiting over one IPC stream.
#include "tlmProtocol/tlmProtocol.h"

#include <cstring>
#include <limits>

#include "base/peerText.h"
#include "base/weakMethod.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "tlmProtocol/diagLogger.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

namespace {

// One flag for all endpoints of the process. A join that returns false uses it up too, so a group
// given later is not tried.
std::once_flag s_joinLoggerGroup;

}  // namespace

TlmProtocol::TlmProtocol(StreamPtr stream, MessageCallback onMessage,
                         StreamClosedCallback onStreamClosed,
                         std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : m_stream(std::move(stream)),
      m_onMessage(std::move(onMessage)),
      m_onStreamClosed(std::move(onStreamClosed)) {
  // Tested outside call_once, so that an endpoint built without a group does not use up the single
  // attempt.
  if (loggerGroup) {
    std::call_once(s_joinLoggerGroup, [&loggerGroup] {
      if (JoinLoggerGroup(loggerGroup, TlmProtDiag::s_logger)) {
        QUELT_LOG_INFO(TlmProtDiag::s_logger, "Tlm logger is added to loggerGroup");
      }
    });
  }
  QUELT_LOG_INFO(TlmProtDiag::s_logger, "TlmProtocol constructed.");
}

TlmProtocol::~TlmProtocol() = default;

// A send already under way holds its own reference to the earlier stream and finishes on that one.
void TlmProtocol::SetStream(StreamPtr stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stream = std::move(stream);
}

TlmProtocol::StreamPtr TlmProtocol::GetStream() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stream;
}

// Takes the stream as an argument and locks nothing, so callers fetch it first; a null stream
// gives an empty name.
quelt::PlatformString TlmProtocol::StreamName(const StreamPtr& stream) const {
  return stream ? stream->getName() : quelt::PlatformString();
}

TlmProtocol::ReceiveCallback TlmProtocol::MakeReceiveCallback() {
  return quelt::WeakMethod(this, &TlmProtocol::ReceiveMessage);
}

uint32_t TlmProtocol::TakeInvokeId(bool awaited, StreamPtr& stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  stream = m_stream;
  // The first id is 0. The counter itself keeps its full 32 bits: with version 1, count 65536 is
  // handed out as id 0 again and 65537 as id 1.
  uint32_t id = m_invokeIdCounter++;
  if (m_version.load(std::memory_order_relaxed) == 1) {
    id &= 0xFFFFu;
  }
  // Whatever an earlier use of this id left behind must not answer the new request.
  if (awaited) {
    // The empty entry is what marks the id as awaited: ReceiveMessage fills existing entries and
    // never adds one.
    m_responses[id] = nullptr;
  } else if (!m_responses.empty()) {
    m_responses.erase(id);
  }
  QUELT_LOG_TRACE(TlmProtDiag::s_logger, "Generating invoke id: {}", id);
  return id;
}

// Reserves no slot, so a response to an id taken here is dropped on receipt.
uint32_t TlmProtocol::GenerateInvokeId() {
  StreamPtr unused;
  return TakeInvokeId(false, unused);
}

void TlmProtocol::ReleaseInvokeId(uint32_t invokeId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_responses.erase(invokeId);
}

quelt::expected<uint32_t, TlmStatus> TlmProtocol::SendMessageRequest(TlmOpCode op,
                                                                     const unsigned char* data,
                                                                     unsigned int size) {
  bool awaited = IsAwaitedRequest(op);
  StreamPtr stream;
  // The slot has to exist before the frame goes out, because the answer can arrive on another
  // thread before SendMessage returns.
  uint32_t invokeId = TakeInvokeId(awaited, stream);
  auto sent = SendMessage(stream, true, op, data, size, invokeId);
  // The caller gets no id to wait on after a failure, so the empty slot would otherwise stay until
  // the id came round again.
  if (!sent && awaited) {
    ReleaseInvokeId(invokeId);
  }
  return sent;
}

TlmStatus TlmProtocol::SendMessageResponse(TlmOpCode op, const unsigned char* data,
                                           unsigned int size, unsigned int invokeId) {
  auto sent = SendMessage(false, op, data, size, invokeId);
  return sent ? TlmStatus::Success : sent.error();
}

quelt::expected<uint32_t, TlmStatus> TlmProtocol::SendMessage(bool request, TlmOpCode op,
                                                              const unsigned char* data,
                                                              unsigned int size,
                                                              unsigned int invokeId) {
  return SendMessage(GetStream(), request, op, data, size, invokeId);
}

quelt::expected<uint32_t, TlmStatus> TlmProtocol::SendMessage(const StreamPtr& stream,
                                                              bool request, TlmOpCode op,
                                                              const unsigned char* data,
                                                              unsigned int size,
                                                              unsigned int invokeId) {
  // Both coders on the stack, and the header too: the IPC library copies header and payload
  // into its queue, so a frame costs no allocation of its own.
  ProtEncDecV1 v1(request, invokeId, op, size);
  ProtEncDecV2 v2(request, invokeId, op, size);
  // The version is read once, so the header length and the header bytes come from the same coder
  // even if a received frame changes it meanwhile.
  const ProtEncDec* coder = GetVersion() == 1 ? static_cast<const ProtEncDec*>(&v1) : &v2;
  const unsigned int headerLength = coder->GetHeaderLength();
  // Sized for the longer header; version 1 fills just the first 8 bytes.
  unsigned char header[MSG_HEADER_LEN_V2];
  // Keeps header plus payload within 32 bits. With the 20-byte header the largest size let through
  // is 4294967275; one more would wrap the sum to 0. The coder then applies the limit of its own
  // length field.
  TlmStatus encoded = size > std::numeric_limits<uint32_t>::max() - headerLength
                          ? TlmStatus::InvalidLength
                          : coder->EncodeHeader(header);
  if (encoded != TlmStatus::Success) {
    QUELT_LOG_ERROR(TlmProtDiag::s_logger, "Fail to create TLM message, status: {}", encoded);
    return quelt::unexpected(encoded);
  }
  QUELT_LOG_TRACE(TlmProtDiag::s_logger,
                  "Construct a telemetry message, opCode: {}, request: {}, invokeId: {}", op,
                  request, invokeId);

  // Checked after encoding, so a payload that is too long reports InvalidLength even when no
  // stream is attached.
  if (!stream) {
    return quelt::unexpected(TlmStatus::InvalidConn);
  }
  TvIpcStatusCode sent = stream->sendCopy(headerLength, header, size, data);
  if (sent == TvIpcStatusCode::OutOfMemory) {
    QUELT_LOG_ERROR(TlmProtDiag::s_logger, "Fail to create TLM message, status: {}",
                    TlmStatus::OutOfMemory);
    return quelt::unexpected(TlmStatus::OutOfMemory);
  }
  // Only OutOfMemory keeps its own status; the other refusals become Unexpected, and the log line
  // is where the library's status remains visible.
  if (sent != TvIpcStatusCode::Success) {
    QUELT_LOG_WARN(TlmProtDiag::s_logger, "Fail to write to ipclib, status: {}", sent);
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  QUELT_LOG_TRACE(TlmProtDiag::s_logger, "Send a message at stream {}, opCode: {}, invokeId: {}",
                  quelt::PeerText{stream->getName()}, op, invokeId);
  return invokeId;
}

quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> TlmProtocol::WaitResponse(
    unsigned int invokeId, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // One fixed deadline for the whole wait: with a time-out of 10 s, a wake-up after 4 s for
  // someone else's response leaves 6 s, not a fresh 10.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Must run with the mutex held. A missing entry and an empty one both give null, so waiting on
  // an id that was never awaited simply runs to the time-out. Taking erases the entry, so each
  // response is delivered once.
  auto take = [&]() -> std::shared_ptr<TlmMsg> {
    auto entry = m_responses.find(invokeId);
    if (entry == m_responses.end() || !entry->second) {
      return nullptr;
    }
    std::shared_ptr<TlmMsg> msg = std::move(entry->second);
    m_responses.erase(entry);
    return msg;
  };
  // Looks before consulting the clock, so a response that is already there is returned even with a
  // time-out of 0.
  std::shared_ptr<TlmMsg> msg = take();
  while (!msg && std::chrono::steady_clock::now() < deadline) {
    m_responseArrived.wait_until(lock, deadline);
    // Looks again after every wake-up, whether it was notified, spurious or timed out, so a
    // response that came in right at the deadline still counts.
    msg = take();
  }
  if (msg) {
    // Copied while the lock is held and named after it is released; calling GetStream before the
    // unlock would lock the same non-recursive mutex twice.
    StreamPtr stream = m_stream;
    lock.unlock();
    QUELT_LOG_TRACE(TlmProtDiag::s_logger,
                    "Receive a response message on stream {},opCode {}, linkId {}",
                    quelt::PeerText{StreamName(stream)}, msg->GetOpCode(), invokeId);
    return msg;
  }
  // Given up: a late answer is dropped rather than kept for a later request of this id.
  m_responses.erase(invokeId);
  lock.unlock();
  QUELT_LOG_INFO(TlmProtDiag::s_logger, "Fail to receive the response, status:Timeout, linkId {}",
                 invokeId);
  return quelt::unexpected(TlmStatus::Timeout);
}

// Sorts a message three ways: an empty one means the stream closed, a request goes to the owner,
// and a response goes into its waiter's slot.
void TlmProtocol::ReceiveMessage(TvIpcStatusCode, IpcMsgPtr msg) {
  if (!msg) {
    return;
  }
  if (msg->getSize() == 0) {
    // The stream has closed.
    if (m_onStreamClosed) {
      StreamPtr stream = GetStream();
      QUELT_LOG_INFO(TlmProtDiag::s_logger, "Stream close is detected: {}",
                     quelt::PeerText{StreamName(stream)});
      // The owner hears of the closing before the stream is closed below. It gets the attached
      // stream, whereas the close goes to the stream the message came from.
      m_onStreamClosed(stream);
    }
    if (StreamPtr closing = msg->getStream()) {
      closing->close(std::chrono::milliseconds::max());
    }
    return;
  }

  const unsigned char* buffer = msg->getBuffer();
  unsigned int size = msg->getSize();
  ProtEncDecV1 v1;
  ProtEncDecV2 v2;
  // The low four bits select the coder: 0x11 is a version 1 request, 0x02 a version 2 response.
  // Other versions also go to the version 2 coder, whose Decode has to turn them down. Reading the
  // first byte relies on the empty message having returned above.
  ProtEncDec* coder = (buffer[0] & 0x0F) == 1 ? static_cast<ProtEncDec*>(&v1) : &v2;
  // Returning here leaves m_version as it was, so a frame that fails to decode does not change how
  // the endpoint sends.
  if (TlmStatus status = coder->Decode(buffer, size); status != TlmStatus::Success) {
    QUELT_LOG_ERROR(TlmProtDiag::s_logger, "Received a message, but decoding failed, status:{}",
                    status);
    return;
  }
  // Answer with the header version the peer last used.
  m_version.store(static_cast<unsigned char>(coder->GetHeaderLength() == MSG_HEADER_LEN_V1 ? 1 : 2),
                  std::memory_order_relaxed);
  const unsigned char* payload = buffer + coder->GetHeaderLength();
  uint32_t length = coder->m_payloadLength;

  if (coder->m_request) {
    QUELT_LOG_TRACE(TlmProtDiag::s_logger,
                    "Receive a request message, opCode {}, invokeId {} from stream {}",
                    coder->m_opCode, coder->m_invokeId, quelt::PeerText{StreamName(GetStream())});
    // Without a callback the request is dropped after the trace line, and its sender gets no
    // answer from here.
    if (m_onMessage) {
      // Handed on, not copied: `payload` lies in the message, which the callback now holds.
      m_onMessage(GetStream(), std::move(msg), coder->m_opCode, payload, length,
                  coder->m_invokeId);
    }
    return;
  }

  QUELT_LOG_TRACE(TlmProtDiag::s_logger,
                  "Receive a response message, opCode {}, linkId {} from stream {}",
                  coder->m_opCode, coder->m_invokeId, quelt::PeerText{StreamName(GetStream())});
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Uses find, because operator[] would create an entry for an id nobody awaits. A second
    // response that arrives before the first is collected replaces it.
    auto entry = m_responses.find(coder->m_invokeId);
    if (entry != m_responses.end()) {
      entry->second =
          std::make_shared<TlmMsg>(msg, payload, length, coder->m_opCode, coder->m_invokeId);
      // Noted in a flag so that the logging and the wake-up below run without the mutex.
      kept = true;
    }
  }
  if (!kept) {
    // Nobody waits for this id (rule 3).
    QUELT_LOG_DEBUG(TlmProtDiag::s_logger, "Drop a response nobody waits for, opCode {}, linkId {}",
                    coder->m_opCode, coder->m_invokeId);
    return;
  }
  // All waiters share one condition variable, so each must wake and check its own id; notify_one
  // could wake a waiter for another id and leave the right one asleep until its deadline.
  m_responseArrived.notify_all();
}

}  // namespace telemetry
