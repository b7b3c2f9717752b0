// The handles that the C API gives to a host, and the table that holds them.
//
// Every handle is an object derived from `TlmBaseHandle`, owned through shared references, and
// known to the host only by its identifier: a number from 0xC0000000 upwards (64 bits wide; a
// number is not given again while its entry exists). One process-wide table maps identifiers
// to handles; the exported functions find handles there by identifier and kind.
//
// Kinds: a connection handle (`TlmConnectionHandle`, one `TlmOpen`), a forwarder handle
// (`TlmForwarderHandle`, "orskApi/forwarderHandle.h") and an event handle (`TlmEventHandle`,
// one delivered event).
//
// Rules:
//  1. Lookups take the table's lock shared and run in parallel; registration, removal and
//     counting take it exclusively. The lock is never held while a handle is used, so a call
//     that looked a handle up keeps it alive until it returns.
//  2. A connection or forwarder handle reports the close of its connection or stream to the
//     host's close callback once, with 4 Disconnected, on a worker thread of the default
//     executor, unless the host closed the handle first; and only once the handle has been
//     registered (a notice that comes earlier is reported right after the registration; a
//     handle that is never registered never calls the host).
//  3. `Close` of a connection handle closes its server connection (which waits up to 11 seconds
//     for its forwarder streams) and then waits up to 11 seconds for the close notice; a handle
//     that never got a connection does not wait. `Close` always returns 0.
//  4. A handle may be closed from inside one of its own close callbacks; the waits that would
//     wait for that callback are left out.
//  5. The table lives from the first registration to the end of the process; it is never
//     destroyed at exit, so handles the host did not close do not run at exit.
//  6. `SettleAllCallbacks` waits until no callback of a registered handle is running or
//     queued (except the one the calling thread is in): after `TlmUninit` has closed every
//     connection, the library calls the host no more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/platformString.h"
#include "orskApi/orskApi.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class ServerConnection;

class TlmBaseHandle : public std::enable_shared_from_this<TlmBaseHandle> {
 public:
  explicit TlmBaseHandle(void* userData) : m_userData(userData) {}
  virtual ~TlmBaseHandle();
  TlmBaseHandle(const TlmBaseHandle&) = delete;
  TlmBaseHandle& operator=(const TlmBaseHandle&) = delete;

  // The identifier of a registered copy.
  virtual void* Duplicate() const = 0;
  virtual TlmStatus Close() = 0;
  virtual void Init() {}
  // Waits for this handle's queued and running callbacks, except the caller's own.
  virtual void SettleCallbacks() {}

  // 0 until the handle is registered.
  void* GetId() const { return reinterpret_cast<void*>(m_id.load()); }
  void* GetUserData() const { return m_userData.load(); }
  void SetUserData(void* userData) { m_userData.store(userData); }

  // Gives the handle a new identifier and registers it. The handle must be owned through a
  // shared reference.
  void Insert();
  // Removes the entry with the handle's identifier, if any.
  void Erase();

  // The handle of kind `Kind` with that identifier, or empty.
  template <class Kind>
  static std::shared_ptr<Kind> FindHandle(void* id) {
    return std::dynamic_pointer_cast<Kind>(FindAnyHandle(id));
  }
  static void* GetNextHandleId();
  static void EraseAll();
  static void SettleAllCallbacks();
  static size_t GetHandleCount();
  static uint64_t GetHandleTableReadCount();
  static uint64_t GetHandleTableWriteCount();
  static uint64_t GetHandleTableOverheadUs();
  static uint64_t GetHandleTableLockOverheadUs();

  // Sets the last identifier given (tests of the numbering only).
  static void SetLastHandleIdForTesting(uint64_t id);

 private:
  static std::shared_ptr<TlmBaseHandle> FindAnyHandle(void* id);

  std::atomic<uintptr_t> m_id{0};
  std::atomic<void*> m_userData;

  static std::unordered_map<void*, std::shared_ptr<TlmBaseHandle>>* m_handles;
  static std::shared_mutex m_handlesGuard;
  static uint64_t m_handleIdCtrl;
  static std::atomic<uint64_t> m_handleReads;
  static std::atomic<uint64_t> m_handleWrites;
  static std::atomic<uint64_t> m_handleOverhead;
  static std::atomic<uint64_t> m_handleLockOverhead;
};

