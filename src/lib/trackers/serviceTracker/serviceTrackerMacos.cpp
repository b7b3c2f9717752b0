/*
 * Connects the service tracker to the native library monitor and turns its records into installed
 * and removed events. OnStart subscribes through m_source, which supplies the cache folder;
 * records then arrive at HandleServiceEventCallback, which converts them and picks one of the two
 * raise methods. OnStop ends the subscription through the same m_source, so the two must stay
 * paired.
 */
#include "trackers/serviceTracker/serviceTrackerMacos.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/weakMethod.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "trackers/trackerCommon/nativeRecords.h"
#include "trackers/trackerCommon/nativeSource.h"

namespace telemetry::macos {

ServiceTrackerMacos::ServiceTrackerMacos(const quelt::PlatformString& name,
                                         std::shared_ptr<quelt::config::Storage> storage,
                                         std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                         std::shared_ptr<NativeLibMonitor> monitor)
    : ServiceTracker(name, std::move(storage), std::move(loggers)),
      m_nativeLibMonitor(std::move(monitor)) {
  // Both options are defined here so that they are known before OnStart reads them.
  m_options->Define(serviceTrackerConfig::CachePath);
  m_options->Define(serviceTrackerConfig::SampleInterval);
}

ServiceTrackerMacos::~ServiceTrackerMacos() {
  // The destructor body runs before the members are destroyed, so the source is reset while the
  // monitor and the logger still exist.
  m_source.Reset();
}

TlmStatus ServiceTrackerMacos::OnInit() {
  QUELT_LOG_INFO(m_logger, "Service tracker is initialized.");
  return TlmStatus::Success;
}

TlmStatus ServiceTrackerMacos::OnStart() {
  QUELT_LOG_INFO(m_logger, "Starting service tracker.");
  const TlmStatus status = m_source.Start(
      m_options->ReadValue(serviceTrackerConfig::CachePath), m_logger,
      [this](const std::string& folder) {
        // Read at each start, so a changed interval takes effect the next time the tracker starts.
        // The option's range of 60 to 3600 keeps the cast below from seeing a negative number.
        const int interval = m_options->ReadValue(serviceTrackerConfig::SampleInterval);
        return m_nativeLibMonitor->SubscribeServiceEvent(
            quelt::WeakMethod(this, &ServiceTrackerMacos::HandleServiceEventCallback), folder,
            static_cast<uint32_t>(interval));
      });
  // A failed start is handed on unchanged, and the "Started" line is not logged.
  if (status != TlmStatus::Success) {
    return status;
  }
  QUELT_LOG_INFO(m_logger, "Started service tracker.");
  return TlmStatus::Success;
}

void ServiceTrackerMacos::OnStop(Lock& lock) {
  QUELT_LOG_INFO(m_logger, "Stopping service tracker.");
  m_source.Stop(lock, [this] { m_nativeLibMonitor->UnsubscribeServiceEvent(); });
  QUELT_LOG_INFO(m_logger, "Stopped service tracker.");
}

void ServiceTrackerMacos::HandleServiceEventCallback(service_event_t* record) {
  QUELT_LOG_DEBUG(m_logger, "Received native service event callback.");
  if (record == nullptr) {
    return;
  }
  // Only these three fields are filled; the other optionals stay empty.
  Service service;
  service.name = RecordText(record->service);
  service.imageName = RecordText(record->program);
  service.user = RecordText(record->user);
  // A timestamp of 0 counts as absent and is replaced by the current time; other values are taken
  // as milliseconds.
  const TlmTimePoint time =
      record->timestamp != 0 ? TimePointFromMilliseconds(record->timestamp) : TlmTimeNow();
  switch (record->eventType) {
    case SERVICE_EVENT_INSTALLED:
      RaiseServiceInstalledEvent(service, time);
      break;
    case SERVICE_EVENT_REMOVED:
      RaiseServiceRemovedEvent(service, time);
      break;
    default:
      // An unknown type is logged and dropped, so it raises no event.
      QUELT_LOG_ERROR(m_logger, "Dropping service event of unknown type {}, service {}.",
                      record->eventType, service.name);
      break;
  }
}

void ServiceTrackerMacos::RaiseServiceInstalledEvent(const Service& service,
                                                     const TlmTimePoint& time) {
  QUELT_LOG_DEBUG(m_logger, "Raise installed event of service {}", service.name);
  // The data is built before the lock is taken, so m_mutex is held only while the event is raised.
  std::shared_ptr<const EventData> data = MakeEventData<ServiceInstalled>(service, time);
  Lock lock(m_mutex);
  RaiseEvent(data);
}

void ServiceTrackerMacos::RaiseServiceRemovedEvent(const Service& service,
                                                   const TlmTimePoint& time) {
  QUELT_LOG_DEBUG(m_logger, "Raise removed event of service {}", service.name);
  std::shared_ptr<const EventData> data = MakeEventData<ServiceRemoved>(service, time);
  // RaiseEvent is called with m_mutex held, as for an installation.
  Lock lock(m_mutex);
  RaiseEvent(data);
}

}  // namespace telemetry::macos
