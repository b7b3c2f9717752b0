// The daemon's one gateway to the native module's event sources: components subscribe a
// handler per kind, the monitor registers the kind's native source on the first subscription,
// and every record the source reports reaches every connected handler through a signal.
//
// Kinds: process (the user source rides along with it), app change, app crash, app hang, app
// unresponsive, OS update (the native system-update kind), system crash and service.
//
// Contract:
//  1. One instance per process through GetInstance; the first call's logger group is used, and
//     the instance lives until the process ends. The native module's callbacks reach that
//     instance (tests install their own, with a fake NativeLib). A record that arrives while no
//     instance is installed is dropped silently.
//  2. The process kind counts its subscribers: the first subscription registers the user, then
//     the process source; the unsubscription that brings the count back to 0 unregisters the
//     process, then the user source. An unsubscription while the count is 0 changes nothing.
//     Every other kind has a flag: the first subscription registers the source with its cache
//     folder and interval (later subscriptions only connect; the source keeps the first
//     values), the first unsubscription unregisters it whatever the number of handlers still
//     connected, and a later subscription registers it again.
//     A source that the module refuses or that does not start is reported in one error line;
//     the subscription connects nothing (its connection is empty: IsConnected() is false) and
//     leaves the count or the flag as it was, so that the next subscription registers again.
//     A process subscription whose process source does not start takes the user source out
//     again; a user source that alone did not start is tried again at every process
//     subscription until it starts.
//  3. An unsubscription never disconnects a handler: each subscriber owns its connection and
//     resets it. A handler that stays connected while its kind is not registered receives
//     nothing.
//  4. A record of an active kind (count at least 1, or flag set) is emitted synchronously, on
//     the native source's queue or thread, to every connected handler in connection order; the
//     callback returns to the module only after the last handler. A record of an inactive kind
//     is dropped with the kind's "no subscribers" line. Records belong to the module and live
//     only during the call: a handler copies what it keeps and returns quickly.
//  5. Subscriptions and unsubscriptions of one kind take turns: each holds the kind's lock from
//     its test of the count or flag to the end of its register or unregister call. Kinds are
//     independent. Records are handled without those locks.
//  6. Stop (the daemon's, at shutdown, after the trackers have unsubscribed) unregisters all
//     nine native sources, service included, and clears every flag and the process count, so
//     that a later subscription registers its source again. The destructor does the same.
//  7. The module's own log lines go to the logger kModuleLoggerName of the installed
//     instance's group, at their levels (verbose as trace, critical as panic), from the moment
//     an instance is installed (its module's logs collector is registered then) until none is
//     (unregistered again). A line that keeps repeating is held back and counted
//     (repeatedLines.h). Lines may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Common/Pelmora.h"
#include "base/platformString.h"
#include "base/signal.h"
#include "log/groupMember.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "macos/nativeLibMonitor/nativeLib.h"
#include "macos/nativeLibMonitor/repeatedLines.h"

namespace telemetry::macos {

namespace nativeLibDetail {

// The lines one flagged kind writes (nativeLibMonitor.cpp).
struct KindTexts {
  const char* registered;  // placeholders: the cache folder and the interval, or the interval
  const char* failed;      // the source did not start
  const char* subscribed;
  const char* published;
  const char* noSubscriber;
  const char* unregistered;
  bool unregisteredLineLast;  // written once the flag is cleared rather than before the call
};

}  // namespace nativeLibDetail

class NativeLibMonitor {
 public:
  using ProcessHandler = std::function<void(process_event_t*)>;
  using AppChangeHandler = std::function<void(app_change_event_t*)>;
  using AppCrashHandler = std::function<void(app_crash_event_t*)>;
  using AppHangHandler = std::function<void(app_hang_event_t*)>;
  using AppUnresponsiveHandler = std::function<void(app_unresponsive_event_t*)>;
  using OSUpdateHandler = std::function<void(system_update_event_t*)>;
  using SystemCrashHandler = std::function<void(system_crash_event_t*)>;
  using ServiceHandler = std::function<void(service_event_t*)>;

  static constexpr const char* kLoggerName = "telemetry::macos::nativeLibMonitor";
  static constexpr const char* kModuleLoggerName = "libPelmora";

  static std::shared_ptr<NativeLibMonitor> GetInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);

