// The daemon's replies to the client library's requests, as the library reads them once the
// protocol has handed the awaited response over: the handshake reply with the server
// identifier, and the {"Result", "ErrInfo"} answers of the forwarder requests. Input: one byte
// choosing what is awaited (and whether the reply carries that op code or another), then the
// body.
#include <memory>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "orskApi/remoteClient/remoteForwarderClient.h"
#include "orskApi/remoteClient/serverConnection.h"
#include "tlmProtocol/tlmProtocol.h"

using namespace telemetry;

namespace {

// The replies a client waits for.
constexpr TlmOpCode kAwaited[] = {
    TlmOpCode::TlmHandShakeRsp,        TlmOpCode::TlmSubscribeRsp,
    TlmOpCode::TlmSubscribeSpecRsp,    TlmOpCode::TlmRefreshTokenSetRsp,
    TlmOpCode::TlmSetAttributeRsp,     TlmOpCode::TlmTvCapabilitiesRsp,
    TlmOpCode::TlmQuorvTvSetConfigRsp, TlmOpCode::TlmUnsubscribeRsp,
};

std::shared_ptr<RemoteForwarderClient> s_client;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_client = std::make_shared<RemoteForwarderClient>(
      _GUID{}, nullptr, "SID", "CLIENT", "connection", "fw", 0, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const TlmOpCode awaited = kAwaited[data[0] % std::size(kAwaited)];
  // Mostly the awaited op code; now and then another one.
  const TlmOpCode op = (data[0] & 0x80) ? static_cast<TlmOpCode>(data[0] & 0x3F) : awaited;
  std::vector<unsigned char> body(data + 1, data + size);
  auto reply = std::make_shared<TlmMsg>(nullptr, body.empty() ? nullptr : body.data(),
                                        static_cast<uint32_t>(body.size()), op, 1);
  if (awaited == TlmOpCode::TlmHandShakeRsp) {
    (void)ServerConnection::ServerIdOfHandshakeReply(*reply);
  } else {
    (void)s_client->HandleResponseMessage(reply, awaited);
  }
  return 0;
}
