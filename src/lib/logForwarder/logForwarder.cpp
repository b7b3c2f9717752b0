#include "logForwarder/logForwarder.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "log/groupMember.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tracker/eventData.h"

namespace telemetry {

namespace logForwarderConfig {
const quelt::config::options::DeclareOption<int> WaitFor{"LogForwarder/WaitFor", 10, 1, 1000};
const quelt::config::options::DeclareOption<bool> SubscribeAll{"LogForwarder/SubscribeAll", true};
const quelt::config::options::DeclareOption<int> PropertiesDescType{
    "LogForwarder/PropertiesDescType", 0, 0, 1};
}  // namespace logForwarderConfig

namespace {

template <typename... Ts>
struct TypeList {};

// The types printed with their values and a type name.
using NumberTypes = TypeList<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                             uint64_t, float, double>;

// The short names of the run-time type information of the platform the daemon ships on, the
// same on every platform so that lines read alike everywhere.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "b";
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return "a";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return "h";
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return "s";
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return "t";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "i";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "j";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "x";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "y";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f";
  } else if constexpr (std::is_same_v<T, double>) {
    return "d";
  } else {
    static_assert(std::is_same_v<T, TlmTimePoint>);
    return "time_point";
  }
}

// Calls `f` with the type of `NumberTypes` that `type` names; false when it names none.
template <typename F, typename... Ts>
bool DispatchNumber(const std::type_info& type, F&& f, TypeList<Ts...>) {
  return ((type == typeid(Ts) ? (f(std::type_identity<Ts>{}), true) : false) || ...);
}

// The value type for a plain value, the element type for an optional value or a container, the
// second element type for an optional container.
const std::type_info& BaseType(const EventProperty& property) {
  if (property.m_isContainer) {
    return property.m_isOptional ? *property.m_elementType : *property.m_innerType;
  }
  return property.m_isOptional ? *property.m_innerType : *property.m_valueType;
}

template <typename T>
std::string ValueText(const T& value) {
  if constexpr (std::is_same_v<T, TlmTimePoint>) {
    return FormatTimePoint(value);
  } else {
    return fmt::format("{}", value);
  }
}

// The stored value of `T` (or an optional `T` for an optional property), or null when the
// stored type is another. Sets `absent` for an optional without value.
template <typename T>
const T* ReadTyped(const EventData& data, const EventProperty& property, bool& absent) {
  absent = false;
  if (!property.m_address) {
    return nullptr;
  }
  const void* address = property.m_address(data);
  if (property.m_isOptional) {
    if (*property.m_valueType != typeid(std::optional<T>)) {
      return nullptr;
    }
    const auto& optional = *static_cast<const std::optional<T>*>(address);
    absent = !optional.has_value();
    return optional ? &*optional : nullptr;
  }
  if (*property.m_valueType != typeid(T)) {
    return nullptr;
  }
  return static_cast<const T*>(address);
}

template <typename T>
void AppendTyped(const EventData& data, const EventProperty& property,
                 std::vector<std::string>& lines) {
  bool absent = false;
  const T* value = ReadTyped<T>(data, property, absent);
  if (absent) {
    lines.push_back(fmt::format("{}: [not present] ({})", property.m_name, TypeName<T>()));
    return;
  }
  if (value) {
    lines.push_back(fmt::format("{}: {} ({})", property.m_name, ValueText(*value), TypeName<T>()));
  }
}

template <typename T>
void AppendVector(const EventData& data, const EventProperty& property,
                  std::vector<std::string>& lines) {
  bool absent = false;
  const std::vector<T>* values = ReadTyped<std::vector<T>>(data, property, absent);
  if (absent) {
    lines.push_back(fmt::format("{}: [not present] ({})", property.m_name, TypeName<T>()));
    return;
  }
  if (values) {
    std::string joined;
    for (size_t i = 0; i < values->size(); ++i) {
      if (i > 0) {
        joined += "; ";
      }
      joined += fmt::format("{}", static_cast<T>((*values)[i]));
    }
    lines.push_back(fmt::format("{}: {} ({})", property.m_name, joined, TypeName<T>()));
  }
}

std::string JoinTexts(const std::vector<quelt::PlatformString>& texts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      joined += separator;
    }
    joined += texts[i];
  }
  return joined;
}

}  // namespace

const std::shared_ptr<quelt::log::Logger>& LogForwarder::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::LogForwarder");
  return s_logger;
}

const std::shared_ptr<quelt::log::Logger>& LogForwarder::GetEventLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::LogForwarderEvent");
  return s_logger;
}

std::shared_ptr<LogForwarder> LogForwarder::Make(
    ValidateCallback validate, SubscribeCallback subscribe, UnsubscribeCallback unsubscribe,
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup) {
  if (!loggerGroup) {
    return nullptr;
  }
  return std::make_shared<LogForwarderMacos>(std::move(validate), std::move(subscribe),
                                             std::move(unsubscribe), name, std::move(settings),
                                             std::move(loggerGroup));
}

