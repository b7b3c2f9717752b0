// Status codes, flag bits and state enumerations of the IPC library.
//
// Every IPC operation reports a TvIpcStatusCode and never throws. The flag
// enumerations name single bits; they are combined as quelt::Flags sets (see
// ipclibFlags.h). Every enumeration here prints by name through {fmt}; a value
// without a name prints "unknown".
//
// Thread safety: plain values and pure functions; use from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "base/guid.h"

// The status of every IPC operation; also carried in OpenAck messages and in
// the handshake reply, so the values are part of the wire format.
enum class TvIpcStatusCode : uint32_t {
  Success = 0,
  Unexpected = 1,
  NotImplemented = 2,
  OutOfMemory = 3,
  InvalidHandle = 4,
  InvalidParam = 5,
  BufferTooSmall = 6,
  AccessDenied = 7,
  InvalidState = 8,
  AlreadyExists = 9,
  NotFound = 10,
  ProtocolError = 11,
  StreamClosed = 12,
  TimedOut = 13,  // prints "StreamClosed", as peers and logs have always shown it
  Abort = 14,
  FunctionNotFound = 15,
};

// The printed name of a status ("unknown" above 15).
std::string_view TvIpcStatusCodeName(TvIpcStatusCode status);

namespace quelt::ipc {

// Bits of the flags given to TvIpclib::init. Kept and returned only.
enum class TvIpclibFlag : uint32_t {
  None = 0,
};

// Bits of the flags given to TvIpclib::listen.
enum class TvIpclibListenerFlag : uint32_t {
  None = 0,
  ReservedTransport08 = 0x08,  // not built: refused with NotImplemented
  ReservedTransport10 = 0x10,  // not built: refused with NotImplemented
  TransportUnixSocket = 0x20,
};

// Bits of a stream's flags. The high 16 bits travel to the peer when the
// stream opens and become the peer stream's flags.
enum class TvIpclibStreamFlag : uint32_t {
  None = 0,
  SharedLink = 0x01,
  OwnLink = 0x02,
  ReservedLinkMode04 = 0x04,   // not built: refused with NotImplemented
  ReservedTransport08 = 0x08,  // not built: refused with NotImplemented
  ReservedTransport10 = 0x10,  // not built: refused with NotImplemented
  TransportUnixSocket = 0x20,
  ControlStream = 0x8000,
  PeerMask = 0xFFFF0000,
};

// Bits of a link's flags.
enum class TvIpclibLinkFlag : uint32_t {
  None = 0,
  SharedLink = 0x01,
  OwnLink = 0x02,
  TransportUnixSocket = 0x20,
  ListenerLink = 0x4000,  // made by the socket listener from an accepted connection
  OutgoingLink = 0x8000,  // made by TvIpclib::connect
  PeerMask = 0xFFFF0000,
};

// Bits of a message's flags, carried in its header.
enum class TvIpclibMsgFlag : uint32_t {
  None = 0,
  UserMessage = 0x1,
  PeerMask = 0xFFFF0000,
};

// What the library knows for sure about the peer of a link.
enum class TvIpclibPeerInfoTrustFlag : uint32_t {
  None = 0,
  PeerProcessId = 0x1,  // the process id comes from the socket's credentials
  PeerUserName = 0x4,   // the user name comes from the socket's credentials
};

// State of a library object.
enum TvIpclibState : uint32_t {
  Init = 0,
  Started = 1,
  Stopping = 2,
};

enum TvIpclibLinkState : uint32_t {
  LinkStateInit = 0,
  LinkStateConnecting = 1,
  LinkStateConnected = 2,
  LinkStateClosing = 3,
  LinkStateClosed = 4,
  LinkStateError = 5,
  LinkStateShuttingDown = 6,
};

enum TvIpclibListenerState : uint32_t {
  ListenerStateInit = 0,
  ListenerStateStarting = 1,
  ListenerStateListening = 2,
  ListenerStateAccepting = 3,
  ListenerStateClosing = 4,
  ListenerStateClosed = 5,
  ListenerStateError = 6,
};

enum TvIpclibMsgType : uint32_t {
  StreamNone = 0,
  StreamOpen = 1,
  StreamOpenAck = 2,
  StreamClose = 3,
  StreamCloseAck = 4,
  StreamShutdown = 5,
  StreamMsg = 6,
};

enum TvIpclibStreamState : uint32_t {
  StreamStateInit = 0,
  StreamStateConnecting = 1,
  StreamStateConnected = 2,
  StreamStateClosing = 3,
  StreamStateClosed = 4,
};

enum TvIpclibConnectorState : uint32_t {
  ConnectorStateInit = 0,
  ConnectorStateConnecting = 1,
  ConnectorStateConnected = 2,
  ConnectorStateFailed = 3,
};

enum TvIpclibHandshakeState : uint32_t {
  HandshakeStateReady = 0,
  HandshakeStateDidSend = 1,
  HandshakeStateDidReceive = 2,
  HandshakeStateDidRComplete = 3,
  HandshakeStateShutdown = 4,
};

// Trace areas of the IPC library (see ipclibTrace.h).
enum TvIpcTraceLoggerId : uint32_t {
  TraceLib = 0,
  TraceListener = 1,
  TraceLink = 2,
  TraceStream = 3,
  TraceMsg = 4,
};

std::string_view TvIpclibStateName(TvIpclibState state);
std::string_view TvIpclibLinkStateName(TvIpclibLinkState state);
std::string_view TvIpclibListenerStateName(TvIpclibListenerState state);
std::string_view TvIpclibMsgTypeName(TvIpclibMsgType type);
std::string_view TvIpclibStreamStateName(TvIpclibStreamState state);
std::string_view TvIpclibConnectorStateName(TvIpclibConnectorState state);
std::string_view TvIpclibHandshakeStateName(TvIpclibHandshakeState state);

// Orders endpoints by their 16 stored bytes, first to last, as unsigned bytes.
struct GuidLess {
  bool operator()(const _GUID& a, const _GUID& b) const;
};
bool GuidEquals(const _GUID& a, const _GUID& b);

// An endpoint as traces print it: lower-case 8-4-4-4-12.
struct GuidTrace {
  const _GUID& guid;
};

}  // namespace quelt::ipc

