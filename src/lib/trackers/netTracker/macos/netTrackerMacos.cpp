/*
 * Tracks the network interfaces of a Mac and raises events when one appears, connects,
 * disconnects, is reconfigured or is due for statistics. Starting lists the present adapters and
 * then starts the watcher. A change comes in through OnIntfChange, which turns it into a
 * notification for a hardware address; ProcessNotifs compares the tracked adapter with what the
 * reader finds and passes the outcome to UpdateAdapter. The adapter list holds the last known
 * state, so connection events follow from the difference between it and a fresh reading.
 */
#include "trackers/netTracker/macos/netTrackerMacos.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/weakMethod.h"
#include "macos/utils/ioRegistry.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitorMacos.h"
#include "trackers/netTracker/netTrackerData.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry {

std::shared_ptr<NetTracker> NetTracker::Make(const quelt::PlatformString& name,
                                             std::shared_ptr<quelt::config::Storage> settings,
                                             std::shared_ptr<quelt::log::LoggerGroup> loggers) {
  QUELT_LOG_DEBUG(NetTrackerDiag::s_logger, "Enter Make({})", name);
  // The two null arguments make the constructor build the real reader and the real watcher.
  return macos::NetTrackerMacos::Make(name, std::move(settings), std::move(loggers), nullptr,
                                      nullptr);
}

