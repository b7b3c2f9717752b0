// The daemon's application object: it owns every long-lived component, creates them in `Init`,
// starts them in `Start` and stops them in `Stop`, always in one fixed order.
//
// Calling order (the daemon's entry does this): construction, `Init`; when it succeeded
// `Start`; then `Stop` once, at once when `Start` failed, else when the main run loop has
// ended; then destruction. There is no state variable: `Init`, `Start` and `Stop` are each
// called once in the life of the process.
//
//  - `Init` opens, in this order, the configuration holder, log management (with the console
//    when the console flag is given), metrics, crash dumps, the token key, transactions, the
//    tracker register, the analytics local configuration, system information, the connector,
//    the application's option storage "TlmAppOptions" and the remote server. A failing step
//    returns its status at once; a remote server that fails to initialise is logged and `Start`
//    fails later instead.
//  - `Start` starts metrics (result not examined), system information, the local configuration,
//    the monitors, transactions and the tracker register, creates the trackers and forwarders
//    whose switches are on, starts the remote server and completes the start; the first failing
//    step ends it with its status. Nothing is undone on a failure.
//  - `Stop` runs every step whatever the earlier ones returned: the remote server, the tracker
//    register, the monitors, the local configuration, the connector, transactions, system
//    information and metrics, then the protobuf library. It returns the first failure among the
//    register, transactions and system information, or Success.
//  - Each switch is read when the step that needs it runs. A component that this build does not
//    have is not created; when its switch is on the application logs
//    "<name> is not available on this platform".
//
// Threads: every method runs on the main thread; the object has no lock of its own. The
// components run their own threads, queues and timers. All lines it logs go through its logger
// "telemetry::App" (`TlmAppDiag::s_logger`), which `Init` adds to the daemon's logger group.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/flags.h"
#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmApp/tlmAppConfig.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class TrackerRegister;
class RemoteServer;
class QuorvLocalConfig;
class SessionMonitor;
class ProcessMonitor;
class SystemInfo;
class WendleConnector;
class TransactionController;
class TlmUserSessionMonitor;
class MetricManager;

enum class TlmAppFlag : uint32_t {
  Console = 1,  // log output goes to standard output too
};

using TlmAppFlags = quelt::Flags<TlmAppFlag>;

struct TlmAppDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class TlmApp {
 public:
  TlmApp();
  virtual ~TlmApp();
  TlmApp(const TlmApp&) = delete;
  TlmApp& operator=(const TlmApp&) = delete;

  TlmStatus Init(const quelt::PlatformString& configDir, TlmAppFlags flags,
                 std::string_view version, std::string_view commandLine);
  // Defines the application's options (tlmAppConfig) in `options`, in the order of the table.
  void DefineOptions(std::shared_ptr<quelt::config::OptionStorage> options);
  // Creates and initialises the remote server when "RemoteServer/Enabled" is on.
  TlmStatus InitRemoteServer();
  TlmStatus Start();
  TlmStatus Stop();

  virtual TlmStatus RegisterTrackers();
  virtual TlmStatus RegisterForwarders();
  // The platform-independent monitors: session, process and user-session.
  virtual TlmStatus StartMonitors();
  virtual TlmStatus StopMonitors();
  // The last step of `Start`; does nothing.
  virtual TlmStatus CompleteStart();

 protected:
  // A switch of the option storage; its default before `Init` made the storage.
  bool IsEnabled(const quelt::config::options::DeclareOption<bool>& option);
  int32_t ReadInt(const quelt::config::options::DeclareOption<int>& option);
  // The OS major version of the system information; 0 without it.
  uint32_t GetOSMajorVer() const;
  // Logs that `component` cannot be created here.
  static void LogNotAvailable(std::string_view component);

  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<TrackerRegister> m_trackerRegister;
  std::shared_ptr<RemoteServer> m_remoteServer;
  std::shared_ptr<QuorvLocalConfig> m_quorvLocalConfig;
  std::shared_ptr<SessionMonitor> m_sessionMonitor;
  std::shared_ptr<ProcessMonitor> m_processMonitor;
  std::shared_ptr<SystemInfo> m_systemInfo;
  std::shared_ptr<WendleConnector> m_wendleConnector;
  std::shared_ptr<TransactionController> m_transactionController;
  std::shared_ptr<TlmUserSessionMonitor> m_userSessionMonitor;
  std::shared_ptr<MetricManager> m_metricManager;
};

}  // namespace telemetry
