// The daemon's one Endpoint Security client: it creates the client, subscribes to process exec
// and exit, login-window lock and unlock and authentication, and hands every message to one of
// three signals.
//
// Contract:
//  1. One instance per process through GetInstance; the first call's logger group is used.
//     (Tests construct their own with an executor of their choosing.) Taking the instance does
//     not start it; a monitor that never starts never emits.
//  2. Start (state Stopped -> Running) needs readable entitlements (CheckEntitlement; its
//     status is returned and the state stays Stopped) and arms the client task at once: the
//     client is made on the executor, so Start succeeds before the client exists. Start in
//     another state, or Stop when not Running, logs and returns InvalidState.
//  3. The client task runs on the executor with the monitor's mutex held. Running: it makes the
//     client; "not permitted" (the user has not approved yet) tries again after
//     GetRetryInterval (60 s for the first ten refusals since Start, then 600 s), without end;
//     any other failure leaves the monitor Running without a client until Stop. Stopping: it
//     deletes the client and wakes Stop.
//  4. Stop re-arms the client task at once, waits until it has deleted the client, closes the
//     task's timer without holding the mutex, and returns to Stopped with the refusal count 0.
//     Each Start makes a timer of its own, so a monitor may be started again after a stop.
//  5. Messages arrive on the client's delivery queue and are routed without the mutex: exec and
//     exit become an EsProcess on the process signal, lock and unlock a _sessionEventData on the
//     user-action signal, authentication the message itself (valid only during the call) on the
//     auth signal. Bad messages are logged and dropped. Handlers run synchronously on that
//     queue and must not block it.
//  6. Subscriptions neither lock the monitor nor depend on its state; resetting the returned
//     connection disconnects (waiting for a running handler).
//  7. Destruction closes the timer and deletes a remaining client, waiting for a message
//     handler that runs; no handler runs afterwards.
#pragma once

#include <EndpointSecurity/EndpointSecurity.h>
#include <bsm/libbsm.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/platformString.h"
#include "base/signal.h"
#include "base/uniqueAny.h"
#include "log/logger.h"
#include "log/groupMember.h"
#include "log/loggerGroup.h"
#include "macos/utils/certUtils.h"
#include "sessionMonitor/sessionTypes.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

// One process exec or exit. Immutable once emitted.
struct EsProcess {
  uint32_t eventType = 0;  // ES_EVENT_TYPE_NOTIFY_EXEC (9) or ES_EVENT_TYPE_NOTIFY_EXIT (15)
  int32_t pid = 0;
  int32_t ppid = 0;
  uint32_t euid = 0;
  quelt::PlatformString path;  // exec: the new image; exit: the exiting image; may be empty
  uint64_t startTime = 0;      // microseconds since 1970
  uint64_t exitTime = 0;       // exit only: the message time in microseconds since 1970
};

enum class EsMonitorState : uint32_t {
  Stopped = 0,
  Running = 1,
  Stopping = 2,
};

enum class EsClientResult : uint32_t {
  Created = 0,  // the client exists and is subscribed
  Retry = 1,    // not permitted yet
  Failed = 2,   // given up
};

class ESMonitor {
 public:
  using ProcessHandler = std::function<void(const std::shared_ptr<const EsProcess>&)>;
  using UserActionHandler = std::function<void(const _sessionEventData&)>;
  using AuthHandler = std::function<void(const es_message_t*)>;

  static constexpr const char* kLoggerName = "telemetry::macos::esMonitor";

  static std::shared_ptr<ESMonitor> GetInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);

  // An empty executor means the daemon's shared one (TlmTask::GetExecutor).
  explicit ESMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                     std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  virtual ~ESMonitor();
  ESMonitor(const ESMonitor&) = delete;
  ESMonitor& operator=(const ESMonitor&) = delete;

  virtual TlmStatus Start();
  virtual TlmStatus Stop();
  virtual quelt::SignalConnection SubscribeProcessEvent(ProcessHandler handler);
  virtual quelt::SignalConnection SubscribeUserActionEvent(UserActionHandler handler);
  virtual quelt::SignalConnection SubscribeAuthEvent(AuthHandler handler);

  // Replaces the entitlement reader; to be called before Start.
  void SetCertUtils(std::shared_ptr<CertUtils> certUtils);

 protected:
  // The steps of the start-up and the message handling. CreateEsClient and DestroyEsClient run
  // with m_mutex held.
  virtual EsClientResult CreateEsClient();
  virtual void DestroyEsClient();
  virtual TlmStatus CheckEntitlement();
  virtual int32_t GetPid(const audit_token_t& token) const;
  virtual uint32_t GetEuid(const audit_token_t& token) const;
  virtual std::chrono::nanoseconds GetRetryInterval() const;

  // Routes one message (on the client's queue).
  void OnESMessageCallback(const es_message_t* message);

  const std::shared_ptr<quelt::log::Logger>& Log() const { return m_log.Get(); }

 private:
  struct ClientPolicy {
    static es_return_t Delete(es_client_t* client) { return es_delete_client(client); }
  };
  using UniqueClient = quelt::unique_any_t<quelt::unique_storage<quelt::unique_storage_policy<
      es_client_t*, decltype(&ClientPolicy::Delete), &ClientPolicy::Delete>>>;

  void OnESClientTask();
  void OnProcessEventCallback(const es_message_t* message);
  void OnUserActionEventCallback(const es_message_t* message);

  quelt::log::GroupMember m_log;
  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;

  std::mutex m_mutex;
  UniqueClient m_client;                           // guarded by m_mutex
  EsMonitorState m_state = EsMonitorState::Stopped;  // guarded by m_mutex
  uint32_t m_retryCount = 0;                       // guarded by m_mutex
  bool m_clientGone = false;                       // guarded by m_mutex: Stop's wake-up
  std::condition_variable m_stopCondition;
  quelt::task::TimerTask m_clientTask;             // set by Start, closed by Stop
  std::shared_ptr<CertUtils> m_certUtils;          // guarded by m_mutex

  quelt::Signal<const std::shared_ptr<const EsProcess>&> m_processSignal;
  quelt::Signal<const _sessionEventData&> m_userActionSignal;
  quelt::Signal<const es_message_t*> m_authSignal;
};

}  // namespace telemetry::macos
