#include "trackers/netTracker/netTracker.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/weakMethod.h"
#include "config/key.h"
#include "tlmTask/tlmTask.h"
#include "trackers/netTracker/netTrackerData.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kPastDueGatherDelay = std::chrono::seconds(5);
constexpr uint64_t kMinStatsIntervalSecs = 6;
constexpr uint64_t kMaxStatsIntervalSecs = 7200;

constexpr NetNotifTypeFlags kConnectFlags =
    NetNotifTypeFlag::DeviceAdded | NetNotifTypeFlag::DeviceRemoved |
    NetNotifTypeFlag::ConnectionChange;
constexpr NetNotifTypeFlags kDeviceFlags =
    NetNotifTypeFlag::DeviceAdded | NetNotifTypeFlag::DeviceRemoved;

int64_t Millis(nanoseconds span) {
  return duration_cast<milliseconds>(span).count();
}

bool IsStopping(NetNotifTaskState state) {
  return state == NetNotifTaskState::Stopping || state == NetNotifTaskState::Stopped;
}

NetAdapterBasicInfo BasicInfo(const NetAdapter& adapter) {
  return NetAdapterBasicInfo{adapter.m_description, adapter.m_type, adapter.m_permanentPhysAddr,
                             adapter.m_l2ConnectionBreadcrumb};
}

}  // namespace

std::atomic<nanoseconds> NetTracker::NotifReport::s_connectDelay{std::chrono::seconds(30)};
std::atomic<nanoseconds> NetTracker::NotifReport::s_statsDelay{std::chrono::seconds(5)};

nanoseconds NetTracker::NotifReport::DelayFor(NetNotifTypeFlags flags) {
  return flags.any(kConnectFlags) ? s_connectDelay.load() : s_statsDelay.load();
}

void NetTracker::NotifReport::AddFlag(NetNotifTypeFlags flags, TimePoint now) {
  const NetNotifTypeFlags restarting = kConnectFlags | NetNotifTypeFlag::StatsGather;
  const NetNotifTypeFlags brought = flags & ~m_flags;
  const bool restart =
      brought.any(restarting) ||
      (flags.test(NetNotifTypeFlag::PropertyChange) &&
       !m_flags.any(NetNotifTypeFlag::PropertyChange | NetNotifTypeFlag::StatsGather));
  if (restart) {
    m_reported = now;
  }
  m_flags |= flags;
  m_due = m_reported + DelayFor(m_flags);
}

NetTracker::NetTracker(const quelt::PlatformString& name,
                       std::shared_ptr<quelt::config::Storage> settings,
                       std::shared_ptr<quelt::log::LoggerGroup> loggers,
                       std::shared_ptr<quelt::task::TaskExecutor> executor)
    : Tracker(name, NetTrackerDiag::s_logger),
      m_loggers(std::move(loggers)),
      m_executor(executor ? std::move(executor) : TlmTask::GetExecutor()) {
  using namespace netTrackerConfig;
  if (m_loggers) {
    m_loggers->AddLogger(m_logger);
  }
  m_options = quelt::config::CreateOptionStorage(settings, "NetTrackerOptions", 0);
  m_options->Define(RefreshIntervalMins);
  m_options->Define(StatsIntervalSecs);
  m_options->Define(ConnChangeDelaySecs);
  m_options->Define(PropChangeDelaySecs);
  m_options->Define(SignalQualityToRssiBias);
  QUELT_LOG_INFO(m_logger, "RefreshIntervalMins in NetTracker: {}(m)",
                 m_options->ReadValue(RefreshIntervalMins));
  QUELT_LOG_INFO(m_logger, "StatsIntervalSec in NetTracker: {}(s)",
                 m_options->ReadValue(StatsIntervalSecs));
  QUELT_LOG_INFO(m_logger, "ConnChangeDelaySecs in NetTracker: {}(s)",
                 m_options->ReadValue(ConnChangeDelaySecs));
  QUELT_LOG_INFO(m_logger, "PropChangeDelaySecs in NetTracker: {}(s)",
                 m_options->ReadValue(PropChangeDelaySecs));
  QUELT_LOG_INFO(m_logger, "SignalQualityToRssiBias in NetTracker: {}",
                 m_options->ReadValue(SignalQualityToRssiBias));

  m_watcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(RefreshIntervalMins.key, '/'),
                  quelt::config::Key(StatsIntervalSecs.key, '/'),
                  quelt::config::Key(ConnChangeDelaySecs.key, '/'),
                  quelt::config::Key(PropChangeDelaySecs.key, '/'),
                  quelt::config::Key(SignalQualityToRssiBias.key, '/')});
  // Only the bias applies at once; the other options take effect at the next start. The
  // destructor disconnects the handler before anything it reaches goes.
  auto connection =
      m_watcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) { ApplySignalBias(); });
  if (connection) {
    m_watchConnection = std::move(*connection);
  }
}

