// The daemon's manager of the per-user session agents, platform-neutral half: the agents' IPC
// server at `g_userSessionMonitorGUID`, following the console session monitor to start and stop
// the platform's work (launching the agents, TlmUserSessionMonitorMacos), and the subscribers
// that receive what the agents send on their own.
//
// Contract:
//  1. Lifecycle: construct through CreateInstance (the platform's manager), `Init`, `Start`,
//     `Stop`. States (TlmUserSessionMonitorState): Created -> Init -> Initialized -> Start ->
//     Pending -> (session monitor running, platform work started) Running -> (an agent's op 21
//     `TlmOnMonitorReady`) Ready; `Stop` returns to Initialized, the session monitor stopping
//     returns Running and Ready to Pending. Ready never goes back to Running while started.
//  2. `Init` checks the agent's executable first: its status (Unexpected) when the agent cannot
//     be trusted, and nothing else happens (the state stays Created). Otherwise it makes the IPC
//     server and returns that server's `Init` status (the state becomes Initialized only on
//     success). InvalidState in any state but Created. The flag ("TestMode") is handed to the
//     server, which opens nothing with it: peers are always checked.
//  3. `Start` subscribes to the session monitor and, when it runs already, starts the platform
//     work: 0, or that work's failure (the state stays Pending, so the session monitor's next
//     running status retries). InvalidState unless Initialized. `Stop` unsubscribes, stops the
//     platform work and the server: 0 also when there was nothing to stop.
//  4. Subscribers: `SubscribeMessage` needs at least one handler (else InvalidParam); keys are
//     1, 2, ...; a key that is subscribed already gives AlreadyExists and is left unchanged.
//     Message handlers receive every agent message but the readiness announcement (op 19
//     `TlmToServiceMessage` in practice) synchronously on the IPC library's thread that
//     delivered it, without any lock of this class held; they may call the send operations.
//     Status handlers are kept but never called. `UnSubscribeMessage` is 0 for any key; after it
//     returns the handlers are not running and are never called again.
//  5. Sends: `SendMessageToMonitor` (one stream, by its full name) and `SendMessageToAllMonitors`
//     send without waiting, while Running or Ready, to agents that announced themselves ready;
//     requests that want an answer go through the platform's `SendRequestToMonitor`.
//  6. Threads: `Init`, `Start` and `Stop` from the application's thread; callbacks from the
//     session monitor's and the IPC library's threads; subscriptions and sends from any thread.
//     One mutex guards the state and everything the platform half keeps; it is never held
//     while a subscriber runs, while the session monitor is subscribed to or left, or while the
//     server stops.
//  7. Destruction stops nothing (the owner calls `Stop`); callbacks that arrive afterwards do
//     nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "aclMgr/aclMgr.h"
#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/groupMember.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "sessionMonitor/sessionMonitor.h"
#include "tlmConnection/tlmConnectionServer.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

namespace tlmUserSessionMonitorConfig {
// Kept for the installer; nothing reads it.
inline constexpr quelt::config::options::DeclareOption<const char*> InstallPath{
    "TlmUserSessionMonitor/InstallPath", ""};
}  // namespace tlmUserSessionMonitorConfig

enum class TlmUserSessionMonitorState : uint32_t {
  Created = 0,
  Initialized = 1,
  Stopping = 2,
  Pending = 3,
  Running = 4,
  Ready = 5,
};

class TlmUserSessionMonitor : public std::enable_shared_from_this<TlmUserSessionMonitor> {
 public:
  using MessageHandler = std::function<void(std::shared_ptr<TlmMsg>)>;
  using StatusHandler = std::function<void(uint32_t)>;

  // One subscription; destroying it disconnects both handlers.
  struct SubscriberInfo {
    uint32_t id = 0;
    quelt::SignalConnection messageConnection;
    quelt::SignalConnection statusConnection;
  };

