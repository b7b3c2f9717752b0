// user-session-manager-host: the daemon's manager of the per-user agents
// (TlmUserSessionMonitorMacos) in a program of its own, driven through its public interface as
// the daemon's components drive it. Installed at the daemon's path and run as root, so that the
// agent trusts it; the console user is root, and the agent runs as root.
//
//   user-session-manager-host [--query <payload>]...
//
// Prints one line per event:
//   "ready"                           the manager has started and its server listens
//   "monitor ready <status>"          what WaitForSessionMonitorReady returned (as a number)
//   "stream <name>"                   the console user's stream (or "no stream <status>")
//   "answer <op> <payload>"           the answer to each --query, in turn (or "failed <status>")
//   "message <op> <payload>"          each message an agent sent on its own
//   "stopped <status>"                after SIGTERM or SIGINT, before it exits 0
// and its log at debug level. The queries go out from a thread of their own once started.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sessionMonitor/sessionMonitorTestSupport.h"
#include "testProgram.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitorMacos.h"

namespace telemetry {
namespace {

using testing::Print;

// Root is the only user and at the console.
class RootOnlyUsers : public macos::UserUtils {
 public:
  std::vector<quelt::PlatformString> ListLocalUserNames() override { return {}; }
  quelt::PlatformString GetUserName(uint32_t uid) override { return uid == 0 ? "root" : ""; }
  quelt::PlatformString ConsoleUserName() override { return "root"; }
  quelt::expected<uint32_t, TlmStatus> GetUserID(const quelt::PlatformString& name) const override {
    if (name == "root") {
      return 0u;
    }
    return quelt::unexpected(TlmStatus::NotFound);
  }
};

int Run(const std::vector<std::string>& queries) {
  sigset_t signals = testing::BlockStopSignals();
  auto group = testing::ConsoleLoggerGroup();
  auto sessions = std::make_shared<testing::TestSessionMonitor>();
  sessions->SetRunning(true);
  auto manager = std::make_shared<macos::TlmUserSessionMonitorMacos>(
      nullptr, group, sessions, std::make_shared<RootOnlyUsers>());
  TlmStatus status = manager->Init(false);
  uint32_t key = 0;
  if (status == TlmStatus::Success) {
    status = manager->SubscribeMessage(
        [](std::shared_ptr<TlmMsg> msg) {
          Print(fmt::format(
              "message {} {}", static_cast<int>(msg->GetOpCode()),
              std::string(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize())));
        },
        nullptr, key);
  }
  if (status == TlmStatus::Success) {
    status = manager->Start();
  }
  if (status != TlmStatus::Success) {
    Print(fmt::format("failed {}", static_cast<int>(status)));
    return 1;
  }
  Print("ready");

  std::thread asking([manager, queries] {
    const TlmStatus ready = manager->WaitForSessionMonitorReady();
    Print(fmt::format("monitor ready {}", static_cast<int>(ready)));
    auto stream = manager->GetStreamForCurrentUser();
    if (!stream) {
      Print(fmt::format("no stream {}", static_cast<int>(stream.error())));
      return;
    }
    Print("stream " + *stream);
    for (const std::string& query : queries) {
      auto answer = manager->SendRequestToMonitor(*stream, TlmOpCode::TlmToMonitorReq, query);
      if (!answer) {
        Print(fmt::format("failed {}", static_cast<int>(answer.error())));
        continue;
      }
      Print(fmt::format(
          "answer {} {}", static_cast<int>((*answer)->GetOpCode()),
          std::string(reinterpret_cast<const char*>((*answer)->GetData()), (*answer)->GetSize())));
    }
  });

  int signal = 0;
  sigwait(&signals, &signal);
  asking.join();
  (void)manager->UnSubscribeMessage(key);
  status = manager->Stop();
  Print(fmt::format("stopped {}", static_cast<int>(status)));
  manager.reset();
  return 0;
}

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  std::vector<std::string> queries;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--query") {
      queries.push_back(argv[i + 1]);
    }
  }
  return telemetry::Run(queries);
}
