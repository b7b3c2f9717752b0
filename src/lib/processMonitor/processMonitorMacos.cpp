#include "processMonitor/processMonitorMacos.h"

#include <chrono>
#include <utility>

#include "fileResource/fileResourceMacos.h"
#include "macos/utils/processUtils.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

std::shared_ptr<ProcessMonitor> ProcessMonitor::CreateInstance(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    const std::shared_ptr<SessionMonitor>& sessionMonitor) {
  return std::make_shared<macos::ProcessMonitorMacos>(settings, loggerGroup, sessionMonitor);
}

namespace macos {

namespace {

constexpr uint32_t kEsExec = ES_EVENT_TYPE_NOTIFY_EXEC;
constexpr uint32_t kEsExit = ES_EVENT_TYPE_NOTIFY_EXIT;

uint64_t NowMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TlmTimePoint NowTimePoint() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

TlmTimePoint MicrosecondsToTimePoint(uint64_t micros) {
  return TlmTimePoint(std::chrono::microseconds(static_cast<int64_t>(micros)));
}

bool IsWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// Whether a word begins or ends between path[at - 1] and path[at].
bool IsWordBoundary(std::string_view path, size_t at) {
  const bool before = at > 0 && IsWordCharacter(path[at - 1]);
  const bool after = at < path.size() && IsWordCharacter(path[at]);
  return before != after;
}

}  // namespace

bool IsApplicationExecutablePath(std::string_view path) {
  // Read from the end: the last component, the bundle's "Contents/MacOS" folder and the one
  // character before "app" are fixed by it; then one whole word "Applications" in front,
  // within the same line. No recursion and no backtracking, whatever the path.
  constexpr std::string_view kTail = "app/Contents/MacOS/";
  constexpr std::string_view kWord = "Applications";
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size() ||
      slash + 1 < kTail.size() + 1) {
    return false;
  }
  const size_t tail = slash + 1 - kTail.size();
  if (path.substr(tail, kTail.size()) != kTail) {
    return false;
  }
  const size_t any = tail - 1;  // any one character but a line end, a word boundary before it
  if (IsLineEnd(path[any]) || !IsWordBoundary(path, any)) {
    return false;
  }
  size_t from = 0;
  for (size_t at = any; at > 0; --at) {
    if (IsLineEnd(path[at - 1])) {
      from = at;
      break;
    }
  }
  for (size_t at = path.find(kWord, from); at != std::string_view::npos && at + kWord.size() <= any;
       at = path.find(kWord, at + 1)) {
    if (IsWordBoundary(path, at) && IsWordBoundary(path, at + kWord.size())) {
      return true;
    }
  }
  return false;
}

// ---- ProcessObjectMacos ----------------------------------------------------------------------

ProcessObjectMacos::ProcessObjectMacos(int64_t pid, int64_t ppid,
                                       const quelt::PlatformString& path, uint32_t uid,
                                       quelt::PlatformString userName,
                                       std::shared_ptr<FileResourceObject> fileResource)
    : ProcessObject(pid, ppid, quelt::PlatformString(), std::move(userName),
                    quelt::PlatformString()),
      m_uid(uid) {
  if (fileResource) {
    m_name = fileResource->GetApplicationName();
    m_fileResource = std::move(fileResource);
  }
  m_path = path;
}

quelt::PlatformString ProcessObjectMacos::GetProcessGroupKey() const {
  return m_name + "|" + m_userName;
}

bool ProcessObjectMacos::FilterForAppStartExitEvent() const {
  if (m_uid == 0) {
    return false;
  }
  const uint64_t created = GetCreationTime();
  const uint64_t terminated = GetTerminationTime();
  if (created == 0) {
    return false;
  }
  if (terminated != 0 && terminated < created) {
    return false;
  }
  const bool byLaunchd = m_ppid == 1 || (terminated != 0 && (m_ppid == 0 || m_ppid == -1));
  if (!byLaunchd) {
    return false;
  }
  return IsApplicationExecutablePath(m_path);
}

