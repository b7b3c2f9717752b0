// The macOS process monitor and its process record.
//
// At its start the monitor lists every running process into the table (no events for them),
// then keeps the table current from one source: on macOS 13 and older the native module's
// process records (through the native-module monitor), from macOS 14 on the Endpoint Security
// client's exec and exit messages. For each start or exit it builds or finds a
// ProcessObjectMacos, updates the tables and notifies the subscribers (processMonitor.h).
//
// Contract (beyond processMonitor.h):
//  1. The application sets the Endpoint Security client (or none), the system information and
//     the native-module monitor before StartMonitor; the setters do not lock and must not be
//     called while the monitor runs. StartMonitor returns InvalidState unless Stopped, and
//     InvalidState when there is no source (macOS 14 or later without an Endpoint Security
//     client): the monitor then stays Starting with the listed processes and no source, and
//     StopMonitor still brings it back to Stopped. When the native process source does not
//     start (no audit pipe; the native-module monitor logs it) StartMonitor returns Unexpected
//     and the monitor stays Starting too; every Subscribe then lists the processes anew and
//     tries the source again. The subscription that finds it running is kept and succeeds (the
//     monitor is Running from then on); one that finds it failing still is taken back, and
//     Subscribe answers Unexpected, so that the subscriber's own start fails and is tried
//     again at its next subscription.
//  2. Running, a purge of the terminated list runs at once and then every
//     "ProcessMonitor/PurgeIntervalSec" on the executor. StopMonitor empties the running table
//     (the terminated list stays), drops the source and closes the purge timer, waiting for a
//     purge in progress.
//  3. Starts and exits are handled on the source's thread. A start replaces an object of the
//     same id; an exit of a process the table does not know is reported with an object built
//     from the event (creation time 0).
//  4. Native records other than starts (200) and exits (201) are ignored without a message.
//  5. The group cache stays empty on macOS: its three operations do nothing and succeed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Common/PelmoraRecords.h"
#include "base/signal.h"
#include "macos/esMonitor/esMonitor.h"
#include "macos/nativeLibMonitor/nativeLibMonitor.h"
#include "macos/utils/userUtils.h"
#include "processMonitor/processMonitor.h"
#include "systemInfo/systemInfo.h"
#include "trackers/processTracker/processTrackerData.h"
#include "task/taskExecutor.h"

namespace telemetry::macos {

// Whether the path holds a match of "\bApplications\b.*\b.app/Contents/MacOS/[^/]+$" (ECMAScript,
// searched): the whole word "Applications", anything within one line, a word boundary, any one
// character but a line end and "app/Contents/MacOS/", then one last component. In practice an
// executable directly in the "Contents/MacOS" folder of a bundle below a folder named
// "Applications". Linear in the path's length, with no recursion: the path is anyone's.
bool IsApplicationExecutablePath(std::string_view path);

class ProcessObjectMacos : public ProcessObject {
 public:
  // The name is the file resource's application name (the bundle's folder name, or the
  // executable's file name outside a bundle); the path is the full executable path.
  ProcessObjectMacos(int64_t pid, int64_t ppid, const quelt::PlatformString& path, uint32_t uid,
                     quelt::PlatformString userName,
                     std::shared_ptr<FileResourceObject> fileResource);

  // The name, "|" and the user name.
  quelt::PlatformString GetProcessGroupKey() const override;
  // Whether the process is an application start or exit that the process tracker reports:
  //  - not root's (user id 0);
  //  - its start was seen (creation time known), and an exit time, when known, is not earlier;
  //  - started by launchd (parent 1), or, once it exited, with the parent 0 or -1;
  //  - its executable lies directly in the "Contents/MacOS" folder of an application bundle
  //    below a folder named "Applications" (IsApplicationExecutablePath).
  bool FilterForAppStartExitEvent() const override;
  // A start record: the common fields and the create time (the creation time).
  std::shared_ptr<ApplicationStartData> GetProcessInfoForAppStartEvent() const override;
  // An exit record: the common fields; with a known creation time also the create time and the
  // up time (termination less creation, in whole milliseconds); the end time is now.
  std::shared_ptr<ApplicationExitData> GetProcessInfoForAppExitEvent() const override;
  void SetCreationTime(uint64_t time) override { m_creationTime.store(time); }