NetTracker::~NetTracker() {
  m_watchConnection.Reset();
  m_notifTask = quelt::task::TimerTask();
  {
    std::lock_guard<std::mutex> lock(m_notifMutex);
    m_notifReports.clear();
  }
  m_gatherTask = quelt::task::TimerTask();
  if (m_loggers) {
    m_loggers->RemoveLogger(m_logger);
  }
}

void NetTracker::ApplySignalBias() {
  const int bias = m_options->ReadValue(netTrackerConfig::SignalQualityToRssiBias);
  NetAdapter::s_dot11SignalRssiBias.exchange(static_cast<double>(bias));
  QUELT_LOG_INFO(m_logger, "SignalQualityToRssiBias in NetTracker: {}", bias);
}

const EventDescriptorList& NetTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

NetTracker::TimePoint NetTracker::Now() const {
  return Clock::now();
}

TlmStatus NetTracker::OnInit() {
  m_gatherTask = quelt::task::TimerTask(
      m_executor->CreateTimerTaskContext(quelt::WeakMethod(this, &NetTracker::GatherHandler)));
  m_notifTask = quelt::task::TimerTask(m_executor->CreateTimerTaskContext(
      quelt::WeakMethod(this, &NetTracker::NotifReportsQueueHandler)));
  {
    std::lock_guard<std::mutex> lock(m_notifMutex);
    m_notifState = NetNotifTaskState::Initialized;
  }
  // Init holds the tracker mutex around this call.
  m_timersReady = true;
  QUELT_LOG_INFO(m_logger, "Finished Init");
  return TlmStatus::Success;
}

TlmStatus NetTracker::OnStart() {
  using namespace netTrackerConfig;
  {
    std::lock_guard<std::mutex> lock(m_notifMutex);
    m_notifState = NetNotifTaskState::Initialized;
    NotifReport::s_connectDelay =
        std::chrono::seconds(m_options->ReadValue(ConnChangeDelaySecs));
    NotifReport::s_statsDelay = std::chrono::seconds(m_options->ReadValue(PropChangeDelaySecs));
  }
  m_refreshPeriod = std::chrono::minutes(m_options->ReadValue(RefreshIntervalMins));
  NetAdapter::s_dot11SignalRssiBias.exchange(
      static_cast<double>(m_options->ReadValue(SignalQualityToRssiBias)));
  m_nextRefreshTime = Now() + m_refreshPeriod;
  QUELT_LOG_INFO(m_logger, "Starting pulse, refresh interval: {}(m)",
                 duration_cast<std::chrono::minutes>(m_refreshPeriod).count());
  ReschedGatherTask();
  return TlmStatus::Success;
}

void NetTracker::OnStop(Lock& lock) {
  m_gatherTask.Stop();
  // A gather pulse or a notification handler that is running may be waiting for the tracker
  // mutex: it finds the tracker stopping and returns.
  lock.unlock();
  {
    std::lock_guard<std::mutex> notifLock(m_notifMutex);
    m_notifState = NetNotifTaskState::Stopping;
    m_notifReports.clear();
    m_notifTask.Stop();
  }
  m_notifTask.Sync();
  m_gatherTask.Sync();
  {
    std::lock_guard<std::mutex> notifLock(m_notifMutex);
    m_notifState = NetNotifTaskState::Stopped;
    m_notifScheduledTime = TimePoint::min();
  }
  QUELT_LOG_INFO(m_logger, "Waiting for pulse to stop");
  lock.lock();
}

TlmStatus NetTracker::SubscribeValidate(const Forwarder::EventSubcription& subscription,
                                        SubscribeOrigin) {
  if (subscription.m_eventName != kStatisticsEvent) {
    return TlmStatus::Success;
  }
  nanoseconds interval{};
  return ParseStatEventParams(subscription.m_config, interval) ? TlmStatus::Success
                                                               : TlmStatus::InvalidParam;
}

