// What the server sends on a connection a client opened, read as the client reads it: the
// server's handshake block with its verdict, then the link's message frames up to the client's
// stream and the application's receive callback. The stream connects as the library's connect
// does (a new link, the socket connector, the link's start); the connection's bytes come from
// the input (ipcFuzzSupport.h), with no socket, and the connector's wait for the handshake runs
// the executor instead. Input: one byte (the largest read, 0 for no limit), then the server's
// bytes.
#include <chrono>
#include <memory>

#include "fuzzSupport.h"
#include "ipc/ipclib/ipclibFactory.h"
#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibLinkConnector.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipcFuzzSupport.h"

using namespace quelt::ipc;
using tlm::fuzz::FakeSocketIo;
using tlm::fuzz::ManualExecutor;

namespace {

std::shared_ptr<ManualExecutor> s_executor;
int s_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FakeSocketIo::Install();
  TvIpclibLinkConnectorUdsPosix::setHandshakeTimeoutForTesting(std::chrono::milliseconds(0));
  TvIpclibLinkConnectorUdsPosix::setTransportForTesting(
      [](const _GUID&) { return SharedSocket(s_fd); }, [] { s_executor->RunUntilIdle(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  TvIpclibStream::restartStreamIdsForTesting();
  FakeSocketIo& io = FakeSocketIo::Get();
  s_fd = io.Open(data + 1, size - 1, data[0]);
  s_executor = std::make_shared<ManualExecutor>();
  {
    const uint32_t flags = bit(TvIpclibStreamFlag::TransportUnixSocket);
    auto link = TvIpclibFactory::MakeLink(
        tlm::fuzz::kEndpoint, bit(TvIpclibLinkFlag::TransportUnixSocket), nullptr, nullptr);
    FUZZ_CHECK(link != nullptr);
    (void)link->connecting();
    std::shared_ptr<TvIpclibStream> stream;
    std::weak_ptr<TvIpclibStream> weak;
    stream = TvIpclibStream::makeOutgoing(
        tlm::fuzz::kEndpoint, "control#main#client-1", flags, s_executor,
        [&weak](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
          tlm::fuzz::ReadMessage(weak, msg);
        });
    weak = stream;
    if (stream->connect(flags, nullptr, link) == TvIpcStatusCode::Success) {
      (void)stream->completeConnect();
    }
    s_executor->RunUntilIdle();
    // The server goes quiet and then away; what waits for it runs out of time.
    s_executor->FireTimers();
    s_executor->RunUntilIdle();
    io.CloseInput();
    s_executor->RunUntilIdle();
    s_executor->FireTimers();
    s_executor->RunUntilIdle();

    (void)stream->close();
    s_executor->RunUntilIdle();
    link->shutdown();
    s_executor->RunUntilIdle();
  }
  s_executor.reset();
  io.Forget();
  return 0;
}