void ProcessObjectMacos::SetCommonProcessInfoForAppEvent(ProcessTrackerData& data) const {
  FileResourceData resource;
  if (m_fileResource) {
    resource = m_fileResource->GetFileResoureDataForEvent();
  }
  data.SetTriggerTime(NowTimePoint());
  data.m_application = m_name;
  data.m_appPath = m_path;
  data.m_processId = m_pid;
  data.m_user = m_userName;
  data.m_publisher = resource.legalNotice;
  data.m_version = resource.version;
  data.SetEventStatus(EventStatus::Complete);
}

std::shared_ptr<ApplicationStartData> ProcessObjectMacos::GetProcessInfoForAppStartEvent() const {
  auto data = std::make_shared<ApplicationStartData>();
  SetCommonProcessInfoForAppEvent(*data);
  data->m_createTime = MicrosecondsToTimePoint(GetCreationTime());
  return data;
}

std::shared_ptr<ApplicationExitData> ProcessObjectMacos::GetProcessInfoForAppExitEvent() const {
  auto data = std::make_shared<ApplicationExitData>();
  SetCommonProcessInfoForAppEvent(*data);
  const uint64_t created = GetCreationTime();
  if (created != 0) {
    data->m_createTime = MicrosecondsToTimePoint(created);
    // Signed, so that an exit stamped before its start gives a negative time, not a huge one.
    const int64_t lived =
        static_cast<int64_t>(GetTerminationTime()) - static_cast<int64_t>(created);
    data->m_upTime = std::chrono::duration<int64_t, std::milli>(lived / 1000);
  }
  data->m_endTime = NowTimePoint();
  return data;
}

// ---- ProcessMonitorMacos ---------------------------------------------------------------------

ProcessMonitorMacos::ProcessMonitorMacos(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    std::shared_ptr<SessionMonitor> sessionMonitor,
    std::shared_ptr<quelt::task::TaskExecutor> executor)
    : ProcessMonitor(settings, loggerGroup, std::move(sessionMonitor)),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()),
      m_userUtils(std::make_shared<UserUtils>()) {
  m_fileResource = std::make_shared<FileResourceMacos>(settings, loggerGroup);
}

ProcessMonitorMacos::~ProcessMonitorMacos() {
  // No handler of ours runs after this: the sources' connections and the purge timer go first.
  m_esConnection.Reset();
  m_nativeConnection.Reset();
  if (m_nativeSubscribed && m_nativeLibMonitor) {
    m_nativeLibMonitor->UnsubscribeProcessEvent();
  }
  m_purgeTask = quelt::task::TimerTask();
}

TlmStatus ProcessMonitorMacos::StartMonitor() {
  QUELT_LOG_INFO(Log(), "Starting the process monitor.");
  std::lock_guard lock(m_mutex);
  if (m_state != ProcessMonitorState::Stopped) {
    QUELT_LOG_INFO(Log(), "Invalid state of process monitor");
    return TlmStatus::InvalidState;
  }
  SetMonitorStateUnsafe(ProcessMonitorState::Starting);
  return StartSourceUnsafe();
}

TlmStatus ProcessMonitorMacos::StartSourceUnsafe() {
  for (const auto& process : EnumerateProcesses()) {
    AddProcessByObject(process);
  }
  if (TlmStatus status = SubscribeProcessEvents(); status != TlmStatus::Success) {
    m_sourceFailed = status == TlmStatus::Unexpected;
    return status;
  }
  m_sourceFailed = false;
  m_purgeTask =
      quelt::task::TimerTask(m_executor->CreateTimerTaskContext([this] { PurgeProcessCache(); }));
  const int64_t period =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(m_purgeIntervalSec))
          .count();
  m_purgeTask.Start(0, period);
  SetMonitorStateUnsafe(ProcessMonitorState::Running);
  QUELT_LOG_INFO(Log(), "Started the process monitor.");
  return TlmStatus::Success;
}

