// The operation codes of the telemetry protocol.
//
// Contract:
//  - `TlmOpCode` is the signed 16-bit operation code in every frame header; the values are
//    part of the wire format and never change.
//  - Every value from -3 to 36 has a slot in the name table; {fmt} prints a code by its name,
//    and a value without a name (or outside -3..36) as "<unknown>".
//  - `ResponseCodeOf` names the answer a request gets: a request that its sender waits for
//    is answered under its own response code; a request that nobody waits for (event
//    delivery, agent messages, the forwarder-status query) has none and is never answered.
//    The protocol endpoint keeps responses only for requests that have one.
//  - Plain values and pure functions: any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace telemetry {

enum class TlmOpCode : int16_t {
  TlmTestOnlyReq = -3,
  TlmTestOnlyRsp = -2,
  TlmHandShakeReq = 1,
  TlmHandShakeRsp = 2,
  TlmSubscribeReq = 11,
  TlmSubscribeRsp = 12,
  TlmSubscribeSpecReq = 13,
  TlmSubscribeSpecRsp = 14,
  TlmUnsubscribeReq = 15,
  TlmUnsubscribeRsp = 16,
  TlmOnEventReq = 17,
  TlmOnEventRsp = 18,
  TlmToServiceMessage = 19,
  TlmToMonitorMessage = 20,
  TlmOnMonitorReady = 21,
  TlmOnMonitorConfig = 22,
  TlmRefreshTokenRequest = 23,
  TlmForwarderStatusUpdate = 24,
  TlmRefreshTokenSet = 25,
  TlmRefreshTokenSetRsp = 26,
  TlmSetAttributeReq = 27,
  TlmSetAttributeRsp = 28,
  TlmQureyForwarderStatus = 29,
  TlmToMonitorReq = 30,
  TlmToServiceRsp = 31,
  TlmTvCapabilitiesReq = 32,
  TlmTvCapabilitiesRsp = 33,
  TlmVasqCapabilitiesUpdate = 34,
  TlmQuorvTvSetConfigReq = 35,
  TlmQuorvTvSetConfigRsp = 36,
};

// The code's name, or "<unknown>".
std::string_view TlmOpCodeName(TlmOpCode op);

// The response code that answers the request `op`, or nothing when `op` is a request that
// nobody waits for, or no request at all.
std::optional<TlmOpCode> ResponseCodeOf(TlmOpCode op);

// Whether the sender of the request `op` waits for its answer.
inline bool IsAwaitedRequest(TlmOpCode op) {
  return ResponseCodeOf(op).has_value();
}

}  // namespace telemetry

template <>
struct fmt::formatter<telemetry::TlmOpCode> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(telemetry::TlmOpCode op, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(telemetry::TlmOpCodeName(op), ctx);
  }
};
