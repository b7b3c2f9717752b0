// The time tracker: a synthetic tracker for load checks and diagnostics.
//
// It observes nothing. While at least one forwarder is subscribed it raises, every
// "TimeTracker/IntervalMs" milliseconds, a shot of "TimeTracker/EventsPerShot" identical
// "TimeEvent" events (one shared data object, see "trackers/timeTracker/timeEvent.h"). When it
// is initialised it writes one line at each log level, which shows at a glance which levels the
// logging configuration lets through. The application creates "TimeTracker/TrackerNum"
// instances ("TimeTracker0", "TimeTracker1", ...) when "TimeTracker/Enabled" is on.
//
// Rules:
//  1. The pulse timer runs on the shared executor and is always armed for one shot: after the
//     pulse phase (a hash of the name modulo 1000 ms, the same at every start of one instance)
//     when the tracker starts and when an option changes while it runs, else after the interval
//     once the previous shot is complete. Missed periods are not caught up.
//  2. A shot holds the tracker's mutex from its first event to its last, so it never overlaps
//     a start, a stop's state change, a subscription change or an option change.
//  3. `OnStop` stops the timer, releases the mutex while it waits for a running shot (which
//     may be waiting for that mutex) and takes it again. A shot under way is raised whole; no
//     shot of this instance follows a completed stop.
//  4. The option handler runs where the settings storage reports the change. It re-arms the
//     timer only while the tracker is started.
//  5. The pulse handler holds the tracker weakly; destroying the tracker disconnects the option
//     handler and closes the timer, waiting for a running shot (unless it runs on that shot).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"

namespace telemetry {

namespace timerTrackerConfig {

// The time from the end of one shot to the next.
inline constexpr quelt::config::options::DeclareOption<int> IntervalMs{"TimeTracker/IntervalMs",
                                                                       1000, 10, 10000};
// How many events one shot raises.
inline constexpr quelt::config::options::DeclareOption<int> EventsPerShot{
    "TimeTracker/EventsPerShot", 1, 1, 100};

}  // namespace timerTrackerConfig

struct TimeTrackerDiag {
  // "telemetry::TimeTracker", created without sinks; each tracker adds it to its logger group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class TimeTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: a new platform time tracker.
  static std::shared_ptr<TimeTracker> Make(const quelt::PlatformString& name,
                                           std::shared_ptr<quelt::config::Storage> settings,
                                           std::shared_ptr<quelt::log::LoggerGroup> loggers);

  // The delay before the first shot after a start: a hash of `name` modulo 1000 ms.
  static std::chrono::milliseconds PulsePhase(std::string_view name);

  TimeTracker(const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
              std::shared_ptr<quelt::log::LoggerGroup> loggers,
              const quelt::PlatformString& platformParam);
  ~TimeTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  // Raises one shot: "TimeTracker/EventsPerShot" events sharing one data object.
  void RaiseTimerEvent();

  // The platform's own text carried by every event.
  virtual quelt::PlatformString PlaformOverride() = 0;

 private:
  void OnPulse();
  void OnOptionsChanged();
  int64_t PulsePhaseNs() const;

  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_optionWatcher;
  quelt::SignalConnection m_optionConnection;
  quelt::task::TimerTask m_pulse;
  const quelt::PlatformString m_platformParam;
  const TlmTimePoint m_created;
};

}  // namespace telemetry
