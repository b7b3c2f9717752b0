#include "remoteServer/remoteForwarder.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "base/peerText.h"
#include "base/weakMethod.h"
#include "remoteServer/envelopeWriter.h"
#include "remoteServer/remoteDiag.h"
#include "remoteServer/remoteSerializer/remoteSerializer.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

namespace {

using Json = nlohmann::json;
const auto& s_logger = RemoteFwrdDiag::s_logger;
std::once_flag s_joinLoggerGroup;

Json Parse(const unsigned char* data, unsigned int size) {
  if (data == nullptr || size == 0) {
    return Json(Json::value_t::discarded);
  }
  return Json::parse(data, data + size, nullptr, false, false);
}

Json Parse(const std::string& text) {
  return Json::parse(text, nullptr, false, false);
}

std::string Compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<quelt::PlatformString> FromUtf8(const Json& text) {
  auto converted = quelt::PlatformString::FromUtf8(text.get_ref<const std::string&>(),
                                                   quelt::ConvertStringMode::Replace);
  if (!converted) {
    return std::nullopt;
  }
  return std::move(*converted);
}

// An integer member: signed and unsigned JSON integers; floating point counts as another type.
template <typename T>
T IntegerOf(const Json& value) {
  return value.is_number_unsigned() ? static_cast<T>(value.get<uint64_t>())
                                    : static_cast<T>(value.get<int64_t>());
}

// Why a request was refused: the log line, its level and the answer's text.
struct Refusal {
  quelt::log::Level level;
  std::string log;
  std::string errInfo;
};

}  // namespace

std::shared_ptr<RemoteForwarder> RemoteForwarder::Make(
    ValidateCallback validate, SubscribeCallback subscribe, UnsubscribeCallback unsubscribe,
    const quelt::PlatformString& name, const std::string&,
    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup, std::shared_ptr<SystemInfo>) {
  auto forwarder =
      std::make_shared<RemoteForwarder>(std::move(validate), std::move(subscribe),
                                        std::move(unsubscribe), name, std::move(loggerGroup));
  // The handlers keep the forwarder alive for the call, never beyond it.
  forwarder->m_connector = std::make_shared<TvClientConnector>(
      quelt::WeakMethod(forwarder.get(), &RemoteForwarder::ProcessSubscribeRequest),
      quelt::WeakMethod(forwarder.get(), &RemoteForwarder::ProcessSubscribeSpecRequest), s_logger,
      forwarder->m_loggerGroup);
  QUELT_LOG_INFO(s_logger, "Construct a RemoteForwarder instance.");
  return forwarder;
}

RemoteForwarder::RemoteForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                                 UnsubscribeCallback unsubscribe, const quelt::PlatformString& name,
                                 std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : Forwarder(std::move(validate), std::move(subscribe), std::move(unsubscribe), name, s_logger),
      m_forwarderName(name),
      m_loggerGroup(std::move(loggerGroup)) {
  if (m_loggerGroup) {
    std::call_once(s_joinLoggerGroup, [this] {
      if (JoinLoggerGroup(m_loggerGroup, s_logger)) {
        QUELT_LOG_INFO(s_logger, "Logger is added to loggerGroup.");
      }
    });
  }
}

RemoteForwarder::~RemoteForwarder() {
  QUELT_LOG_INFO(s_logger, "Destruct RemoteForwarder instance.");
}

TlmStatus RemoteForwarder::OnStart() {
  m_started = true;
  QUELT_LOG_INFO(s_logger, "Started service of remote forwarder {}.",
                 quelt::PeerText{m_forwarderName});
  return TlmStatus::Success;
}

TlmStatus RemoteForwarder::OnStop(Lock&) {
  ReportOverflow();
  m_started = false;
  QUELT_LOG_INFO(s_logger, "Stopped service of remote forwarder {}.",
                 quelt::PeerText{m_forwarderName});
  return TlmStatus::Success;
}

std::shared_ptr<IpcConnector> RemoteForwarder::GetConnector() {
  return m_connector;
}

