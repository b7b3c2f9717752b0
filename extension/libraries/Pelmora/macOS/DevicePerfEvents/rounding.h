// The performance figures' one rounding: to two decimals, by multiplying by 100, taking the
// nearest whole number with halves away from zero, and dividing by 100, in the value's own
// precision.
#pragma once

#include <cmath>

namespace Pelmora {

inline double roundToTwoDecimals(double value) { return std::round(value * 100.0) / 100.0; }
inline float roundToTwoDecimals(float value) { return std::round(value * 100.0f) / 100.0f; }

}  // namespace Pelmora
