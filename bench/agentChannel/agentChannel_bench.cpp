// Round trips of the agents' channel beside those of the bare protocol, in the same run.
//
// BM_ServerRequestToAgent: the daemon's side sends `TlmToMonitorReq` with
// `TlmConnectionServer::SendIpcRequestToOne` to an agent's `TlmConnectionClient`, whose
// message callback answers with `SendIpcResponse` (`TlmToServiceRsp`); each iteration is one
// request and its answer.
// BM_BareProtocolRequest: the same request and answer with `TlmProtocol::SendMessageRequest`
// and `WaitResponse` on one "internal" stream between two protocol endpoints, the answering one
// replying from its message callback.
//
// Both run in this process, each side with an IPC library object of its own, over real
// Unix-domain sockets under a private TLM_ROOT; bodies are 64 bytes. Both report round trips
// per second; the goal is the first at 0.8 or more of the second.
#include <benchmark/benchmark.h>

#include <clocale>
#include <memory>
#include <mutex>
#include <string>

#include "testSupport/testRoot.h"
#include "tlmConnection/agentChannelTestSupport.h"
#include "tlmConnection/tlmConnectionClient.h"
#include "tlmConnection/tlmConnectionServer.h"
#include "tlmProtocol/protocolTestPeer.h"

namespace telemetry {
namespace {

const std::string kBody(64, 'q');

// The folder the IPC library keeps its sockets in, for the whole run (removed at its end).
void PrepareRoot() {
  static testing::TestRoot root;
  static const bool made = [] {
    testing::MakeSocketFolder(root.Path());
    return true;
  }();
  (void)made;
}

void BM_ServerRequestToAgent(benchmark::State& state) {
  PrepareRoot();
  const _GUID endpoint = testing::RandomEndpoint();
  auto acl = std::make_shared<testing::TestAclMgr>();

  std::mutex mutex;
  quelt::PlatformString stream;
  auto server = std::make_shared<TlmConnectionServer>(nullptr);
  server->SetAclMgrForTesting(acl);
  server->Init(
      endpoint,
      [&](std::shared_ptr<TlmMsg> msg) {
        if (msg->GetOpCode() == TlmOpCode::TlmOnMonitorReady) {
          std::lock_guard<std::mutex> lock(mutex);
          stream = TlmConnectionServer::StreamNameOf(*msg);
        }
      },
      nullptr, false);
  if (server->Start() != TlmStatus::Success) {
    state.SkipWithError("the server does not start");
    return;
  }

  auto agent = std::make_shared<TlmConnectionClient>(nullptr);
  agent->SetAclMgrForTesting(acl);
  std::weak_ptr<TlmConnectionClient> weak = agent;
  agent->Init(
      endpoint, "kv7orsku",
      [weak](std::shared_ptr<TlmMsg> msg) {
        if (auto self = weak.lock(); self && msg->GetOpCode() == TlmOpCode::TlmToMonitorReq) {
          (void)self->SendIpcResponse(
              TlmOpCode::TlmToServiceRsp,
              std::string_view(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize()),
              msg->GetInvokeId());
        }
      },
      nullptr, false);
  if (agent->StartConnection() != TlmStatus::Success ||
      !testing::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !stream.empty();
      })) {
    state.SkipWithError("the agent does not connect");
    return;
  }
  const quelt::PlatformString name = stream;

  for (auto _ : state) {
    auto answer = server->SendIpcRequestToOne(name, TlmOpCode::TlmToMonitorReq, kBody);
    if (!answer) {
      state.SkipWithError("a request went unanswered");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  agent->CloseConnection();
  agent.reset();
  server->Stop();
}

void BM_BareProtocolRequest(benchmark::State& state) {
  PrepareRoot();
  const _GUID endpoint = testing::RandomEndpoint();
  testing::TestIpcServer listener(endpoint, nullptr);
  if (listener.Status() != TvIpcStatusCode::Success) {
    state.SkipWithError("the listener does not start");
    return;
  }

  auto lib = quelt::ipc::TvIpclib::makeTvIpclib();
  lib->init(quelt::ipc::TvIpclibFlags(2));
  std::shared_ptr<TlmProtocol> answering;
  answering = std::make_shared<TlmProtocol>(
      nullptr,
      [&answering](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode op,
                   const unsigned char* data, unsigned int size, unsigned int invokeId) {
        if (op == TlmOpCode::TlmToMonitorReq) {
          (void)answering->SendMessageResponse(TlmOpCode::TlmToServiceRsp, data, size, invokeId);
        }
      },
      nullptr, nullptr);
  auto connected = lib->connect(endpoint, "internal#kv7orsku#BENCH",
                                quelt::ipc::TvIpclibStreamFlags(0x21),
                                answering->MakeReceiveCallback());
  if (!connected) {
    state.SkipWithError("the stream does not connect");
    lib->uninit();
    return;
  }
  answering->SetStream(*connected);
  (*connected)->completeConnect();
  std::shared_ptr<TlmProtocol> asking = listener.WaitProtocol();
  if (!asking) {
    state.SkipWithError("the stream is not accepted");
    lib->uninit();
    return;
  }

  for (auto _ : state) {
    auto id = asking->SendMessageRequest(TlmOpCode::TlmToMonitorReq, testing::Bytes(kBody),
                                         static_cast<unsigned>(kBody.size()));
    auto answer = id ? asking->WaitResponse(*id, std::chrono::seconds(1))
                     : quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus>(quelt::unexpect,
                                                                           id.error());
    if (!answer) {
      state.SkipWithError("a request went unanswered");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  (*connected)->close(std::chrono::milliseconds::max());
  lib->uninit();
}

BENCHMARK(BM_ServerRequestToAgent)->UseRealTime();
BENCHMARK(BM_BareProtocolRequest)->UseRealTime();

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
