// The analytics mode of the daemon and its subscribers.
//
// The local configuration derives the mode from the local disablement switch (see
// "disablementMonitor/disablementMonitor.h"): 3 "Disabled" while the switch is on, 1 "ZOL"
// while it is off; 0 "<Not Configured>" until the first start (and for good without a
// configuration holder). The loopback forwarder writes records only in mode 1; the
// device-agent connector starts on mode 1 and stops on any other.
//
// Contract:
//  1. States: 0 stopped, 1 started, 2 stopping, 3 starting. `Start` only from 0 and `Stop`
//     only from 1, otherwise 2 "InvalidState" and nothing changes. The first start always sets
//     the mode from the switch; a stop keeps the last mode.
//  2. Every change of the mode is delivered to the subscribers later, on the shared executor,
//     one change at a time in the order of the changes, never under the local configuration's
//     lock, so a subscriber may call `GetQuorvMode`. Subscribing delivers nothing: read the
//     current mode with `GetQuorvMode`.
//  3. Any thread may call any operation. `SetQuorvMode` and `OnConfigChangeCb` are called with
//     the lock held (by `Start` and by the monitor's callback); the lock may be held while the
//     monitor's lock is taken, never the other way round. `Start` and `Stop` do not hold the
//     lock while they start or stop the monitor, whose notifications take it.
//  4. Destruction disconnects from the monitor first (waiting for a running callback), then
//     drops mode changes not yet delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/signal.h"
#include "disablementMonitor/disablementMonitor.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "quorvLocalConfig/quorvMode.h"
#include "tlmConfig/tlmConfig.h"
#include "tlmStatus/tlmStatus.h"
#include "tlmTask/taskQueue.h"

namespace telemetry {

class QuorvLocalConfig {
 public:
  using Callback = std::function<void(QuorvMode mode)>;
  using Lock = std::unique_lock<std::mutex>;

  enum State : uint32_t { Stopped = 0, Started = 1, Stopping = 2, Starting = 3 };

  // The platform's local configuration over the holder's feature settings; without a holder
  // there is no disablement monitor.
  static std::shared_ptr<QuorvLocalConfig> CreateInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
      const std::shared_ptr<TlmConfig>& config);

  virtual ~QuorvLocalConfig();
  QuorvLocalConfig(const QuorvLocalConfig&) = delete;
  QuorvLocalConfig& operator=(const QuorvLocalConfig&) = delete;

  quelt::SignalConnection Subscribe(const Callback& callback);

  virtual QuorvMode GetQuorvMode() const;
  // Records `mode` and queues its delivery; nothing when it is the current mode. Call with
  // the lock held.
  virtual void SetQuorvMode(QuorvMode mode);
  virtual TlmStatus Start() = 0;
  virtual TlmStatus Stop() = 0;
  // Derives the mode from the monitor; call with the lock held.
  virtual void OnConfigChangeCb() = 0;

  // The logger "telemetry::LocalConfig".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

 protected:
  QuorvLocalConfig(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                   std::shared_ptr<DisablementMonitor> monitor);

  mutable std::mutex m_mutex;
  uint32_t m_state = Stopped;                   // guarded by m_mutex
  QuorvMode m_mode = QuorvMode::NotConfigured;  // guarded by m_mutex
  quelt::Signal<QuorvMode> m_signal;
  const std::shared_ptr<DisablementMonitor> m_monitor;  // may be empty
  quelt::SignalConnection m_monitorConnection;          // guarded by m_mutex
  std::unique_ptr<TaskQueue<QuorvMode>> m_queue;
};

namespace posix {

class QuorvLocalConfigPosix final : public QuorvLocalConfig {
 public:
  // `monitor` may be empty: then start and stop only change the state.
  QuorvLocalConfigPosix(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                        std::shared_ptr<DisablementMonitor> monitor);
  ~QuorvLocalConfigPosix() override;

  TlmStatus Start() override;
  TlmStatus Stop() override;
  void OnConfigChangeCb() override;
};

}  // namespace posix

}  // namespace telemetry