void RemoteForwarder::SendForwarderResponse(TlmStatus status, TlmOpCode op,
                                            const std::string& errInfo, unsigned int invokeId) {
  std::string body = IpcConnector::MakeResponseBody(status, errInfo);
  TlmStatus sent = m_connector ? m_connector->SendResponse(
                                     op, reinterpret_cast<const unsigned char*>(body.data()),
                                     static_cast<unsigned int>(body.size()), invokeId)
                               : TlmStatus::InvalidConn;
  if (sent != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "Remote forwarder server failed to send back {}.", op);
  } else {
    QUELT_LOG_DEBUG(s_logger, "Remote forwarder server sent back {} with success.", op);
  }
}

void RemoteForwarder::ProcessSubscribeRequest(const unsigned char* data, unsigned int size,
                                              unsigned int invokeId) {
  QUELT_LOG_DEBUG(s_logger, "Parse the subscribe request message.");
  const TlmOpCode answer = TlmOpCode::TlmSubscribeRsp;
  auto refuse = [&](const Refusal& refusal) {
    if (refusal.level == quelt::log::Level::Info) {
      QUELT_LOG_INFO(s_logger, "{}", refusal.log);
    } else {
      QUELT_LOG_ERROR(s_logger, "{}", refusal.log);
    }
    SendForwarderResponse(TlmStatus::Unexpected, answer, refusal.errInfo, invokeId);
  };
  const Refusal invalid{quelt::log::Level::Error, "Invalid subscription data.",
                        "Invalid subscription data"};

  Json body = Parse(data, size);
  if (body.is_discarded()) {
    return refuse(invalid);
  }
  if (!body.is_object() || !body.contains("trackerName")) {
    return refuse({quelt::log::Level::Error, "TrackerName is missing.", "trackerName is missing"});
  }
  if (!body["trackerName"].is_string()) {
    return refuse(invalid);
  }
  auto tracker = FromUtf8(body["trackerName"]);
  if (!tracker) {
    return refuse(
        {quelt::log::Level::Error, "Failed to convert trackerName.", "Invalid trackerName"});
  }
  if (!body.contains("eventName")) {
    return refuse({quelt::log::Level::Error, "EventName is missing.", "EventName is missing"});
  }
  if (!body["eventName"].is_string()) {
    return refuse(invalid);
  }
  auto event = FromUtf8(body["eventName"]);
  if (!event) {
    return refuse({quelt::log::Level::Error, "Failed to convert eventName.", "Invalid eventName"});
  }
  auto missing = [&](const char* what, const char* errInfo) {
    return Refusal{quelt::log::Level::Info,
                   fmt::format("Fail to subscribe tracker {}/event {}, {}",
                               quelt::PeerText{*tracker}, quelt::PeerText{*event}, what),
                   errInfo};
  };
  if (!body.contains("eventFlags")) {
    return refuse(missing("event flags is missing.", "eventFlags is missing"));
  }
  if (!body["eventFlags"].is_number_integer()) {
    return refuse(invalid);
  }
  if (!body.contains("eventVersion")) {
    return refuse(missing("event version is missing.", "eventVersion is missing"));
  }
  if (!body["eventVersion"].is_number_integer()) {
    return refuse(invalid);
  }
  auto flags = IntegerOf<int32_t>(body["eventFlags"]);
  auto version = IntegerOf<uint32_t>(body["eventVersion"]);
  QUELT_LOG_INFO(s_logger,
                 "Subscribe request, tracker name: {}, event name: {}, event version: {}.",
                 quelt::PeerText{*tracker}, quelt::PeerText{*event}, version);
  if (!body.contains("eventConfiguration")) {
    return refuse(missing("missing event configuration.", "event configuration is missing"));
  }
  if (!body["eventConfiguration"].is_string()) {
    return refuse(invalid);
  }
  const std::string& configuration = body["eventConfiguration"].get_ref<const std::string&>();
  auto converted = FromUtf8(body["eventConfiguration"]);
  if (!converted) {
    return refuse(
        {quelt::log::Level::Error, "Failed to convert event config json.", "Invalid eventConf"});
  }
  QUELT_LOG_DEBUG(s_logger, "Subscribe request, configuration: {}.", quelt::PeerText{*converted});

  TlmStatus status = Subscribe(*tracker, *event, EventSubFlags(static_cast<uint32_t>(flags)),
                               version, configuration);
  if (status != TlmStatus::Success) {
    SendForwarderResponse(TlmStatus::Unexpected, answer, "failed to subscribe", invokeId);
    QUELT_LOG_INFO(s_logger, "Fail to subscribe tracker {}/event {}.", quelt::PeerText{*tracker},
                   quelt::PeerText{*event});
    return;
  }
  SendForwarderResponse(TlmStatus::Success, answer, "", invokeId);
  QUELT_LOG_DEBUG(s_logger, "Subscribe tracker {}/event {} successfully.",
                  quelt::PeerText{*tracker}, quelt::PeerText{*event});
}