  // An empty `nativeLib` means the module linked into this program.
  explicit NativeLibMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                            std::shared_ptr<NativeLib> nativeLib = nullptr);
  virtual ~NativeLibMonitor();
  NativeLibMonitor(const NativeLibMonitor&) = delete;
  NativeLibMonitor& operator=(const NativeLibMonitor&) = delete;

  virtual quelt::SignalConnection SubscribeProcessEvent(ProcessHandler handler);
  void UnsubscribeProcessEvent();
  quelt::SignalConnection SubscribeAppChangeEvent(AppChangeHandler handler,
                                                  const quelt::PlatformString& cacheDir,
                                                  uint32_t interval);
  void UnsubscribeAppChangeEvent();
  quelt::SignalConnection SubscribeAppCrashEvent(AppCrashHandler handler,
                                                 const quelt::PlatformString& cacheDir,
                                                 uint32_t interval);
  void UnsubscribeAppCrashEvent();
  quelt::SignalConnection SubscribeAppHangEvent(AppHangHandler handler,
                                                const quelt::PlatformString& cacheDir,
                                                uint32_t interval);
  void UnsubscribeAppHangEvent();
  quelt::SignalConnection SubscribeAppUnresponsiveEvent(AppUnresponsiveHandler handler,
                                                        uint32_t interval);
  void UnsubscribeAppUnresponsiveEvent();
  quelt::SignalConnection SubscribeOSUpdateEvent(OSUpdateHandler handler,
                                                 const quelt::PlatformString& cacheDir,
                                                 uint32_t interval);
  void UnsubscribeOSUpdateEvent();
  virtual quelt::SignalConnection SubscribeSystemCrashEvent(SystemCrashHandler handler,
                                                            const quelt::PlatformString& cacheDir,
                                                            uint32_t interval);
  void UnsubscribeSystemCrashEvent();
  quelt::SignalConnection SubscribeServiceEvent(ServiceHandler handler,
                                                const quelt::PlatformString& cacheDir,
                                                uint32_t interval);
  void UnsubscribeServiceEvent();

  void Stop();

  // The callbacks handed to the native module; each reaches the installed instance.
  static void OnProcessEventCallback(process_event_t* event);
  static void OnUserEventCallback(user_event_t* event);
  static void OnAppChangeEventCallback(app_change_event_t* event);
  static void OnAppCrashEventCallback(app_crash_event_t* event);
  static void OnAppHangEventCallback(app_hang_event_t* event);
  static void OnAppUnresponsiveEventCallback(app_unresponsive_event_t* event);
  static void OnOSUpdateEventCallback(system_update_event_t* event);
  static void OnSystemCrashEventCallback(system_crash_event_t* event);
  static void OnServiceEventCallback(service_event_t* event);
  static void OnModuleLogLine(uint32_t level, const char* subsystem, const char* message);

  void HandleProcessEvent(process_event_t* event) const;
  void HandleAppChangeEvent(app_change_event_t* event) const;
  void HandleAppCrashEvent(app_crash_event_t* event) const;
  void HandleAppHangEvent(app_hang_event_t* event) const;
  void HandleAppUnresponsiveEvent(app_unresponsive_event_t* event) const;
  void HandleOSUpdateEvent(system_update_event_t* event) const;
  void HandleSystemCrashEvent(system_crash_event_t* event) const;
  void HandleServiceEvent(service_event_t* event) const;
  void HandleModuleLogLine(uint32_t level, const char* message);

 protected:
  // Makes `monitor` the instance that the callbacks reach (null: none). GetInstance installs
  // its own; tests install theirs.
  static void InstallInstance(std::shared_ptr<NativeLibMonitor> monitor);

  const std::shared_ptr<quelt::log::Logger>& Log() const { return m_log.Get(); }

 private:
  // One flagged kind: its signal, its flag and the turn of its subscribe and unsubscribe calls.
  template <typename Record>
  struct FlaggedKind {
    explicit FlaggedKind(const nativeLibDetail::KindTexts& kindTexts) : texts(kindTexts) {}
    const nativeLibDetail::KindTexts& texts;
    std::mutex turn;
    std::atomic<bool> registered{false};
    quelt::Signal<Record*> signal;
  };

  // `registerCall` answers whether the source runs.
  template <typename Record, typename RegisterCall, typename... LogArgs>
  quelt::SignalConnection SubscribeFlagged(FlaggedKind<Record>& kind,
                                           std::function<void(Record*)> handler,
                                           RegisterCall registerCall, const LogArgs&... logArgs);
  template <typename Record, typename UnregisterCall>
  void UnsubscribeFlagged(FlaggedKind<Record>& kind, UnregisterCall unregisterCall);
  template <typename Record>
  void Publish(const FlaggedKind<Record>& kind, Record* event) const;
  template <typename Record, typename UnregisterCall>
  void StopFlagged(FlaggedKind<Record>& kind, UnregisterCall unregisterCall);

  static std::shared_ptr<NativeLibMonitor> Installed();

  quelt::log::GroupMember m_log;
  quelt::log::GroupMember m_moduleLog;
  RepeatedLines m_repeatedLines;
  const std::shared_ptr<NativeLib> m_nativeLib;

  std::mutex m_processTurn;
  std::atomic<int32_t> m_processCount{0};  // changed under m_processTurn
  bool m_userRegistered = false;           // under m_processTurn
  quelt::Signal<process_event_t*> m_processSignal;
  FlaggedKind<app_change_event_t> m_appChange;
  FlaggedKind<app_crash_event_t> m_appCrash;
  FlaggedKind<app_hang_event_t> m_appHang;
  FlaggedKind<app_unresponsive_event_t> m_appUnresponsive;
  FlaggedKind<system_update_event_t> m_osUpdate;
  FlaggedKind<system_crash_event_t> m_systemCrash;
  FlaggedKind<service_event_t> m_service;
};

}  // namespace telemetry::macos
