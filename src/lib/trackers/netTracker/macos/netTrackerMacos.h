// The macOS network tracker: the adapters of the network configuration, their changes as the
// change watcher tells them, and the events that follow from re-reading them.
//
// Rules (beyond netTracker.h):
//  1. Before the start takes the tracker mutex (`OnPrepareStart`), the tracker waits at most 10
//     seconds for the per-user session monitor when one is set. `OnStart` (tracker mutex held)
//     starts the in-session Wi-Fi monitor, enumerates the adapters, connects to the watcher and
//     waits at most kWatcherStartWait for it to run; a watcher that does not run by then fails
//     the start with Timeout (the framework then stops the tracker).
//  2. Adapters are identified by permanent physical address and by interface name (without
//     regard to case). An addition under a tracked name with the same address is refused; with
//     another address (the interface got new hardware) the old adapter is removed first.
//  3. A connection found by a property change raises the connected event and marks the adapter
//     connected, so that its loss raises the disconnected event. A link change of a tracked
//     interface that is still there is handled as a property change too: a lost carrier or a
//     link set down disconnects the adapter even when its IP state does not change.
//  4. `OnIntfChange` runs on the watcher's thread and takes the tracker mutex only to resolve
//     the address; `OnStop` releases the mutex while it stops the watcher, since a change that
//     waits for the mutex holds up the watcher's loop.
//  5. Every reader call happens with the tracker mutex held.
#pragma once

#include <chrono>
#include <memory>

#include "trackers/netTracker/macos/netAdapterMacos.h"
#include "trackers/netTracker/macos/netEventWatcher.h"
#include "trackers/netTracker/macos/netTrackerUtils.h"
#include "trackers/netTracker/macos/netUserSessionMonitor.h"
#include "trackers/netTracker/netTracker.h"

namespace telemetry::macos {

class TlmUserSessionMonitorMacos;

class NetTrackerMacos : public NetTracker {
 public:
  static constexpr std::chrono::milliseconds kWatcherStartWait{5000};
  static constexpr std::chrono::milliseconds kWatcherPollPeriod{10};

  // Empty `reader` or `watcher`: the standard one.
  static std::shared_ptr<NetTrackerMacos> Make(
      const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
      std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<INetTrackerUtils> reader,
      std::shared_ptr<INetEventWatcher> watcher,
      std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);

  NetTrackerMacos(const quelt::PlatformString& name,
                  std::shared_ptr<quelt::config::Storage> settings,
                  std::shared_ptr<quelt::log::LoggerGroup> loggers,
                  std::shared_ptr<INetTrackerUtils> reader,
                  std::shared_ptr<INetEventWatcher> watcher,
                  std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  ~NetTrackerMacos() override;

  // How long the start waits for the watcher to run (kWatcherStartWait).
  void SetWatcherStartWaitForTesting(std::chrono::milliseconds wait) { m_watcherStartWait = wait; }
  // Before the start: the in-session Wi-Fi facts are then asked through `monitor`.
  void SetUserSessionMonitor(std::shared_ptr<TlmUserSessionMonitorMacos> monitor);

  void OnPrepareStart() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;
  void RaiseDisconnectedEvent(const NetAdapter& adapter) override;
  void RaiseConnectedEvent(const NetAdapter& adapter) override;
  TlmStatus EnumerateAdapters() override;
  void ProcessNotifs(NetNotifTypeFlags allFlags, NotifReportList& due,
                     NotifReportList& requeue) override;
  void RefreshWirelessNetworks(bool force) override;

  void OnIntfChange(const NetEvent& event);
  void RaiseReconfigEvent(const NetAdapter& adapter);
  void RaiseNetAdapterEvent(const NetAdapter& adapter);
  void RaiseStatsEvent(NetAdapter& adapter);

 private:
  using MacAdapterPtr = std::shared_ptr<NetAdapterMacos>;
  enum class PropsResult { Failed, Unchanged, Changed };

  MacAdapterPtr GetTrackedAdapter(const _NetPhysicalAddress& address) const;
  MacAdapterPtr GetTrackedAdapter(const quelt::PlatformString& name) const;
  void UpdateAdapter(NetNotifTypeFlags flags, const MacAdapterPtr& fresh);
  void AddStatsSamplers(NetAdapterMacos& adapter);
  void HandleAddition(const MacAdapterPtr& fresh);
  void HandleRemoval(const NetAdapterMacos& tracked);
  void HandlePropertyChange(NetAdapterMacos& tracked);
  void ReadStatistics(NetAdapterMacos& adapter);
  PropsResult UpdateConnectionProperties(NetAdapterMacos& adapter);

  std::shared_ptr<INetTrackerUtils> m_reader;
  std::shared_ptr<INetEventWatcher> m_watcher;
  std::shared_ptr<TlmUserSessionMonitorMacos> m_userSessionMonitor;
  std::shared_ptr<NetUserSessionMonitor> m_inSessionMonitor;
  quelt::SignalConnection m_watcherConnection;
  std::chrono::milliseconds m_watcherStartWait = kWatcherStartWait;
};

}  // namespace telemetry::macos