bool NetTracker::ParseStatEventParams(std::string_view params, nanoseconds& interval) const {
  interval = std::chrono::seconds(m_options->ReadValue(netTrackerConfig::StatsIntervalSecs));
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(params.begin(), params.end());
  } catch (const nlohmann::json::exception& e) {
    QUELT_LOG_ERROR(m_logger, "Invalid event param, string is not valid JSON, error: {}",
                    e.what());
    return false;
  }
  if (!document.is_object()) {
    return true;
  }
  const auto found = document.find("sample_interval_seconds");
  if (found == document.end()) {
    return true;
  }
  const bool wholeNumber = found->is_number_unsigned() ||
                           (found->is_number_integer() && found->get<int64_t>() >= 0);
  if (!wholeNumber) {
    QUELT_LOG_ERROR(m_logger, "Invalid event param, sample_interval_seconds is not a number");
    return false;
  }
  // The whole value is checked: a huge number must not wrap into the range.
  const uint64_t seconds = found->get<uint64_t>();
  if (seconds < kMinStatsIntervalSecs || seconds > kMaxStatsIntervalSecs) {
    QUELT_LOG_ERROR(m_logger, "Invalid event param, sample_interval_seconds out of range");
    return false;
  }
  interval = std::chrono::seconds(seconds);
  return true;
}

void NetTracker::OnSubscribeForwarder(const ForwarderPtr& forwarder,
                                      const EventSubcriptionList& subscriptions,
                                      StateList& state) {
  if (m_adapters.empty()) {
    return;
  }
  const auto wants = [&](std::string_view event, EventSubFlag flag) {
    auto sub = Forwarder::FindEventSub(subscriptions, quelt::PlatformString(event));
    return sub && (*sub)->m_flags.test(flag);
  };
  const bool replayAdapters = wants(kAdapterEvent, EventSubFlag::State);
  const bool replayConnections = wants(kConnectedEvent, EventSubFlag::State);
  for (const AdapterPtr& adapter : m_adapters) {
    if (!ShouldRaiseEvent(*adapter)) {
      continue;
    }
    if (replayAdapters) {
      QUELT_LOG_DEBUG(m_logger,
                      "OnSubscribe: Raising device_network_adapter event, desc: {}, permanent "
                      "physAddr: {}, network physAddr: {}.",
                      adapter->m_description, adapter->m_permanentPhysAddr,
                      adapter->m_networkPhysAddr);
      state.push_back(MakeEventData<NetDeviceAdapterData>(*adapter));
    }
    if (replayConnections && adapter->m_connected) {
      QUELT_LOG_DEBUG(m_logger,
                      "OnSubscribe: Raising net_event_l2_connected event, desc: {}, permanent "
                      "physAddr: {}, network physAddr: {}.",
                      adapter->m_description, adapter->m_permanentPhysAddr,
                      adapter->m_networkPhysAddr);
      state.push_back(MakeEventData<NetL2Connected>(*adapter));
    }
  }

  auto stats = Forwarder::FindEventSub(subscriptions, quelt::PlatformString(kStatisticsEvent));
  nanoseconds interval{};
  if (!stats || !(*stats)->m_flags.test(EventSubFlag::Delta) ||
      !ParseStatEventParams((*stats)->m_config, interval)) {
    return;
  }
  bool changed = false;
  for (const AdapterPtr& adapter : m_adapters) {
    if (ShouldRaiseEvent(*adapter)) {
      changed = adapter->AddForwarderStats(forwarder, interval) || changed;
    }
  }
  if (changed) {
    ReschedGatherTask();
  }
}

void NetTracker::OnUnsubscribeForwarder(const ForwarderPtr& forwarder,
                                        const EventSubcriptionList& subscriptions, StateList&) {
  if (!Forwarder::FindEventSub(subscriptions, quelt::PlatformString(kStatisticsEvent))) {
    return;
  }
  bool removed = false;
  for (const AdapterPtr& adapter : m_adapters) {
    removed = adapter->RemoveForwarderStats(forwarder) || removed;
  }
  if (removed) {
    ReschedGatherTask();
  }
}

void NetTracker::RaiseDisconnectedEvent(const NetAdapter&) {}

void NetTracker::RaiseConnectedEvent(const NetAdapter&) {}

bool NetTracker::ShouldRaiseEvent(const NetAdapter& adapter) const {
  return adapter.m_status == 1;
}

