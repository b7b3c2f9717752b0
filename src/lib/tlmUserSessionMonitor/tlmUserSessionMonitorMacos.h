// The daemon's manager of the per-user session agents on macOS (beyond tlmUserSessionMonitor.h):
// it loads the agent's launchd job in the console user's session, unloads it again, keeps
// which agent stream belongs to which user, and sends the requests of the daemon's components
// to the console user's agent.
//
// Contract:
//  1. `Init` trusts the agent only when its executable (g_tlmuPath) passes the code-signature
//     check (CertUtils::VerifyCodesign).
//  2. Platform work (the session monitor running, the manager started): the server listens, the
//     agent is unloaded for every local user and for every user it was loaded for, then loaded
//     for the console user. A log-on or switch to another user loads it for that user too
//     (the earlier one's stays loaded); a log-off only forgets the current user. When the
//     session monitor stops, and at `Stop`, the server stops and the agent is unloaded for the
//     same users; the streams are forgotten.
//  3. launchctl: "/bin/launchctl asuser <uid> /bin/launchctl load|unload -w <job>" run directly
//     (no shell, CommandRunner) with at most kLaunchctlTimeout, only while the daemon runs as
//     root and never for root or an unknown user. Success is exit code 0; anything else is
//     logged with its status, exit code and output. Built-in paths are relocated under
//     TLM_ROOT (quelt::FixedPath). The commands run with the mutex held.
//  4. Streams: an agent's op 21 makes the manager Ready and maps the stream to the user its
//     socket's credentials name (the user id the kernel gave, through UserUtils), never to a
//     name the agent chose. A user's newer stream replaces the older in the user's entry; the
//     older one's close leaves the newer entry alone. A closed stream is forgotten; the state
//     stays Ready.
//  5. For requesters (the network tracker's in-session monitor), from their own threads:
//     `WaitForSessionMonitorReady` (0 once Ready, Timeout after kReadyWait; every waiter wakes
//     on the first op 21, and with InvalidState at `EndWaits`, after which none waits), `GetStreamForCurrentUser` (the console user's stream now, NotFound
//     without one), `SendRequestToMonitor` (a request on that stream answered within 1 second:
//     the answer, InvalidState before Ready, the server's status otherwise). They must not be
//     called from a message handler of the manager (tlmUserSessionMonitor.h, 4).
//  6. `IsFromCurrentUser(msg)`: whether a message arrived on the stream that is the console
//     user's agent's now (by the socket's credentials, rule 4). Any thread, message handlers
//     included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/expected.h"
#include "base/platformString.h"
#include "macos/utils/userUtils.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitor.h"

namespace telemetry::macos {

// The agent's launchd job.
inline constexpr const char* s_launchServicePath = "/Library/LaunchAgents/com.kv7.kv7orsku.plist";
inline constexpr const char* kLaunchctlPath = "/bin/launchctl";

class TlmUserSessionMonitorMacos : public TlmUserSessionMonitor {
 public:
  static constexpr std::chrono::milliseconds kReadyWait{10000};
  static constexpr std::chrono::milliseconds kLaunchctlTimeout{10000};

  // An empty `userUtils` means the platform's.
  TlmUserSessionMonitorMacos(const std::shared_ptr<quelt::config::Storage>& settings,
                             const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                             std::shared_ptr<SessionMonitor> sessionMonitor,
                             std::shared_ptr<UserUtils> userUtils = nullptr);
  ~TlmUserSessionMonitorMacos() override;

  virtual quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> SendRequestToMonitor(
      const quelt::PlatformString& streamName, TlmOpCode op, std::string_view body);
  virtual quelt::expected<quelt::PlatformString, TlmStatus> GetStreamForCurrentUser();
  virtual TlmStatus WaitForSessionMonitorReady();
  virtual bool IsFromCurrentUser(const TlmMsg& msg);
  void EndWaits() override;

  // How long WaitForSessionMonitorReady waits (kReadyWait).
  void SetReadyWaitForTesting(std::chrono::milliseconds wait);

 protected:
  TlmStatus StartMonitorImpl() override;
  TlmStatus StopMonitorImpl() override;
  void StartSessionMonitorForAllUsers() override;
  void StartSessionMonitorForUser(uint32_t uid) override;
  void HandleMessageFromMonitor(std::shared_ptr<TlmMsg> msg) override;
  void HandleStreamClose(const quelt::PlatformString& streamName) override;
  void SessionMonitorEventCallback(SessionEventType type,
                                   const std::shared_ptr<SessionObject>& session) override;
  TlmStatus ValidateInSessionApp() override;

  // With the mutex held.
  void StartSessionMonitorForUser(const quelt::PlatformString& userName);
  void StopSessionMonitorForUser(const quelt::PlatformString& userName);
  void StopSessionMonitorForUser(uint32_t uid);
  void StopSessionMonitorForAllUsers();
  void RemoveStreamForUser(const quelt::PlatformString& userName);

 private:
  // Runs launchctl's `verb` ("load" or "unload") for the user; true when it exited with 0.
  bool RunLaunchctl(uint32_t uid, std::string_view verb);

  const std::shared_ptr<UserUtils> m_userUtils;
  // Guarded by the base's mutex; the two maps change together.
  std::unordered_map<quelt::PlatformString, quelt::PlatformString> m_userToStream;
  std::unordered_map<quelt::PlatformString, quelt::PlatformString> m_streamToUser;
  quelt::PlatformString m_currentUser;
  // The user ids the agent was loaded for and not unloaded since.
  std::set<uint32_t> m_loadedUids;
  std::condition_variable m_readyCondition;
  std::chrono::milliseconds m_readyWait{kReadyWait};
  bool m_waitsEnded = false;  // guarded by the base's mutex
};

}  // namespace telemetry::macos
