#include "processMonitor/processMonitor.h"

#include <algorithm>
#include <utility>

namespace telemetry {

// ---- ProcessObject ---------------------------------------------------------------------------

namespace {

quelt::PlatformString NameOf(const quelt::PlatformString& imagePath) {
  const size_t slash = imagePath.rfind('\\');
  return slash == quelt::PlatformString::npos ? imagePath
                                              : quelt::PlatformString(imagePath.substr(slash + 1));
}

quelt::PlatformString FolderOf(const quelt::PlatformString& imagePath) {
  const size_t slash = imagePath.rfind('\\');
  return slash == quelt::PlatformString::npos ? quelt::PlatformString()
                                              : quelt::PlatformString(imagePath.substr(0, slash));
}

}  // namespace

ProcessObject::ProcessObject(int64_t pid, int64_t ppid, quelt::PlatformString imagePath,
                             quelt::PlatformString userName, quelt::PlatformString /*reserved*/)
    : m_pid(pid),
      m_ppid(ppid),
      m_imagePath(std::move(imagePath)),
      m_name(NameOf(m_imagePath)),
      m_path(FolderOf(m_imagePath)),
      m_userName(std::move(userName)) {}

quelt::PlatformString ProcessObject::GetApplicationName() const {
  return m_fileResource ? m_fileResource->GetApplicationName() : quelt::PlatformString();
}

quelt::PlatformString ProcessObject::GetVersion() const {
  return m_fileResource ? m_fileResource->GetFileResoureDataForEvent().version
                        : quelt::PlatformString();
}

// ---- ProcessMonitor --------------------------------------------------------------------------

ProcessMonitor::ProcessMonitor(const std::shared_ptr<quelt::config::Storage>& settings,
                               const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                               std::shared_ptr<SessionMonitor> sessionMonitor)
    : m_sessionMonitor(std::move(sessionMonitor)), m_log(kLoggerName, loggerGroup) {
  auto options = quelt::config::CreateOptionStorage(settings, "ProcessMonitorOptions");
  options->Define(processMonitorConfig::PurgeIntervalSec);
  options->Define(processMonitorConfig::CachedTimeSec);
  options->Define(processMonitorConfig::CachedTerminatedProcessSize);
  m_purgeIntervalSec = options->ReadValue(processMonitorConfig::PurgeIntervalSec);
  m_cachedTimeSec = options->ReadValue(processMonitorConfig::CachedTimeSec);
  m_maxTerminated =
      static_cast<uint32_t>(options->ReadValue(processMonitorConfig::CachedTerminatedProcessSize));
  QUELT_LOG_TRACE(Log(), "PurgeIntervalSec in ProcessMonitor: {}(s)", m_purgeIntervalSec);
  QUELT_LOG_TRACE(Log(), "CachedTimeSec in ProcessMonitor: {}(s)", m_cachedTimeSec);
  QUELT_LOG_TRACE(Log(), "MaxCachedTerminatedProcessesCount in ProcessMonitor: {}",
                  m_maxTerminated);
}

ProcessMonitor::~ProcessMonitor() {
  std::list<std::shared_ptr<SubscriberInfo>> subscribers;
  {
    std::lock_guard lock(m_tableMutex);
    subscribers.swap(m_subscribers);
  }
  // Disconnecting waits for a handler that runs on another thread; no lock of ours is held.
  subscribers.clear();
}

TlmStatus ProcessMonitor::Subscribe(StatusHandler statusHandler, EventHandler eventHandler,
                                    uint32_t& key) {
  if (!statusHandler && !eventHandler) {
    return TlmStatus::InvalidParam;
  }
  std::lock_guard lock(m_tableMutex);
  for (const auto& subscriber : m_subscribers) {
    if (subscriber->key == key) {
      return TlmStatus::AlreadyExists;
    }
  }
  auto subscriber = std::make_shared<SubscriberInfo>();
  subscriber->key = ++m_lastKey;
  if (statusHandler) {
    subscriber->statusConnection = m_statusSignal.Connect(std::move(statusHandler));
  }
  if (eventHandler) {
    subscriber->eventConnection = m_eventSignal.Connect(std::move(eventHandler));
  }
  m_subscribers.push_back(subscriber);
  key = subscriber->key;
  QUELT_LOG_INFO(Log(), "Subscribe ProcessMonitor successfully with key {}", key);
  return TlmStatus::Success;
}

TlmStatus ProcessMonitor::UnSubscribe(uint32_t key) {
  std::list<std::shared_ptr<SubscriberInfo>> removed;
  {
    std::lock_guard lock(m_tableMutex);
    for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
      if ((*it)->key == key) {
        removed.push_back(std::move(*it));
        it = m_subscribers.erase(it);
      } else {
        ++it;
      }
    }
    QUELT_LOG_INFO(Log(), "UnSubscribe ProcessMonitor successfully with key {}", key);
  }
  // Disconnected without the table lock: a running event handler may be looking a process up.
  removed.clear();
  return TlmStatus::Success;
}

bool ProcessMonitor::GetMonitorIsRunning() {
  std::lock_guard lock(m_mutex);
  return m_isRunning;
}

