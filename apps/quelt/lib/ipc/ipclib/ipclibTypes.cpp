/*
 * Turns the library's enumeration values into printable names and compares endpoints. Each name
 * function hands its own table to NameOf, which uses the numeric value as the index, so a table
 * must list its names in the order of the enumeration's values, without gaps. The views refer to
 * static text and stay valid for the whole process.
 */
#include "ipc/ipclib/ipclibTypes.h"

#include <cstring>

namespace {

// N comes from the table itself, so adding a name widens the range. With the 16 status names, 15
// gives the last one and 16 gives "unknown".
template <size_t N>
std::string_view NameOf(const std::string_view (&names)[N], uint32_t value) {
  return value < N ? names[value] : std::string_view("unknown");
}

}  // namespace

std::string_view TvIpcStatusCodeName(TvIpcStatusCode status) {
  // Indexes 12 and 13 hold the same text, so a printed name can't be turned back into one status.
  static constexpr std::string_view kNames[] = {
      "Success",       "Unexpected",    "NotImplemented", "OutOfMemory",
      "InvalidHandle", "InvalidParam",  "BufferTooSmall", "AccessDenied",
      "InvalidState",  "AlreadyExists", "NotFound",       "ProtocolError",
      "StreamClosed",  "StreamClosed",  "Abort",          "FunctionNotFound"};
  return NameOf(kNames, static_cast<uint32_t>(status));
}

namespace quelt::ipc {

std::string_view TvIpclibStateName(TvIpclibState state) {
  static constexpr std::string_view kNames[] = {"Init", "Started", "Stopping"};
  return NameOf(kNames, state);
}

std::string_view TvIpclibLinkStateName(TvIpclibLinkState state) {
  static constexpr std::string_view kNames[] = {"Init",   "Connecting", "Connected",   "Closing",
                                                "Closed", "Error",      "ShuttingDown"};
  return NameOf(kNames, state);
}

std::string_view TvIpclibListenerStateName(TvIpclibListenerState state) {
  static constexpr std::string_view kNames[] = {"Init",    "Starting", "Listening", "Accepting",
                                                "Closing", "Closed",   "Error"};
  return NameOf(kNames, state);
}

std::string_view TvIpclibMsgTypeName(TvIpclibMsgType type) {
  static constexpr std::string_view kNames[] = {"None",     "Open",     "OpenAck", "Close",
                                                "CloseAck", "Shutdown", "Msg"};
  return NameOf(kNames, type);
}

std::string_view TvIpclibStreamStateName(TvIpclibStreamState state) {
  static constexpr std::string_view kNames[] = {"Init", "Connecting", "Connected", "Closing",
                                                "Closed"};
  return NameOf(kNames, state);
}

std::string_view TvIpclibConnectorStateName(TvIpclibConnectorState state) {
  static constexpr std::string_view kNames[] = {"Init", "Connecting", "Connected", "Failed"};
  return NameOf(kNames, state);
}

std::string_view TvIpclibHandshakeStateName(TvIpclibHandshakeState state) {
  static constexpr std::string_view kNames[] = {"Ready", "DidSend", "DidReceive", "DidRComplete",
                                                "Shutdown"};
  return NameOf(kNames, state);
}

// Compares bytes as they lie in memory, not field values. On a little-endian machine Data1 = 0x100
// is stored as 00 01 00 00 and sorts before Data1 = 1, stored as 01 00 00 00.
bool GuidLess::operator()(const _GUID& a, const _GUID& b) const {
  return std::memcmp(&a, &b, sizeof(_GUID)) < 0;
}

// Agrees with GuidLess: two endpoints are equal exactly when neither orders before the other.
bool GuidEquals(const _GUID& a, const _GUID& b) {
  return std::memcmp(&a, &b, sizeof(_GUID)) == 0;
}

}  // namespace quelt::ipc
