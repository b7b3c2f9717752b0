#include "orskApi/forwarderHandle.h"

#include <dispatch/dispatch.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/threadLocal.h"
#include "orskApi/orskApiDiag.h"
#include "orskApi/remoteClient/clientWaits.h"
#include "orskApi/remoteClient/remoteForwarderClient.h"
#include "protobuf/remoteEvent/eventEnvelope.pb.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

namespace {

using Json = nlohmann::json;

const auto& s_logger = OrskApiImplDiag::s_logger;

constexpr const char* kVasqCapabilitiesKey = "vasqCapabilities";

// The forwarder handle whose queue calls the host on this thread.
constinit quelt::ThreadLocal<const TlmForwarderHandle*> t_queueHandle;

class QueueCallbackScope {
 public:
  explicit QueueCallbackScope(const TlmForwarderHandle* handle)
      : m_previous(t_queueHandle.Get()) {
    t_queueHandle.Set(handle);
  }
  ~QueueCallbackScope() { t_queueHandle.Set(m_previous); }
  QueueCallbackScope(const QueueCallbackScope&) = delete;
  QueueCallbackScope& operator=(const QueueCallbackScope&) = delete;

 private:
  const TlmForwarderHandle* m_previous;
};

std::string CapabilitiesOf(const TLM_CAPABILITIES* capabilities) {
  if (capabilities == nullptr || capabilities->capabilities == nullptr) {
    return std::string();
  }
  return std::string(capabilities->capabilities, capabilities->length);
}

std::string TextOf(const TlmChar8* text, uint32_t length) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), length);
}

Json ParsePayload(const TlmForwarderHandle::MsgPtr& msg) {
  const unsigned char* data = msg->GetData();
  if (data == nullptr) {
    return Json::parse("", nullptr, false);  // discarded: not JSON
  }
  return Json::parse(data, data + msg->GetSize(), nullptr, false);
}

}  // namespace

TlmForwarderHandle::TlmForwarderHandle(const quelt::PlatformString& name, void* userData,
                                       TlmCloseCallback closeCallback,
                                       TlmEventCallback eventCallback,
                                       std::shared_ptr<RemoteForwarderClient> client)
    : TlmBaseHandle(userData),
      m_reporter(*this, closeCallback, "The forwarder close callback is called."),
      m_eventCallback(eventCallback),
      m_tokenRequestCallback(nullptr),
      m_statusCallback(nullptr),
      m_capabilitiesCallback(nullptr),
      m_client(std::move(client)),
      m_name(name) {}

TlmForwarderHandle::TlmForwarderHandle(const quelt::PlatformString& name, void* userData,
                                       const TLM_CAPABILITIES* capabilities,
                                       TlmCloseCallback closeCallback,
                                       TlmTokenRequestCallback tokenRequestCallback,
                                       TlmStatusCallback statusCallback,
                                       std::shared_ptr<RemoteForwarderClient> client)
    : TlmBaseHandle(userData),
      m_reporter(*this, closeCallback, "The forwarder close callback is called."),
      m_eventCallback(nullptr),
      m_tokenRequestCallback(tokenRequestCallback),
      m_statusCallback(statusCallback),
      m_capabilitiesCallback(capabilities ? capabilities->callback : nullptr),
      m_capabilities(CapabilitiesOf(capabilities)),
      m_client(std::move(client)),
      m_name(name) {}

TlmForwarderHandle::~TlmForwarderHandle() {
  m_client.reset();
  if (m_queue) {
    m_queue->Drain();
  }
  m_reporter.Shutdown();
  m_queue.reset();
}

namespace {

std::mutex s_queueBoundMutex;
TlmForwarderHandle::QueueBound s_queueBound;  // guarded by s_queueBoundMutex

}  // namespace

void TlmForwarderHandle::SetQueueBound(QueueBound bound) {
  std::lock_guard lock(s_queueBoundMutex);
  s_queueBound = bound;
}

TlmForwarderHandle::QueueBound TlmForwarderHandle::GetQueueBound() {
  std::lock_guard lock(s_queueBoundMutex);
  return s_queueBound;
}

