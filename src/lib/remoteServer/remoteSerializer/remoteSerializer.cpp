#include "remoteServer/remoteSerializer/remoteSerializer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/jsonString.h"
#include "base/platformString.h"
#include "remoteServer/remoteDiag.h"
#include "tracker/eventProperty.h"
#include "tracker/rememberedOrder.h"

namespace telemetry {

namespace {

using quelt::AppendJsonString;
using quelt::PlatformString;

// The value types written as JSON booleans and numbers. `long` and `unsigned long` are the
// 64-bit integers of this platform's fixed-width types; they are numbers like `long long`.
template <typename... T>
struct TypeList {};
using NumberTypes =
    TypeList<bool, signed char, short, int, long, long long, unsigned char, unsigned short,
             unsigned int, unsigned long, unsigned long long, double, float>;

// Calls `f(T{})` for the number type T whose identity is `type`; nothing when none is.
template <typename F, typename... T>
std::optional<bool> ForNumberType(const std::type_info& type, F&& f, TypeList<T...>) {
  std::optional<bool> result;
  (void)((type == typeid(T) ? (result = f(T{}), true) : false) || ...);
  return result;
}

// The numbers in the JSON library's own forms: booleans as words, integers of every width
// (the character-sized ones too) as their decimal digits, floating point numbers (a float
// widened to double) by the library's shortest-form writer, the one its dump uses, and null
// for NaN and the infinities.
void AppendNumber(bool value, std::string& out) {
  out += value ? "true" : "false";
}

template <std::integral T>  // bool takes the overload above
void AppendNumber(T value, std::string& out) {
  char digits[24];
  auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

void AppendNumber(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[64];
  char* end = nlohmann::detail::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, end);
}

void AppendNumber(float value, std::string& out) {
  AppendNumber(static_cast<double>(value), out);
}

// Each writer below writes one property's value to `out`, or with `out` null only checks it:
// every descriptor of an event is checked (and its text converted) as if it were written, so
// that the descriptor a later duplicate of its name replaces still fails the event where it
// would fail written, and only the text checks of the JSON writer are left to written values.
// False when the event cannot be serialised.

// One plain or optional number of type T.
template <typename T>
bool WriteNumber(const EventData& data, const EventProperty& property, std::string* out) {
  const void* address = property.m_address ? property.m_address(data) : nullptr;
  if (!address) {
    return false;
  }
  if (property.m_isOptional) {
    if (*property.m_valueType != typeid(std::optional<T>)) {
      return false;
    }
    const auto& value = *static_cast<const std::optional<T>*>(address);
    if (out && value) {
      AppendNumber(*value, *out);
    } else if (out) {
      *out += "null";
    }
    return true;
  }
  if (*property.m_valueType != typeid(T)) {
    return false;
  }
  if (out) {
    AppendNumber(*static_cast<const T*>(address), *out);
  }
  return true;
}

// One plain or optional vector of T.
template <typename T>
bool WriteNumbers(const EventData& data, const EventProperty& property, std::string* out) {
  const void* address = property.m_address ? property.m_address(data) : nullptr;
  if (!address) {
    return false;
  }
  const std::vector<T>* values = nullptr;
  if (property.m_isOptional) {
    if (*property.m_valueType != typeid(std::optional<std::vector<T>>)) {
      return false;
    }
    const auto& optional = *static_cast<const std::optional<std::vector<T>>*>(address);
    values = optional ? &*optional : nullptr;
  } else {
    if (*property.m_valueType != typeid(std::vector<T>)) {
      return false;
    }
    values = static_cast<const std::vector<T>*>(address);
  }
  if (!out) {
    return true;
  }
  *out += '[';
  if (values) {
    bool first = true;
    for (const auto& value : *values) {  // a vector of bool yields its bits
      if (!first) {
        *out += ',';
      }
      first = false;
      AppendNumber(static_cast<T>(value), *out);
    }
  }
  *out += ']';
  return true;
}

// One platform text as a JSON string: as it lies when it is UTF-8 already (the writer checks
// it), else converted as the locale requires.
bool WriteText(std::string_view text, bool utf8, std::string* out) {
  if (utf8) {
    return !out || AppendJsonString(text, *out);
  }
  auto converted = quelt::ConvertMultibyteToUtf8(text, quelt::ConvertStringMode::Replace);
  return converted && (!out || AppendJsonString(*converted, *out));
}

// The text member behind a descriptor whose value is platform text, plain or optional: its
// text form is the text itself, so it is read where it lies instead of through a copy. The
// empty text for an optional without value, as its text form has; null for any other value.
const std::string* TextMember(const EventData& data, const EventProperty& property) {
  static const PlatformString kNoText;
  if (!property.m_address) {
    return nullptr;
  }
  if (*property.m_valueType == typeid(PlatformString)) {
    return static_cast<const PlatformString*>(property.m_address(data));
  }
  if (*property.m_valueType == typeid(std::optional<PlatformString>)) {
    const auto* text = static_cast<const std::optional<PlatformString>*>(property.m_address(data));
    return !text ? nullptr : *text ? &**text : &kNoText;
  }
  return nullptr;
}

// The same for a list of texts: the list itself, or an empty list for an optional without
// value, as its text list has.
const std::vector<PlatformString>* TextsMember(const EventData& data,
                                               const EventProperty& property) {
  static const std::vector<PlatformString> kNoTexts;
  if (!property.m_address) {
    return nullptr;
  }
  if (*property.m_valueType == typeid(std::vector<PlatformString>)) {
    return static_cast<const std::vector<PlatformString>*>(property.m_address(data));
  }
  if (*property.m_valueType == typeid(std::optional<std::vector<PlatformString>>)) {
    const auto* texts =
        static_cast<const std::optional<std::vector<PlatformString>>*>(property.m_address(data));
    return !texts ? nullptr : *texts ? &**texts : &kNoTexts;
  }
  return nullptr;
}

// A property that is not a container: a number, or the JSON string of its text form.
bool WriteValue(const EventData& data, const EventProperty& property, bool utf8, std::string* out) {
  const std::type_info& deciding =
      property.m_isOptional ? *property.m_innerType : *property.m_valueType;
  // Only booleans and arithmetic types can be numbers: the others skip the type search.
  if (auto written =
          (property.m_isBoolean || property.m_isArithmetic)
              ? ForNumberType(
                    deciding,
                    [&](auto tag) { return WriteNumber<decltype(tag)>(data, property, out); },
                    NumberTypes{})
              : std::nullopt) {
    return *written;
  }
  // Text forms: text, time points, durations, identifiers, enumerations, addresses.
  if (!property.m_toString) {
    return false;
  }
  if (const std::string* text = TextMember(data, property)) {
    return WriteText(*text, utf8, out);
  }
  return WriteText(property.m_toString(data), utf8, out);
}

// A container property: an array of numbers, or of the JSON strings of its texts.
bool WriteContainer(const EventData& data, const EventProperty& property, bool utf8,
                    std::string* out) {
  if (property.m_isSequence && (property.m_isBoolean || property.m_isArithmetic)) {
    const std::type_info& element =
        property.m_isOptional ? *property.m_elementType : *property.m_innerType;
    auto written = ForNumberType(
        element, [&](auto tag) { return WriteNumbers<decltype(tag)>(data, property, out); },
        NumberTypes{});
    return written.value_or(false);
  }
  if (!property.m_toStringArray) {
    return false;
  }
  auto writeAll = [&](const std::vector<PlatformString>& texts) {
    if (out) {
      *out += '[';
    }
    bool first = true;
    for (const PlatformString& text : texts) {
      if (out && !first) {
        *out += ',';
      }
      first = false;
      if (!WriteText(text, utf8, out)) {
        return false;
      }
    }
    if (out) {
      *out += ']';
    }
    return true;
  };
  if (const std::vector<PlatformString>* texts = TextsMember(data, property)) {
    return writeAll(*texts);
  }
  return writeAll(property.m_toStringArray(data));
}

// One property's value; null when it has none.
bool WriteProperty(const EventData& data, const EventProperty& property, bool utf8,
                   std::string* out) {
  if (!property.m_hasValue || !property.m_hasValue(data)) {
    if (out) {
      *out += "null";
    }
    return true;
  }
  return property.m_isContainer ? WriteContainer(data, property, utf8, out)
                                : WriteValue(data, property, utf8, out);
}

// A member of the object: the property's UTF-8 name and its place in the table. Trivial, so
// that the array of them on the stack is not cleared for every event.
struct Member {
  const char* m_nameData;
  size_t m_nameSize;
  size_t m_index;
  std::string_view Name() const { return {m_nameData, m_nameSize}; }
};

// The members of an event's object, held on the stack for the usual small tables.
constexpr size_t kInlineMembers = 64;

// The object's members in their written order: by name in ascending byte order, the members
// of one name in table order (so that the last of them is the one written).
void SortMembers(std::span<Member> members, const PropertyList& table) {
  SortByRememberedOrder(
      members, &table,
      [](const Member& a, const Member& b) {
        int order = a.Name().compare(b.Name());
        return order != 0 ? order < 0 : a.m_index < b.m_index;
      },
      [](const Member& member) { return member.m_index; });
}

const EventData* DataOf(const std::shared_ptr<TrackerEvent>& event) {
  return event ? event->GetData().get() : nullptr;
}

}  // namespace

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
    // Names and texts are read as they lie when the locale makes platform text UTF-8; else
    // the names are converted here and kept for the sort.
    const bool utf8 = quelt::PlatformEncodingIsUtf8();
    std::vector<std::string> convertedNames;
    std::array<Member, kInlineMembers> inlineMembers;
    std::vector<Member> moreMembers;
    std::span<Member> members(inlineMembers.data(), std::min(properties.size(), kInlineMembers));
    if (properties.size() > kInlineMembers) {
      moreMembers.resize(properties.size());
      members = moreMembers;
    }
    if (!utf8) {
      convertedNames.reserve(properties.size());  // no name moves while a member points at it
    }
    for (size_t i = 0; i < properties.size(); ++i) {
      const std::string* name = &properties[i].m_name;
      if (!utf8) {
        auto converted = properties[i].m_name.ToUtf8String(quelt::ConvertStringMode::Replace);
        if (!converted) {
          return TlmStatus::Unexpected;
        }
        name = &convertedNames.emplace_back(std::move(*converted));
      }
      members[i] = {name->data(), name->size(), i};
    }
    SortMembers(members, properties);

    const size_t start = text.size();
    text += '{';
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      const Member& member = members[i];
      // A name given twice is written once, with the later property's value.
      bool written = i + 1 == members.size() || members[i + 1].Name() != member.Name();
      if (written) {
        if (!first) {
          text += ',';
        }
        first = false;
        if (!AppendJsonString(member.Name(), text)) {
          return TlmStatus::Unexpected;
        }
        text += ':';
      }
      if (!WriteProperty(*data, properties[member.m_index], utf8, written ? &text : nullptr)) {
        return TlmStatus::Unexpected;
      }
    }
    text += '}';
    if (RemoteFwrdDiag::s_logger->IsEnabled(quelt::log::Level::Trace)) {
      // The text just written, read back into a document only for this line: its indented
      // form with escapes.
      auto document =
          nlohmann::json::parse(text.begin() + static_cast<ptrdiff_t>(start), text.end());
      QUELT_LOG_TRACE(RemoteFwrdDiag::s_logger, "Event, json:\n{}", document.dump(3, ' ', true));
    }
    return TlmStatus::Success;
  } catch (const std::exception&) {
    // A version outside the event's table, a text form that could not be made, or no memory.
    return TlmStatus::Unexpected;
  }
}

}  // namespace telemetry