std::optional<NetAdapterBasicInfo> NetTracker::GetNetAdapterBasicInfoByIpv4(
    const _NetIpv4Addr& address) {
  Lock lock(m_mutex);
  for (const AdapterPtr& adapter : m_adapters) {
    for (const _NetIpv4Addr& own : adapter->m_ipv4Addresses) {
      if (own.m_address == address.m_address) {
        return BasicInfo(*adapter);
      }
    }
  }
  return std::nullopt;
}

std::optional<NetAdapterBasicInfo> NetTracker::GetNetAdapterBasicInfoByIpv6(
    const _NetIpv6Addr& address) {
  Lock lock(m_mutex);
  for (const AdapterPtr& adapter : m_adapters) {
    for (const _NetIpv6Addr& own : adapter->m_ipv6Addresses) {
      if (own.m_address == address.m_address) {
        return BasicInfo(*adapter);
      }
    }
  }
  return std::nullopt;
}

// ---- Gather pulse ----

void NetTracker::ReschedGatherTask() {
  if (!m_timersReady) {
    return;
  }
  const TimePoint now = Now();
  TimePoint due = m_nextRefreshTime;
  for (const AdapterPtr& adapter : m_adapters) {
    due = std::min(due, adapter->CalcGatherDuePeriod());
  }
  nanoseconds delay = due - now;
  if (delay <= nanoseconds::zero()) {
    delay = kPastDueGatherDelay;
  }
  QUELT_LOG_DEBUG(m_logger, "Reschedule gather task: period: {}ms", Millis(delay));
  m_gatherTask.Start(delay.count(), 0);
}

void NetTracker::GatherHandler() {
  Lock lock(m_mutex);
  QUELT_LOG_TRACE(m_logger, "> trackerState: {}", m_state);
  if (m_state == TrackerState::Starting) {
    ReschedGatherTask();
    return;
  }
  if (m_state != TrackerState::Started) {
    return;
  }
  const TimePoint now = Now();
  AdapterList connected;
  for (const AdapterPtr& adapter : m_adapters) {
    if (adapter->m_connected) {
      adapter->GatherForwarderStats(now);
      connected.push_back(adapter);
    }
  }
  NetNotifTypeFlags flags = NetNotifTypeFlag::StatsGather;
  if (m_nextRefreshTime < now) {
    QUELT_LOG_DEBUG(m_logger, "Schedule refresh adapters");
    m_nextRefreshTime = now + m_refreshPeriod;
    flags |= NetNotifTypeFlag::Refresh;
  }
  ReschedGatherTask();
  // Queued while the adapters cannot change under the reports' data (lock order: tracker
  // mutex, then notification mutex).
  RaiseNotif(connected, flags);
  lock.unlock();
  if (flags.test(NetNotifTypeFlag::Refresh)) {
    RefreshWirelessNetworks(false);
  }
  QUELT_LOG_TRACE(m_logger, "< connected adapters: {}", connected.size());
}

// ---- Notification queue ----

void NetTracker::RaiseNotif(const _NetPhysicalAddress& physAddr, NetNotifTypeFlags flags,
                            NetNotifDatum datum) {
  std::lock_guard<std::mutex> lock(m_notifMutex);
  if (IsStopping(m_notifState)) {
    return;
  }
  QUELT_LOG_DEBUG(m_logger, "Raise notification, physAddr: {}, notifFlags: {}", physAddr, flags);
  QueueReport(physAddr, flags, std::move(datum), Now());
}

void NetTracker::RaiseNotif(const AdapterList& adapters, NetNotifTypeFlags flags) {
  std::lock_guard<std::mutex> lock(m_notifMutex);
  if (IsStopping(m_notifState)) {
    return;
  }
  for (const AdapterPtr& adapter : adapters) {
    QUELT_LOG_DEBUG(m_logger,
                    "Raise adapter notification, desc: {}, permanent physAddr: {}, notifFlag: {}",
                    adapter->m_description, adapter->m_permanentPhysAddr, flags);
    QueueReport(adapter->m_permanentPhysAddr, flags, adapter->GetNotifData(), Now());
  }
}

