// What a client process sends on a new connection, read as the server reads it: the client's
// handshake block and first stream name, then the link's message frames (data, opening and
// closing of streams, the close reason) up to the streams and the application's callbacks. The
// socket listener gets the connection as from its accept handler; its bytes come from the input
// (ipcFuzzSupport.h), with no socket. Input: one byte (the largest read, 0 for no limit, in its
// low seven bits; whether the application refuses the streams offered, in its high bit), then
// the client's bytes.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "fuzzSupport.h"
#include "ipc/ipclib/ipclibLink.h"
#include "ipc/ipclib/ipclibLinkListenerUdsPosix.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "ipcFuzzSupport.h"

using namespace quelt::ipc;
using tlm::fuzz::FakeSocketIo;
using tlm::fuzz::ManualExecutor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FakeSocketIo::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool refuse = (data[0] & 0x80) != 0;
  // Stream ids as a fresh process gives them out, so that inputs can name the server's streams.
  TvIpclibStream::restartStreamIdsForTesting();
  FakeSocketIo& io = FakeSocketIo::Get();
  const int fd = io.Open(data + 1, size - 1, data[0] & 0x7F);
  {
    auto executor = std::make_shared<ManualExecutor>();
    std::vector<std::shared_ptr<TvIpclibStream>> streams;
    std::vector<std::shared_ptr<TvIpclibLink>> links;
    auto listener = TvIpclibLinkListenerUdsPosix::make(
        tlm::fuzz::kEndpoint, 0, executor,
        [&](std::shared_ptr<TvIpclibStream> stream) {
          if (refuse) {
            // As the library's listener answers for an application that refused.
            (void)stream->reject(TvIpcStatusCode::AccessDenied);
            return stream->getRejectedReason();
          }
          std::weak_ptr<TvIpclibStream> weak = stream;
          TvIpcStatusCode status = stream->accept(
              TvIpclibStreamFlags(), [weak](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) {
                tlm::fuzz::ReadMessage(weak, msg);
              });
          streams.push_back(std::move(stream));
          return status;
        },
        [&](std::shared_ptr<TvIpclibLink> link) {
          links.push_back(std::move(link));
          return TvIpcStatusCode::Success;
        },
        [](std::shared_ptr<TvIpclibLink>) {});
    listener->acceptConnection(SharedSocket(fd),
                               PeerCredentials{::getpid(), ::getuid(), ::getgid()});
    executor->RunUntilIdle();
    // The client goes quiet and then away; what waits for it runs out of time.
    executor->FireTimers();
    executor->RunUntilIdle();
    io.CloseInput();
    executor->RunUntilIdle();
    executor->FireTimers();
    executor->RunUntilIdle();

    for (const auto& stream : streams) {
      (void)stream->close();
    }
    executor->RunUntilIdle();
    for (const auto& link : links) {
      link->shutdown();
    }
    executor->RunUntilIdle();
    uint32_t platformError = 0;
    (void)listener->stop(platformError);
    executor->RunUntilIdle();
  }
  io.Forget();
  return 0;
}
