// Telemetry protocol frames as a peer sends them on a stream, both header versions: each
// received IPC message goes through the endpoint's receive path, which decodes the header and
// hands a request's payload to the owner. Input: one frame, the payload of one IPC message.
#include <cstring>
#include <memory>

#include "fuzzSupport.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibWire.h"
#include "tlmProtocol/tlmProtocol.h"

using namespace telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > quelt::ipc::kMaxMsgPayloadSize) {
    return 0;
  }
  auto msg = quelt::ipc::TvIpclibMsg::makeReceived(
      quelt::ipc::StreamMsg, 0, TvIpcStatusCode::Success, 1, 2, static_cast<uint32_t>(size));
  if (size > 0 && msg->appendData(static_cast<uint32_t>(size), data) != TvIpcStatusCode::Success) {
    return 0;
  }
  bool delivered = false;
  bool closed = false;
  auto protocol = std::make_shared<TlmProtocol>(
      nullptr,
      [&](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr held, TlmOpCode,
          const unsigned char* payload, unsigned int length, unsigned int) {
        // The payload lies inside the frame, behind a whole header, and ends with it.
        FUZZ_CHECK(held != nullptr);
        const unsigned char* begin = held->getBuffer();
        FUZZ_CHECK(payload >= begin + TlmProtocol::MSG_HEADER_LEN_V1);
        FUZZ_CHECK(payload + length == begin + held->getSize());
        if (length > 0) {
          volatile unsigned char last = payload[length - 1];
          (void)last;
        }
        delivered = true;
      },
      [&](TlmProtocol::StreamPtr) { closed = true; }, nullptr);
  protocol->ReceiveMessage(TvIpcStatusCode::Success, msg);
  FUZZ_CHECK(closed == (size == 0));
  if (delivered) {
    // The endpoint answers in the version of the frame it decoded.
    FUZZ_CHECK(protocol->GetVersion() == ((data[0] & 0x0F) == 1 ? 1 : 2));
  }
  return 0;
}