void NetTracker::QueueReport(const _NetPhysicalAddress& physAddr, NetNotifTypeFlags flags,
                             NetNotifDatum datum, TimePoint now) {
  if (IsStopping(m_notifState)) {
    return;
  }
  NotifReport* report = nullptr;
  for (auto it = m_notifReports.rbegin(); it != m_notifReports.rend(); ++it) {
    if (it->m_physAddr == physAddr) {
      report = &*it;
      break;
    }
  }
  // An addition and a removal of one adapter stay two reports, processed in their order.
  if (report == nullptr || (report->m_flags.any(kDeviceFlags) && flags.any(kDeviceFlags))) {
    m_notifReports.push_back(NotifReport{physAddr, flags, now, now + NotifReport::DelayFor(flags),
                                         std::move(datum)});
    report = &m_notifReports.back();
  } else {
    report->AddFlag(flags, now);
  }
  const nanoseconds delay = NotifReport::DelayFor(report->m_flags);
  const nanoseconds remaining = std::max(report->m_due - now, nanoseconds::zero());
  if (m_notifState == NetNotifTaskState::Idle) {
    QUELT_LOG_DEBUG(m_logger, "Schedule notification processing, remaining: {}ms",
                    Millis(remaining));
    m_notifTask.Start(remaining.count(), 0);
    m_notifState = NetNotifTaskState::Pending;
    m_notifScheduledTime = report->m_due;
  } else if (m_notifState == NetNotifTaskState::Pending &&
             report->m_due < m_notifScheduledTime) {
    QUELT_LOG_DEBUG(m_logger, "Forward notification processing, remaining: {}ms",
                    Millis(remaining));
    m_notifTask.Stop();
    m_notifTask.Start(remaining.count(), 0);
    m_notifScheduledTime = report->m_due;
  }
  QUELT_LOG_DEBUG(m_logger, "Notifications, reports: {}, delay: {}ms, remaining: {}ms",
                  m_notifReports.size(), Millis(delay), Millis(remaining));
}

void NetTracker::NotifReportsQueueHandler() {
  const TimePoint now = Now();
  NotifReportList due;
  NetNotifTypeFlags allFlags;
  {
    std::lock_guard<std::mutex> lock(m_notifMutex);
    QUELT_LOG_TRACE(m_logger, "> notifTaskState: {}", m_notifState);
    if (IsStopping(m_notifState)) {
      return;
    }
    m_notifState = NetNotifTaskState::Running;
    NotifReportList queued = std::exchange(m_notifReports, {});
    for (NotifReport& report : queued) {
      if (report.m_due > now) {
        m_notifReports.push_back(std::move(report));
      } else {
        allFlags |= report.m_flags;
        due.push_back(std::move(report));
      }
    }
  }
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    lock.unlock();
    ReschedNotifReportsQueueHandler(now, nullptr);
    return;
  }
  NotifReportList requeue;
  if (!due.empty()) {
    ProcessNotifs(allFlags, due, requeue);
  }
  ReschedGatherTask();
  lock.unlock();
  ReschedNotifReportsQueueHandler(now, &requeue);
  std::lock_guard<std::mutex> notifLock(m_notifMutex);
  QUELT_LOG_DEBUG(m_logger, "Notification handler, reports: {}, notifTaskState: {}", due.size(),
                  m_notifState);
}

void NetTracker::ReschedNotifReportsQueueHandler(TimePoint now, NotifReportList* requeue) {
  std::lock_guard<std::mutex> lock(m_notifMutex);
  if (IsStopping(m_notifState)) {
    return;
  }
  if (requeue) {
    for (NotifReport& report : *requeue) {
      QueueReport(report.m_physAddr, report.m_flags, std::move(report.m_datum), now);
    }
    requeue->clear();
  }
  if (m_notifReports.empty()) {
    m_notifState = NetNotifTaskState::Idle;
    m_notifScheduledTime = TimePoint::min();
    return;
  }
  const NotifReport* first = nullptr;
  nanoseconds smallest = nanoseconds::max();
  for (const NotifReport& report : m_notifReports) {
    const nanoseconds remaining = std::max(report.m_due - now, nanoseconds::zero());
    if (remaining < smallest) {
      smallest = remaining;
      first = &report;
    }
  }
  m_notifTask.Start(smallest.count(), 0);
  m_notifState = NetNotifTaskState::Pending;
  m_notifScheduledTime = first->m_due;
  QUELT_LOG_DEBUG(m_logger, "Reschedule notification handler, reports: {}, delay: {}ms",
                  m_notifReports.size(), Millis(smallest));
}

}  // namespace telemetry
