// The connector to the device-agent app, which knows the enrolled user and whether analytics
// are enabled for the machine.
//
// On this platform the daemon has no channel to the app: the connector's enabled status
// follows the analytics mode (it starts on mode 1 "ZOL", setting the status to 1 "Enabled",
// and stops on any other mode, keeping the status), it publishes the gauge "wendle_status"
// (always 0 here) and offers subscriptions to status changes. It also reads, parses and saves
// the agent's cached configuration file, which nothing on this platform calls.
//
// Contract:
//  1. Always held by a shared pointer (`CreateInstance`); the mode callback holds only a weak
//     reference, so a destroyed connector is not called.
//  2. One lock guards the state, the enabled status, the configuration and the gauge's switch.
//     `Start` and `Stop` run on the shared executor that delivers mode changes and at shutdown
//     on the stopping thread; any thread may read the status.
//  3. A change of the enabled status is notified to the subscribers after the lock is released,
//     on the thread that changed it: subscribers that decide on the status (the loopback
//     forwarder) re-evaluate then, whichever of the two mode subscribers ran first.
//  4. Personal data (the enrolled user's e-mail address, the device identifier) never reaches a
//     log line in the clear. The agent's refresh token is kept only protected with the daemon's
//     token key; when it cannot be protected it is not kept at all.
//  5. The cached configuration file holds personal data: it is written with mode 0600 through a
//     temporary file renamed over the old one.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "metrics/metricManager.h"
#include "quorvLocalConfig/quorvLocalConfig.h"
#include "systemInfo/systemInfo.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventTypes.h"

namespace telemetry {

enum class EnabledStatusByWendle : int32_t {
  Unknown = 0,
  Enabled = 1,
  Disabled = 2,
};

// "Unknown", "Enabled", "Disabled"; any other value "<Unknown>".
std::string_view ToString(EnabledStatusByWendle status) noexcept;

// Commands for the device agent; none is supported on this platform.
enum class WendleConnectorCmdType : uint32_t {
  RefreshConfig = 1,
};

// The configuration received from the device agent.
struct WendleConfig {
  // The agent's refresh token, protected with the token key; empty when there is none.
  quelt::PlatformString m_refreshToken;
  quelt::PlatformString m_enrolledUserEmail;
  int32_t m_deviceOwnership = std::numeric_limits<int32_t>::min();  // min: none
  TlmTimePoint m_awayTime = TlmTimePoint::min();                    // min: none
  TlmTimePoint m_lastUpdateTime = TlmTimePoint::min();              // min: none
};

namespace wendleConnectorConfig {
extern const quelt::config::options::DeclareOption<int> WendleUnrepsonseDurationThreshold;
extern const quelt::config::options::DeclareOption<const char*> WendleConfigPath;
extern const quelt::config::options::DeclareOption<const char*> WendlePipeName;
extern const quelt::config::options::DeclareOption<bool> MetricEnabled;
}  // namespace wendleConnectorConfig

class WendleConnector : public std::enable_shared_from_this<WendleConnector> {
 public:
  using StatusCallback = std::function<void(EnabledStatusByWendle status)>;
  using Lock = std::unique_lock<std::mutex>;
  using GaugeFamily = MetricFamily<Gauge<int64_t>>;

  enum State : uint32_t { Stopped = 0, Started = 1, Stopping = 2 };

  // Age from which a cached configuration counts as expired.
  static constexpr std::chrono::seconds kConfigExpiry{2592000};

  static std::shared_ptr<WendleConnector> CreateInstance(
      const std::shared_ptr<quelt::config::Storage>& settings,
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
      const std::shared_ptr<QuorvLocalConfig>& localConfig,
      const std::shared_ptr<SystemInfo>& systemInfo,
      const std::shared_ptr<MetricManager>& metricManager);

  virtual ~WendleConnector();
  WendleConnector(const WendleConnector&) = delete;
  WendleConnector& operator=(const WendleConnector&) = delete;

  virtual TlmStatus Start() = 0;
  virtual TlmStatus Stop() = 0;
  // Subscribers with `all` false get the changes the connector notifies to everybody;
  // subscribers with `all` true get every notification.
  virtual quelt::SignalConnection Subscribe(const StatusCallback& callback, bool all);
  virtual TlmStatus RequestWendleCmd(WendleConnectorCmdType command);
  virtual void RefreshWendleConfig() = 0;

  // Starts on mode 1 and stops on any other mode.
  void SubscribeQuorvMode(const std::shared_ptr<QuorvLocalConfig>& localConfig);
  void OnQuorvModeChange(QuorvMode mode);
  void NotifySubscribers(EnabledStatusByWendle status, bool notifyAll);
  EnabledStatusByWendle GetEnabledStatus() const;
  // Waits until a stopping connector has stopped; true when it was stopping.
  bool WaitToStopped(Lock& lock);

  // The cached configuration file.
  TlmStatus LoadAndHandleWendleConfig(bool& changed);
  bool ParseWendleConfig(const quelt::PlatformString& text, WendleConfig& config);
  TlmStatus SaveWendleConfig();

  WendleConfig GetWendleConfig() const;
  int64_t GetUnresponseDurationThreshold() const { return m_unresponseThreshold; }
  const std::shared_ptr<GaugeFamily>& GetStatusMetric() const { return m_statusMetric; }

  // The logger "telemetry::WendleConnector".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

 protected:
  WendleConnector(const std::shared_ptr<quelt::config::Storage>& settings,
                  const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                  std::shared_ptr<SystemInfo> systemInfo,
                  const std::shared_ptr<MetricManager>& metricManager);

  // Sets the status under the held lock; true when it changed.
  bool SetEnabledStatus(EnabledStatusByWendle status);
  void SetConfigPath(quelt::PlatformString path);

  std::shared_ptr<quelt::config::OptionStorage> m_options;
  mutable std::mutex m_mutex;
  std::condition_variable m_stopped;
  uint32_t m_state = Stopped;                                              // guarded by m_mutex
  EnabledStatusByWendle m_enabledStatus = EnabledStatusByWendle::Unknown;  // guarded by m_mutex
  WendleConfig m_config;                                                   // guarded by m_mutex
  std::shared_ptr<GaugeFamily> m_statusMetric;
  quelt::PlatformString m_configPath;  // guarded by m_mutex; nothing sets it on this platform
  int64_t m_unresponseThreshold = 0;
  quelt::SignalConnection m_modeConnection;
  const std::shared_ptr<SystemInfo> m_systemInfo;
  std::shared_ptr<quelt::config::StorageWatcher> m_metricWatcher;
  quelt::SignalConnection m_metricConnection;
  quelt::Signal<EnabledStatusByWendle> m_statusSignal;     // subscribers without the all flag
  quelt::Signal<EnabledStatusByWendle> m_statusSignalAll;  // subscribers with it
};
}  // namespace telemetry

TLM_NAMED_ENUM_FORMATTER(telemetry::EnabledStatusByWendle);