// The close notice of a connection or forwarder handle and its one report to the host.
//
// The close task runs on the default executor: it sets the notice flag, wakes `WaitNotice`
// and, when it is the first to close the handle (the closed flag is exchanged atomically, so
// exactly one of the host's close and the task acts), calls the host's close callback.
class HandleCloseReporter {
 public:
  // `calledLine` is logged (info) right before the callback.
  HandleCloseReporter(TlmBaseHandle& owner, TlmCloseCallback callback, const char* calledLine);
  ~HandleCloseReporter();
  HandleCloseReporter(const HandleCloseReporter&) = delete;
  HandleCloseReporter& operator=(const HandleCloseReporter&) = delete;

  // Creates the close task and clears the closed flag.
  void Open();
  bool IsOpen() const { return m_opened; }
  // Submits the close task with `status`.
  void Notify(TlmStatus status);
  // Sets the closed flag; true when it was clear (the host is the one that closed).
  bool MarkClosedByHost() { return !m_closed.exchange(true); }
  // Waits until the notice came or `timeout` passed; true when it came.
  bool WaitNotice(std::chrono::milliseconds timeout);
  // The owner is registered: a notice that came before is reported now.
  void Registered();
  // Waits for the submitted runs of the close task, unless called from one of them.
  void SyncTask();
  // Ends the close task (waits for its runs as `SyncTask` does).
  void Shutdown();
  // True while this thread runs this reporter's host callback.
  bool InOwnCallback() const;
  TlmCloseCallback GetCallback() const { return m_callback; }

 private:
  void Run(TlmStatus status);

  TlmBaseHandle& m_owner;
  const TlmCloseCallback m_callback;
  const char* const m_calledLine;
  std::mutex m_mutex;
  std::condition_variable m_noticeArrived;
  bool m_notice = false;
  bool m_registered = false;
  std::optional<TlmStatus> m_pending;
  bool m_opened = false;
  quelt::task::WorkTask<void(TlmStatus)> m_task;
  std::atomic<bool> m_closed{true};
};

class TlmConnectionHandle : public TlmBaseHandle {
 public:
  TlmConnectionHandle(void* userData, TlmCloseCallback closeCallback,
                      std::shared_ptr<ServerConnection> serverConnection);
  ~TlmConnectionHandle() override;

  void Init() override;
  void SetServerConnection(std::shared_ptr<ServerConnection> serverConnection);
  // Registers the handle and reports a close notice that came before.
  void Register();
  void OnConnectionClose(TlmStatus status);
  TlmStatus Close() override;
  void SettleCallbacks() override;

  TlmStatus CreateForwarder(const quelt::PlatformString& name, void* userData,
                            TlmCloseCallback closeCallback, TlmEventCallback eventCallback,
                            TlmHandle* forwarderHandle);
  TlmStatus ConnectQuorvTvForwarder(const quelt::PlatformString& name, void* userData,
                                    const TLM_CAPABILITIES* capabilities,
                                    TlmCloseCallback closeCallback,
                                    TlmTokenRequestCallback tokenRequestCallback,
                                    TlmStatusCallback statusCallback,
                                    TlmHandle* forwarderHandle);
  bool IsOnlyHandleToRemoteConnection() const;
  void* Duplicate() const override;

  const std::shared_ptr<ServerConnection>& GetServerConnection() const {
    return m_serverConnection;
  }

 private:
  HandleCloseReporter m_reporter;
  std::shared_ptr<ServerConnection> m_serverConnection;
};

// The data of one delivered event, shared between an event handle and its copies.
struct TlmEventData {
  quelt::PlatformString m_trackerName;
  quelt::PlatformString m_eventName;
  TlmEventType m_eventType = TlmEventType::Delta;
  // The event's properties as the daemon wrote them (UTF-8 JSON).
  std::string m_propertiesJson;
};

class TlmEventHandle : public TlmBaseHandle {
 public:
  TlmEventHandle(void* userData, std::shared_ptr<TlmEventData> data)
      : TlmBaseHandle(userData), m_data(std::move(data)) {}

  // 1 without data; 5 for the event name and properties of an event that is not a data
  // event. On failure the result pointers are left as they were.
  TlmStatus GetTrackerName(const char** trackerName) const;
  TlmStatus GetEventName(const char** eventName) const;
  TlmStatus GetEventType(TlmEventType* eventType) const;
  TlmStatus GetEventPropertiesAsJson(const TlmChar8** json, uint32_t* length) const;
  bool IsDataEvent() const;
  TlmStatus Close() override { return TlmStatus::Success; }
  void* Duplicate() const override;

 private:
  std::shared_ptr<TlmEventData> m_data;
};

}  // namespace telemetry
