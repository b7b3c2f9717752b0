// The per-user session agent's host: its configuration, its session log, the operating-system
// gate and its connection client to the daemon's per-user agent server. The platform's host
// (TlmUserSessionMonitorHostMacos) adds the single-instance lock, the application and the
// answers to the daemon's queries.
//
// Contract:
//  1. `Init(configDir, testMode)`: without `testMode` it opens the configuration under
//     `configDir` (a failure writes "error: Failed to initialize config" to standard output and
//     is returned), declares "SessionLog/Enabled" (default true) in the option storage
//     "TlmUserSessionMonitorHost", follows that key (true starts the session log, false stops
//     it) and starts the session log now when it is on (its failure is returned). With
//     `testMode` none of that happens. Then, always: a system before macOS 14 logs "Should not
//     run session monitor host on macOS <major>." and gives 12 (InvalidVersion); otherwise the
//     connection client is made, with the log manager's logger group, and initialised for the
//     daemon's per-user endpoint under the name "kv7orsku", its messages going to `OnIpcEvent`
//     and its close to `OnConnectionClosed`; the client's `Init` status is returned.
//  2. The session log: states 0 never started, 1 running, 2 stopped. Starting from 0 or 2
//     starts the log manager in session mode with the header "## Starting user session log.\n"
//     and the footer "## Closing user session log.\n" (a failure writes "error: Failed to start
//     logging" to standard output); the first start also joins "telemetry::UserSessionHost" to
//     the log group, makes it the configuration's logger and sets up crash dumps ("Failed to
//     initialize CoreDump, status: {}"). Stopping from 1 closes the log (its footer). The
//     destructor stops a running log, so the last lines and the footer reach the file.
//  3. Threads: `Init` on the main thread before anything runs; the switch's handler on the
//     configuration's reloading thread; the client's callbacks on the IPC library's queue. One
//     mutex guards the session-log state; `StartLogger` and `StopLogger` hold it throughout.
//  4. The host outlives its client: the client's callbacks hold the host by plain pointer. A
//     derived host drops its own holders of the client and calls `ReleaseConnectionClient`
//     first in its destructor, so the client (and its IPC library, whose callbacks it waits
//     for) is gone before any member of either class goes.
#pragma once

#include <memory>
#include <mutex>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storageWatcher.h"
#include "tlmConnection/tlmConnectionClient.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::userSessionMonitorHost {

enum class SessionLogState : int {
  NeverStarted = 0,
  Running = 1,
  Stopped = 2,
};

class TlmUserSessionMonitorHost {
 public:
  static constexpr const char* kAgentName = "kv7orsku";

  TlmUserSessionMonitorHost() = default;
  virtual ~TlmUserSessionMonitorHost();
  TlmUserSessionMonitorHost(const TlmUserSessionMonitorHost&) = delete;
  TlmUserSessionMonitorHost& operator=(const TlmUserSessionMonitorHost&) = delete;

  virtual TlmStatus Init(const quelt::PlatformString& configDir, bool testMode);
  // Blocks while the agent runs.
  virtual TlmStatus StartRunning() = 0;
  // Any thread.
  virtual TlmStatus StopRunning() = 0;
  virtual void SetConnectionClient(std::shared_ptr<TlmConnectionClient> client);
  virtual void OnConnectionClosed(TlmConnectionClient::StreamPtr stream);
  virtual void OnIpcEvent(std::shared_ptr<TlmMsg> msg) = 0;

  SessionLogState GetSessionLogState() const;

 protected:
  TlmStatus StartLogger();
  void StopLogger();
  // Drops the host's reference to the client; the last one stops its IPC library.
  void ReleaseConnectionClient();

  std::shared_ptr<TlmConnectionClient> m_connectionClient;
  bool m_testMode = false;

 private:
  void OnSessionLogSwitch();

  mutable std::mutex m_logMutex;
  SessionLogState m_logState = SessionLogState::NeverStarted;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_watcher;
  quelt::SignalConnection m_watchConnection;
};

}  // namespace telemetry::userSessionMonitorHost