uint64_t TlmForwarderHandle::GetDroppedMessageCount() const {
  return m_queue ? m_queue->GetDroppedCount() : 0;
}

void TlmForwarderHandle::Init() {
  m_reporter.Open();
  if (!m_queue) {
    const QueueBound bound = GetQueueBound();
    m_queue = std::make_shared<TaskQueue<MsgPtr>>(
        [this](MsgPtr msg) { HandleTlmMsg(msg); }, TlmTask::GetExecutor(),
        TaskQueueOptions{.maxItems = bound.messages, .maxBytes = bound.bytes},
        [](const MsgPtr& msg) { return sizeof(TlmMsg) + (msg ? msg->GetSize() : 0); },
        [this, bound](uint64_t dropped) {
          QUELT_LOG_WARN(s_logger,
                         "Dropped {} messages of forwarder {}: the host did not take them in time "
                         "(at most {} messages, {} bytes wait)",
                         dropped, m_name, bound.messages, bound.bytes);
        });
  }
}

void TlmForwarderHandle::SetForwarderClient(std::shared_ptr<RemoteForwarderClient> client) {
  m_client = std::move(client);
}

void TlmForwarderHandle::Register() {
  Insert();
  m_reporter.Registered();
}

void TlmForwarderHandle::OnTlmMsg(MsgPtr msg) {
  if (m_queue) {
    m_queue->AddTask(std::move(msg));
  }
}

void TlmForwarderHandle::OnForwarderClose(TlmStatus status) {
  m_reporter.Notify(status);
}

TlmStatus TlmForwarderHandle::Close() {
  bool first = m_reporter.MarkClosedByHost();
  if (m_client && first) {
    m_client->CloseRemoteForwarderClient();
    QUELT_LOG_INFO(s_logger, "The forwarder in the handle is closed.");
  } else {
    QUELT_LOG_INFO(s_logger, "The forwarder in the handle was closed.");
  }
  if (t_queueHandle.Get() == this) {
    // From inside one of this forwarder's own callbacks the drain would wait for that very
    // callback: drop what follows and finish once it has returned.
    m_closedInCallback.store(true);
    m_finishPending.store(true);
    return TlmStatus::Success;
  }
  if (m_client && m_reporter.IsOpen()) {
    m_reporter.WaitNotice(GetClientWaits().streamClose);
  }
  if (m_queue) {
    m_queue->Drain();
  }
  m_reporter.SyncTask();
  return TlmStatus::Success;
}

void TlmForwarderHandle::SettleCallbacks() {
  if (m_queue && t_queueHandle.Get() != this) {
    m_queue->WaitIdle();
  }
  m_reporter.SyncTask();
}

void TlmForwarderHandle::FinishClose() {
  if (m_client && m_reporter.IsOpen()) {
    m_reporter.WaitNotice(GetClientWaits().streamClose);
  }
  if (m_queue) {
    m_queue->Drain();
  }
  m_reporter.SyncTask();
}

void TlmForwarderHandle::FinishCloseElsewhere(std::shared_ptr<TlmForwarderHandle> self) {
  auto* held = new (std::nothrow) std::shared_ptr<TlmForwarderHandle>(std::move(self));
  if (held == nullptr) {
    return;  // the handle then stays until the process ends
  }
  dispatch_async_f(dispatch_get_global_queue(0, 0), held, [](void* context) {
    auto* handle = static_cast<std::shared_ptr<TlmForwarderHandle>*>(context);
    (*handle)->FinishClose();
    delete handle;  // possibly the last reference: the handle goes here, off its queue
  });
}

bool TlmForwarderHandle::IsOnlyHandleToForwarderClient() const {
  // This handle and the server connection's table of forwarder clients.
  return !m_client || m_client.use_count() <= 2;
}

