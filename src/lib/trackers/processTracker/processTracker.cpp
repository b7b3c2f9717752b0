#include "trackers/processTracker/processTracker.h"

#include <optional>
#include <utility>

#include "base/weakMethod.h"
#include "trackers/processTracker/processTrackerData.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> ProcessTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::ProcessTracker");

namespace {

constexpr uint64_t kEnrolledUserEmail = static_cast<uint64_t>(EventDescFlag::EnrolledUserEmail);

// The event's identifier, when its record carries one.
std::optional<_TlmUuid> EventId(const ProcessTrackerData& record) {
  if (record.m_eventId) {
    return *record.m_eventId;
  }
  return std::nullopt;
}

}  // namespace

const EventDescriptorList ProcessTracker::s_eventsDesc = {
    MakeEventDescriptor<ApplicationStartData>("Application Start", EventKind::Event, "apps",
                                              kEnrolledUserEmail),
    MakeEventDescriptor<ApplicationExitData>("Application Exit", EventKind::Event, "apps",
                                             kEnrolledUserEmail),
};

std::shared_ptr<ProcessTracker> ProcessTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor) {
  return std::make_shared<ProcessTracker>(name, settings, std::move(loggers),
                                          std::move(processMonitor));
}

ProcessTracker::ProcessTracker(const quelt::PlatformString& name,
                               const std::shared_ptr<quelt::config::Storage>&,
                               std::shared_ptr<quelt::log::LoggerGroup> loggers,
                               std::shared_ptr<ProcessMonitor> processMonitor)
    : Tracker(name, ProcessTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_processMonitor(std::move(processMonitor)) {
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
}

ProcessTracker::~ProcessTracker() {
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& ProcessTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

TlmStatus ProcessTracker::OnInit() {
  return TlmStatus::Success;
}

TlmStatus ProcessTracker::OnStart() {
  if (!m_processMonitor) {
    return TlmStatus::Success;
  }
  const TlmStatus status = m_processMonitor->Subscribe(
      nullptr, quelt::WeakMethod(this, &ProcessTracker::OnProcessEventCallback), m_subscriptionKey);
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Subscribe processMonitor failed");
    return status;
  }
  return TlmStatus::Success;
}

void ProcessTracker::OnStop(Lock& lock) {
  if (!m_processMonitor) {
    QUELT_LOG_ERROR(m_logger, "ProcessMonitor has not been initialized when stop process tracker");
    return;
  }
  const uint32_t key = m_subscriptionKey;
  lock.unlock();
  m_processMonitor->UnSubscribe(key);
  lock.lock();
}

void ProcessTracker::OnProcessEventCallback(const _ProcessEvent& event) {
  {
    Lock lock(m_mutex);
    if (m_state != TrackerState::Started && m_state != TrackerState::Starting) {
      return;
    }
  }
  if (!event.process) {
    QUELT_LOG_TRACE(m_logger, "Invalid processObject when process Application events.");
    return;
  }
  if (!event.process->FilterForAppStartExitEvent()) {
    QUELT_LOG_TRACE(m_logger, "A processObject has been filtered out. {}",
                    event.process->GetImagePath());
    return;
  }
  if (event.type == _ProcessEvent::kStart) {
    const std::shared_ptr<ApplicationStartData> record =
        event.process->GetProcessInfoForAppStartEvent();
    if (record) {
      RaiseEvent(MakeEventData<ApplicationStartData>(*record), EventId(*record));
    }
  } else if (event.type == _ProcessEvent::kExit) {
    const std::shared_ptr<ApplicationExitData> record =
        event.process->GetProcessInfoForAppExitEvent();
    if (record) {
      RaiseEvent(MakeEventData<ApplicationExitData>(*record), EventId(*record));
    }
  }
}

}  // namespace telemetry