namespace macos {

namespace {

const char* EventTypeName(NetNotifTypeFlag type) {
  switch (type) {
    case NetNotifTypeFlag::PropertyChange:
      return "PropertyChange";
    case NetNotifTypeFlag::ConnectionChange:
      return "ConnectionChange";
    default:
      return "UnknownEvent";
  }
}

constexpr NetResetConnectionFlags kResetAll =
    NetResetConnectionFlags(NetResetConnectionFlag::Ipv4) | NetResetConnectionFlag::Ipv6;

}  // namespace

std::shared_ptr<NetTrackerMacos> NetTrackerMacos::Make(
    const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers, std::shared_ptr<INetTrackerUtils> reader,
    std::shared_ptr<INetEventWatcher> watcher,
    std::shared_ptr<quelt::task::TaskExecutor> executor) {
  return std::make_shared<NetTrackerMacos>(name, std::move(settings), std::move(loggers),
                                           std::move(reader), std::move(watcher),
                                           std::move(executor));
}

NetTrackerMacos::NetTrackerMacos(const quelt::PlatformString& name,
                                 std::shared_ptr<quelt::config::Storage> settings,
                                 std::shared_ptr<quelt::log::LoggerGroup> loggers,
                                 std::shared_ptr<INetTrackerUtils> reader,
                                 std::shared_ptr<INetEventWatcher> watcher,
                                 std::shared_ptr<quelt::task::TaskExecutor> executor)
    : NetTracker(name, std::move(settings), std::move(loggers), std::move(executor)),
      m_reader(std::move(reader)),
      m_watcher(std::move(watcher)) {
  QUELT_LOG_DEBUG(NetTrackerLog(), "Enter NetTrackerMacos()");
  auto registry = std::make_shared<IORegistry>();
  // After these two checks neither m_reader nor m_watcher is null, and the other methods use them
  // without checking.
  if (!m_reader) {
    m_reader = std::make_shared<NetTrackerUtils>(registry);
  }
  if (!m_watcher) {
    m_watcher = std::make_shared<NetEventWatcher>();
  }
}

NetTrackerMacos::~NetTrackerMacos() {
  // Disconnects before the members are destroyed, so that no change reaches a half-destroyed
  // tracker.
  m_watcherConnection.Reset();
}

void NetTrackerMacos::SetUserSessionMonitor(std::shared_ptr<TlmUserSessionMonitorMacos> monitor) {
  m_userSessionMonitor = std::move(monitor);
  // A null monitor clears both fields, and the reader is told null as well, so that it is not left
  // with the old one.
  m_inSessionMonitor = m_userSessionMonitor
                           ? std::make_shared<NetUserSessionMonitor>(m_userSessionMonitor)
                           : nullptr;
  m_reader->SetUserSessionMonitor(m_inSessionMonitor);
}

void NetTrackerMacos::OnPrepareStart() {
  // Without a console user this waits the whole of its bound: not under the tracker mutex,
  // which the latency tracker's look-ups and every interface change take.
  if (m_userSessionMonitor) {
    const TlmStatus ready = m_userSessionMonitor->WaitForSessionMonitorReady();
    if (ready != TlmStatus::Success) {
      QUELT_LOG_WARN(NetTrackerLog(), "Failed to wait for session monitor ready with error {}",
                     ready);
    }
  } else {
    QUELT_LOG_INFO(NetTrackerLog(), "Bypass wait for user session monitor ready");
  }
}

// The order matters: the adapters are listed before the watcher starts, so the first reported
// change already meets a filled list. A missing location status only warns, while a failed listing
// or a watcher that does not come up in time fails the start.
TlmStatus NetTrackerMacos::OnStart() {
  if (m_inSessionMonitor) {
    m_inSessionMonitor->Start();
    const TlmStatus location = m_inSessionMonitor->RetrieveLocationServiceStatus();
    if (location != TlmStatus::Success) {
      QUELT_LOG_WARN(NetTrackerLog(), "Failed to get location service status with error {}",
                     location);
    }
  }
  NetTracker::OnStart();
  const TlmStatus enumerated = EnumerateAdapters();
  if (enumerated != TlmStatus::Success) {
    QUELT_LOG_ERROR(NetTrackerLog(), "< status: {}", enumerated);
    return enumerated;
  }

  m_watcherConnection =
      m_watcher->SubscribeNetEvent(quelt::WeakMethod(this, &NetTrackerMacos::OnIntfChange));
  m_watcher->Start();
  // The watcher's loop needs no lock of ours to take its source; changes it reports meanwhile
  // wait for the tracker mutex.
  const auto deadline = std::chrono::steady_clock::now() + m_watcherStartWait;
  while (!m_watcher->Running()) {
    // Running is asked before the clock, so a watcher that came up during the last sleep still
    // counts as started.
    if (std::chrono::steady_clock::now() >= deadline) {
      QUELT_LOG_ERROR(NetTrackerLog(), "The network change watcher did not start within {}ms",
                      m_watcherStartWait.count());
      return TlmStatus::Timeout;
    }
    std::this_thread::sleep_for(kWatcherPollPeriod);
  }
  ReschedNotifReportsQueueHandler(Now(), nullptr);
  return TlmStatus::Success;
}

void NetTrackerMacos::OnStop(Lock& lock) {
  NetTracker::OnStop(lock);
  if (m_inSessionMonitor) {
    m_inSessionMonitor->Stop();
  }
  // Emptied under the mutex, before it is given up below, so a handler that takes it then finds no
  // adapter of the ended run.
  m_adapters.clear();
  // A change handler may be waiting for the tracker mutex on the watcher's thread: both the
  // disconnection and the watcher's stop wait for it.
  lock.unlock();
  m_watcherConnection.Reset();
  m_watcher->Stop();
  lock.lock();
}

void NetTrackerMacos::RefreshWirelessNetworks(bool) {}

TlmStatus NetTrackerMacos::EnumerateAdapters() {
  // Adapters found at the start take the same path as ones that appear later, so their adapter and
  // connected events are raised here too. Finding none is still a success.
  for (const MacAdapterPtr& adapter : m_reader->GetAdapters()) {
    UpdateAdapter(NetNotifTypeFlag::DeviceAdded, adapter);
  }
  return TlmStatus::Success;
}

// The cast is unchecked and relies on the list holding NetAdapterMacos objects only, as
// HandleAddition puts them there.
NetTrackerMacos::MacAdapterPtr NetTrackerMacos::GetTrackedAdapter(
    const _NetPhysicalAddress& address) const {
  for (const AdapterPtr& adapter : m_adapters) {
    if (adapter->m_permanentPhysAddr == address) {
      return std::static_pointer_cast<NetAdapterMacos>(adapter);
    }
  }
  return nullptr;
}

NetTrackerMacos::MacAdapterPtr NetTrackerMacos::GetTrackedAdapter(
    const quelt::PlatformString& name) const {
  for (const AdapterPtr& adapter : m_adapters) {
    auto mac = std::static_pointer_cast<NetAdapterMacos>(adapter);
    if (quelt::PlatformStringCaseInsensitiveEquals(mac->m_interfaceName, name)) {
      return mac;
    }
  }
  return nullptr;
}

// Applies one notification to the list. An addition or a removal ends the method; a property
// change and a statistics run can both happen in one call, the property change first, so that the
// statistics follow the state just read. The tracked adapter is found by interface name, not by
// address, which is how an interface with changed hardware is recognised.
void NetTrackerMacos::UpdateAdapter(NetNotifTypeFlags flags, const MacAdapterPtr& fresh) {
  MacAdapterPtr tracked = GetTrackedAdapter(fresh->m_interfaceName);
  if (flags.test(NetNotifTypeFlag::DeviceAdded)) {
    if (tracked && tracked->m_permanentPhysAddr == fresh->m_permanentPhysAddr) {
      QUELT_LOG_ERROR(NetTrackerLog(),
                      "Redundant DeviceAdded event for ({}, {}), the events of this device will "
                      "not be send!",
                      tracked->m_interfaceName, tracked->m_permanentPhysAddr);
      return;
    }
    if (tracked) {
      // The name came back with other hardware: the old adapter is gone.
      QUELT_LOG_INFO(NetTrackerLog(), "Adapter {} changed its address from {} to {}",
                     tracked->m_interfaceName, tracked->m_permanentPhysAddr,
                     fresh->m_permanentPhysAddr);
      // Say en7 was tracked with an address ending in 07 and comes back with 08: the old adapter
      // is taken out, with a disconnected event if it was connected, and the new one is added
      // below.
      HandleRemoval(*tracked);
    }
    // Comes before HandleAddition, which copies the adapter into the list: samplers added to fresh
    // afterwards would be missing from the tracked copy.
    AddStatsSamplers(*fresh);
    HandleAddition(fresh);
    return;
  }
  if (flags.test(NetNotifTypeFlag::DeviceRemoved)) {
    if (tracked) {
      HandleRemoval(*tracked);
    } else {
      QUELT_LOG_DEBUG(NetTrackerLog(), "DeviceRemoved for un-tracked adapter ({}, {})",
                      fresh->m_interfaceName, fresh->m_permanentPhysAddr);
    }
    return;
  }
  if (!tracked) {
    return;
  }
  if (flags.test(NetNotifTypeFlag::PropertyChange)) {
    HandlePropertyChange(*tracked);
  }
  if (flags.test(NetNotifTypeFlag::StatsGather)) {
    ReadStatistics(*tracked);
    RaiseStatsEvent(*tracked);
  }
}

void NetTrackerMacos::AddStatsSamplers(NetAdapterMacos& adapter) {
  bool changed = false;
  const auto forwarders = GetForwarders();
  for (const ForwarderPtr& forwarder : forwarders ? *forwarders : ForwarderList()) {
    auto subscription =
        forwarder->GetSubscription(GetName(), quelt::PlatformString(std::string(kStatisticsEvent)));
    if (!subscription) {
      continue;
    }
    std::chrono::nanoseconds interval{};
    if (ParseStatEventParams(subscription->m_config, interval)) {
      // The call stands before the || so that it is still made when an earlier forwarder has
      // already set changed.
      changed = adapter.AddForwarderStats(forwarder, interval) || changed;
    }
  }
  if (changed) {
    ReschedGatherTask();
  }
}

void NetTrackerMacos::HandleAddition(const MacAdapterPtr& fresh) {
  // The list gets its own deep copy, so later changes to the tracked adapter do not touch the
  // caller's object.
  auto copy = std::make_shared<NetAdapterMacos>(*fresh);
  m_adapters.push_back(copy);
  RaiseNetAdapterEvent(*copy);
  if (copy->m_connected) {
    copy->SetBreadcrumbs();
    RaiseConnectedEvent(*copy);
  }
}

void NetTrackerMacos::HandleRemoval(const NetAdapterMacos& tracked) {
  const quelt::PlatformString name = tracked.m_interfaceName;
  AdapterList removed;
  // The remaining adapters keep their order. Those of this name move to the end, are copied to
  // removed and then erased, so the events below are raised with the list already updated and the
  // adapters still alive.
  auto kept = std::stable_partition(m_adapters.begin(), m_adapters.end(), [&](const AdapterPtr& a) {
    return !quelt::PlatformStringCaseInsensitiveEquals(
        std::static_pointer_cast<NetAdapterMacos>(a)->m_interfaceName, name);
  });
  removed.assign(kept, m_adapters.end());
  m_adapters.erase(kept, m_adapters.end());
  for (const AdapterPtr& adapter : removed) {
    if (adapter->m_connected) {
      RaiseDisconnectedEvent(*adapter);
    } else {
      QUELT_LOG_DEBUG(NetTrackerLog(),
                      "Ignoring net_event_l2_disconnected for adapter ({}, {}). The adapter is "
                      "already disconnected.",
                      name, adapter->m_permanentPhysAddr);
    }
  }
}

// Nothing is reported back, so the callers raise their event whether or not the values could be
// read. The Wi-Fi readings are made for wireless adapters only.
void NetTrackerMacos::ReadStatistics(NetAdapterMacos& adapter) {
  m_reader->UpdateNetStatsProperties(adapter, adapter.m_interfaceName);
  if (adapter.m_type == NetAdapterIfMibType::Wireless) {
    m_reader->UpdateDot11BasicProperties(adapter, adapter.m_interfaceName);
    m_reader->UpdateDot11StatsProperties(adapter, adapter.m_interfaceName);
  }
}

// Compares the tracked flag with the interface's present state: a lost connection raises
// disconnected, a new one raises connected, and one that lasts raises reconfigured only if its
// properties differ. An interface that was and still is unconnected is left alone.
void NetTrackerMacos::HandlePropertyChange(NetAdapterMacos& tracked) {
  const bool nowConnected = m_reader->IsInterfaceConnected(tracked.m_interfaceName);
  const bool wasConnected = tracked.m_connected;
  auto logFailure = [&tracked] {
    QUELT_LOG_ERROR(NetTrackerLog(), "Ignored PropertyChange event. {}. ({}, {})",
                    "Could not fetch adapter properties.", tracked.m_interfaceName,
                    tracked.m_permanentPhysAddr);
  };
  if (wasConnected && !nowConnected) {
    tracked.m_connected = false;
    // Raised before the reset, while the adapter still has the properties of the connection that
    // ended; only the flag is already false.
    RaiseDisconnectedEvent(tracked);
    tracked.ResetConnected(kResetAll);
    return;
  }
  if (!wasConnected && nowConnected) {
    // On failure m_connected stays false, so the next property change tries the connection again.
    if (UpdateConnectionProperties(tracked) == PropsResult::Failed) {
      logFailure();
      return;
    }
    // Connected from now on, also when the properties were those of the last connection.
    tracked.m_connected = true;
    tracked.SetBreadcrumbs();
    // Read before the event, which is built from the adapter as it stands then.
    ReadStatistics(tracked);
    RaiseConnectedEvent(tracked);
    return;
  }
  if (wasConnected && nowConnected) {
    const PropsResult result = UpdateConnectionProperties(tracked);
    if (result == PropsResult::Failed) {
      logFailure();
    } else if (result == PropsResult::Changed) {
      ReadStatistics(tracked);
      RaiseReconfigEvent(tracked);
    }
  }
}

// Reads the interface into a blank adapter and only then takes the values over, so a failed read
// leaves the tracked adapter as it was, and a real change can be told from a repeated notice.
NetTrackerMacos::PropsResult NetTrackerMacos::UpdateConnectionProperties(NetAdapterMacos& adapter) {
  NetAdapterMacos fresh;
  const quelt::PlatformString name = adapter.m_interfaceName;
  if (!m_reader->UpdateDeviceInfo(fresh, name) || !m_reader->UpdateIpProperties(fresh, name)) {
    return PropsResult::Failed;
  }
  if (fresh.m_type == NetAdapterIfMibType::Wireless) {
    if (m_inSessionMonitor) {
      // Keeps the Wi-Fi reading below from being answered with what was cached for the previous
      // network.
      m_inSessionMonitor->InvalidateCache(name);
    }
    if (!m_reader->UpdateDot11BasicProperties(fresh, name)) {
      return PropsResult::Failed;
    }
    // Signal values take no part in the comparison below, so failing to read them does not fail
    // the update.
    m_reader->UpdateDot11StatsProperties(fresh, name);
  }
  if (adapter.EqualConnectionProps(fresh)) {
    return PropsResult::Unchanged;
  }
  adapter.SetConnectionProps(fresh);
  return PropsResult::Changed;
}

// Handles each report with the flags of the whole batch: allFlags decides what is done, while the
// report's own flags are only logged.
void NetTrackerMacos::ProcessNotifs(NetNotifTypeFlags allFlags, NotifReportList& due,
                                    NotifReportList&) {
  for (const NotifReport& report : due) {
    QUELT_LOG_TRACE(NetTrackerLog(), "Process notification, physAddr: {}, notifFlags: {}",
                    report.m_physAddr, report.m_flags);
    NetNotifTypeFlags flags = allFlags;
    if (allFlags.test(NetNotifTypeFlag::ConnectionChange)) {
      // Both look-ups go by address: present but untracked means added, tracked but gone means
      // removed, both means look again, neither means nothing to do. An interface with new
      // hardware arrives as added, and UpdateAdapter then drops the old adapter of that name.
      MacAdapterPtr tracked = GetTrackedAdapter(report.m_physAddr);
      MacAdapterPtr current = m_reader->GetAdapter(report.m_physAddr);
      if (current && !tracked) {
        UpdateAdapter(NetNotifTypeFlag::DeviceAdded, current);
      } else if (tracked && !current) {
        UpdateAdapter(NetNotifTypeFlag::DeviceRemoved, tracked);
      } else if (tracked && current) {
        // The link of an interface that is still there came or went (a cable, a set down):
        // whether it is connected is read again, as for a change of its IP state, which need
        // not come with it.
        flags |= NetNotifTypeFlag::PropertyChange;
      }
    }
    if (flags.test(NetNotifTypeFlag::PropertyChange) || flags.test(NetNotifTypeFlag::Refresh) ||
        flags.test(NetNotifTypeFlag::StatsGather)) {
      // Looked up again, since the step above may have added or removed the adapter.
      if (MacAdapterPtr tracked = GetTrackedAdapter(report.m_physAddr)) {
        UpdateAdapter(flags, tracked);
      } else {
        QUELT_LOG_DEBUG(NetTrackerLog(), "Ignored {} for untracked adapter({})", allFlags,
                        report.m_physAddr);
      }
    }
  }
}

void NetTrackerMacos::OnIntfChange(const NetEvent& event) {
  _NetPhysicalAddress address = event.m_physicalAddress;
  {
    Lock lock(m_mutex);
    // Starting is accepted as well, since the watcher already runs before OnStart returns; changes
    // in other states are dropped.
    if (m_state != TrackerState::Starting && m_state != TrackerState::Started) {
      return;
    }
    // An interface that is gone can no longer be asked for its address, so the one remembered
    // under its name is used; that is how a removal finds its adapter.
    if (address.m_length == 0) {
      if (MacAdapterPtr tracked = GetTrackedAdapter(event.m_interfaceName)) {
        address = tracked->m_permanentPhysAddr;
      }
    }
  }
  if (address.m_length == 0) {
    QUELT_LOG_DEBUG(NetTrackerLog(), "OnIntfChange({}, {}, {})", EventTypeName(event.m_type),
                    event.m_interfaceName, "No PhysAddr");
    return;
  }
  QUELT_LOG_DEBUG(NetTrackerLog(), "OnIntfChange({}, {}, {})", EventTypeName(event.m_type),
                  event.m_interfaceName, address);
  RaiseNotif(address, NetNotifTypeFlags(event.m_type), NetNotifDatum());
}

void NetTrackerMacos::RaiseConnectedEvent(const NetAdapter& adapter) {
  if (!ShouldRaiseEvent(adapter)) {
    return;
  }
  QUELT_LOG_DEBUG(NetTrackerLog(), "Raising net connect event...");
  RaiseEvent(MakeEventData<NetL2Connected>(adapter));
}

void NetTrackerMacos::RaiseDisconnectedEvent(const NetAdapter& adapter) {
  if (!ShouldRaiseEvent(adapter)) {
    return;
  }
  QUELT_LOG_DEBUG(NetTrackerLog(), "Raising net disconnect event...");
  RaiseEvent(MakeEventData<NetL2Disconnected>(adapter));
}

void NetTrackerMacos::RaiseReconfigEvent(const NetAdapter& adapter) {
  if (!ShouldRaiseEvent(adapter)) {
    return;
  }
  QUELT_LOG_DEBUG(NetTrackerLog(), "Raising net reconfig event...");
  RaiseEvent(MakeEventData<NetL2Reconfigured>(adapter));
}

void NetTrackerMacos::RaiseNetAdapterEvent(const NetAdapter& adapter) {
  if (!ShouldRaiseEvent(adapter)) {
    return;
  }
  QUELT_LOG_DEBUG(NetTrackerLog(), "Raising net adapter event...");
  RaiseEvent(MakeEventData<NetDeviceAdapterData>(adapter));
}

void NetTrackerMacos::RaiseStatsEvent(NetAdapter& adapter) {
  if (!ShouldRaiseEvent(adapter)) {
    return;
  }
  QUELT_LOG_DEBUG(NetTrackerLog(), "Raising net stats event...");
  const auto forwarders = GetForwarders();
  if (!forwarders) {
    return;
  }
  for (const ForwarderPtr& forwarder : *forwarders) {
    auto stats = adapter.GetForwarderStats(forwarder);
    // Each forwarder has its own due mark, so one reading of the adapter serves those whose turn
    // has come while the others wait. Clearing the mark below keeps the same turn from being sent
    // twice.
    if (!stats || !(*stats)->m_gatherDue) {
      continue;
    }
    (*stats)->m_gatherDue = false;
    // Goes to this forwarder alone, unlike the other events, because the statistics record is its
    // own.
    RaiseEvent(forwarder, MakeEventData<NetL2Statistics>(adapter, **stats));
  }
}

}  // namespace macos
}  // namespace telemetry
