// The per-user session agent's host on macOS (beyond tlmUserSessionMonitorHost.h): one
// instance per user, the application's event loop, and the daemon's queries.
//
// Contract:
//  1. `Init` runs the base's (its failure is logged as "Failed to init user session monitor for
//     error {}" and returned), then takes the lock file (sessionAgentQueries.h: LockFilePath,
//     LockFile): "Another instance is already running." when another process holds it, "Failed
//     to open lock file." or "Failed to lock file." otherwise, then "Failed to lock the lock
//     file." and -1 (exit status 255). With the lock it makes the application and the Wi-Fi
//     querier, both over the connection client: 0.
//  2. `StartRunning` (main thread) gives 1 when a part is missing ("userSessionApp is nullptr.",
//     "connectionClient is nullptr.", "dot11PropertyQuerier is nullptr."); otherwise it runs the
//     application until it exits, then releases the lock (the file stays) and gives 0.
//  3. `StopRunning` (any thread) asks a running application to exit; otherwise it does nothing.
//     A closed connection stops the agent the same way.
//  4. `OnIpcEvent` (IPC library's queue) hands op 30 to the querier and then to the application
//     while the application runs; anything else, and anything before the loop runs, is dropped.
//  5. One mutex guards the running flag, the application, the querier and the lock descriptor.
//     `StartRunning` releases it while the loop runs; `OnIpcEvent` holds it while the query is
//     answered. The destructor closes the lock descriptor.
#pragma once

#include <memory>
#include <mutex>

#include "tlmUserSessionMonitorHost/sessionAgentQueries.h"
#include "tlmUserSessionMonitorHost/tlmUserSessionApp.h"
#include "tlmUserSessionMonitorHost/tlmUserSessionMonitorHost.h"

namespace telemetry::userSessionMonitorHost::macos {

class TlmUserSessionMonitorHostMacos : public TlmUserSessionMonitorHost {
 public:
  TlmUserSessionMonitorHostMacos() = default;
  ~TlmUserSessionMonitorHostMacos() override;

  TlmStatus Init(const quelt::PlatformString& configDir, bool testMode) override;
  TlmStatus StartRunning() override;
  TlmStatus StopRunning() override;
  void OnIpcEvent(std::shared_ptr<TlmMsg> msg) override;

  // What `Init` takes (LockFilePath() unless set before it).
  void SetLockFilePathForTesting(std::string path);
  // The application made by `Init` (null before).
  std::shared_ptr<TlmUserSessionApp> GetApp() const;

 private:
  bool LockFile();
  void UnlockFile();

  mutable std::mutex m_mutex;
  bool m_running = false;
  std::shared_ptr<TlmUserSessionApp> m_app;
  std::shared_ptr<Dot11PropertyQuerier> m_querier;
  int m_lockFd = -1;
  std::string m_lockFilePath;
};

}  // namespace telemetry::userSessionMonitorHost::macos
