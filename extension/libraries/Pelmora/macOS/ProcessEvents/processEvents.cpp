#include "ProcessEvents/processEvents.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "Common/Logger.h"
#include "Common/accounts.h"
#include "Common/cString.h"
#include "Common/commonUtils.h"

namespace Pelmora {

namespace {

uint32_t Id(int32_t value) { return static_cast<uint32_t>(value); }

}  // namespace

ProcessEvents::~ProcessEvents() = default;

bool ProcessEvents::startListening(process_events_callback_t callback) {
  {
    std::lock_guard lock(m_callbackLock);
    m_callback = callback;
  }
  addObservers();
  std::weak_ptr<ProcessEvents> weak = weak_from_this();
  if (!m_reader.begin(kAuditClasses, [weak](u_char* record, int length) {
        if (auto self = weak.lock()) {
          self->handleRecord(record, length);
        }
      })) {
    m_observers.remove();
    std::lock_guard lock(m_callbackLock);
    m_callback = nullptr;
    return false;
  }
  return true;
}

void ProcessEvents::stopListening() {
  Logger::logDebug("ProcessEvents::stopListening");
  m_observers.remove();
  {
    std::lock_guard lock(m_callbackLock);
    m_callback = nullptr;
  }
  m_reader.end();
}

void ProcessEvents::onUserSwitched(const std::optional<std::string>& userName) {
  Logger::logDebug("ProcessEvents::onUserSwitched %s", userName ? userName->c_str() : "(null)");
  addObservers();
}

void ProcessEvents::handleRecord(u_char* record, int length) {
  std::optional<ProcessReport> report = m_records.read(record, length);
  if (!report) {
    return;
  }
  if (report->eventType == PE_PROCESS_EXITED) {
    handleProcessExit(report->process);
  } else {
    Logger::logDebug("Process started: %s", report->process.description().c_str());
    handleProcessStartOrActivated(report->process, PE_PROCESS_STARTED, report->parentLookedUp);
  }
}

process_events_callback_t ProcessEvents::callback() {
  std::lock_guard lock(m_callbackLock);
  return m_callback;
}

void ProcessEvents::handleProcessStart(const Process& process) {
  Logger::logDebug("Process started: %s", process.description().c_str());
  handleProcessStartOrActivated(process, PE_PROCESS_STARTED);
}

void ProcessEvents::handleProcessExit(const Process& process) {
  Logger::logDebug("Process ended: %s", process.description().c_str());
  handleProcessExitOrDeactivated(process, PE_PROCESS_EXITED);
}

void ProcessEvents::handleProcessActivated(const Process& process) {
  Logger::logDebug("Process activated: %s", process.description().c_str());
  handleProcessStartOrActivated(process, PE_APPLICATION_ACTIVATED);
}

void ProcessEvents::handleProcessDeactivated(const Process& process) {
  Logger::logDebug("Process deactivated: %s", process.description().c_str());
  handleProcessExitOrDeactivated(process, PE_APPLICATION_DEACTIVATED);
}

void ProcessEvents::handleProcessStartOrActivated(const Process& process, uint32_t eventType,
                                                  bool parentLookedUp) {
  const process_events_callback_t report = callback();
  if (report == nullptr || process.pid == -1 || !process.path) {
    return;
  }
  const int32_t ppid = process.ppid != -1 || parentLookedUp ? process.ppid
                                                            : Process::getParentID(process.pid);
  process_event_t record{};
  record.eventType = eventType;
  record.auditEventType = process.type;
  record.pid = Id(process.pid);
  record.ppid = Id(ppid);
  record.uid = process.uid;
  record.ruid = process.ruid;
  record.sid = process.sid;
  record.exitCode = static_cast<int32_t>(process.exit);
  record.user = getUserByUid(process.uid);
  record.path = process.path->empty() ? nullptr : makeCString(*process.path);
  record.argc = static_cast<uint32_t>(process.arguments.size());
  std::vector<char*> arguments(process.arguments.size(), nullptr);
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!process.arguments[i].empty()) {
      arguments[i] = makeCString(process.arguments[i]);
    }
  }
  record.argv = arguments.empty() ? nullptr : arguments.data();
  if (record.path != nullptr) {
    const std::map<std::string, std::string> attributes = CommonUtils::getAppAttributes(
        {"NSHumanReadableCopyright", "CFBundleShortVersionString"}, *process.path);
    if (auto found = attributes.find("NSHumanReadableCopyright"); found != attributes.end()) {
      record.copyright = makeCString(found->second);
    }
    if (auto found = attributes.find("CFBundleShortVersionString"); found != attributes.end()) {
      record.shortVersion = makeCString(found->second);
    }
  }
  report(&record);
  free(record.path);
  for (char* argument : arguments) {
    free(argument);
  }
  free(record.user);
  free(record.copyright);
  free(record.shortVersion);
}

void ProcessEvents::handleProcessExitOrDeactivated(const Process& process, uint32_t eventType) {
  const process_events_callback_t report = callback();
  if (report == nullptr) {
    return;
  }
  process_event_t record{};
  record.eventType = eventType;
  record.auditEventType = process.type;
  record.pid = Id(process.pid);
  record.ppid = Id(process.ppid);
  record.uid = process.uid;
  record.ruid = process.ruid;
  record.sid = process.sid;
  record.exitCode = static_cast<int32_t>(process.exit);
  record.user = getUserByUid(process.uid);
  report(&record);
  free(record.user);
}

char* ProcessEvents::getUserByUid(uint32_t uid) {
  const std::optional<std::string> name = accounts::recentNameOf(uid);
  return name ? ::strdup(name->c_str()) : nullptr;
}

void ProcessEvents::addObservers() {
  std::weak_ptr<ProcessEvents> weak = weak_from_this();
  m_observers.renew([weak](const NSNotification& notification) {
    if (auto self = weak.lock()) {
      self->notificationRecevied(notification);
    }
  });
}

void ProcessEvents::notificationRecevied(const NSNotification& notification) {
  const bool activated =
      CFEqual(notification.name(), NSWorkspaceDidActivateApplicationNotification);
  const bool deactivated =
      CFEqual(notification.name(), NSWorkspaceDidDeactivateApplicationNotification);
  if ((!activated && !deactivated) || notification.userInfo() == nullptr) {
    return;
  }
  auto application = std::dynamic_pointer_cast<const NSRunningApplication>(
      notification.userInfo()->objectForKey(NSWorkspaceApplicationKey));
  if (!application) {
    return;
  }
  std::optional<Process> process = Process::fromPid(application->processIdentifier());
  if (!process) {
    return;
  }
  if (activated) {
    handleProcessActivated(*process);
  } else {
    handleProcessDeactivated(*process);
  }
}

}  // namespace Pelmora