void* TlmForwarderHandle::Duplicate() const {
  TLM_CAPABILITIES capabilities{m_capabilities.data(), static_cast<uint32_t>(m_capabilities.size()),
                                m_capabilitiesCallback};
  std::shared_ptr<TlmForwarderHandle> copy =
      m_eventCallback
          ? std::make_shared<TlmForwarderHandle>(m_name, GetUserData(), m_reporter.GetCallback(),
                                                 m_eventCallback, m_client)
          : std::make_shared<TlmForwarderHandle>(m_name, GetUserData(), &capabilities,
                                                 m_reporter.GetCallback(), m_tokenRequestCallback,
                                                 m_statusCallback, m_client);
  copy->Insert();
  return copy->GetId();
}

void TlmForwarderHandle::HandleTlmMsg(const MsgPtr& msg) {
  // The handle must outlive this message even when the host lets go of it meanwhile.
  std::shared_ptr<TlmForwarderHandle> self =
      std::static_pointer_cast<TlmForwarderHandle>(weak_from_this().lock());
  if (!self || !msg || m_closedInCallback.load()) {
    return;
  }
  {
    QueueCallbackScope scope(this);
    auto op = static_cast<uint16_t>(static_cast<int16_t>(msg->GetOpCode()));
    switch (msg->GetOpCode()) {
      case TlmOpCode::TlmOnEventReq:
        HandleOnEvent(msg);
        break;
      case TlmOpCode::TlmRefreshTokenRequest:
        HandleTokenRequest(msg);
        break;
      case TlmOpCode::TlmForwarderStatusUpdate:
        HandleStatusUpdate(msg);
        break;
      case TlmOpCode::TlmVasqCapabilitiesUpdate:
        HandleVasqCapabilities(msg);
        break;
      default:
        QUELT_LOG_ERROR(s_logger, "Unexpected op code: {}, pls improve me.", op);
        break;
    }
  }
  if (m_finishPending.exchange(false)) {
    FinishCloseElsewhere(std::move(self));
  }
}

void TlmForwarderHandle::HandleOnEvent(const MsgPtr& msg) {
  if (!m_eventCallback) {
    QUELT_LOG_ERROR(s_logger, "OnEvent Callback is not set yet when event arrives.");
    return;
  }
  auto data = std::make_shared<TlmEventData>();
  EventEnvelope envelope;
  if (msg->GetSize() > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      !envelope.ParseFromArray(msg->GetData(), static_cast<int>(msg->GetSize()))) {
    QUELT_LOG_ERROR(s_logger, "Invalid event data.");
    return;
  }
  auto trackerName =
      quelt::ConvertUtf8ToMultibyte(envelope.trackername(), quelt::ConvertStringMode::Replace);
  if (!trackerName) {
    QUELT_LOG_ERROR(s_logger, "Invalid tracker name in event data.");
    return;
  }
  auto eventName =
      quelt::ConvertUtf8ToMultibyte(envelope.eventname(), quelt::ConvertStringMode::Replace);
  if (!eventName) {
    QUELT_LOG_ERROR(s_logger, "Invalid event name in event data.");
    return;
  }
  data->m_trackerName = std::move(*trackerName);
  data->m_eventName = std::move(*eventName);
  data->m_eventType = static_cast<TlmEventType>(envelope.eventtype());
  data->m_propertiesJson = std::move(*envelope.mutable_eventdata());
  auto event = std::make_shared<TlmEventHandle>(nullptr, std::move(data));
  event->Insert();
  m_eventCallback(GetUserData(), event->GetId());
}

void TlmForwarderHandle::HandleTokenRequest(const MsgPtr&) {
  if (m_tokenRequestCallback) {
    m_tokenRequestCallback(GetUserData(), GetId());
  }
}

void TlmForwarderHandle::HandleStatusUpdate(const MsgPtr& msg) {
  QUELT_LOG_DEBUG(s_logger, "Parse the StatusUpdate message.");
  Json update = ParsePayload(msg);
  if (update.is_discarded()) {
    QUELT_LOG_ERROR(s_logger, "Invalid StatusUpdate data.");
    return;
  }
  // Only an integer that fits the status counts; any other value is as good as none.
  auto status = update.is_object() ? update.find("forwarderStatus") : update.end();
  bool usable = update.is_object() && status != update.end() && status->is_number_integer();
  if (usable) {
    if (status->is_number_unsigned()) {
      usable =
          status->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    } else {
      int64_t value = status->get<int64_t>();
      usable = value >= std::numeric_limits<int32_t>::min() &&
               value <= std::numeric_limits<int32_t>::max();
    }
  }
  if (!usable) {
    QUELT_LOG_ERROR(s_logger, "forwarderStatus is missing.");
    return;
  }
  if (m_statusCallback) {
    m_statusCallback(GetUserData(), GetId(), static_cast<ForwarderStatus>(status->get<int32_t>()));
  }
}

