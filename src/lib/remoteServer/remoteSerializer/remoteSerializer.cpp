#include "remoteServer/remoteSerializer/remoteSerializer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/jsonString.h"
#include "base/platformString.h"
#include "remoteServer/remoteDiag.h"
#include "tracker/eventProperty.h"
#include "tracker/tablePlan.h"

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

// `f(T{})` for the number type T whose identity is `type`; nothing when none is.
template <typename R, typename F, typename... T>
std::optional<R> ForNumberType(const std::type_info& type, F&& f, TypeList<T...>) {
  std::optional<R> result;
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

// How one property's value is written (or, with `out` null, only checked): chosen once per
// table from the property's flags and types (see WriterFor). The value is known to be there.
using Writer = bool (*)(const EventData& data, const EventProperty& property, bool utf8,
                        std::string* out);

bool Fail(const EventData&, const EventProperty&, bool, std::string*) {
  return false;
}

template <typename T>
bool WriteNumberValue(const EventData& data, const EventProperty& property, bool,
                      std::string* out) {
  return WriteNumber<T>(data, property, out);
}

template <typename T>
bool WriteNumberValues(const EventData& data, const EventProperty& property, bool,
                       std::string* out) {
  return WriteNumbers<T>(data, property, out);
}

// A value whose text form is its text: read where it lies instead of through a copy.
bool WriteTextMember(const EventData& data, const EventProperty& property, bool utf8,
                     std::string* out) {
  if (const auto* text = static_cast<const PlatformString*>(property.m_address(data))) {
    return WriteText(*text, utf8, out);
  }
  return WriteText(property.m_toString(data), utf8, out);
}

// The same for an optional text: the empty text, as its text form has, when it has none.
bool WriteOptionalTextMember(const EventData& data, const EventProperty& property, bool utf8,
                             std::string* out) {
  if (const auto* text =
          static_cast<const std::optional<PlatformString>*>(property.m_address(data))) {
    return WriteText(*text ? std::string_view(**text) : std::string_view(), utf8, out);
  }
  return WriteText(property.m_toString(data), utf8, out);
}

// Any other value: the JSON string of its text form (time points, durations, identifiers,
// enumerations, addresses).
bool WriteTextForm(const EventData& data, const EventProperty& property, bool utf8,
                   std::string* out) {
  return WriteText(property.m_toString(data), utf8, out);
}

// A list of texts as an array of JSON strings.
bool WriteTexts(const std::vector<PlatformString>& texts, bool utf8, std::string* out) {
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
}

// A list of platform texts, read where it lies.
bool WriteTextsMember(const EventData& data, const EventProperty& property, bool utf8,
                      std::string* out) {
  if (const auto* texts =
          static_cast<const std::vector<PlatformString>*>(property.m_address(data))) {
    return WriteTexts(*texts, utf8, out);
  }
  return WriteTexts(property.m_toStringArray(data), utf8, out);
}

// The same for an optional list: an empty list, as its text list has, when it has none.
bool WriteOptionalTextsMember(const EventData& data, const EventProperty& property, bool utf8,
                              std::string* out) {
  static const std::vector<PlatformString> kNoTexts;
  if (const auto* texts = static_cast<const std::optional<std::vector<PlatformString>>*>(
          property.m_address(data))) {
    return WriteTexts(*texts ? **texts : kNoTexts, utf8, out);
  }
  return WriteTexts(property.m_toStringArray(data), utf8, out);
}

// Any other list: the JSON strings of its text list.
bool WriteTextList(const EventData& data, const EventProperty& property, bool utf8,
                   std::string* out) {
  return WriteTexts(property.m_toStringArray(data), utf8, out);
}

// The writer of a property. Booleans and arithmetic types are numbers (and arrays of them),
// checked against their declared type as they are read; the rest are the JSON strings of their
// text forms, read in place where the value is platform text.
Writer WriterFor(const EventProperty& property) {
  if (property.m_isContainer) {
    if (property.m_isSequence && (property.m_isBoolean || property.m_isArithmetic)) {
      const std::type_info& element =
          property.m_isOptional ? *property.m_elementType : *property.m_innerType;
      return ForNumberType<Writer>(
                 element, [](auto tag) -> Writer { return &WriteNumberValues<decltype(tag)>; },
                 NumberTypes{})
          .value_or(&Fail);
    }
    if (!property.m_toStringArray) {
      return &Fail;
    }
    if (property.m_address && *property.m_valueType == typeid(std::vector<PlatformString>)) {
      return &WriteTextsMember;
    }
    if (property.m_address &&
        *property.m_valueType == typeid(std::optional<std::vector<PlatformString>>)) {
      return &WriteOptionalTextsMember;
    }
    return &WriteTextList;
  }
  if (property.m_isBoolean || property.m_isArithmetic) {
    const std::type_info& deciding =
        property.m_isOptional ? *property.m_innerType : *property.m_valueType;
    if (auto writer = ForNumberType<Writer>(
            deciding, [](auto tag) -> Writer { return &WriteNumberValue<decltype(tag)>; },
            NumberTypes{})) {
      return *writer;
    }
  }
  if (!property.m_toString) {
    return &Fail;
  }
  if (property.m_address && *property.m_valueType == typeid(PlatformString)) {
    return &WriteTextMember;
  }
  if (property.m_address && *property.m_valueType == typeid(std::optional<PlatformString>)) {
    return &WriteOptionalTextMember;
  }
  return &WriteTextForm;
}

// How the events of one table are written: the object's members in their written order (by
// name in ascending byte order, the members of one name in table order, of which the last is
// written) with their keys, and each property's writer. A property whose name a later one takes
// is still checked (and its text converted) as if it were written, so that it fails the event
// where it would fail written.
struct Plan {
  MemberNames members;
  std::vector<Writer> writers;  // by place in the table
};

// The plan of `properties` with their names as UTF-8 (as they lie, or converted); nothing when a
// name cannot be written.
std::optional<Plan> MakePlan(const PropertyList& properties, bool utf8) {
  std::vector<std::string> convertedNames;
  convertedNames.reserve(properties.size());  // no name moves while a view shows it
  std::vector<std::string_view> names;
  names.reserve(properties.size());
  Plan plan;
  plan.writers.reserve(properties.size());
  for (const EventProperty& property : properties) {
    std::string_view name = property.m_name;
    if (!utf8) {
      auto converted = property.m_name.ToUtf8String(quelt::ConvertStringMode::Replace);
      if (!converted) {
        return std::nullopt;
      }
      name = convertedNames.emplace_back(std::move(*converted));
    }
    names.push_back(name);
    plan.writers.push_back(WriterFor(property));
  }
  plan.members = SortMemberNames(names);
  for (const MemberNames::Name& name : plan.members.names) {
    if (name.keyLength == 0) {
      return std::nullopt;
    }
  }
  return plan;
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
    // Names and texts are read as they lie when the locale makes platform text UTF-8, and the
    // table's plan is kept for its next event; else the names are converted for this event.
    const bool utf8 = quelt::PlatformEncodingIsUtf8();
    const Plan* plan =
        PlanFor<Plan>(properties, 0, utf8, [&] { return MakePlan(properties, utf8); });
    if (!plan) {
      return TlmStatus::Unexpected;
    }

    const size_t start = text.size();
    text += '{';
    bool first = true;
    for (const MemberNames::Name& name : plan->members.names) {
      for (uint32_t k = name.first; k < name.last; ++k) {
        const uint32_t index = plan->members.order[k];
        const EventProperty& property = properties[index];
        std::string* out = nullptr;
        if (k + 1 == name.last) {
          text += plan->members.Key(name, first);
          first = false;
          out = &text;
        }
        // A property without value is null.
        if (!property.m_hasValue || !property.m_hasValue(*data)) {
          if (out) {
            text += "null";
          }
        } else if (!plan->writers[index](*data, property, utf8, out)) {
          return TlmStatus::Unexpected;
        }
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
