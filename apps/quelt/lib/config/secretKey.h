// Which configuration values must never reach a log in the clear.
//
// A key names a secret when its text, ignoring ASCII letter case, contains
// "password", "secret", "token" or "credential", or ends in "key". The whole
// key counts, so everything under a table such as "Credentials" is secret
// too. Whoever logs configuration values writes kMaskedValue in place of a
// secret's value (every element of an array alike).
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "config/key.h"

namespace quelt::config {

inline constexpr std::string_view kMaskedValue = "<masked>";

bool IsSecretKey(const Key& key) noexcept;

}  // namespace quelt::config
