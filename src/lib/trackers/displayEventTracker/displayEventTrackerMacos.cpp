#include "trackers/displayEventTracker/displayEventTrackerMacos.h"

#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/weakMethod.h"
#include "trackers/displayEventTracker/displayEventData.h"

namespace telemetry::macos {

std::shared_ptr<DisplayEventTrackerMacos> DisplayEventTrackerMacos::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<IWSMonitor> wsMonitor,
    std::shared_ptr<IOPwrMonitor> ioPwrMonitor, std::shared_ptr<UserUtils> userUtils) {
  return std::make_shared<DisplayEventTrackerMacos>(name, settings, std::move(loggers),
                                                    std::move(wsMonitor), std::move(ioPwrMonitor),
                                                    std::move(userUtils));
}

DisplayEventTrackerMacos::DisplayEventTrackerMacos(
    const quelt::PlatformString& name, const std::shared_ptr<quelt::config::Storage>& settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<IWSMonitor> wsMonitor,
    std::shared_ptr<IOPwrMonitor> ioPwrMonitor, std::shared_ptr<UserUtils> userUtils)
    : DisplayEventTracker(name, settings, std::move(loggers)),
      m_ioPwrMonitor(std::move(ioPwrMonitor)),
      m_wsMonitor(std::move(wsMonitor)),
      m_userUtils(userUtils ? std::move(userUtils) : std::make_shared<UserUtils>()) {}

DisplayEventTrackerMacos::~DisplayEventTrackerMacos() {
  m_ioPwrConnection.Reset();
  m_wsConnection.Reset();
}

TlmStatus DisplayEventTrackerMacos::OnInit() {
  return TlmStatus::Success;
}

TlmStatus DisplayEventTrackerMacos::OnStart() {
  QUELT_LOG_TRACE(m_logger, "Enter OnStart()");
  auto weak = quelt::WeakSelf(this);
  if (m_wsMonitor) {
    QUELT_LOG_INFO(m_logger, "Starting Notifications Monitor.");
    m_wsConnection = m_wsMonitor->Subscribe([weak](const IWSMonitor::WSEvent& event) {
      auto self = weak();
      if (!self) {
        return;
      }
      const std::string_view name(event.name);
      if (name == IWSMonitor::s_screenSaverStartEventName) {
        QUELT_LOG_INFO(self->m_logger, "Received ScreenSaver Start Notification");
        self->OnScreenSaverStart(event);
      } else if (name == IWSMonitor::s_screenSaverStopEventName) {
        QUELT_LOG_INFO(self->m_logger, "Received ScreenSaver Stop Notification");
        self->OnScreenSaverStop(event);
      }
    });
  }
  if (m_ioPwrMonitor) {
    QUELT_LOG_INFO(m_logger, "Starting IO Power Management Monitor.");
    m_ioPwrConnection = m_ioPwrMonitor->Subscribe([weak](const IOPwrEvent& event) {
      auto self = weak();
      if (!self) {
        return;
      }
      if (event.type == static_cast<uint32_t>(IOPwrEventType::Wake)) {
        self->OnSystemWakeUp(event);
      } else if (event.type == static_cast<uint32_t>(IOPwrEventType::Sleep)) {
        self->OnSystemSleep(event);
      }
    });
  }
  QUELT_LOG_TRACE(m_logger, "Exit OnStart()");
  return TlmStatus::Success;
}

void DisplayEventTrackerMacos::OnStop(Lock& lock) {
  QUELT_LOG_TRACE(m_logger, "Enter OnStop()");
  quelt::SignalConnection ioPwr = std::move(m_ioPwrConnection);
  quelt::SignalConnection ws = std::move(m_wsConnection);
  // Resetting waits for a running handler, which may be waiting for the mutex to raise.
  lock.unlock();
  QUELT_LOG_INFO(m_logger, "Reset subscription with IO Power Management Monitor.");
  ioPwr.Reset();
  QUELT_LOG_INFO(m_logger, "Reset subscription with Notifications Monitor.");
  ws.Reset();
  lock.lock();
  QUELT_LOG_TRACE(m_logger, "Exit OnStop()");
}

template <typename Data>
void DisplayEventTrackerMacos::RaiseScreenEvent(const IWSMonitor::WSEvent& event,
                                                const char* what) {
  QUELT_LOG_TRACE(m_logger, "Enter On{}()", what);
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    QUELT_LOG_ERROR(m_logger, "Ignoring {} event. Invalid tracker state {}", what,
                    static_cast<uint32_t>(m_state));
    QUELT_LOG_TRACE(m_logger, "Exit On{}()", what);
    return;
  }
  const quelt::PlatformString user = m_userUtils->ConsoleUserName();
  std::shared_ptr<Data> data = MakeEventData<Data>(event.time);
  if (data) {
    data->SetEventStatus(EventStatus::Complete);
    data->m_user = user;
  }
  QUELT_LOG_INFO(m_logger, "Raising {} event.",
                 std::is_same_v<Data, ScreenSaverOn> ? "ScreenSaver On" : "ScreenSaver Off");
  RaiseEvent(std::move(data));
  QUELT_LOG_TRACE(m_logger, "Exit On{}()", what);
}

template <typename Data>
void DisplayEventTrackerMacos::RaisePowerEvent(const IOPwrEvent& event, const char* what) {
  QUELT_LOG_TRACE(m_logger, "Enter OnSystem{}()", what);
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    QUELT_LOG_ERROR(m_logger, "Ignoring System {} event. Invalid tracker state {}", what,
                    static_cast<uint32_t>(m_state));
    QUELT_LOG_TRACE(m_logger, "Exit OnSystem{}()", what);
    return;
  }
  std::shared_ptr<Data> data = MakeEventData<Data>(event.time);
  if (data) {
    data->SetEventStatus(EventStatus::Complete);
    // Whole milliseconds, truncated toward zero.
    data->m_durationMillis =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::milli>>(event.duration);
  }
  QUELT_LOG_INFO(m_logger, "Raising System {} event. {}, {}", what,
                 FormatTimePoint(event.time), event.duration.count());
  RaiseEvent(std::move(data));
  QUELT_LOG_TRACE(m_logger, "Exit OnSystem{}()", what);
}

void DisplayEventTrackerMacos::OnScreenSaverStart(const IWSMonitor::WSEvent& event) {
  RaiseScreenEvent<ScreenSaverOn>(event, "ScreenSaverStart");
}

void DisplayEventTrackerMacos::OnScreenSaverStop(const IWSMonitor::WSEvent& event) {
  RaiseScreenEvent<ScreenSaverOff>(event, "ScreenSaverStop");
}

void DisplayEventTrackerMacos::OnSystemSleep(const IOPwrEvent& event) {
  RaisePowerEvent<Sleep>(event, "Sleep");
}

void DisplayEventTrackerMacos::OnSystemWakeUp(const IOPwrEvent& event) {
  RaisePowerEvent<Wake>(event, "WakeUp");
}

}  // namespace telemetry::macos
