/*
 * Holds two switches over the operation codes, one giving the text for log lines and the other the
 * answer code of a request. They share no state and do not call each other. The second decides
 * whether a sent request gets a slot for its response, so a change there alters what the protocol
 * endpoint keeps and not only what it prints.
 */
#include "tlmProtocol/tlmOpCode.h"

namespace telemetry {

// The views point at string literals, so a caller may keep them. The switch has no default on
// purpose of checking: compilers that warn on unhandled enumerators can then point out a new code
// without a case.
std::string_view TlmOpCodeName(TlmOpCode op) {
  switch (op) {
    case TlmOpCode::TlmTestOnlyReq:
      return "TlmTestOnlyReq";
    case TlmOpCode::TlmTestOnlyRsp:
      return "TlmTestOnlyRsp";
    case TlmOpCode::TlmHandShakeReq:
      return "TlmHandShakeReq";
    case TlmOpCode::TlmHandShakeRsp:
      return "TlmHandShakeRsp";
    case TlmOpCode::TlmSubscribeReq:
      return "TlmSubscribeReq";
    case TlmOpCode::TlmSubscribeRsp:
      return "TlmSubscribeRsp";
    case TlmOpCode::TlmSubscribeSpecReq:
      return "TlmSubscribeSpecReq";
    case TlmOpCode::TlmSubscribeSpecRsp:
      return "TlmSubscribeSpecRsp";
    case TlmOpCode::TlmUnsubscribeReq:
      return "TlmUnsubscribeReq";
    case TlmOpCode::TlmUnsubscribeRsp:
      return "TlmUnsubscribeRsp";
    case TlmOpCode::TlmOnEventReq:
      return "TlmOnEventReq";
    case TlmOpCode::TlmOnEventRsp:
      return "TlmOnEventRsp";
    case TlmOpCode::TlmToServiceMessage:
      return "TlmToServiceMessage";
    case TlmOpCode::TlmToMonitorMessage:
      return "TlmToMonitorMessage";
    case TlmOpCode::TlmOnMonitorReady:
      return "TlmOnMonitorReady";
    case TlmOpCode::TlmOnMonitorConfig:
      return "TlmOnMonitorConfig";
    case TlmOpCode::TlmRefreshTokenRequest:
      return "TlmRefreshTokenRequest";
    case TlmOpCode::TlmForwarderStatusUpdate:
      return "TlmForwarderStatusUpdate";
    case TlmOpCode::TlmRefreshTokenSet:
      return "TlmRefreshTokenSet";
    case TlmOpCode::TlmRefreshTokenSetRsp:
      return "TlmRefreshTokenSetRsp";
    case TlmOpCode::TlmSetAttributeReq:
      return "TlmSetAttributeReq";
    case TlmOpCode::TlmSetAttributeRsp:
      return "TlmSetAttributeRsp";
    case TlmOpCode::TlmQureyForwarderStatus:
      return "TlmQureyForwarderStatus";
    case TlmOpCode::TlmToMonitorReq:
      return "TlmToMonitorReq";
    case TlmOpCode::TlmToServiceRsp:
      return "TlmToServiceRsp";
    case TlmOpCode::TlmTvCapabilitiesReq:
      return "TlmTvCapabilitiesReq";
    case TlmOpCode::TlmTvCapabilitiesRsp:
      return "TlmTvCapabilitiesRsp";
    case TlmOpCode::TlmVasqCapabilitiesUpdate:
      return "TlmVasqCapabilitiesUpdate";
    case TlmOpCode::TlmQuorvTvSetConfigReq:
      return "TlmQuorvTvSetConfigReq";
    case TlmOpCode::TlmQuorvTvSetConfigRsp:
      return "TlmQuorvTvSetConfigRsp";
  }
  // The enum's fixed int16_t type can also hold values that have no enumerator, such as 0 or 5;
  // they match no case and end here.
  return "<unknown>";
}

std::optional<TlmOpCode> ResponseCodeOf(TlmOpCode op) {
  switch (op) {
    case TlmOpCode::TlmTestOnlyReq:
    case TlmOpCode::TlmHandShakeReq:
    case TlmOpCode::TlmSubscribeReq:
    case TlmOpCode::TlmSubscribeSpecReq:
    case TlmOpCode::TlmUnsubscribeReq:
    case TlmOpCode::TlmRefreshTokenSet:
    case TlmOpCode::TlmSetAttributeReq:
    case TlmOpCode::TlmToMonitorReq:
    case TlmOpCode::TlmTvCapabilitiesReq:
    case TlmOpCode::TlmQuorvTvSetConfigReq:
      // Relies on the numbering: each request listed above has its response at the next value, as
      // -3 gives -2 and 30 (TlmToMonitorReq) gives 31 (TlmToServiceRsp). A request may join the
      // list only if that holds for it.
      return static_cast<TlmOpCode>(static_cast<int16_t>(op) + 1);
    // TlmOnEventReq lands here although a TlmOnEventRsp exists, so sending it reserves no slot.
    default:
      return std::nullopt;
  }
}

}  // namespace telemetry
