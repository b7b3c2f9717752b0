#include "loopbackForwarder/loopbackSerializer.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <typeinfo>

namespace telemetry {

namespace {

constexpr const char* kEmailMember = "enrolled_user_email";
constexpr const char* kMasked = "<masked>";

using Utf8 = quelt::expected<std::string, std::error_code>;

Utf8 ToUtf8(const quelt::PlatformString& text) {
  return quelt::ConvertMultibyteToUtf8(text, quelt::ConvertStringMode::Exact);
}

// The time of a property whose value type is `TimePoint` or an optional of it; nothing when
// the property is of neither kind. `ok` turns false when the declared types disagree.
template <typename TimePoint>
std::optional<TlmTimePoint> ReadTime(const EventProperty& property, const EventData& data,
                                     bool& ok) {
  if (property.m_isOptional && *property.m_innerType == typeid(TimePoint)) {
    if (*property.m_valueType != typeid(std::optional<TimePoint>)) {
      ok = false;
      return std::nullopt;
    }
    const auto* value = static_cast<const std::optional<TimePoint>*>(property.m_address(data));
    if (!value->has_value()) {
      ok = false;
      return std::nullopt;
    }
    return std::chrono::time_point_cast<std::chrono::microseconds>(**value);
  }
  if (!property.m_isOptional && *property.m_valueType == typeid(TimePoint)) {
    const auto* value = static_cast<const TimePoint*>(property.m_address(data));
    if (*value == TimePoint::min()) {
      return TlmTimePoint::min();
    }
    return std::chrono::time_point_cast<std::chrono::microseconds>(*value);
  }
  return std::nullopt;
}

bool IsTimeProperty(const EventProperty& property) {
  const std::type_info& type =
      property.m_isOptional ? *property.m_innerType : *property.m_valueType;
  return type == typeid(TlmTimePoint) || type == typeid(std::chrono::system_clock::time_point);
}

// Adds one property to the record; false when the record cannot be made.
bool AddProperty(nlohmann::json& record, const EventProperty& property, const EventData& data) {
  if (!property.m_hasValue(data) || !property.m_isSupported(data)) {
    return true;
  }
  auto name = ToUtf8(property.m_name);
  if (!name) {
    return false;
  }
  if (property.m_isContainer) {
    std::string joined;
    for (const auto& element : property.m_toStringArray(data)) {
      auto text = ToUtf8(element);
      if (!text) {
        return false;
      }
      joined += *text;
      if (!joined.empty()) {
        joined += ',';
      }
    }
    if (!joined.empty()) {
      joined.pop_back();
      record[*name] = std::move(joined);
    }
    return true;
  }
  if (IsTimeProperty(property)) {
    bool ok = true;
    std::optional<TlmTimePoint> time = ReadTime<TlmTimePoint>(property, data, ok);
    if (!time && ok) {
      time = ReadTime<std::chrono::system_clock::time_point>(property, data, ok);
    }
    if (!ok || !time) {
      return false;
    }
    if (*time != TlmTimePoint::min()) {
      record[*name] = LoopbackSerializer::TimeText(*time);
    }
    return true;
  }
  auto text = ToUtf8(property.m_toString(data));
  if (!text) {
    return false;
  }
  if (!text->empty()) {
    record[*name] = std::move(*text);
  }
  return true;
}

}  // namespace

const std::shared_ptr<quelt::log::Logger>& LoopbackSerializer::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::LoopbackForwarder");
  return s_logger;
}

std::string LoopbackSerializer::TimeText(TlmTimePoint time) {
  // Integer division truncates toward zero, on both sides of the epoch.
  return std::to_string(time.time_since_epoch().count() / 1000);
}

quelt::expected<std::string, TlmStatus> LoopbackSerializer::SerializeEvent(
    const std::shared_ptr<TrackerEvent>& event, const std::shared_ptr<QuorvDecorator>& decorator,
    const std::shared_ptr<SystemInfo>& systemInfo) {
  if (!decorator) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  // A control event has no descriptor: that is the caller's error and throws.
  const EventDescriptor& descriptor = event->GetEventDesc();
  const EventData& data = *event->GetData();
  try {
    nlohmann::json record = nlohmann::json::object();
    auto category = ToUtf8(descriptor.m_category);
    if (!category) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    record["event_type"] = std::move(*category);

    if (descriptor.HasFlag(EventDescFlag::EnrolledUserEmail)) {
      auto email =
          ToUtf8(systemInfo ? systemInfo->GetEnrolledUserEmail() : quelt::PlatformString());
      if (email) {
        record[kEmailMember] = std::move(*email);
      } else {
        QUELT_LOG_TRACE(GetLogger(), "No valid enrolled_user_email for event: {}",
                        descriptor.m_name);
      }
    }
    if (descriptor.m_kind == static_cast<uint32_t>(EventKind::Event)) {
      auto name = ToUtf8(descriptor.m_name);
      if (!name) {
        return quelt::unexpected(TlmStatus::Unexpected);
      }
      record["event_name"] = std::move(*name);
    }
    record["trigger_time"] = TimeText(data.GetTriggerTime());

    for (const EventProperty& property :
         data.GetPropertiesDesc(event->GetVersion(), event->GetPropertiesDescType())) {
      if (!AddProperty(record, property, data)) {
        return quelt::unexpected(TlmStatus::Unexpected);
      }
    }
    if (descriptor.IsSnapshotEntity()) {
      record["entity_operation"] =
          data.GetEntityState() == EntityActiveState::Inactive ? "delete" : "post";
    }
    // Text that is not valid UTF-8 although the conversion let it through fails here.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    // Invalid UTF-8 in the dump, a property format that fails, a version out of range.
    return quelt::unexpected(TlmStatus::Unexpected);
  }
}

std::string LoopbackSerializer::MaskRecordForLog(std::string_view record) {
  nlohmann::json json = nlohmann::json::parse(record, nullptr, false);
  if (!json.is_object()) {
    return "<unreadable record>";
  }
  auto found = json.find(kEmailMember);
  if (found != json.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
    *found = kMasked;
  }
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace telemetry
