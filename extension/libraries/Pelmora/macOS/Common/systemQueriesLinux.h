// What the Linux twins of systemQueries.h share: the bound of the small texts they read whole,
// and the number at the start of a text.
//
// Contract:
//  1. ParseNumber reads the decimal number at the start of the text (a sign only for a signed
//     type); what follows it is not looked at. None without a number there, or when it does not
//     fit the type.
//  2. Pure; any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace Pelmora::system {

inline constexpr size_t kSmallFileLimit = size_t{1} << 16;

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace Pelmora::system