  static constexpr const char* kLoggerName = "telemetry::TlmUserSessionMonitor";

  // The platform's manager (macOS: TlmUserSessionMonitorMacos).
  static std::shared_ptr<TlmUserSessionMonitor> CreateInstance(
      const std::shared_ptr<quelt::config::Storage>& settings,
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
      std::shared_ptr<SessionMonitor> sessionMonitor);

  TlmUserSessionMonitor(const std::shared_ptr<quelt::config::Storage>& settings,
                        const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                        std::shared_ptr<SessionMonitor> sessionMonitor);
  virtual ~TlmUserSessionMonitor();
  TlmUserSessionMonitor(const TlmUserSessionMonitor&) = delete;
  TlmUserSessionMonitor& operator=(const TlmUserSessionMonitor&) = delete;

  virtual TlmStatus Init(bool testMode);
  virtual TlmStatus Start();
  virtual TlmStatus Stop();
  virtual TlmStatus SubscribeMessage(MessageHandler onMessage, StatusHandler onStatus,
                                     uint32_t& key);
  virtual TlmStatus UnSubscribeMessage(uint32_t key);
  virtual void SendMessageToMonitor(const quelt::PlatformString& streamName, TlmOpCode op,
                                    std::string_view body);
  virtual void SendMessageToAllMonitors(TlmOpCode op, std::string_view body);
  // The daemon stops: every requester's wait for the manager ends at once, and so does every
  // later one. Any thread; called before the components that wait are stopped.
  virtual void EndWaits() {}

  TlmUserSessionMonitorState GetState() const;
  // The access manager the server takes at `Init` instead of its own (tests).
  void SetAclMgrForTesting(std::shared_ptr<AclMgr> aclMgr);

 protected:
  using Lock = std::unique_lock<std::mutex>;

  // The platform's work. StartMonitorImpl and StopMonitorImpl are called without the mutex.
  virtual TlmStatus StartMonitorImpl() = 0;
  virtual TlmStatus StopMonitorImpl() = 0;
  virtual void StartSessionMonitorForAllUsers() = 0;
  virtual void StartSessionMonitorForUser(uint32_t uid) = 0;
  // The server's callbacks, on the IPC library's threads, without the mutex.
  virtual void HandleMessageFromMonitor(std::shared_ptr<TlmMsg> msg) = 0;
  virtual void HandleStreamClose(const quelt::PlatformString& streamName) = 0;
  // The session monitor's callbacks, without the mutex.
  virtual void SessionMonitorStatusCallback(bool running);
  virtual void SessionMonitorEventCallback(SessionEventType type,
                                           const std::shared_ptr<SessionObject>& session) = 0;
  // 0 when the agent's executable can be trusted, else Unexpected.
  virtual TlmStatus ValidateInSessionApp() = 0;

  // Running or Ready; with the mutex held.
  bool Started() const;
  // Calls every message handler with `msg`; without the mutex.
  void RaiseMessage(const std::shared_ptr<TlmMsg>& msg);
  const std::shared_ptr<quelt::log::Logger>& Log() const { return m_log.Get(); }

  // Guards everything below and the platform half's members.
  mutable std::mutex m_mutex;
  TlmUserSessionMonitorState m_state = TlmUserSessionMonitorState::Created;
  std::shared_ptr<TlmConnectionServer> m_ipcServer;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  const std::shared_ptr<SessionMonitor> m_sessionMonitor;

 private:
  quelt::log::GroupMember m_log;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<AclMgr> m_aclMgrForTesting;
  uint32_t m_sessionSubscriptionKey = 0;
  uint32_t m_lastSubscriberKey = 0;
  std::list<std::shared_ptr<SubscriberInfo>> m_subscribers;
  quelt::Signal<const std::shared_ptr<TlmMsg>&> m_messageSignal;
  quelt::Signal<uint32_t> m_statusSignal;
};

}  // namespace telemetry
