#include "remoteServer/remoteSerializer/remoteSerializer.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "remoteServer/remoteDiag.h"

namespace telemetry {

namespace {

using Json = nlohmann::json;

// The value types written as JSON booleans and numbers. `long` and `unsigned long` are the
// 64-bit integers of this platform's fixed-width types; they are numbers like `long long`.
template <typename... T>
struct TypeList {};
using NumberTypes =
    TypeList<bool, signed char, short, int, long, long long, unsigned char, unsigned short,
             unsigned int, unsigned long, unsigned long long, double, float>;

// Calls `f(T{})` for the number type T whose identity is `type`; nothing when none is.
template <typename F, typename... T>
std::optional<TlmStatus> ForNumberType(const std::type_info& type, F&& f, TypeList<T...>) {
  std::optional<TlmStatus> result;
  ((type == typeid(T) ? (result = f(T{}), true) : false) || ...);
  return result;
}

template <typename T>
Json ToJson(const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    return Json(static_cast<double>(value));
  } else {
    return Json(value);
  }
}

std::optional<std::string> NameOf(const EventProperty& property) {
  auto name = property.m_name.ToUtf8String(quelt::ConvertStringMode::Replace);
  if (!name) {
    return std::nullopt;
  }
  return std::move(*name);
}

const EventData* DataOf(const std::shared_ptr<TrackerEvent>& event) {
  return event ? event->GetData().get() : nullptr;
}

// The length of the valid UTF-8 sequence at `at` (1 to 4), or 0.
size_t Utf8SequenceLength(const unsigned char* at, const unsigned char* end) {
  auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return at + i < end && at[i] >= low && at[i] <= high;
  };
  unsigned char lead = at[0];
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Whether one of the eight bytes is a control character, a quote, a backslash or not ASCII.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
inline bool HasZeroByte(uint64_t word) {
  return ((word - kOnes) & ~word & kHighBits) != 0;
}
inline bool NeedsALook(uint64_t word) {
  bool notAscii = (word & kHighBits) != 0;
  bool control = ((word - 0x20 * kOnes) & ~word & kHighBits) != 0;
  return notAscii || control || HasZeroByte(word ^ ('"' * kOnes)) ||
         HasZeroByte(word ^ ('\\' * kOnes));
}

// Appends `text` as a JSON string exactly as the JSON library's compact writer does: UTF-8 as
// it is, the short escapes for quote, backslash, \b \f \n \r \t, "\u00xx" for the other
// control characters. False for text that is not valid UTF-8.
bool AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  out += '"';
  while (at < end) {
    // A run of bytes written as they are, eight at a time while none of them needs a look.
    const unsigned char* run = at;
    while (end - at >= 8) {
      uint64_t word;
      std::memcpy(&word, at, sizeof(word));
      if (NeedsALook(word)) {
        break;
      }
      at += 8;
    }
    while (at < end && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\') {
      ++at;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(at - run));
    if (at == end) {
      break;
    }
    unsigned char c = *at;
    if (c >= 0x80) {
      size_t length = Utf8SequenceLength(at, end);
      if (length == 0) {
        return false;
      }
      out.append(reinterpret_cast<const char*>(at), length);
      at += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
        break;
    }
    ++at;
  }
  out += '"';
  return true;
}

// The document written compactly, as `dump()` of the JSON library writes it; false when a
// text is not valid UTF-8. Strings, the bulk of an event, are written without the library's
// per-character state machine.
bool AppendCompact(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (!AppendJsonString(member.key(), out)) {
          return false;
        }
        out += ':';
        if (!AppendCompact(member.value(), out)) {
          return false;
        }
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (!AppendCompact(element, out)) {
          return false;
        }
      }
      out += ']';
      return true;
    }
    case Json::value_t::string:
      return AppendJsonString(value.get_ref<const std::string&>(), out);
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return false;
    default:
      // Numbers, booleans and null in the library's own forms (its floating-point writer).
      out += value.dump();
      return true;
  }
}

}  // namespace

template <typename T>
TlmStatus RemoteSerializer::AppendValue(const std::shared_ptr<TrackerEvent>& event,
                                        const EventProperty& property, nlohmann::json& document) {
  std::optional<std::string> name = NameOf(property);
  const EventData* data = DataOf(event);
  if (!name || !data || !property.m_address) {
    return TlmStatus::Unexpected;
  }
  const void* address = property.m_address(*data);
  if (!address) {
    return TlmStatus::Unexpected;
  }
  if (property.m_isOptional) {
    if (*property.m_valueType != typeid(std::optional<T>)) {
      return TlmStatus::Unexpected;
    }
    const auto& value = *static_cast<const std::optional<T>*>(address);
    document[*name] = value ? ToJson(*value) : Json(nullptr);
    return TlmStatus::Success;
  }
  if (*property.m_valueType != typeid(T)) {
    return TlmStatus::Unexpected;
  }
  document[*name] = ToJson(*static_cast<const T*>(address));
  return TlmStatus::Success;
}

