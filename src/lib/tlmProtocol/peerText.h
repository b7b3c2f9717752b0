// Texts that a peer chose (stream names, client ids, tracker and event names, request
// members, executable paths), made safe for a log line.
//
// Contract:
//  - `PeerText{text}` prints through {fmt} as the text with every control character and line
//    end escaped: "\n", "\r", "\t", "\\" for a backslash, and "\xHH" for the other bytes below
//    0x20 and for 0x7F. Every other byte, UTF-8 sequences included, is written as it is, so
//    one peer text can neither start a new log line nor forge the look of another one.
//  - `EscapePeerText` returns the same text as a string.
//  - `PeerText` only refers to the text: use it within the log statement.
//  - Pure functions: any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace telemetry {

struct PeerText {
  std::string_view m_text;
};

std::string EscapePeerText(std::string_view text);

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::PeerText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const telemetry::PeerText& text, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(telemetry::EscapePeerText(text.m_text), ctx);
  }
};