LogForwarder::LogForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                           UnsubscribeCallback unsubscribe, const quelt::PlatformString& name,
                           std::shared_ptr<quelt::config::Storage> settings,
                           std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : Forwarder(std::move(validate), std::move(subscribe), std::move(unsubscribe), name,
                GetLogger()),
      m_loggerGroup(std::move(loggerGroup)) {
  quelt::log::JoinGroup(m_loggerGroup, GetLogger());
  quelt::log::JoinGroup(m_loggerGroup, GetEventLogger());
  m_options = quelt::config::CreateOptionStorage(std::move(settings), "LogForwarderOptions");
  m_options->Define(logForwarderConfig::WaitFor);
  m_options->Define(logForwarderConfig::SubscribeAll);
  m_options->Define(logForwarderConfig::PropertiesDescType);
}

LogForwarder::~LogForwarder() {
  quelt::log::LeaveGroup(m_loggerGroup, GetEventLogger());
  quelt::log::LeaveGroup(m_loggerGroup, GetLogger());
}

LogForwarderMacos::LogForwarderMacos(ValidateCallback validate, SubscribeCallback subscribe,
                                     UnsubscribeCallback unsubscribe,
                                     const quelt::PlatformString& name,
                                     std::shared_ptr<quelt::config::Storage> settings,
                                     std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : LogForwarder(std::move(validate), std::move(subscribe), std::move(unsubscribe), name,
                   std::move(settings), std::move(loggerGroup)) {}

TlmStatus LogForwarder::OnStart() {
  if (m_options->ReadValue(logForwarderConfig::SubscribeAll)) {
    AtomicSubscribeAll(static_cast<telemetry::PropertiesDescType>(
        m_options->ReadValue(logForwarderConfig::PropertiesDescType)));
  }
  return TlmStatus::Success;
}

TlmStatus LogForwarder::OnStop(Lock&) {
  return TlmStatus::Success;
}

void LogForwarder::AppendValue(const EventData& data, const EventProperty& property,
                               std::vector<std::string>& lines) {
  const std::type_info& base = BaseType(property);
  auto typed = [&]<typename T>(std::type_identity<T>) { AppendTyped<T>(data, property, lines); };
  if (DispatchNumber(base, typed, NumberTypes{})) {
    return;
  }
  if (base == typeid(TlmTimePoint)) {
    bool absent = false;
    const TlmTimePoint* time = ReadTyped<TlmTimePoint>(data, property, absent);
    // Neither an absent time nor one before 1970 says anything worth a line.
    if (time && time->time_since_epoch().count() >= 0) {
      AppendTyped<TlmTimePoint>(data, property, lines);
    }
    return;
  }
  if (property.m_toString) {
    lines.push_back(fmt::format("{}: {}", property.m_name, property.m_toString(data)));
  }
}

void LogForwarder::AppendContainer(const EventData& data, const EventProperty& property,
                                   std::vector<std::string>& lines) {
  if (property.m_isSequence) {
    auto vector = [&]<typename T>(std::type_identity<T>) {
      AppendVector<T>(data, property, lines);
    };
    if (DispatchNumber(BaseType(property), vector, NumberTypes{})) {
      return;
    }
  }
  if (property.m_toStringArray) {
    lines.push_back(
        fmt::format("{}: {}", property.m_name, JoinTexts(property.m_toStringArray(data), "; ")));
  }
}

void LogForwarder::OnEvent(std::shared_ptr<TrackerEvent> event) {
  if (!event) {
    return;
  }
  const auto& logger = GetEventLogger();
  TlmEventType type = event->GetEventType();
  const auto& data = event->GetData();
  if (!IsDataEventType(type) || !data || !data->GetEventDesc()) {
    QUELT_LOG_INFO(logger, "forwarder: {}, tracker: {}, type: {}", m_name, event->GetTrackerName(),
                   TlmEventTypeToString(type));
    return;
  }
  // A property whose text cannot be made must not end the tracker's thread.
  try {
    const PropertyList& properties =
        data->GetPropertiesDesc(event->GetVersion(), event->GetPropertiesDescType());
    std::vector<std::string> lines;
    lines.reserve(properties.size());
    for (const EventProperty& property : properties) {
      if (property.m_isContainer) {
        AppendContainer(*data, property, lines);
      } else {
        AppendValue(*data, property, lines);
      }
    }
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        joined += "\n   ";
      }
      joined += lines[i];
    }
    const EventDescriptor& desc = *data->GetEventDesc();
    QUELT_LOG_INFO(logger,
                   "forwarder: {}, tracker: {}, event: {}, quorv-entity: {}, ver: {}, desc: {}, "
                   "active-state: {}, props: \n   {}",
                   m_name, event->GetTrackerName(), desc.m_name, desc.m_category,
                   event->GetVersion(), event->GetPropertiesDescType(), data->GetEntityState(),
                   joined);
  } catch (const std::exception& error) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to write event, tracker: {}, event: {}, error: {}",
                    event->GetTrackerName(), event->GetEventName(), error.what());
  }
}

}  // namespace telemetry
