// What the daemon sends on a forwarder stream, as the client library's forwarder handle takes it
// once the protocol has decoded the frame: an event envelope (protobuf) becomes an event handle
// that the host reads through the C API, status and capabilities updates are JSON. Input: one
// byte choosing the op code (event, token request, status update, capabilities update or
// another), then the payload; it goes to an ordinary and to a static forwarder.
#include <memory>
#include <vector>

#include "fuzzSupport.h"
#include "orskApi/forwarderHandle.h"
#include "orskApi/orskApi.h"
#include "tlmProtocol/tlmProtocol.h"

using namespace telemetry;

namespace {

// The host reads every event it is given, as a host would, and closes it.
void OnEvent(void*, TlmHandle event) {
  const char* tracker = nullptr;
  const char* name = nullptr;
  TlmEventType type{};
  const TlmChar8* json = nullptr;
  uint32_t length = 0;
  (void)TlmGetEventTrackerName(event, &tracker);
  (void)TlmGetEventType(event, &type);
  if (TlmGetEventName(event, &name) == TlmStatus::Success) {
    FUZZ_CHECK(name != nullptr);
  }
  if (TlmGetEventPropertiesAsJson(event, &json, &length) == TlmStatus::Success && length > 0) {
    volatile TlmChar8 last = json[length - 1];
    (void)last;
  }
  FUZZ_CHECK(TlmCloseHandle(event) == TlmStatus::Success);
}
void OnClose(void*, TlmHandle, TlmStatus) {}
void OnToken(void*, TlmHandle) {}
void OnStatus(void*, TlmHandle, ForwarderStatus) {}
void OnCapabilities(void*, const char* json, uint32_t length) {
  if (length > 0) {
    volatile char last = json[length - 1];
    (void)last;
  }
}

std::shared_ptr<TlmForwarderHandle> s_ordinary;
std::shared_ptr<TlmForwarderHandle> s_static;

TlmOpCode OpOf(uint8_t selector) {
  switch (selector % 5) {
    case 0:
      return TlmOpCode::TlmOnEventReq;
    case 1:
      return TlmOpCode::TlmRefreshTokenRequest;
    case 2:
      return TlmOpCode::TlmForwarderStatusUpdate;
    case 3:
      return TlmOpCode::TlmVasqCapabilitiesUpdate;
    default:
      return static_cast<TlmOpCode>(static_cast<int16_t>(selector));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_ordinary = std::make_shared<TlmForwarderHandle>("f", nullptr, OnClose, OnEvent, nullptr);
  s_ordinary->Init();
  s_ordinary->Register();
  TLM_CAPABILITIES capabilities{"{}", 2, OnCapabilities};
  s_static = std::make_shared<TlmForwarderHandle>("tv", nullptr, &capabilities, OnClose, OnToken,
                                                  OnStatus, nullptr);
  s_static->Init();
  s_static->Register();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The payload in a block of its own, so that a read past its end is caught.
  std::vector<unsigned char> payload(data + 1, data + size);
  auto msg = std::make_shared<TlmMsg>(nullptr, payload.empty() ? nullptr : payload.data(),
                                      static_cast<uint32_t>(payload.size()), OpOf(data[0]), 3);
  s_ordinary->HandleTlmMsg(msg);
  s_static->HandleTlmMsg(msg);
  return 0;
}
