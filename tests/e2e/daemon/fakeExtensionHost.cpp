// fake-extension-host: what the browser-extension host does towards the daemon, and nothing
// else, for whole-daemon tests. Installed at the host's own path, it connects to the
// web-application tracker's endpoint as "brindle" with the agents' connection client (the
// handshake and op 21 included), sends each line of <messages file> unchanged as an op 19
// body, and prints
//   "start <status>"          what StartConnection returned (as a number)
//   "sent <count>"            once every line was sent
//   "message <op> <body>"     each message of the daemon
//   "closed"                  when the daemon closed the stream
// It exits 1 when the start fails, else 0 after SIGTERM or SIGINT.
//
//   fake-extension-host <messages file>
#include <signal.h>

#include <clocale>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tlmConnection/agentEndpoints.h"
#include "tlmConnection/tlmConnectionClient.h"

namespace {

void Print(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake-extension-host <messages file>" << std::endl;
    return 2;
  }
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::string> lines;
  {
    std::ifstream file(argv[1]);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) {
        lines.push_back(line);
      }
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto client = std::make_shared<telemetry::TlmConnectionClient>(nullptr);
  TlmStatus status = client->Init(
      telemetry::g_webAppIpcGUID, "brindle",
      [](std::shared_ptr<telemetry::TlmMsg> msg) {
        Print("message " + std::to_string(static_cast<int>(msg->GetOpCode())) + " " +
              std::string(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize()));
      },
      [](telemetry::TlmConnectionClient::StreamPtr) { Print("closed"); }, false);
  if (status == TlmStatus::Success) {
    status = client->StartConnection();
  }
  Print("start " + std::to_string(static_cast<int>(status)));
  if (status != TlmStatus::Success) {
    return 1;
  }
  for (const std::string& line : lines) {
    (void)client->SendIpcMessage(telemetry::TlmOpCode::TlmToServiceMessage, line);
  }
  Print("sent " + std::to_string(lines.size()));
  int signal = 0;
  sigwait(&signals, &signal);
  client->CloseConnection();
  client.reset();
  return 0;
}
