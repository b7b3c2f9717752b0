/*
 * Holds the platform-independent part of the tracker: the catalogue of its events, the factory,
 * the options with their change watch, and the single gate through which events are raised. Make
 * builds the platform tracker, whose constructor runs this one first and then adds options to the
 * same storage. At run time the platform's handlers fill a data object and pass it to
 * RaiseAppEvent, which checks the tracker's state under the mutex.
 */
#include "trackers/appEventTracker/appEventTracker.h"

#include <utility>

#include "trackers/appEventTracker/appEventTrackerMacos.h"

namespace telemetry {

// One logger shared by all instances; the constructor adds it to the given group and the
// destructor removes it.
const std::shared_ptr<quelt::log::Logger> AppEventTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::AppEventTracker");

namespace {

constexpr uint64_t kEnrolledUserEmail = static_cast<uint64_t>(EventDescFlag::EnrolledUserEmail);

// Binds an event name to the class whose tables describe it; the kind, "apps" and the flag are the
// same for all the events.
template <typename Data>
EventDescriptor AppEvent(const char* name) {
  return MakeEventDescriptor<Data>(name, EventKind::Event, "apps", kEnrolledUserEmail);
}

}  // namespace

const EventDescriptorList AppEventTracker::s_eventsDesc = {
    AppEvent<BootDegradationData>("Boot Degradation"),
    AppEvent<ShutdownDegradationData>("Shutdown Degradation"),
    AppEvent<AppHangData>("Application Hang"),
    AppEvent<AppCrashData>("Application Crash"),
    AppEvent<AppChangeData>("Application Change"),
    AppEvent<AppUnresponsiveData>("Application Unresponsive"),
};

std::shared_ptr<AppEventTracker> AppEventTracker::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<TransactionController> transactionController) {
  // Must come before the return statement, which moves `loggers` away; the monitor needs the group
  // too.
  auto nativeLibMonitor = macos::NativeLibMonitor::GetInstance(loggers);
  return std::make_shared<macos::AppEventTrackerMacos>(
      name, settings, std::move(loggers), std::move(processMonitor), std::move(systemInfo),
      std::move(transactionController), std::move(nativeLibMonitor));
}

AppEventTracker::AppEventTracker(const quelt::PlatformString& name,
                                 const std::shared_ptr<quelt::config::Storage>& settings,
                                 std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                 std::shared_ptr<ProcessMonitor> processMonitor,
                                 std::shared_ptr<SystemInfo> systemInfo,
                                 std::shared_ptr<TransactionController> transactionController)
    : Tracker(name, AppEventTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_processMonitor(std::move(processMonitor)),
      m_systemInfo(std::move(systemInfo)),
      m_transactionController(std::move(transactionController)) {
  // The parameter was moved into m_loggers above, so only the member may be used from here on. A
  // null group is accepted, and the logger is then added to none.
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
  namespace config = appEventTrackerConfig;
  m_options = quelt::config::CreateOptionStorage(settings, "AppEventTrackerOptions", {});
  m_options->Define(config::AppUnresponsiveEnabled);
  m_options->Define(config::AppUnresponsiveEnabledNonForeground);
  m_options->Define(config::AppUnresponsiveForegroundInterval);
  m_options->Define(config::AppUnresponsiveNonForegroundInterval);
  // Only these four keys are watched. Options that a derived class defines later on the same
  // storage do not reach OnConfigChanged.
  m_watcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(config::AppUnresponsiveEnabled.key, '/'),
                  quelt::config::Key(config::AppUnresponsiveEnabledNonForeground.key, '/'),
                  quelt::config::Key(config::AppUnresponsiveForegroundInterval.key, '/'),
                  quelt::config::Key(config::AppUnresponsiveNonForegroundInterval.key, '/')});
  // The handler runs where the settings report a change; it may outlive nothing: the
  // destructor disconnects it first.
  auto connection =
      m_watcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) { OnConfigChanged(); });
  // Without a connection the tracker still works, but it hears of no option changes.
  if (connection) {
    m_watchConnection = std::move(*connection);
  }
}

AppEventTracker::~AppEventTracker() {
  m_watchConnection.Reset();
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

const EventDescriptorList& AppEventTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

void AppEventTracker::OnConfigChanged() {}

void AppEventTracker::RaiseAppEvent(std::shared_ptr<const EventData> data) {
  // The state check and the raise share one lock, so the state cannot change between them.
  // Handlers call this without holding the mutex.
  Lock lock(m_mutex);
  if (m_state == TrackerState::Started) {
    RaiseEvent(std::move(data));
  }
}

// Writes into the record, so it has to run before the record is raised, after which it is only
// read.
void AppEventTracker::AddDeviceDetail(const std::shared_ptr<AppTrackerData>& data) const {
  if (!data || !m_systemInfo) {
    QUELT_LOG_ERROR(m_logger, "Invalid app event pointer or system info");
    return;
  }
  data->m_processor = m_systemInfo->GetProcessorVersion();
  data->m_systemType = m_systemInfo->GetSystemArch();
  data->m_physicalMemoryBytes = m_systemInfo->GetPhysicalMemorySize();
}

}  // namespace telemetry
