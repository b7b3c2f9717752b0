#include "trackers/foregroundTracker/foregroundTrackerMacos.h"

#include <chrono>
#include <utility>

#include "base/weakMethod.h"
#include "fileResource/fileResource.h"

namespace telemetry::macos {

namespace {

// The first version whose workspace notifications are the input.
constexpr uint32_t kFirstVersionWithWorkspace = 14;

int64_t WholeMilliseconds(TlmTimePoint time) {
  return time.time_since_epoch().count() / 1000;
}

}  // namespace

// ---- ForegroundAppObjectMacos ---------------------------------------------------------------

std::shared_ptr<ForegroundTrackerData> ForegroundAppObjectMacos::GetForegroundAppEventInfo()
    const {
  auto record = std::make_shared<ForegroundTrackerData>();
  record->m_processId = m_processId;
  record->m_user = m_userName;
  if (m_processObject) {
    record->m_application = m_processObject->GetApplicationName();
    record->m_appPath = m_processObject->GetPath();
    if (const auto& resource = m_processObject->GetFileResource()) {
      const FileResourceData data = resource->GetFileResoureDataForEvent();
      record->m_name = data.applicationName;
      record->m_publisher = data.legalNotice;
      record->m_version = data.version;
    }
  }
  record->SetTriggerTime(m_activationTime);
  record->m_activationTime = m_activationTime;
  if (m_creationTime != 0) {
    record->m_createTime = TlmTimePoint(std::chrono::microseconds(static_cast<int64_t>(m_creationTime)));
  }
  record->m_duration = std::chrono::duration<int64_t, std::milli>(m_deactivationMs - m_activationMs);
  record->SetEventStatus(EventStatus::Complete);
  return record;
}

void ForegroundAppObjectMacos::SetProcessObject(const std::shared_ptr<ProcessObjectMacos>& process) {
  m_userName = process->GetUserName();
  m_creationTime = process->GetCreationTime();
  m_processObject = process;
}

void ForegroundAppObjectMacos::SetActivationTime(TlmTimePoint time) {
  m_activationTime = time;
  m_activationMs = WholeMilliseconds(time);
  m_deactivationMs = 0;
  m_alreadyEnd = false;
}

void ForegroundAppObjectMacos::SetDeactivationTime(TlmTimePoint time) {
  m_deactivationMs = WholeMilliseconds(time);
}

// ---- ForegroundTrackerMacos -----------------------------------------------------------------

std::shared_ptr<ForegroundTrackerMacos> ForegroundTrackerMacos::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<IWSMonitor> wsMonitor, std::shared_ptr<NativeLibMonitor> nativeLibMonitor) {
  return std::make_shared<ForegroundTrackerMacos>(
      name, settings, std::move(loggers), std::move(processMonitor), std::move(systemInfo),
      std::move(wsMonitor), std::move(nativeLibMonitor));
}

ForegroundTrackerMacos::ForegroundTrackerMacos(
    const quelt::PlatformString& name, const std::shared_ptr<quelt::config::Storage>& settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<IWSMonitor> wsMonitor, std::shared_ptr<NativeLibMonitor> nativeLibMonitor)
    : ForegroundTracker(name, settings, std::move(loggers), std::move(processMonitor),
                        std::move(systemInfo)),
      m_wsMonitor(std::move(wsMonitor)),
      m_nativeLibMonitor(std::move(nativeLibMonitor)) {
  m_options->Define(foregroundTrackerConfig::WSMonitorEnabled);
}

ForegroundTrackerMacos::~ForegroundTrackerMacos() {
  m_wsConnection.Reset();
  m_nativeConnection.Reset();
}

TlmStatus ForegroundTrackerMacos::OnInit() {
  QUELT_LOG_INFO(m_logger, "Foreground Tracker is initialized.");
  return TlmStatus::Success;
}

bool ForegroundTrackerMacos::UsesNativeSource() const {
  return m_systemInfo && m_systemInfo->GetOSMajorVer() < kFirstVersionWithWorkspace &&
         m_nativeLibMonitor;
}

TlmStatus ForegroundTrackerMacos::OnStart() {
  QUELT_LOG_INFO(m_logger, "Starting the foreground tracker.");
  auto self = quelt::WeakSelf(this);
  if (UsesNativeSource()) {
    m_nativeConnection = m_nativeLibMonitor->SubscribeProcessEvent([self](process_event_t* record) {
      if (auto tracker = self()) {
        tracker->HandleNativeProcessEventCallback(record);
      }
    });
    if (!m_nativeConnection.IsConnected()) {
      return TlmStatus::Unexpected;  // the source did not start (logged); the next start retries
    }
  } else {
    if (!m_wsMonitor) {
      QUELT_LOG_ERROR(m_logger, "WsMonitor has not been initialized when start foreground tracker");
      return TlmStatus::InvalidState;
    }
    if (!m_options->ReadValue(foregroundTrackerConfig::WSMonitorEnabled)) {
      QUELT_LOG_WARN(m_logger,
                     "The workspace monitor is off (MacWSMonitor/Enabled is false): no "
                     "application will be timed in the foreground");
    }
    m_wsConnection = m_wsMonitor->Subscribe([self](const IWSMonitor::WSEvent& event) {
      if (auto tracker = self()) {
        tracker->WsEventCallback(event);
      }
    });
  }
  if (m_processMonitor) {
    const TlmStatus status = m_processMonitor->Subscribe(
        nullptr,
        [self](_ProcessEvent event) {
          if (auto tracker = self()) {
            tracker->ProcessEventCallback(event);
          }
        },
        m_subscriptionKey);
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(m_logger, "Subscribe processMonitor failed");
      return status;
    }
  }
  QUELT_LOG_INFO(m_logger, "Started the foreground tracker.");
  return TlmStatus::Success;
}