void RemoteForwarder::ProcessSubscribeSpecRequest(const unsigned char* data, unsigned int size,
                                                  unsigned int invokeId) {
  QUELT_LOG_DEBUG(s_logger, "Parse the subscribeSpec request message.");
  const TlmOpCode answer = TlmOpCode::TlmSubscribeSpecRsp;
  auto refuse = [&](const char* log, const char* errInfo) {
    QUELT_LOG_ERROR(s_logger, "{}", log);
    SendForwarderResponse(TlmStatus::Unexpected, answer, errInfo, invokeId);
  };
  Json body = Parse(data, size);
  if (body.is_discarded()) {
    return refuse("Invalid subscription data.", "Invalid subscription data");
  }
  if (!body.is_object() || !body.contains("trackerName")) {
    return refuse("TrackerName is missing.", "TrackerName is missing");
  }
  if (!body["trackerName"].is_string()) {
    return refuse("Invalid subscription data.", "Invalid subscription data");
  }
  auto tracker = FromUtf8(body["trackerName"]);
  if (!tracker) {
    return refuse("Failed to convert trackerName.", "Invalid trackerName");
  }
  if (!body.contains("eventsJson")) {
    return refuse("EventsJson is missing.", "EventsJson is missing");
  }
  if (!body["eventsJson"].is_string()) {
    return refuse("Invalid subscription data.", "Invalid subscription data");
  }
  TlmStatus status = SubscribeSpec(*tracker, body["eventsJson"].get_ref<const std::string&>());
  if (status != TlmStatus::Success) {
    SendForwarderResponse(TlmStatus::Unexpected, answer, "failed to subscribe", invokeId);
    QUELT_LOG_INFO(s_logger, "Fail to subscribeSpec tracker {}.", quelt::PeerText{*tracker});
    return;
  }
  SendForwarderResponse(TlmStatus::Success, answer, "", invokeId);
  QUELT_LOG_DEBUG(s_logger, "SubscribeSpec tracker {} successfully.", quelt::PeerText{*tracker});
}

TlmStatus RemoteForwarder::HandleSubscribeFilter(const nlohmann::json& value,
                                                 const quelt::PlatformString& tracker,
                                                 const quelt::PlatformString& event,
                                                 unsigned int version,
                                                 std::shared_ptr<EventFilter>& filter) {
  std::optional<quelt::PlatformString> text;
  if (value.is_string()) {
    text = FromUtf8(value);
  }
  if (!text) {
    QUELT_LOG_ERROR(s_logger, "Filter should be a string");
    return TlmStatus::Unexpected;
  }
  auto made = std::make_shared<EventFilter>(s_logger);
  if (made->Initialize(tracker, event, version, *text) != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "Failed to initialize filter, ignore the filter.");
    return TlmStatus::Unexpected;
  }
  filter = std::move(made);
  return TlmStatus::Success;
}