std::shared_ptr<ProcessObject> ProcessMonitor::GetProcessByProcessId(int64_t pid) {
  std::lock_guard lock(m_tableMutex);
  if (const auto found = m_processes.find(pid); found != m_processes.end() && found->second) {
    return found->second;
  }
  for (const auto& process : m_terminated) {
    if (process->GetProcessId() == pid) {
      return process;
    }
  }
  QUELT_LOG_TRACE(Log(), "Fail to find process object");
  return nullptr;
}

std::shared_ptr<ProcessObject> ProcessMonitor::GetProcessByProcessIdAndName(
    int64_t pid, const quelt::PlatformString& name) {
  if (name.empty()) {
    QUELT_LOG_TRACE(Log(), "Invalid argument: process name");
    return nullptr;
  }
  std::shared_ptr<ProcessObject> process = GetProcessByProcessId(pid);
  if (process && process->GetName() == name) {
    return process;
  }
  QUELT_LOG_TRACE(Log(), "Fail to find process object with id:{} and name:{}", pid, name);
  return nullptr;
}

bool ProcessMonitor::AddProcessByObject(const std::shared_ptr<ProcessObject>& process) {
  if (!process) {
    return false;
  }
  std::lock_guard lock(m_tableMutex);
  if (const auto found = m_processes.find(process->GetProcessId()); found != m_processes.end()) {
    if (found->second) {
      QUELT_LOG_TRACE(Log(),
                      "Process object associated with the process Id: '{}' already exists, "
                      "previous path: '{}', current path: '{}'.",
                      process->GetProcessId(), found->second->GetImagePath(),
                      process->GetImagePath());
      RemoveGroupCacheItem(found->second);
    }
    m_processes.erase(found);
  }
  AddGroupCacheItem(process);
  m_processes.emplace(process->GetProcessId(), process);
  return true;
}

bool ProcessMonitor::RemoveProcessByProcessId(int64_t pid) {
  QUELT_LOG_TRACE(Log(), "Begin to destroy the process object by the process Id: '{}'", pid);
  std::lock_guard lock(m_tableMutex);
  const auto found = m_processes.find(pid);
  if (found == m_processes.end()) {
    // Only a running process moves: one already terminated is listed once.
    return true;
  }
  if (std::shared_ptr<ProcessObject> process = found->second) {
    while (!m_terminated.empty() && m_terminated.size() >= m_maxTerminated) {
      m_terminated.pop_front();
    }
    m_terminated.push_back(process);
    RemoveGroupCacheItem(process);
  }
  m_processes.erase(found);
  return true;
}

void ProcessMonitor::PurgeProcessCache() {
  QUELT_LOG_TRACE(Log(), "Start purging process object cache");
  const int64_t now = Now().time_since_epoch().count();
  std::lock_guard lock(m_tableMutex);
  m_terminated.remove_if([&](const std::shared_ptr<ProcessObject>& process) {
    const int64_t exited = static_cast<int64_t>(process->GetTerminationTime());
    const int64_t seconds = (now - exited) / 1'000'000;
    if (seconds < m_cachedTimeSec) {
      return false;
    }
    QUELT_LOG_TRACE(Log(), "Remove process: {}", process->GetProcessId());
    return true;
  });
}

bool ProcessMonitor::AddGroupCacheItem(const std::shared_ptr<ProcessObject>& process) {
  std::lock_guard lock(m_tableMutex);
  m_groups[process->GetProcessGroupKey()].push_back(process->GetProcessId());
  return true;
}

bool ProcessMonitor::RemoveGroupCacheItem(const std::shared_ptr<ProcessObject>& process) {
  std::lock_guard lock(m_tableMutex);
  const quelt::PlatformString key = process->GetProcessGroupKey();
  const auto group = m_groups.find(key);
  if (group == m_groups.end()) {
    QUELT_LOG_ERROR(Log(), "The group with the key: '{}' does not exist", key);
    return false;
  }
  auto& ids = group->second;
  const auto id = std::find(ids.begin(), ids.end(), process->GetProcessId());
  if (id == ids.end()) {
    QUELT_LOG_ERROR(Log(), "The process with the process Id: '{}' is not in the group with the key: '{}'",
                    process->GetProcessId(), key);
    return false;
  }
  ids.erase(id);
  if (ids.empty()) {
    m_groups.erase(group);
  }
  return true;
}

void ProcessMonitor::NotifyStatus(bool running) const {
  QUELT_LOG_INFO(Log(), "Notify running status {} to all subscribers.", running);
  m_statusSignal.Emit(running);
}

void ProcessMonitor::NotifyEvent(_ProcessEvent event) const {
  QUELT_LOG_DEBUG(Log(), "Notify process event to all subscribers.");
  m_eventSignal.Emit(std::move(event));
}

void ProcessMonitor::SetMonitorStateUnsafe(ProcessMonitorState state) {
  const bool running = state == ProcessMonitorState::Running;
  m_state = state;
  if (running != m_isRunning) {
    m_isRunning = running;
    NotifyStatus(running);
  }
}

TlmTimePoint ProcessMonitor::Now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace telemetry
