// agent-channel-test-agent: the agents' connection client in a program of its own, as an agent
// would run it, with its production check of the daemon. Installed at an agent's path.
//
//   agent-channel-test-agent [--endpoint user|web|<GUID>] [--name <name>] [--user <uid>]
//                            [--send <payload>]
//
// Connects to the per-user session monitor's endpoint (the default), the web-application
// tracker's or the one given (under TLM_ROOT) as "kv7orsku" (or the name given), and prints:
//   "start <status>"                            what StartConnection returned (as a number)
//   "message <op> <invoke id> <payload>"        each request of the daemon
//   "answered <invoke id> <status>"             its answer to a `TlmToMonitorReq`, which is
//                                               `TlmToServiceRsp` {"answer":<payload>}
//   "closed"                                    the close callback
//   "sent <status>"                             with --send: its `TlmToServiceMessage`
//                                               <payload>, sent once started
// and its log at debug level. It exits 1 when the start fails, and 0 after the daemon closed
// the stream or after SIGTERM or SIGINT. With --user it takes on that user id (and group id)
// first.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testProgram.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmConnection/tlmConnectionClient.h"

namespace telemetry {
namespace {

using testing::Print;

int Run(const _GUID& endpoint, const std::string& name, const std::string& send) {
  sigset_t signals = testing::BlockStopSignals();
  auto group = testing::ConsoleLoggerGroup();

  auto client = std::make_shared<TlmConnectionClient>(group);
  std::weak_ptr<TlmConnectionClient> weak = client;
  TlmStatus status = client->Init(
      endpoint, name,
      [weak](std::shared_ptr<TlmMsg> msg) {
        const std::string payload(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
        Print(fmt::format("message {} {} {}", static_cast<int>(msg->GetOpCode()),
                          msg->GetInvokeId(), payload));
        auto self = weak.lock();
        if (self && msg->GetOpCode() == TlmOpCode::TlmToMonitorReq) {
          TlmStatus answered = self->SendIpcResponse(
              TlmOpCode::TlmToServiceRsp, R"({"answer":)" + payload + "}", msg->GetInvokeId());
          Print(fmt::format("answered {} {}", msg->GetInvokeId(), static_cast<int>(answered)));
        }
      },
      [](TlmConnectionClient::StreamPtr) {
        Print("closed");
        // Wakes the main thread's sigwait.
        ::kill(::getpid(), SIGTERM);
      },
      false);
  if (status == TlmStatus::Success) {
    status = client->StartConnection();
  }
  Print(fmt::format("start {}", static_cast<int>(status)));
  if (status != TlmStatus::Success) {
    return 1;
  }
  if (!send.empty()) {
    Print(fmt::format("sent {}", static_cast<int>(client->SendIpcMessage(
                                     TlmOpCode::TlmToServiceMessage, send))));
  }
  int signal = 0;
  sigwait(&signals, &signal);
  client->CloseConnection();
  client.reset();
  return 0;
}

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  telemetry::testing::ProgramOptions options;
  if (!telemetry::testing::ParseOptions(argc, argv, options)) {
    return 2;
  }
  return telemetry::Run(options.m_endpoint, options.m_name, options.m_send);
}
