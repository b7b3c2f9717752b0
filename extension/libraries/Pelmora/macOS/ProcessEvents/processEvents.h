// The process source: process starts and exits read from the kernel's audit trail through the
// audit pipe, and application activations and deactivations taken from the workspace
// notifications, each handed to one C callback as a process_event_t.
//
// Contract:
//  1. No queue of its own: starts and exits are reported on the audit reader's worker,
//     activations and deactivations on the thread that posts the workspace notification, so the
//     callback may run on both at once and must be safe for that.
//  2. startListening stores the callback, subscribes the workspace observers and starts reading
//     the audit pipe (classes process and exec), and answers whether it started. Without the
//     pipe (logged) it does not start: it undoes the rest and answers false, so that its host
//     can tell and try again.
//  3. stopListening unsubscribes, clears the callback and stops the reader: when it returns the
//     pipe is closed and no report starts any more (one already running may complete). Called
//     from the callback itself, it returns at once and the reader ends after that callback.
//     A later start of a new source opens a new reader; the old one never lingers.
//  4. onUserSwitched re-subscribes the workspace observers; audit reading is not touched.
//  5. A record and everything it points to lives only during the callback.
#pragma once

#include <AppKit/AppKit.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Audit/auditReader.h"
#include "Common/Pelmora.h"
#include "Common/process.h"
#include "Common/workspaceObservers.h"
#include "ProcessEvents/processRecords.h"

namespace Pelmora {

class ProcessEvents : public std::enable_shared_from_this<ProcessEvents> {
 public:
  // The audit classes read: process (0x00000080) and exec (0x40000000), of events that succeed.
  static constexpr au_mask_t kAuditClasses{0x40000080, 0};

  ProcessEvents() = default;
  ~ProcessEvents();
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;

  bool startListening(process_events_callback_t callback);
  void stopListening();
  void onUserSwitched(const std::optional<std::string>& userName);

  // One audit record, as the reader hands it over.
  void handleRecord(u_char* record, int length);

  void handleProcessStart(const Process& process);
  void handleProcessExit(const Process& process);
  void handleProcessActivated(const Process& process);
  void handleProcessDeactivated(const Process& process);

  // The user name of a user id as a new C text, or null. Names are kept for a few seconds.
  static char* getUserByUid(uint32_t uid);

 private:
  void handleProcessStartOrActivated(const Process& process, uint32_t eventType,
                                     bool parentLookedUp = false);
  void handleProcessExitOrDeactivated(const Process& process, uint32_t eventType);
  process_events_callback_t callback();
  void addObservers();
  void notificationRecevied(const NSNotification& notification);

  std::mutex m_callbackLock;
  process_events_callback_t m_callback = nullptr;
  WorkspaceObservers m_observers{"ProcessEvents::addObservers", "ProcessEvents::removeObservers",
                                 {NSWorkspaceDidActivateApplicationNotification,
                                  NSWorkspaceDidDeactivateApplicationNotification}};
  AuditReaderSlot m_reader;
  ProcessRecordReader m_records;  // the reader's worker only
};

}  // namespace Pelmora
