/*
 * Collects metric families and logs their text from a timer that each run arms again. Start,
 * LogTask and OnOptionsChanged are the paths that arm it; each does so under m_mutex and with
 * m_started set, so a run that was waiting while Stop held the mutex cannot arm it afterwards. The
 * interval is read from the options at each arming and not cached.
 */
#include "metrics/metricManager.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "tlmTask/tlmTask.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> MetricMgrDiag::s_logger =
    quelt::log::CreateLogger("telemetry::MetricMgrDiag");

namespace {
std::atomic<bool> s_loggerAdded{false};
}  // namespace

MetricManager::MetricManager(std::shared_ptr<quelt::log::LoggerGroup> group,
                             std::shared_ptr<quelt::config::Storage> settings,
                             std::shared_ptr<quelt::task::TimerTaskExecutor> executor) {
  m_options = quelt::config::CreateOptionStorage(std::move(settings), "MetricsOptions");
  m_options->Define(metrics::MetricLogInterval);
  m_options->Define(metrics::MetricLogEnabled);

  if (!executor) {
    executor = TlmTask::GetExecutor();
  }
  if (executor) {
    // The callback holds a bare `this`, so the timer has to be closed before the members go.
    m_timer = quelt::task::TimerTask(executor->CreateTimerTaskContext([this] { LogTask(); }));
  }

  m_watcher = quelt::config::CreateStorageWatcher(
      m_options, {metrics::MetricLogInterval.key, metrics::MetricLogEnabled.key});
  // Without a connection, a changed interval is picked up at the next run or Start.
  if (auto connection = m_watcher->ConnectWatchEvent(
          [this](const quelt::config::WatchedValues&) { OnOptionsChanged(); })) {
    m_watchConnection = std::move(*connection);
  }

  // Only the first manager of the process takes the logger into its group.
  if (!s_loggerAdded.exchange(true) && group) {
    try {
      group->AddLogger(MetricMgrDiag::s_logger);
    } catch (const std::logic_error&) {
      // Already a member of another group: it keeps logging there.
    }
  }
}

MetricManager::~MetricManager() {
  // The watcher goes first, since an option change could arm the timer again. m_mutex is not taken
  // here: closing waits for a running LogTask, which needs that mutex to finish.
  m_watchConnection.Reset();
  m_timer.Stop();
  m_timer = quelt::task::TimerTask();  // closes the timer, waiting for a running callback
}

TlmStatus MetricManager::Start() {
  std::lock_guard lock(m_mutex);
  if (m_started) {
    return TlmStatus::Success;
  }
  // Set even when logging is off, so that OnOptionsChanged can arm the timer once the option goes
  // on.
  m_started = true;
  if (m_options->ReadValue(metrics::MetricLogEnabled)) {
    const int interval = m_options->ReadValue(metrics::MetricLogInterval);
    ArmTimer(interval);
    QUELT_LOG_DEBUG(MetricMgrDiag::s_logger, "Metric log task started at interval {} seconds.",
                    interval);
  }
  QUELT_LOG_INFO(MetricMgrDiag::s_logger, "Metric manager started.");
  return TlmStatus::Success;
}

TlmStatus MetricManager::Stop() {
  std::lock_guard lock(m_mutex);
  if (!m_started) {
    return TlmStatus::Success;
  }
  m_timer.Stop();
  m_started = false;
  QUELT_LOG_INFO(MetricMgrDiag::s_logger, "Metric manager stopped.");
  return TlmStatus::Success;
}

quelt::PlatformString MetricManager::OutputMetrics(bool timestamp, bool header,
                                                   bool enabledOnly) const {
  // Called by the log run, which holds m_mutex; the family list only grows under it.
  quelt::PlatformString text;
  // Cleared only by a family that is written, so skipped ones leave no blank lines.
  bool first = true;
  for (const auto& family : m_families) {
    if (family->Empty() || (enabledOnly && !family->IsEnabled())) {
      continue;
    }
    if (!first) {
      text += '\n';
    }
    first = false;
    text += family->ToString(timestamp, header);
  }
  return text;
}

void MetricManager::LogMetric() const {
  // Checked before the text is built, which saves rendering every family for nothing; LogTask arms
  // the timer again either way.
  if (!MetricMgrDiag::s_logger->IsEnabled(quelt::log::Level::Info)) {
    return;
  }
  const quelt::PlatformString text = OutputMetrics(true, false, true);
  if (!text.empty()) {
    QUELT_LOG_INFO(MetricMgrDiag::s_logger, "VASQ metric:\n{}", text);
  }
}

void MetricManager::LogTask() {
  const bool enabled = m_options->ReadValue(metrics::MetricLogEnabled);
  std::lock_guard lock(m_mutex);
  if (!enabled || !m_started) {
    return;
  }
  QUELT_LOG_DEBUG(MetricMgrDiag::s_logger, "Metric log task starts writing metric to log.");
  LogMetric();
  const int interval = m_options->ReadValue(metrics::MetricLogInterval);
  ArmTimer(interval);
  QUELT_LOG_DEBUG(MetricMgrDiag::s_logger, "Metric log task started at interval {} seconds.",
                  interval);
}

void MetricManager::OnOptionsChanged() {
  std::lock_guard lock(m_mutex);
  // Stopping first serves both outcomes. If the interval drops from 1800 to 600 after 1000
  // seconds, the run comes 1600 seconds after Start.
  m_timer.Stop();
  if (m_started && m_options->ReadValue(metrics::MetricLogEnabled)) {
    const int interval = m_options->ReadValue(metrics::MetricLogInterval);
    ArmTimer(interval);
    QUELT_LOG_DEBUG(MetricMgrDiag::s_logger,
                    "Config changed, metric log task started at interval {} seconds.", interval);
  }
}

void MetricManager::ArmTimer(int seconds) {
  constexpr int64_t kNanosecondsPerSecond = 1000000000;
  // The product needs 64 bits: 86400 seconds are 86,400,000,000,000 nanoseconds. The second
  // argument, 0, means no repetition.
  m_timer.Start(static_cast<int64_t>(seconds) * kNanosecondsPerSecond, 0);
}

}  // namespace telemetry
