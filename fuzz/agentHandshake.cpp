// The daemon's answer to an agent's handshake, as the agents' connection client reads it once
// the protocol has handed the awaited response over. Input: one byte choosing the answer's op
// code (the handshake answer's, or another one), then the body.
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "tlmConnection/tlmConnectionClient.h"
#include "tlmProtocol/tlmProtocol.h"

using namespace telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // Mostly the handshake answer's op code; now and then another one.
  const TlmOpCode op =
      (data[0] & 0x80) ? static_cast<TlmOpCode>(data[0] & 0x3F) : TlmOpCode::TlmHandShakeRsp;
  std::vector<unsigned char> body(data + 1, data + size);
  TlmMsg answer(nullptr, body.empty() ? nullptr : body.data(), static_cast<uint32_t>(body.size()),
                op, 1);
  auto serverId = TlmConnectionClient::ServerIdOfHandshakeAnswer(answer);
  // A server that answers names itself.
  FUZZ_CHECK(!serverId || (op == TlmOpCode::TlmHandShakeRsp && !serverId->empty()));
  return 0;
}
