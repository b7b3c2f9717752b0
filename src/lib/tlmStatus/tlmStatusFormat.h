// Text names of `TlmStatus` and `TlmEventType` and their {fmt} formatters.
//
// Contract:
//  - A value without a name (18, negative values, values above 29 for `TlmStatus`; anything but
//    1, 2 and 101 to 104 for `TlmEventType`) prints as "<unknown>".
//  - The formatters accept the ordinary text format options (fill, alignment, width, precision).
//  - Pure functions; safe from any thread; never throw.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "tlmStatus/tlmStatus.h"

// The name of a status ("Success", "InvalidState", ...), or "<unknown>".
std::string_view TlmStatusToString(TlmStatus status) noexcept;

// The name of an event type ("Delta", "SubscribeStart", ...), or "<unknown>".
std::string_view TlmEventTypeToString(TlmEventType type) noexcept;

// True for the two event types that carry event data (Delta and StateSync).
constexpr bool IsDataEventType(TlmEventType type) noexcept {
  return type == TlmEventType::Delta || type == TlmEventType::StateSync;
}

namespace telemetry {

// Base of the formatters of named enumerations: the value is written as its name with the
// ordinary text format options. `Name` maps a value to its text.
template <typename E, std::string_view (*Name)(E) noexcept>
struct NamedEnumFormatter : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(E value, FormatContext& ctx) const -> decltype(ctx.out()) {
    std::string_view name = Name(value);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                    ctx);
  }
};

}  // namespace telemetry

template <>
struct fmt::formatter<TlmStatus> : telemetry::NamedEnumFormatter<TlmStatus, &TlmStatusToString> {};

template <>
struct fmt::formatter<TlmEventType>
    : telemetry::NamedEnumFormatter<TlmEventType, &TlmEventTypeToString> {};