  // The fields both records share: the event's time (now), application (the name), app path,
  // process id, user, publisher and version (from the file resource's data: the bundle's
  // rights notice or "Not Available", its short version; all three empty without a file
  // resource) and the event status "complete".
  void SetCommonProcessInfoForAppEvent(ProcessTrackerData& data) const;

  uint32_t GetUid() const { return m_uid; }

 private:
  const uint32_t m_uid;
};

class ProcessMonitorMacos : public ProcessMonitor {
 public:
  static constexpr uint32_t kFirstVersionWithEndpointSecurity = 14;

  // An empty executor means the daemon's shared one.
  ProcessMonitorMacos(const std::shared_ptr<quelt::config::Storage>& settings,
                      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                      std::shared_ptr<SessionMonitor> sessionMonitor,
                      std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  ~ProcessMonitorMacos() override;

  void SetESMonitor(std::shared_ptr<ESMonitor> esMonitor) { m_esMonitor = std::move(esMonitor); }
  void SetSystemInfo(std::shared_ptr<SystemInfo> systemInfo) {
    m_systemInfo = std::move(systemInfo);
  }
  void SetNativeLibMonitor(std::shared_ptr<NativeLibMonitor> nativeLibMonitor) {
    m_nativeLibMonitor = std::move(nativeLibMonitor);
  }
  void SetUserUtils(std::shared_ptr<UserUtils> userUtils) { m_userUtils = std::move(userUtils); }

  TlmStatus StartMonitor() override;
  TlmStatus StopMonitor() override;
  TlmStatus Subscribe(StatusHandler statusHandler, EventHandler eventHandler,
                      uint32_t& key) override;
  std::vector<std::shared_ptr<ProcessObject>> EnumerateProcesses() override;
  TlmStatus SubscribeProcessEvents() override;
  TlmStatus UnSubscribeProcessEvents() override;
  void CleanUpCache() override {}
  bool AddGroupCacheItem(const std::shared_ptr<ProcessObject>&) override { return true; }
  bool RemoveGroupCacheItem(const std::shared_ptr<ProcessObject>&) override { return true; }
  bool GetGroupData(const quelt::PlatformString&, ProcessGroupData&) override { return true; }

  // The handlers of the two sources.
  void HandleNativeProcessEvent(const process_event_t* event);
  void EsProcessCallback(const std::shared_ptr<const EsProcess>& process);

 protected:
  // With m_mutex held and Starting: lists the processes into the table and starts the source,
  // the purge timer and Running (rule 1).
  TlmStatus StartSourceUnsafe();

  // The process ids of the system; failures are logged and give an empty list.
  virtual std::vector<int32_t> EnumProcessList();
  // The process from the kernel's facts; null (logged) when they cannot be read, null without
  // a line for a process that has no executable (a kernel thread).
  virtual std::shared_ptr<ProcessObject> CreateProcessByProcessId(int32_t pid);

  void OnProcessStart(const std::shared_ptr<const EsProcess>& process);
  void OnProcessExit(const std::shared_ptr<const EsProcess>& process);
  std::shared_ptr<ProcessObject> CreateProcessByEventData(const EsProcess& process);

 private:
  // Whether the native source is the one to use.
  bool UsesNativeSource() const;

  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;
  std::shared_ptr<ESMonitor> m_esMonitor;
  std::shared_ptr<UserUtils> m_userUtils;
  quelt::SignalConnection m_esConnection;
  std::shared_ptr<SystemInfo> m_systemInfo;
  std::shared_ptr<NativeLibMonitor> m_nativeLibMonitor;
  quelt::SignalConnection m_nativeConnection;
  bool m_nativeSubscribed = false;  // guarded by m_mutex
  bool m_sourceFailed = false;      // the native source did not start; guarded by m_mutex
};

}  // namespace telemetry::macos