TlmStatus RemoteForwarder::ApplyConfiguration(const quelt::PlatformString& tracker,
                                              const quelt::PlatformString& event,
                                              unsigned int version,
                                              const nlohmann::json& configuration,
                                              std::string& params, FilterMap& filters) {
  params = "{}";
  if (!configuration.is_object()) {
    return TlmStatus::Success;
  }
  if (auto filterValue = configuration.find("filter"); filterValue != configuration.end()) {
    std::shared_ptr<EventFilter> filter;
    TlmStatus status = HandleSubscribeFilter(*filterValue, tracker, event, version, filter);
    if (status != TlmStatus::Success) {
      return status;
    }
    filters[event] = std::move(filter);
  }
  if (auto eventParams = configuration.find("eventParams"); eventParams != configuration.end()) {
    params = Compact(*eventParams);
  }
  return TlmStatus::Success;
}

void RemoteForwarder::CommitFilters(FilterMap&& filters) {
  if (filters.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_filterMutex);
  for (auto& [event, filter] : filters) {
    m_filters[event] = std::move(filter);
  }
  m_hasFilters.store(true, std::memory_order_release);
}

TlmStatus RemoteForwarder::Subscribe(const quelt::PlatformString& tracker,
                                     const quelt::PlatformString& event, EventSubFlags flags,
                                     unsigned int version, const std::string& configuration) {
  std::string params = "{}";
  FilterMap filters;
  if (!configuration.empty()) {
    Json parsed = Parse(configuration);
    if (parsed.is_discarded()) {
      QUELT_LOG_ERROR(s_logger, "Invalid configuration data.");
      return TlmStatus::InvalidParam;
    }
    if (TlmStatus status = ApplyConfiguration(tracker, event, version, parsed, params, filters);
        status != TlmStatus::Success) {
      return status;
    }
  }
  TlmStatus status = Forwarder::Subscribe(
      tracker, EventSubcription(event, flags, version, PropertiesDescType::Api, params));
  if (status == TlmStatus::Success) {
    CommitFilters(std::move(filters));
  }
  return status;
}

TlmStatus RemoteForwarder::SubscribeSpec(const quelt::PlatformString& tracker,
                                         const std::string& eventsJson) {
  if (eventsJson.empty()) {
    QUELT_LOG_ERROR(s_logger, "Empty eventsJson in SubscribeSpec");
    return TlmStatus::InvalidParam;
  }
  Json document = Parse(eventsJson);
  if (document.is_discarded() || !(document.is_object() || document.is_null())) {
    QUELT_LOG_ERROR(s_logger, "Invalid eventsJson data.");
    return TlmStatus::InvalidParam;
  }
  auto events = document.is_object() ? document.find("events") : document.end();
  if (!document.is_object() || events == document.end() || !events->is_array()) {
    QUELT_LOG_ERROR(s_logger, "EventsJson data does not contain events array.");
    return TlmStatus::InvalidParam;
  }
  EventSubcriptionList records;
  FilterMap filters;
  for (const Json& element : *events) {
    if (!element.is_object() || !element.contains("eventName")) {
      QUELT_LOG_ERROR(s_logger, "No eventName in eventsJson data.");
      return TlmStatus::InvalidParam;
    }
    const Json& name = element["eventName"];
    std::optional<quelt::PlatformString> event = name.is_string() ? FromUtf8(name) : std::nullopt;
    if (!name.is_string()) {
      QUELT_LOG_ERROR(s_logger, "Invalid eventsJson data.");
      return TlmStatus::InvalidParam;
    }
    if (!event) {
      QUELT_LOG_ERROR(s_logger, "Invalid eventName in eventsJson data.");
      return TlmStatus::InvalidParam;
    }
    if (!element.contains("eventFlags")) {
      QUELT_LOG_ERROR(s_logger, "No eventFlags in eventsJson data.");
      return TlmStatus::InvalidParam;
    }
    if (!element.contains("eventVersion")) {
      QUELT_LOG_ERROR(s_logger, "No eventVersion in eventsJson data.");
      return TlmStatus::InvalidParam;
    }
    if (!element["eventFlags"].is_number_integer() ||
        !element["eventVersion"].is_number_integer()) {
      QUELT_LOG_ERROR(s_logger, "Invalid eventsJson data.");
      return TlmStatus::InvalidParam;
    }
    auto flags = IntegerOf<int32_t>(element["eventFlags"]);
    auto version = IntegerOf<uint32_t>(element["eventVersion"]);
    std::string params = "{}";
    if (auto configuration = element.find("eventConfiguration"); configuration != element.end()) {
      if (TlmStatus status =
              ApplyConfiguration(tracker, *event, version, *configuration, params, filters);
          status != TlmStatus::Success) {
        return status;
      }
    }
    records.emplace_back(*event, EventSubFlags(static_cast<uint32_t>(flags)), version,
                         PropertiesDescType::Api, params);
  }
  TlmStatus status = Forwarder::Subscribe(tracker, records);
  if (status == TlmStatus::Success) {
    CommitFilters(std::move(filters));
  }
  return status;
}