// {fmt} support: every enumeration prints its name.
#define QUELT_IPC_NAMED_FORMATTER(Type, NameFn)                        \
  template <>                                                          \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {     \
    template <typename Ctx>                                            \
    auto format(Type v, Ctx& ctx) const {                              \
      return fmt::formatter<std::string_view>::format(NameFn(v), ctx); \
    }                                                                  \
  };

QUELT_IPC_NAMED_FORMATTER(TvIpcStatusCode, TvIpcStatusCodeName)
QUELT_IPC_NAMED_FORMATTER(quelt::ipc::TvIpclibState, quelt::ipc::TvIpclibStateName)
QUELT_IPC_NAMED_FORMATTER(quelt::ipc::TvIpclibLinkState, quelt::ipc::TvIpclibLinkStateName)
QUELT_IPC_NAMED_FORMATTER(quelt::ipc::TvIpclibListenerState, quelt::ipc::TvIpclibListenerStateName)
QUELT_IPC_NAMED_FORMATTER(quelt::ipc::TvIpclibMsgType, quelt::ipc::TvIpclibMsgTypeName)
QUELT_IPC_NAMED_FORMATTER(quelt::ipc::TvIpclibStreamState, quelt::ipc::TvIpclibStreamStateName)
QUELT_IPC_NAMED_FORMATTER(quelt::ipc::TvIpclibConnectorState,
                          quelt::ipc::TvIpclibConnectorStateName)
QUELT_IPC_NAMED_FORMATTER(quelt::ipc::TvIpclibHandshakeState,
                          quelt::ipc::TvIpclibHandshakeStateName)

template <>
struct fmt::formatter<quelt::ipc::GuidTrace> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quelt::ipc::GuidTrace& g, Ctx& ctx) const {
    const _GUID& v = g.guid;
    return fmt::format_to(ctx.out(),
                          "{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                          v.Data1, v.Data2, v.Data3, v.Data4[0], v.Data4[1], v.Data4[2], v.Data4[3],
                          v.Data4[4], v.Data4[5], v.Data4[6], v.Data4[7]);
  }
};
