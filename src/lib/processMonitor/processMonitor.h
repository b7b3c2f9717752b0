// The process monitor's platform-independent core: the table of running processes by id, a
// bounded list of recently terminated ones that a timer purges, the subscribers with their
// keys, and the two signals through which they learn of the monitor's running state and of
// every process start and exit. The platform monitor (macOS: ProcessMonitorMacos) fills the
// table at its start, feeds it from its event source and drives the state.
//
// Contract:
//  1. Subscribe needs at least one handler (else InvalidParam). Keys are 1, 2, 3, ... in
//     subscription order and never reused while the monitor lives; Subscribe with `key` holding
//     a subscribed key fails with AlreadyExists and leaves it; any other value is overwritten.
//     UnSubscribe always succeeds; afterwards neither handler is called again (a call running
//     on another thread is waited for). Subscriptions survive a stop and a new start.
//  2. Status handlers run once with true when the monitor reaches Running and once with false
//     when it leaves it, on the thread that starts or stops it, with m_mutex held: they must not
//     start, stop or ask GetMonitorIsRunning of the same monitor.
//  3. Event handlers run synchronously on the source's thread (the Endpoint Security queue or
//     the native module's), after the table was updated and without any lock of the monitor,
//     so they may look processes up. The process object is shared, never copied.
//  4. Lookups give the running object for an id before a terminated one; they log at trace
//     level only and give null when nothing matches. Adding an object for a live id replaces
//     the old one without an event and without listing it as terminated.
//  5. Removing a running process moves it to the terminated list, which keeps at most
//     "ProcessMonitor/CachedTerminatedProcessSize" objects, dropping the oldest first. An id
//     that is not running lists nothing (a terminated object is never listed twice).
//  6. The purge drops every terminated object whose exit lies "ProcessMonitor/CachedTimeSec"
//     whole seconds or more in the past (one without an exit time at once): a process stays
//     listed for at least that long after its exit, and at most one purge period longer.
//  7. m_tableMutex (recursive) guards the tables, the subscribers and the last key; m_mutex
//     guards the state and is held by the platform's whole start and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "fileResource/fileResource.h"
#include "log/groupMember.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventTypes.h"

namespace telemetry {

class SessionMonitor;
class ApplicationStartData;
class ApplicationExitData;

namespace processMonitorConfig {
inline constexpr quelt::config::options::DeclareOption<int> PurgeIntervalSec{
    "ProcessMonitor/PurgeIntervalSec", 60, 30, 240};
inline constexpr quelt::config::options::DeclareOption<int> CachedTimeSec{
    "ProcessMonitor/CachedTimeSec", 30, 30, 300};
inline constexpr quelt::config::options::DeclareOption<int> CachedTerminatedProcessSize{
    "ProcessMonitor/CachedTerminatedProcessSize", 500, 10, 5000};
}  // namespace processMonitorConfig

// The cached record of one process. Times are microseconds since 1970 on the system clock, 0
// when not known; they may be set while other threads read the object.
class ProcessObject {
 public:
  // `imagePath` is split at its last backslash into the folder (m_path) and the name
  // (m_name); without one the name is the whole text and the folder empty. `reserved` is not
  // read.
  ProcessObject(int64_t pid, int64_t ppid, quelt::PlatformString imagePath,
                quelt::PlatformString userName, quelt::PlatformString reserved);
  virtual ~ProcessObject() = default;
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;

  // The key of the process's group in the group cache.
  virtual quelt::PlatformString GetProcessGroupKey() const = 0;
  // Whether the process counts as an application start or exit.
  virtual bool FilterForAppStartExitEvent() const = 0;
  // A new record of the process's start, or of its exit, for the process tracker
  // (trackers/processTracker/processTrackerData.h).
  virtual std::shared_ptr<ApplicationStartData> GetProcessInfoForAppStartEvent() const = 0;
  virtual std::shared_ptr<ApplicationExitData> GetProcessInfoForAppExitEvent() const = 0;
  virtual void SetCreationTime(uint64_t time) = 0;

  // The file resource's application name, or empty text without a file resource.
  quelt::PlatformString GetApplicationName() const;
  // The version of the file resource's data, or empty text.
  quelt::PlatformString GetVersion() const;
  void SetTerminationTime(uint64_t time) { m_terminationTime.store(time); }

  int64_t GetProcessId() const { return m_pid; }
  int64_t GetParentProcessId() const { return m_ppid; }
  const quelt::PlatformString& GetImagePath() const { return m_imagePath; }
  const quelt::PlatformString& GetName() const { return m_name; }
  const quelt::PlatformString& GetPath() const { return m_path; }
  const quelt::PlatformString& GetUserName() const { return m_userName; }
  uint64_t GetCreationTime() const { return m_creationTime.load(); }
  uint64_t GetTerminationTime() const { return m_terminationTime.load(); }
  const std::shared_ptr<FileResourceObject>& GetFileResource() const { return m_fileResource; }