TlmStatus ProcessMonitorMacos::Subscribe(StatusHandler statusHandler, EventHandler eventHandler,
                                         uint32_t& key) {
  const TlmStatus status = ProcessMonitor::Subscribe(std::move(statusHandler),
                                                     std::move(eventHandler), key);
  if (status != TlmStatus::Success) {
    return status;
  }
  std::unique_lock lock(m_mutex);
  if (m_state != ProcessMonitorState::Starting || !m_sourceFailed) {
    return TlmStatus::Success;
  }
  QUELT_LOG_INFO(Log(), "Starting the process monitor's source again.");
  if (StartSourceUnsafe() == TlmStatus::Success) {
    return TlmStatus::Success;
  }
  lock.unlock();
  ProcessMonitor::UnSubscribe(key);
  return TlmStatus::Unexpected;
}

TlmStatus ProcessMonitorMacos::StopMonitor() {
  QUELT_LOG_INFO(Log(), "Stopping the process monitor.");
  std::lock_guard lock(m_mutex);
  if (m_state == ProcessMonitorState::Stopped) {
    QUELT_LOG_INFO(Log(), "Process monitor already stopped");
    return TlmStatus::Success;
  }
  {
    std::lock_guard tables(m_tableMutex);
    m_processes.clear();
    m_groups.clear();
    CleanUpCache();
  }
  UnSubscribeProcessEvents();
  // Closing waits for a purge in progress, which takes only the table lock.
  m_purgeTask = quelt::task::TimerTask();
  m_sourceFailed = false;
  SetMonitorStateUnsafe(ProcessMonitorState::Stopped);
  QUELT_LOG_INFO(Log(), "Stopped the process monitor.");
  return TlmStatus::Success;
}

std::vector<int32_t> ProcessMonitorMacos::EnumProcessList() {
  const auto ids = ProcessUtils::ListAllProcessIds();
  if (!ids) {
    QUELT_LOG_ERROR(Log(), "Failed to list all pids.");
    return {};
  }
  QUELT_LOG_INFO(Log(), "List all pids count {}", ids->size());
  return std::vector<int32_t>(ids->begin(), ids->end());
}

std::vector<std::shared_ptr<ProcessObject>> ProcessMonitorMacos::EnumerateProcesses() {
  std::vector<std::shared_ptr<ProcessObject>> processes;
  for (const int32_t pid : EnumProcessList()) {
    if (auto process = CreateProcessByProcessId(pid)) {
      processes.push_back(std::move(process));
    }
  }
  QUELT_LOG_INFO(Log(), "Build process list, count {}", processes.size());
  return processes;
}

std::shared_ptr<ProcessObject> ProcessMonitorMacos::CreateProcessByProcessId(int32_t pid) {
  if (pid <= 0) {
    return nullptr;
  }
  const auto info = ProcessUtils::GetProcessShortInfo(pid);
  if (!info) {
    QUELT_LOG_ERROR(Log(), "Failed to get bsd short info with process id {}", pid);
    return nullptr;
  }
  quelt::PlatformString userName = m_userUtils->GetUserName(info->uid);
  const auto path = ProcessUtils::GetProcessPath(pid);
  if (!path) {
    // A process without an executable (a kernel thread) is no application and is left out
    // quietly; one whose executable cannot be read (another user's, one that has just ended)
    // is common in a listing and only worth a debug line.
    if (path.error() != TlmStatus::NotFound) {
      QUELT_LOG_DEBUG(Log(), "Failed to get path with process id {}", pid);
    }
    return nullptr;
  }
  auto resource = m_fileResource->CreateFileReousrceObjectIfNeeded(*path, nullptr);
  return std::make_shared<ProcessObjectMacos>(pid, info->ppid, *path, info->uid,
                                              std::move(userName), std::move(resource));
}

bool ProcessMonitorMacos::UsesNativeSource() const {
  return m_systemInfo && m_systemInfo->GetOSMajorVer() < kFirstVersionWithEndpointSecurity &&
         m_nativeLibMonitor;
}

