/*
 * Turns status and event type values into text without allocating: a status indexes a table after
 * a range check, an event type goes through a switch, and both fall back to the same unknown text.
 * The views refer to string literals, so callers may keep them as long as the program runs.
 */
#include "tlmStatus/tlmStatusFormat.h"

#include <array>

namespace {

constexpr std::string_view kUnknown = "<unknown>";

// Indexed by the status value; 18 has no name.
constexpr std::array<std::string_view, 30> kStatusNames = {
    "Success",
    "Unexpected",
    "InvalidState",
    "Complete",
    "Disconnected",
    "NotSupported",
    "OutOfMemory",
    "AlreadyExists",
    "NotFound",
    "TypeMismatch",
    "InvalidLength",
    "InvalidHandle",
    "InvalidVersion",
    "Timeout",
    "AuthenticateFail",
    "InvalidFormat",
    "InvalidParam",
    "InvalidEvent",
    kUnknown,
    "NoValue",
    "InvalidPath",
    "InvalidFile",
    "Empty",
    "InvalidConn",
    "VersionMismatch",
    "FileSystemError",
    "IOStreamError",
    "OutOfRange",
    "InvalidValueConversion",
    "BrokenKey",
};

}  // namespace

std::string_view TlmStatusToString(TlmStatus status) noexcept {
  auto value = static_cast<int32_t>(status);
  // An enum can hold a cast integer, so both ends are checked before indexing: 29 reaches the last
  // entry, 30 and -1 return here.
  if (value < 0 || value >= static_cast<int32_t>(kStatusNames.size())) {
    return kUnknown;
  }
  return kStatusNames[static_cast<size_t>(value)];
}

std::string_view TlmEventTypeToString(TlmEventType type) noexcept {
  switch (type) {
    case TlmEventType::Delta:
      return "Delta";
    case TlmEventType::StateSync:
      return "StateSync";
    case TlmEventType::SubscribeStart:
      return "SubscribeStart";
    case TlmEventType::SubscribeComplete:
      return "SubscribeComplete";
    case TlmEventType::UnsubscribeStart:
      return "UnsubscribeStart";
    case TlmEventType::UnsubscribeComplete:
      return "UnsubscribeComplete";
  }
  return kUnknown;
}
