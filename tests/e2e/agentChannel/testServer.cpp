// agent-channel-test-server: the agents' connection server in a program of its own, as an owner
// in the daemon would run it, with its production peer checks.
//
//   agent-channel-test-server [--endpoint user|web|<GUID>] [--user <uid>] [--query <payload>]...
//
// Listens at the per-user session monitor's endpoint (the default), the web-application
// tracker's, or the one given (under TLM_ROOT), and prints one line per event:
//   "ready"                                     the server listens
//   "message <op> <stream> <payload>"           the message callback (op as a number)
//   "peer <stream> <uid> <pid>"                 the credentials kept for an op 21 stream
//   "answer <op> <invoke id> <payload>"         the answer to the request it then sends
//   "request failed <status>"                   or that request's failure
//   "closed <stream>"                           the close callback
//   "stopped <status>"                          after SIGTERM or SIGINT, before it exits 0
// and its log at debug level. On each op 21 it asks that stream `TlmToMonitorReq`
// {"query":"ssid"} (or each --query payload in turn) from a thread of its own, as an owner asks. With --user it takes on that
// user id (and group id) first. A failed start prints "failed <status>" and exits 1.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testProgram.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmConnection/tlmConnectionServer.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {
namespace {

using testing::Print;

int Run(const _GUID& endpoint, std::vector<std::string> queries) {
  if (queries.empty()) {
    queries.push_back(R"({"query":"ssid"})");
  }
  sigset_t signals = testing::BlockStopSignals();
  auto group = testing::ConsoleLoggerGroup();

  auto server = std::make_shared<TlmConnectionServer>(group);
  std::weak_ptr<TlmConnectionServer> weak = server;
  std::mutex requestsMutex;
  std::vector<std::thread> requests;
  TlmStatus status = server->Init(
      endpoint,
      [&, weak](std::shared_ptr<TlmMsg> msg) {
        const std::string name = TlmConnectionServer::StreamNameOf(*msg);
        const std::string payload(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
        Print(fmt::format("message {} {} {}", static_cast<int>(msg->GetOpCode()), name, payload));
        auto self = weak.lock();
        if (!self || msg->GetOpCode() != TlmOpCode::TlmOnMonitorReady) {
          return;
        }
        if (auto peer = self->GetPeer(name)) {
          Print(fmt::format("peer {} {} {}", name, peer->uid, peer->pid));
        }
        // An answer of this stream arrives through this stream's callbacks: ask from elsewhere.
        std::lock_guard<std::mutex> lock(requestsMutex);
        requests.emplace_back([weak, name, queries] {
          for (const std::string& query : queries) {
            auto server = weak.lock();
            if (!server) {
              return;
            }
            auto answer = server->SendIpcRequestToOne(name, TlmOpCode::TlmToMonitorReq, query);
            if (!answer) {
              Print(fmt::format("request failed {}", static_cast<int>(answer.error())));
              continue;
            }
            Print(fmt::format("answer {} {} {}", static_cast<int>((*answer)->GetOpCode()),
                              (*answer)->GetInvokeId(),
                              std::string(reinterpret_cast<const char*>((*answer)->GetData()),
                                          (*answer)->GetSize())));
          }
        });
      },
      [](const quelt::PlatformString& name) { Print("closed " + name); }, false);
  if (status == TlmStatus::Success) {
    status = server->Start();
  }
  if (status != TlmStatus::Success) {
    Print(fmt::format("failed {}", static_cast<int>(status)));
    return 1;
  }
  Print("ready");

  int signal = 0;
  sigwait(&signals, &signal);
  {
    std::lock_guard<std::mutex> lock(requestsMutex);
    for (auto& request : requests) {
      request.join();
    }
  }
  status = server->Stop();
  Print(fmt::format("stopped {}", static_cast<int>(status)));
  server.reset();
  return 0;
}

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  telemetry::testing::ProgramOptions options;
  if (!telemetry::testing::ParseOptions(argc, argv, options)) {
    return 2;
  }
  return telemetry::Run(options.m_endpoint, options.m_queries);
}
