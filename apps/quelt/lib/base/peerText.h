// Texts that a peer or a device chose (stream names, client ids, tracker and event names,
// request members, executable paths, device names), made safe for a log line. Kept in quelt's
// base so that the protocol library and the trackers escape alike without depending on each
// other.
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

namespace quelt {

struct PeerText {
  std::string_view m_text;
};

std::string EscapePeerText(std::string_view text);

}  // namespace quelt

template <>
struct fmt::formatter<quelt::PeerText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quelt::PeerText& text, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quelt::EscapePeerText(text.m_text), ctx);
  }
};