void TlmForwarderHandle::HandleVasqCapabilities(const MsgPtr& msg) {
  QUELT_LOG_DEBUG(s_logger, "Parse the VASQ capabilities message.");
  Json update = ParsePayload(msg);
  if (update.is_discarded()) {
    QUELT_LOG_ERROR(s_logger, "Invalid VASQ capabilities data.");
    return;
  }
  auto capabilities = update.is_object() ? update.find(kVasqCapabilitiesKey) : update.end();
  if (!update.is_object() || capabilities == update.end()) {
    QUELT_LOG_ERROR(s_logger, "VASQ capabilities are missing.");
    return;
  }
  if (!m_capabilitiesCallback) {
    return;
  }
  std::string text;
  try {
    text = capabilities->dump();
  } catch (const Json::exception&) {
    QUELT_LOG_ERROR(s_logger, "Invalid VASQ capabilities data.");
    return;
  }
  m_capabilitiesCallback(GetUserData(), text.data(), static_cast<uint32_t>(text.size()));
  QUELT_LOG_INFO(s_logger, "VASQ capabilities are sent to Torvane Agent.\n{}", text);
}

TlmStatus TlmForwarderHandle::Subscribe(uint32_t apiFlags, const char* trackerName,
                                        const char* eventName, uint32_t eventFlags,
                                        uint32_t eventVersion, const TlmChar8* configuration) {
  if (!m_client) {
    return TlmStatus::InvalidState;
  }
  return m_client->Subscribe(apiFlags, quelt::PlatformString(trackerName),
                             quelt::PlatformString(eventName), eventFlags, eventVersion,
                             std::string(reinterpret_cast<const char*>(configuration)));
}

TlmStatus TlmForwarderHandle::Subscribe(uint32_t apiFlags, const char* trackerName,
                                        const TlmChar8* eventsJson) {
  if (!m_client) {
    return TlmStatus::InvalidState;
  }
  return m_client->Subscribe(apiFlags, quelt::PlatformString(trackerName),
                             std::string(reinterpret_cast<const char*>(eventsJson)));
}

TlmStatus TlmForwarderHandle::QuorvTvSetRefreshToken(const TlmChar8* token, uint32_t tokenLength,
                                                     const TlmChar8* region,
                                                     uint32_t regionLength) {
  if (!m_client) {
    return TlmStatus::InvalidState;
  }
  return m_client->SetRefreshToken(TextOf(token, tokenLength), TextOf(region, regionLength));
}

TlmStatus TlmForwarderHandle::QueryForwarderStatus() {
  return m_client ? m_client->QueryForwarderStatus() : TlmStatus::InvalidState;
}

TlmStatus TlmForwarderHandle::SendTvCapabilities() {
  return m_client ? m_client->SendTvCapabilities(m_capabilities) : TlmStatus::InvalidState;
}

TlmStatus TlmForwarderHandle::SetEventAttribute(const TlmChar8* json, uint32_t length) {
  return m_client ? m_client->SetEventAttribute(TextOf(json, length)) : TlmStatus::InvalidState;
}

TlmStatus TlmForwarderHandle::QuorvTvSetConfig(const TlmChar8* json, uint32_t length) {
  return m_client ? m_client->QuorvTvSetConfig(TextOf(json, length)) : TlmStatus::InvalidState;
}

TlmStatus TlmForwarderHandle::SendRawMessage(TlmOpCode op, const unsigned char* body,
                                             uint32_t length) {
  return m_client ? m_client->SendRequestWithServerId(op, body, length) : TlmStatus::InvalidState;
}

}  // namespace telemetry
