// The daemon's metric registry: named metric families, written to the log at a fixed interval.
//
// Behaviour:
//  1. `Start` arms a one-shot timer of "Metrics/MetricLogInterval" seconds (300 to 86400,
//     default 1800) when "Metrics/MetricLogEnabled" (default true) is on. When it fires, the
//     text of every non-empty enabled family is logged at info as "VASQ metric:" and a line
//     feed before it, and the timer is armed again with the interval read then. So the first
//     metric line comes one interval after `Start`, not at `Start`; nothing is logged when all
//     families are empty.
//  2. A change of either option (seen through a storage watcher) re-arms the timer at once with
//     the new interval, counting from the change, or stops it when the option went off.
//  3. `Stop` disarms the timer; a log run already going ends without re-arming. `Start` after
//     `Stop` arms again. Both do nothing when already in that state.
//  4. Families are kept, in registration order, until the manager is destroyed; they cannot be
//     removed.
//
// Threads and locks: one mutex serialises `Start`, `Stop`, `AddMetricFamily`, the timer's run
// and the option handler; the timer and the watcher call back on the shared executor's threads
// and may do so while `Stop` runs. The manager's mutex is taken before any family's. The
// component logger is called with the mutex held. Destruction disconnects the watcher and
// closes the timer, waiting for a callback that is running; it must not run inside one.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "metrics/metricFamily.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

namespace metrics {
inline constexpr quelt::config::options::DeclareOption<int> MetricLogInterval{
    "Metrics/MetricLogInterval", 1800, 300, 86400};
inline constexpr quelt::config::options::DeclareOption<bool> MetricLogEnabled{
    "Metrics/MetricLogEnabled", true};
}  // namespace metrics

// The component's logger, "telemetry::MetricMgrDiag"; it has no sinks until a logger group
// takes it in (the first manager of the process adds it to its group).
struct MetricMgrDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class MetricManager {
 public:
  // `executor` runs the log timer; empty means the shared executor (TlmTask::GetExecutor).
  MetricManager(std::shared_ptr<quelt::log::LoggerGroup> group,
                std::shared_ptr<quelt::config::Storage> settings,
                std::shared_ptr<quelt::task::TimerTaskExecutor> executor = {});
  virtual ~MetricManager();
  MetricManager(const MetricManager&) = delete;
  MetricManager& operator=(const MetricManager&) = delete;

  TlmStatus Start();
  TlmStatus Stop();

  // No check for duplicates.
  template <typename Series>
  void AddMetricFamily(std::shared_ptr<MetricFamily<Series>> family) {
    if (!family) {
      return;
    }
    std::lock_guard lock(m_mutex);
    m_families.push_back(std::move(family));
  }

  // The text of the families in registration order, one line feed between two of them; empty
  // families are left out, and disabled ones when `enabledOnly`.
  quelt::PlatformString OutputMetrics(bool timestamp, bool header, bool enabledOnly) const;
  // Logs OutputMetrics(timestamp, no header, enabled only) when it is not empty.
  void LogMetric() const;

 private:
  void LogTask();
  void OnOptionsChanged();
  // Arms the one-shot timer; under m_mutex.
  void ArmTimer(int seconds);

  mutable std::mutex m_mutex;
  bool m_started = false;                                     // guarded by m_mutex
  std::vector<std::shared_ptr<MetricFamilyBase>> m_families;  // guarded by m_mutex
  quelt::task::TimerTask m_timer;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_watcher;
  quelt::SignalConnection m_watchConnection;
};

}  // namespace telemetry
