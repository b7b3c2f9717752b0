#include "trackers/timeTracker/timeTracker.h"

#include <functional>
#include <mutex>

#include "base/weakMethod.h"
#include "tlmTask/tlmTask.h"
#include "trackers/timeTracker/timeEvent.h"
#include "trackers/timeTracker/timeTrackerMacos.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> TimeTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::TimeTracker");

const EventDescriptorList TimeTracker::s_eventsDesc = {
    MakeEventDescriptor<TimeEvent>("TimeEvent", EventKind::Event, "time_event", 0),
};

std::shared_ptr<TimeTracker> TimeTracker::Make(const quelt::PlatformString& name,
                                               std::shared_ptr<quelt::config::Storage> settings,
                                               std::shared_ptr<quelt::log::LoggerGroup> loggers) {
  return std::make_shared<TimeTrackerMacos>(name, std::move(settings), std::move(loggers));
}

std::chrono::milliseconds TimeTracker::PulsePhase(std::string_view name) {
  return std::chrono::milliseconds(std::hash<std::string_view>{}(name) % 1000);
}

TimeTracker::TimeTracker(const quelt::PlatformString& name,
                         std::shared_ptr<quelt::config::Storage> settings,
                         std::shared_ptr<quelt::log::LoggerGroup> loggers,
                         const quelt::PlatformString& platformParam)
    : Tracker(name, TimeTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_platformParam(platformParam),
      m_created(TlmTimeNow()) {
  // Each instance adds the shared logger once and takes it out again when it goes, so the
  // logger's membership stays balanced however many instances come and go.
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
  m_options = quelt::config::CreateOptionStorage(settings, "TimeTrackerOptions", 0);
  m_options->Define(timerTrackerConfig::IntervalMs);
  m_options->Define(timerTrackerConfig::EventsPerShot);
  // The option storage was connected to the settings storage first, so its cache is already
  // dropped when the watcher re-reads the keys.
  m_optionWatcher = quelt::config::CreateStorageWatcher(
      settings, {quelt::config::Key(timerTrackerConfig::IntervalMs.key, '/'),
                 quelt::config::Key(timerTrackerConfig::EventsPerShot.key, '/')});
  auto connection = m_optionWatcher->ConnectWatchEvent(
      [this](const quelt::config::WatchedValues&) { OnOptionsChanged(); });
  if (connection) {
    m_optionConnection = std::move(*connection);
  }
}

TimeTracker::~TimeTracker() {
  m_optionConnection.Reset();
  QUELT_LOG_DEBUG(m_logger, "Destroyed");
  m_pulse = quelt::task::TimerTask();
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& TimeTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

TlmStatus TimeTracker::OnInit() {
  m_pulse = quelt::task::TimerTask(TlmTask::GetExecutor()->CreateTimerTaskContext(
      quelt::WeakMethod(this, &TimeTracker::OnPulse)));
  QUELT_LOG_ERROR(m_logger, "test error");
  QUELT_LOG_INFO(m_logger, "test info");
  QUELT_LOG_WARN(m_logger, "test warn");
  QUELT_LOG_DEBUG(m_logger, "test debug");
  QUELT_LOG_TRACE(m_logger, "test trace");
  return TlmStatus::Success;
}

int64_t TimeTracker::PulsePhaseNs() const {
  return std::chrono::nanoseconds(PulsePhase(m_name)).count();
}

TlmStatus TimeTracker::OnStart() {
  QUELT_LOG_DEBUG(m_logger, "Starting {}", m_name);
  const int intervalMs = m_options->ReadValue(timerTrackerConfig::IntervalMs);
  QUELT_LOG_INFO(m_logger, "Starting pulse, interval: {}", intervalMs);
  m_pulse.Start(PulsePhaseNs(), 0);
  return TlmStatus::Success;
}

void TimeTracker::OnStop(Lock& lock) {
  QUELT_LOG_DEBUG(m_logger, "Stopping {}", m_name);
  m_pulse.Stop();
  lock.unlock();
  QUELT_LOG_INFO(m_logger, "Waiting for pulse to stop");
  m_pulse.Sync();
  lock.lock();
}

void TimeTracker::RaiseTimerEvent() {
  std::shared_ptr<const EventData> data =
      MakeEventData<TimeEvent>(m_platformParam, PlaformOverride(), m_created);
  const int count = m_options->ReadValue(timerTrackerConfig::EventsPerShot);
  Lock lock(m_mutex);
  for (int i = 0; i < count; ++i) {
    RaiseEvent(data);
  }
}

void TimeTracker::OnPulse() {
  RaiseTimerEvent();
  const int intervalMs = m_options->ReadValue(timerTrackerConfig::IntervalMs);
  Lock lock(m_mutex);
  if (m_state == TrackerState::Started) {
    m_pulse.Start(std::chrono::nanoseconds(std::chrono::milliseconds(intervalMs)).count(), 0);
  }
}

void TimeTracker::OnOptionsChanged() {
  const int intervalMs = m_options->ReadValue(timerTrackerConfig::IntervalMs);
  QUELT_LOG_INFO(m_logger, "Interval changed, intervalMs: {}", intervalMs);
  Lock lock(m_mutex);
  if (m_state == TrackerState::Started) {
    m_pulse.Stop();
    m_pulse.Start(PulsePhaseNs(), 0);
  }
}

}  // namespace telemetry
