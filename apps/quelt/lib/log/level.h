// Severity of a log message and threshold of a logger or sink.
//
// A smaller number is more severe. A message of level L passes a threshold T
// when T >= L as signed numbers, so the threshold Disabled (-1) passes
// nothing. {fmt} prints a level as its name ("info", "warn", ...) with the
// usual text options (width, fill, alignment; left-aligned by
// default); a value outside -1..6 prints as "unknown".
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string_view>

namespace quelt::log {

enum class Level : std::int32_t {
  Disabled = -1,
  Audit = 0,
  Panic = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// True when a message of `level` passes `threshold`.
constexpr bool LevelPasses(Level threshold, Level level) noexcept {
  return static_cast<std::int32_t>(threshold) >= static_cast<std::int32_t>(level);
}

// The level's name, or "unknown".
constexpr std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::Disabled:
      return "disabled";
    case Level::Audit:
      return "audit";
    case Level::Panic:
      return "panic";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

}  // namespace quelt::log

template <>
struct fmt::formatter<quelt::log::Level> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(quelt::log::Level level, FormatContext& ctx) const -> decltype(ctx.out()) {
    const std::string_view name = quelt::log::LevelName(level);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                    ctx);
  }
};
