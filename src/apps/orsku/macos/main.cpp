// kv7orsku's entry: the per-user session agent, started by launchd in each console user's
// session. It takes "-c"/"-configDir" (the configuration folder), initialises its host and runs
// the application until SIGINT or SIGTERM, the daemon's close of its stream, or a failed
// connection. Exit status: a failed Init's status (its low eight bits: a held lock gives 255),
// 1 when a part is missing, else 0.
//
// Signals: both are read on the main queue (misc/stopSignals.h), so the host's StopRunning,
// which takes its mutex, never runs in signal context. A signal that comes during Init waits
// on the main queue until the application's loop runs, and then stops it.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fixedPath.h"
#include "base/platformString.h"
#include "base/standardDescriptors.h"
#include "misc/stopSignals.h"
#include "standInControl/standInControl.h"
#include "tlmApp/cmdlineParser.h"
#include "tlmUserSessionMonitorHost/tlmUserSessionMonitorHostMacos.h"

namespace {

using telemetry::userSessionMonitorHost::TlmUserSessionMonitorHost;
using telemetry::userSessionMonitorHost::macos::TlmUserSessionMonitorHostMacos;

// The process-wide host, reached by the signal handler.
std::unique_ptr<TlmUserSessionMonitorHost> g_host;

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: one opened while 0, 1 or 2 is closed would be taken
  // for standard input or output.
  if (!quelt::OpenStandardDescriptors()) {
    return 1;
  }
  (void)telemetry::misc::HandleStopSignalsOnMainQueue([](int) {
    if (g_host) {
      (void)g_host->StopRunning();
    }
  });
  // Whole-program runs drive the platform stand-ins from here on (only under TLM_ROOT).
  std::vector<std::string> controlProblems;
  const auto standInControl = telemetry::StandInControl::Start("kv7orsku", &controlProblems);

  g_host = std::make_unique<TlmUserSessionMonitorHostMacos>();
  quelt::PlatformString configDir(quelt::FixedPath("/etc/quillane/kv7orsk"));
  telemetry::CmdlineParser parser("kv7orsku");
  parser.AddArgument({"-c", "-configDir"}, &configDir, "Directory containing config.ini file");
  (void)parser.Parse(argc, argv);

  const TlmStatus initialized = g_host->Init(configDir, false);
  int exitStatus = 0;
  if (initialized != TlmStatus::Success) {
    exitStatus = static_cast<int>(initialized) & 0xff;
  } else {
    exitStatus = g_host->StartRunning() == TlmStatus::Success ? 0 : 1;
  }
  // The client's IPC library and the session log stop here, before the process's own teardown.
  g_host.reset();
  return exitStatus;
}