TlmStatus ProcessMonitorMacos::SubscribeProcessEvents() {
  if (UsesNativeSource()) {
    m_nativeConnection = m_nativeLibMonitor->SubscribeProcessEvent(
        [this](process_event_t* event) { HandleNativeProcessEvent(event); });
    // Not connected: the source did not start (logged by the native-module monitor).
    m_nativeSubscribed = m_nativeConnection.IsConnected();
    return m_nativeSubscribed ? TlmStatus::Success : TlmStatus::Unexpected;
  }
  if (!m_esMonitor) {
    QUELT_LOG_ERROR(Log(), "EsMonitor has not been initialized when start process monitor");
    return TlmStatus::InvalidState;
  }
  m_esConnection = m_esMonitor->SubscribeProcessEvent(
      [this](const std::shared_ptr<const EsProcess>& process) { EsProcessCallback(process); });
  return TlmStatus::Success;
}

TlmStatus ProcessMonitorMacos::UnSubscribeProcessEvents() {
  // Only the source that was subscribed is let go, so the native count stays paired.
  if (m_nativeSubscribed) {
    m_nativeSubscribed = false;
    m_nativeLibMonitor->UnsubscribeProcessEvent();
  }
  m_nativeConnection.Reset();
  m_esConnection.Reset();
  return TlmStatus::Success;
}

void ProcessMonitorMacos::HandleNativeProcessEvent(const process_event_t* event) {
  if (event == nullptr ||
      (event->eventType != PE_PROCESS_STARTED && event->eventType != PE_PROCESS_EXITED)) {
    return;
  }
  QUELT_LOG_TRACE(Log(), "Received native process data with processId: {}, event type: {}",
                  event->pid, event->eventType);
  auto process = std::make_shared<EsProcess>();
  process->pid = static_cast<int32_t>(event->pid);
  process->ppid = static_cast<int32_t>(event->ppid);
  process->euid = event->uid;
  if (event->path != nullptr) {
    process->path = quelt::PlatformString(event->path);
  }
  const uint64_t now = NowMicroseconds();
  if (event->eventType == PE_PROCESS_STARTED) {
    process->eventType = kEsExec;
    process->startTime = now;
    OnProcessStart(process);
  } else {
    process->eventType = kEsExit;
    process->exitTime = now;
    OnProcessExit(process);
  }
}

void ProcessMonitorMacos::EsProcessCallback(const std::shared_ptr<const EsProcess>& process) {
  if (!process) {
    return;
  }
  QUELT_LOG_TRACE(Log(), "Received process callback with processId: {}, event type: {}",
                  process->pid, process->eventType);
  if (process->eventType == kEsExec) {
    OnProcessStart(process);
  } else if (process->eventType == kEsExit) {
    OnProcessExit(process);
  }
}

void ProcessMonitorMacos::OnProcessStart(const std::shared_ptr<const EsProcess>& process) {
  std::shared_ptr<ProcessObject> object = CreateProcessByEventData(*process);
  object->SetCreationTime(process->startTime);
  AddProcessByObject(object);
  NotifyEvent({std::move(object), _ProcessEvent::kStart});
}

void ProcessMonitorMacos::OnProcessExit(const std::shared_ptr<const EsProcess>& process) {
  std::shared_ptr<ProcessObject> object = GetProcessByProcessId(process->pid);
  if (!object) {
    object = CreateProcessByEventData(*process);
  }
  object->SetTerminationTime(process->exitTime);
  NotifyEvent({object, _ProcessEvent::kExit});
  RemoveProcessByProcessId(process->pid);
}

std::shared_ptr<ProcessObject> ProcessMonitorMacos::CreateProcessByEventData(
    const EsProcess& process) {
  quelt::PlatformString userName = m_userUtils->GetUserName(process.euid);
  auto resource = m_fileResource->CreateFileReousrceObjectIfNeeded(process.path, nullptr);
  return std::make_shared<ProcessObjectMacos>(process.pid, process.ppid, process.path,
                                              process.euid, std::move(userName),
                                              std::move(resource));
}

}  // namespace macos
}  // namespace telemetry