 protected:
  // The subclass's constructor completes these; afterwards they do not change.
  int64_t m_pid = 0;
  int64_t m_ppid = 0;
  const quelt::PlatformString m_imagePath;
  quelt::PlatformString m_name;
  quelt::PlatformString m_path;
  std::atomic<uint64_t> m_creationTime{0};
  std::atomic<uint64_t> m_terminationTime{0};
  quelt::PlatformString m_userName;
  std::shared_ptr<FileResourceObject> m_fileResource;
};

// A start (0) or exit (1) of a process, as event handlers receive it.
struct _ProcessEvent {
  static constexpr uint32_t kStart = 0;
  static constexpr uint32_t kExit = 1;

  std::shared_ptr<ProcessObject> process;
  uint32_t type = kStart;
};

// What GetGroupData gives for a group. Nothing in this system reads it; the macOS monitor
// leaves it untouched.
struct ProcessGroupData {
  quelt::PlatformString name;
  quelt::PlatformString path;
  quelt::PlatformString userName;
  quelt::PlatformString version;
  std::shared_ptr<_TlmUuid> identifier;
  uint32_t count = 0;
  std::optional<bool> flag;
};

class ProcessMonitor {
 public:
  using StatusHandler = std::function<void(bool running)>;
  using EventHandler = std::function<void(_ProcessEvent event)>;

  enum class ProcessMonitorState : uint32_t {
    Stopped = 0,
    Starting = 1,
    Running = 2,
  };

  // One subscription; destroying it disconnects both handlers.
  struct SubscriberInfo {
    uint32_t key = 0;
    quelt::SignalConnection statusConnection;
    quelt::SignalConnection eventConnection;
  };

  static constexpr const char* kLoggerName = "telemetry::ProcessMonitor";

  // The platform's monitor (macOS: ProcessMonitorMacos).
  static std::shared_ptr<ProcessMonitor> CreateInstance(
      const std::shared_ptr<quelt::config::Storage>& settings,
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
      const std::shared_ptr<SessionMonitor>& sessionMonitor);

  ProcessMonitor(const std::shared_ptr<quelt::config::Storage>& settings,
                 const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                 std::shared_ptr<SessionMonitor> sessionMonitor);
  virtual ~ProcessMonitor();
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  virtual TlmStatus StartMonitor() = 0;
  virtual TlmStatus StopMonitor() = 0;
  virtual TlmStatus Subscribe(StatusHandler statusHandler, EventHandler eventHandler,
                              uint32_t& key);
  virtual TlmStatus UnSubscribe(uint32_t key);
  virtual bool GetMonitorIsRunning();
  virtual std::vector<std::shared_ptr<ProcessObject>> EnumerateProcesses() = 0;
  virtual TlmStatus SubscribeProcessEvents() = 0;
  virtual TlmStatus UnSubscribeProcessEvents() = 0;
  virtual void CleanUpCache() = 0;
  virtual bool AddGroupCacheItem(const std::shared_ptr<ProcessObject>& process);
  virtual bool RemoveGroupCacheItem(const std::shared_ptr<ProcessObject>& process);
  virtual bool GetGroupData(const quelt::PlatformString& groupKey, ProcessGroupData& data) = 0;
  virtual void PurgeProcessCache();

  std::shared_ptr<ProcessObject> GetProcessByProcessId(int64_t pid);
  std::shared_ptr<ProcessObject> GetProcessByProcessIdAndName(int64_t pid,
                                                              const quelt::PlatformString& name);
  bool AddProcessByObject(const std::shared_ptr<ProcessObject>& process);
  bool RemoveProcessByProcessId(int64_t pid);

 protected:
  void NotifyStatus(bool running) const;
  void NotifyEvent(_ProcessEvent event) const;
  // The caller holds m_mutex.
  void SetMonitorStateUnsafe(ProcessMonitorState state);
  // The system clock, in microseconds; tests move it.
  virtual TlmTimePoint Now() const;

  const std::shared_ptr<quelt::log::Logger>& Log() const { return m_log.Get(); }

  std::mutex m_mutex;
  ProcessMonitorState m_state = ProcessMonitorState::Stopped;  // guarded by m_mutex
  bool m_isRunning = false;                                    // guarded by m_mutex

  std::recursive_mutex m_tableMutex;
  std::unordered_map<quelt::PlatformString, std::vector<int64_t>> m_groups;  // m_tableMutex
  std::unordered_map<int64_t, std::shared_ptr<ProcessObject>> m_processes;   // m_tableMutex
  uint32_t m_maxTerminated = 0;
  std::list<std::shared_ptr<ProcessObject>> m_terminated;  // m_tableMutex, oldest first
  const std::shared_ptr<SessionMonitor> m_sessionMonitor;
  uint32_t m_lastKey = 0;                                 // m_tableMutex
  std::list<std::shared_ptr<SubscriberInfo>> m_subscribers;  // m_tableMutex
  std::shared_ptr<FileResource> m_fileResource;           // made by the platform monitor
  quelt::task::TimerTask m_purgeTask;                     // made by the platform's start
  int32_t m_cachedTimeSec = 0;
  int32_t m_purgeIntervalSec = 0;

 private:
  quelt::log::GroupMember m_log;
  quelt::Signal<bool> m_statusSignal;
  quelt::Signal<_ProcessEvent> m_eventSignal;
};

}  // namespace telemetry
