// The analytics mode: whether the analytics uplink is active on this machine.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

enum class QuorvMode : uint32_t {
  NotConfigured = 0,
  ZOL = 1,  // local disablement off: analytics records are written
  Torvane = 2,
  Disabled = 3,  // local disablement on
};

// "<Not Configured>", "ZOL", "Torvane" or "Disabled"; any value outside 1 to 3 is
// "<Not Configured>".
constexpr std::string_view QuorvModeToString(QuorvMode mode) noexcept {
  switch (mode) {
    case QuorvMode::ZOL:
      return "ZOL";
    case QuorvMode::Torvane:
      return "Torvane";
    case QuorvMode::Disabled:
      return "Disabled";
    default:
      return "<Not Configured>";
  }
}

template <>
struct fmt::formatter<QuorvMode> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(QuorvMode mode, FormatContext& ctx) const -> decltype(ctx.out()) {
    std::string_view name = QuorvModeToString(mode);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                    ctx);
  }
};