template <typename T>
TlmStatus RemoteSerializer::AppendVector(const std::shared_ptr<TrackerEvent>& event,
                                         const EventProperty& property, nlohmann::json& document) {
  const EventData* data = DataOf(event);
  std::optional<std::string> name = NameOf(property);
  if (!data || !name || !property.m_address) {
    return TlmStatus::Unexpected;
  }
  const void* address = property.m_address(*data);
  if (!address) {
    return TlmStatus::Unexpected;
  }
  const std::vector<T>* values = nullptr;
  if (property.m_isOptional) {
    if (*property.m_valueType != typeid(std::optional<std::vector<T>>)) {
      return TlmStatus::Unexpected;
    }
    const auto& optional = *static_cast<const std::optional<std::vector<T>>*>(address);
    values = optional ? &*optional : nullptr;
  } else {
    if (*property.m_valueType != typeid(std::vector<T>)) {
      return TlmStatus::Unexpected;
    }
    values = static_cast<const std::vector<T>*>(address);
  }
  Json array = Json::array();
  if (values) {
    for (const auto& value : *values) {  // a vector of bool yields its bits
      array.push_back(ToJson(static_cast<T>(value)));
    }
  }
  document[*name] = std::move(array);
  return TlmStatus::Success;
}

TlmStatus RemoteSerializer::AppendValue(const std::shared_ptr<TrackerEvent>& event,
                                        const EventProperty& property, nlohmann::json& document) {
  const std::type_info& deciding =
      property.m_isOptional ? *property.m_innerType : *property.m_valueType;
  // Only booleans and arithmetic types can be numbers: the others skip the type search.
  if (auto status =
          (property.m_isBoolean || property.m_isArithmetic)
              ? ForNumberType(
                    deciding,
                    [&](auto tag) { return AppendValue<decltype(tag)>(event, property, document); },
                    NumberTypes{})
              : std::nullopt) {
    return *status;
  }
  // Text forms: text, time points, durations, identifiers, enumerations, addresses.
  const EventData* data = DataOf(event);
  if (!data || !property.m_toString) {
    return TlmStatus::Unexpected;
  }
  auto text = property.m_toString(*data).ToUtf8String(quelt::ConvertStringMode::Replace);
  std::optional<std::string> name = NameOf(property);
  if (!text || !name) {
    return TlmStatus::Unexpected;
  }
  document[*name] = std::move(*text);
  return TlmStatus::Success;
}

TlmStatus RemoteSerializer::AppendContainer(const std::shared_ptr<TrackerEvent>& event,
                                            const EventProperty& property,
                                            nlohmann::json& document) {
  if (property.m_isSequence && (property.m_isBoolean || property.m_isArithmetic)) {
    const std::type_info& element =
        property.m_isOptional ? *property.m_elementType : *property.m_innerType;
    auto status = ForNumberType(
        element, [&](auto tag) { return AppendVector<decltype(tag)>(event, property, document); },
        NumberTypes{});
    return status ? *status : TlmStatus::Unexpected;
  }
  const EventData* data = DataOf(event);
  if (!data || !property.m_toStringArray) {
    return TlmStatus::Unexpected;
  }
  Json array = Json::array();
  for (const quelt::PlatformString& item : property.m_toStringArray(*data)) {
    auto text = item.ToUtf8String(quelt::ConvertStringMode::Replace);
    if (!text) {
      return TlmStatus::Unexpected;
    }
    array.push_back(std::move(*text));
  }
  std::optional<std::string> name = NameOf(property);
  if (!name) {
    return TlmStatus::Unexpected;
  }
  document[*name] = std::move(array);
  return TlmStatus::Success;
}

quelt::expected<std::string, TlmStatus> RemoteSerializer::SerializeEvent(
    const std::shared_ptr<TrackerEvent>& event) {
  std::string text;
  text.reserve(256);
  if (TlmStatus status = SerializeEventTo(event, text); status != TlmStatus::Success) {
    return quelt::unexpected(status);
  }
  return text;
}

TlmStatus RemoteSerializer::SerializeEventTo(const std::shared_ptr<TrackerEvent>& event,
                                             std::string& text) {
  if (!event) {
    return TlmStatus::Unexpected;
  }
  switch (event->GetEventType()) {
    case TlmEventType::SubscribeStart:
    case TlmEventType::SubscribeComplete:
    case TlmEventType::UnsubscribeStart:
    case TlmEventType::UnsubscribeComplete:
      return TlmStatus::Success;
    case TlmEventType::Delta:
    case TlmEventType::StateSync:
      break;
    default:
      return TlmStatus::Unexpected;
  }
  // The table comes from the data object; without one there is nothing to describe.
  const EventData* data = DataOf(event);
  if (!data) {
    return TlmStatus::Unexpected;
  }
  try {
    const PropertyList& properties =
        data->GetPropertiesDesc(event->GetVersion(), event->GetPropertiesDescType());
    Json document = Json::object();
    for (const EventProperty& property : properties) {
      if (!property.m_hasValue || !property.m_hasValue(*data)) {
        std::optional<std::string> name = NameOf(property);
        if (!name) {
          return TlmStatus::Unexpected;
        }
        document[*name] = nullptr;
        continue;
      }
      TlmStatus status = property.m_isContainer ? AppendContainer(event, property, document)
                                                : AppendValue(event, property, document);
      if (status != TlmStatus::Success) {
        return status;
      }
    }
    // The strict writer refuses text that is not valid UTF-8 (it throws a type error).
    if (RemoteFwrdDiag::s_logger->IsEnabled(quelt::log::Level::Trace)) {
      QUELT_LOG_TRACE(RemoteFwrdDiag::s_logger, "Event, json:\n{}", document.dump(3, ' ', true));
    }
    return AppendCompact(document, text) ? TlmStatus::Success : TlmStatus::Unexpected;
  } catch (const std::exception&) {
    // A version outside the event's table, text that is not UTF-8, or no memory.
    return TlmStatus::Unexpected;
  }
}

}  // namespace telemetry