std::shared_ptr<EventFilter> RemoteForwarder::GetFilter(const quelt::PlatformString& event) {
  if (!m_hasFilters.load(std::memory_order_acquire)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(m_filterMutex);
  auto found = m_filters.find(event);
  return found == m_filters.end() ? nullptr : found->second;
}

bool RemoteForwarder::NeedsForward(const std::shared_ptr<TrackerEvent>& event) {
  std::shared_ptr<EventFilter> filter = GetFilter(event->GetEventName());
  if (!filter) {
    return true;
  }
  bool matched = false;
  if (filter->Match(event, matched) != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "Meet error during filtering event, do not send event");
    return false;
  }
  if (!matched) {
    QUELT_LOG_INFO(s_logger, "Event data doesn't match filter, do not send event");
    return false;
  }
  return true;
}

quelt::expected<std::shared_ptr<std::string>, TlmStatus> RemoteForwarder::GetJsonDataFunc(
    const std::shared_ptr<TrackerEvent>& event, bool told) const {
  // In a UTF-8 locale the names are their own UTF-8 text; elsewhere they are converted.
  std::optional<std::string> trackerText;
  std::optional<std::string> nameText;
  std::string_view tracker = event->GetTrackerName();
  std::string_view name = event->GetEventName();
  if (!quelt::PlatformEncodingIsUtf8()) {
    auto converted = event->GetTrackerName().ToUtf8String(quelt::ConvertStringMode::Replace);
    if (!converted) {
      if (told) {
        QUELT_LOG_ERROR(s_logger, "Failed to convert and serialize event tracker name: {}",
                        quelt::PeerText{event->GetTrackerName()});
      }
      return quelt::unexpected(TlmStatus::InvalidEvent);
    }
    tracker = trackerText.emplace(std::move(*converted));
    converted = event->GetEventName().ToUtf8String(quelt::ConvertStringMode::Replace);
    if (!converted) {
      if (told) {
        QUELT_LOG_ERROR(s_logger, "Failed to convert and serialize event name: {}",
                        quelt::PeerText{event->GetEventName()});
      }
      return quelt::unexpected(TlmStatus::InvalidEvent);
    }
    name = nameText.emplace(std::move(*converted));
  }
  QUELT_LOG_DEBUG(s_logger, "New event, tracker name: {}, event name: {}, event type: {}.",
                  event->GetTrackerName(), event->GetEventName(), event->GetEventType());
  // The JSON text goes into a buffer of this thread that keeps its room from event to event;
  // one that a very large event grew is let go afterwards.
  thread_local std::string properties;
  properties.clear();
  struct Trim {
    ~Trim() {
      if (properties.capacity() > 64 * 1024) {
        std::string().swap(properties);
      }
    }
  } trim;
  if (RemoteSerializer::SerializeEventTo(event, properties) != TlmStatus::Success) {
    if (told) {
      QUELT_LOG_ERROR(s_logger, "Failed to serialize event properties, tracker: {}, event: {}",
                      event->GetTrackerName(), event->GetEventName());
    }
    return quelt::unexpected(TlmStatus::InvalidEvent);
  }
  QUELT_LOG_DEBUG(
      s_logger, "Event serialize succuessfully, tracker name: {}, event name: {}, event type: {}.",
      event->GetTrackerName(), event->GetEventName(), event->GetEventType());
  // The envelope's wire form straight from its texts (see envelopeWriter.h).
  auto bytes = std::make_shared<std::string>();
  AppendEventEnvelope({.eventName = name,
                       .eventType = static_cast<int32_t>(event->GetEventType()),
                       .eventDataFormat = "JSON",
                       .eventData = properties,
                       .trackerName = tracker},
                      *bytes);
  return bytes;
}

