// The column type codes that analytics property tables carry (the descriptor's analytics
// field type). The analytics agent interprets them; the daemon only passes them on.
#pragma once

#include <cstdint>

namespace telemetry {

enum class QuorvFieldType : uint32_t {
  Text = 10,
  Int32 = 11,
};

}  // namespace telemetry