void ForegroundTrackerMacos::OnStop(Lock& lock) {
  QUELT_LOG_INFO(m_logger, "Stopping the foreground tracker.");
  const uint32_t key = m_subscriptionKey;
  lock.unlock();
  // Only a subscription that took is given back: the process kind counts them.
  if (UsesNativeSource() && m_nativeConnection.IsConnected()) {
    m_nativeLibMonitor->UnsubscribeProcessEvent();
  }
  if (m_processMonitor) {
    m_processMonitor->UnSubscribe(key);
  }
  m_wsConnection.Reset();
  m_nativeConnection.Reset();
  lock.lock();
  CleanupCache();
  QUELT_LOG_INFO(m_logger, "Stopped the foreground tracker.");
}

void ForegroundTrackerMacos::WsEventCallback(const IWSMonitor::WSEvent& event) {
  if (event.pid < 1) {
    QUELT_LOG_DEBUG(m_logger, "Invalid process id {} of workspace notification callback",
                    event.pid);
    return;
  }
  QUELT_LOG_TRACE(m_logger, "Receive ws event callback name {}, pid {}, time {}", event.name,
                  event.pid, event.time);
  if (event.name == IWSMonitor::s_appActivateEventName) {
    HandleApplicationActivate(event);
  } else if (event.name == IWSMonitor::s_appDeactivateEventName) {
    GenerateAndRaiseForegroundEvent(event.pid, event.time);
  }
}

void ForegroundTrackerMacos::HandleNativeProcessEventCallback(const process_event_t* record) {
  if (record == nullptr) {
    return;
  }
  const TlmTimePoint now = TlmTimeNow();
  const auto pid = static_cast<int32_t>(record->pid);
  if (record->eventType == PE_APPLICATION_DEACTIVATED) {
    GenerateAndRaiseForegroundEvent(pid, now);
  } else if (record->eventType == PE_APPLICATION_ACTIVATED) {
    HandleApplicationActivate(IWSMonitor::WSEvent(now, quelt::PlatformString(), nullptr, pid));
  }
}

void ForegroundTrackerMacos::ProcessEventCallback(const _ProcessEvent& event) {
  if (event.type != _ProcessEvent::kExit || !event.process) {
    return;
  }
  const int64_t pid = event.process->GetProcessId();
  bool cached = false;
  {
    Lock lock(m_mutex);
    cached = m_foregroundCache.count(pid) != 0;
  }
  if (cached) {
    EndPeriod(static_cast<int32_t>(pid), TlmTimeNow(), event.process);
  }
}

std::shared_ptr<ProcessObjectMacos> ForegroundTrackerMacos::FindProcess(int64_t pid) const {
  if (!m_processMonitor) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<ProcessObjectMacos>(m_processMonitor->GetProcessByProcessId(pid));
}

void ForegroundTrackerMacos::HandleApplicationActivate(const IWSMonitor::WSEvent& event) {
  Lock lock(m_mutex);
  auto app = std::make_shared<ForegroundAppObjectMacos>(event.pid);
  app->SetActivationTime(event.time);
  if (auto process = FindProcess(event.pid)) {
    app->SetProcessObject(process);
  }
  m_foregroundCache[event.pid] = std::move(app);
  QUELT_LOG_DEBUG(m_logger, "Handled application activate events, pid {}, activate time {}",
                  event.pid, event.time);
}

void ForegroundTrackerMacos::GenerateAndRaiseForegroundEvent(int32_t pid, TlmTimePoint time) {
  EndPeriod(pid, time, nullptr);
}

void ForegroundTrackerMacos::EndPeriod(int32_t pid, TlmTimePoint time,
                                       const std::shared_ptr<ProcessObject>& exited) {
  Lock lock(m_mutex);
  const auto found = m_foregroundCache.find(pid);
  if (found == m_foregroundCache.end()) {
    QUELT_LOG_ERROR(m_logger, "Missing foreground app object when receiving deactivate events. pid {}",
                    pid);
    return;
  }
  auto app = std::static_pointer_cast<ForegroundAppObjectMacos>(found->second);
  if (!app->HasProcessObject()) {
    auto process = FindProcess(pid);
    if (!process) {
      process = std::dynamic_pointer_cast<ProcessObjectMacos>(exited);
    }
    if (process) {
      app->SetProcessObject(process);
    }
  }
  if (!app->HasProcessObject()) {
    QUELT_LOG_ERROR(m_logger, "Can't find process object for foreground event. pid {}", pid);
    if (exited) {
      // The process is gone: nothing will ever complete this period.
      m_foregroundCache.erase(found);
    }
    return;
  }
  app->SetDeactivationTime(time);
  QUELT_LOG_DEBUG(m_logger, "Handled application deactivate events, pid {}, deactivate time {}",
                  pid, time);
  if (app->NeedSendAppForegroundEvent()) {
    RaiseForegroundEvent(app);
  } else {
    QUELT_LOG_DEBUG(m_logger, "Foreground event is filtered, pid {}", pid);
  }
  app->SetAlreadyEnd(true);
  m_foregroundCache.erase(found);
}

}  // namespace telemetry::macos