void RemoteForwarder::PrepareEvent(const std::shared_ptr<TrackerEvent>& event) {
  // The envelope is the event's own, made once for every remote forwarder, and needs nothing
  // of this one: made here, the forwarders' lock is held only for the send. An event a filter
  // decides on waits for the filter's answer under the lock, as it is not made at all when the
  // filter refuses it; one that fails to serialise is tried again, and told, there.
  if (!event || GetFilter(event->GetEventName())) {
    return;
  }
  const TlmEventType type = event->GetEventType();
  if (type != TlmEventType::Delta && type != TlmEventType::StateSync) {
    return;
  }
  (void)event->GetJsonData([this, &event] { return GetJsonDataFunc(event, false); });
}

void RemoteForwarder::OnEvent(std::shared_ptr<TrackerEvent> event) {
  if (!m_started) {
    QUELT_LOG_DEBUG(s_logger, "Remote forwarder stopped, discard the event");
    return;
  }
  if (!event || !NeedsForward(event)) {
    QUELT_LOG_DEBUG(
        s_logger,
        "Do not forward event because the event is not subscribed or doesn't match filter.");
    return;
  }
  // Made once per event object and shared by every remote forwarder that sends it; a failure
  // has been logged and sends nothing.
  TrackerEvent::JsonResult payload =
      event->GetJsonData([this, &event] { return GetJsonDataFunc(event); });
  if (!payload || !*payload || (*payload)->empty()) {
    return;
  }
  const std::string& bytes = **payload;
  // In an episode of drops, the stream must first drain to half the bound.
  IpcConnector::SendBound bound = m_sendBound;
  if (m_overflowPending != 0) {
    bound.frames = bound.frames == 0 ? 0 : std::max<uint32_t>(bound.frames / 2, 1);
    bound.bytes = bound.bytes == 0 ? 0 : std::max<uint64_t>(bound.bytes / 2, 1);
  }
  const bool bounded = bound.frames != 0 || bound.bytes != 0;
  TlmStatus status =
      m_connector
          ? m_connector->SendRequest(
                TlmOpCode::TlmOnEventReq, reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<unsigned int>(bytes.size()), bounded ? &bound : nullptr)
          : TlmStatus::InvalidConn;
  if (status == TlmStatus::OutOfMemory) {
    ++m_overflowPending;
    m_overflowTotal.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ReportOverflow();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "Failed to send TlmOpCode::TlmOnEventReq");
  } else {
    QUELT_LOG_DEBUG(s_logger, "Sent TlmOpCode::TlmOnEventReq successfully.");
  }
}

void RemoteForwarder::SetSendBound(IpcConnector::SendBound bound) {
  Lock lock(m_mutex);
  m_sendBound = bound;
}

void RemoteForwarder::ReportOverflow() {
  if (m_overflowPending == 0) {
    return;
  }
  QUELT_LOG_WARN(s_logger,
                 "Dropped {} events of remote forwarder {}: the client did not read them in time "
                 "(at most {} frames, {} bytes wait)",
                 m_overflowPending, quelt::PeerText{m_forwarderName}, m_sendBound.frames,
                 m_sendBound.bytes);
  m_overflowPending = 0;
}

}  // namespace telemetry
