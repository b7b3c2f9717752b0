#include "NetworkEvents/netTracker.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "base/threadLocal.h"
#include "Common/Logger.h"

namespace Pelmora {

namespace {

// The tracker whose task this thread runs now, for the queue assertion.
constinit quelt::ThreadLocal<const NetTracker*> t_running;

class Running {
 public:
  explicit Running(const NetTracker* tracker) : m_previous(t_running.Get()) {
    t_running.Set(tracker);
  }
  ~Running() { t_running.Set(m_previous); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  const NetTracker* m_previous;
};

void Debug(const std::string& message) {
  Logger::shared().log(LogLevel::debug, message);
}

// The shortest decimal text that reads back as the same double ("30.02").
std::string Number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, result.ptr);
}

double SecondsBetween(NotifTime from, NotifTime to) {
  return std::chrono::duration<double>(to - from).count();
}

dispatch_time_t After(double seconds) {
  return dispatch_time(
      DISPATCH_TIME_NOW,
      static_cast<int64_t>(std::llround(seconds * static_cast<double>(NSEC_PER_SEC))));
}

// A point of the steady clock as seconds since 1970, for log lines only.
double WallSeconds(NotifTime point) {
  const auto wall =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(point - NotifClock::now());
  return std::chrono::duration<double>(wall.time_since_epoch()).count();
}

constexpr int64_t kAddedOrRemoved = static_cast<int64_t>(NetNotifTypeFlag::DeviceAdded) |
                                    static_cast<int64_t>(NetNotifTypeFlag::DeviceRemoved);

}  // namespace

NetTracker::NetTracker(std::shared_ptr<IEventForwarder> forwarder,
                       std::shared_ptr<INetAdapterUtils> adapterUtils, double refreshPeriod,
                       double statsPeriod, double connectDelay, double statsDelay)
    : m_forwarder(std::move(forwarder)),
      m_adapterUtils(std::move(adapterUtils)),
      m_refreshPeriod(refreshPeriod),
      m_statsPeriod(statsPeriod),
      m_execQueue(dispatch_queue_create("NetTrackerQueue", DISPATCH_QUEUE_SERIAL)),
      m_gatherTimer(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, m_execQueue)),
      m_notifyTimer(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, m_execQueue)) {
  dispatch_source_set_timer(m_gatherTimer, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, 0);
  dispatch_source_set_timer(m_notifyTimer, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, 0);
  NetEventNotification::setDelays(connectDelay, statsDelay);
}

NetTracker::~NetTracker() {
  dispatch_source_cancel(m_gatherTimer);
  dispatch_source_cancel(m_notifyTimer);
  if (!m_activated) {
    // A source completes its cancellation, and may be released, only once it was resumed.
    dispatch_resume(m_gatherTimer);
    dispatch_resume(m_notifyTimer);
  }
  dispatch_release(m_gatherTimer);
  dispatch_release(m_notifyTimer);
  dispatch_release(m_execQueue);
}

void NetTracker::assertOnQueue() const {
  assert(t_running.Get() == this && "a tracker handler runs on its queue only");
}

void NetTracker::start() {
  const std::weak_ptr<NetTracker> weak = weak_from_this();
  dispatch_source_set_timer(m_gatherTimer, After(m_statsPeriod), DISPATCH_TIME_FOREVER, 0);
  dispatch_source_set_event_handler(m_gatherTimer, [weak] {
    if (auto self = weak.lock()) {
      Running running(self.get());
      self->gatherHandler();
    }
  });
  m_refreshDue = NotifClock::now() + notifDuration(m_refreshPeriod);
  dispatch_source_set_event_handler(m_notifyTimer, [weak] {
    if (auto self = weak.lock()) {
      Running running(self.get());
      self->notifReportsQueueHandler();
    }
  });
  dispatch_async(m_execQueue, [weak] {
    if (auto self = weak.lock()) {
      Running running(self.get());
      self->refreshNetworks();
    }
    if (auto self = weak.lock()) {
      dispatch_resume(self->m_gatherTimer);
    }
    if (auto self = weak.lock()) {
      dispatch_resume(self->m_notifyTimer);
      self->m_activated = true;
    }
  });
  m_adapterUtils->startListeningNetworkEvent(
      [self = shared_from_this()](const std::string& bsdName, NetNotifTypeFlag kind) {
        self->watcherNotification(bsdName, kind);
      });
}

void NetTracker::stop() {
  dispatch_sync(m_execQueue, [this] {
    Running running(this);
    m_adapterUtils->stopListeningNetworkEvent();
    m_forwarder->stop();
    dispatch_source_cancel(m_gatherTimer);
    dispatch_source_cancel(m_notifyTimer);
    m_notifReports.clear();
  });
}

void NetTracker::watcherNotification(const std::string& bsdName, NetNotifTypeFlag kind) {
  int64_t flags = 0;
  switch (kind) {
    case NetNotifTypeFlag::DeviceAdded:
      flags = bits(NetNotifTypeFlag::DeviceAdded) | bits(NetNotifTypeFlag::Refresh);
      break;
    case NetNotifTypeFlag::DeviceRemoved:
      flags = bits(NetNotifTypeFlag::DeviceRemoved);
      break;
    case NetNotifTypeFlag::ConnectionChange:
      flags = bits(NetNotifTypeFlag::ConnectionChange) | bits(NetNotifTypeFlag::Refresh);
      break;
    case NetNotifTypeFlag::PropertyChange:
      flags = bits(NetNotifTypeFlag::PropertyChange);
      break;
    default:
      return;
  }
  const std::weak_ptr<NetTracker> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak, bsdName, flags] {
    if (auto self = weak.lock()) {
      Running running(self.get());
      self->raiseNotif(bsdName, flags);
    }
  });
}

void NetTracker::raiseNotif(const std::string& bsdName, int64_t flags) {
  assertOnQueue();
  Debug("Raise notification report for " + bsdName + " with flags " + std::to_string(flags));
  const NotifTime now = NotifClock::now();
  std::optional<size_t> found;
  for (size_t i = m_notifReports.size(); i-- > 0;) {
    if (m_notifReports[i].bsdName == bsdName) {
      found = i;
      break;
    }
  }
  size_t inHand = 0;
  if (!found ||
      ((flags & kAddedOrRemoved) != 0 && (m_notifReports[*found].flags & kAddedOrRemoved) != 0)) {
    m_notifReports.emplace_back(bsdName, flags, now);
    inHand = m_notifReports.size() - 1;
  } else {
    m_notifReports[*found].AddFlags(flags, now);
    inHand = *found;
  }
  const NotifTime due = m_notifReports[inHand].due;
  const double delay = due > now ? SecondsBetween(now, due) + kNotifDelay : kNotifDelay;
  if (!m_notifTaskDue) {
    Debug("Schedule notification processing, remaining " + Number(delay));
    armNotifyTimer(delay);
    m_notifTaskDue = due;
  } else if (due < *m_notifTaskDue) {
    Debug("Reschedule notification processing, remaining " + Number(delay));
    armNotifyTimer(delay);
    m_notifTaskDue = due;
  }
  Debug("Notifications: reports: " + std::to_string(m_notifReports.size()) +
        ", due: " + Number(WallSeconds(due)));
}

void NetTracker::refreshNetworks() {
  assertOnQueue();
  const std::vector<std::string> names = m_adapterUtils->retrieveAdapters();
  const std::set<std::string> present(names.begin(), names.end());
  std::vector<std::string> removed;
  for (const auto& [name, adapter] : m_savedAdapterDict) {
    if (present.count(name) == 0) {
      removed.push_back(name);
    }
  }
  for (const std::string& name : present) {
    if (m_savedAdapterDict.count(name) == 0) {
      raiseNotif(name, bits(NetNotifTypeFlag::DeviceAdded));
    }
  }
  for (const std::string& name : removed) {
    raiseNotif(name, bits(NetNotifTypeFlag::DeviceRemoved));
  }
}

void NetTracker::gatherHandler() {
  assertOnQueue();
  const NotifTime now = NotifClock::now();
  std::vector<std::string> report;
  int64_t flags = bits(NetNotifTypeFlag::StatsGather);
  if (m_refreshDue && now < *m_refreshDue) {
    for (const auto& [name, adapter] : m_savedAdapterDict) {
      if (adapter->connected) {
        report.push_back(name);
      }
    }
  } else {
    m_refreshDue = now + notifDuration(m_refreshPeriod);
    Debug("Schedule refresh");
    flags |= bits(NetNotifTypeFlag::Refresh);
    for (const auto& [name, adapter] : m_savedAdapterDict) {
      report.push_back(name);
    }
  }
  dispatch_source_set_timer(m_gatherTimer, After(m_statsPeriod), DISPATCH_TIME_FOREVER, 0);
  for (const std::string& name : report) {
    raiseNotif(name, flags);
  }
}

void NetTracker::notifReportsQueueHandler() {
  assertOnQueue();
  const NotifTime now = NotifClock::now();
  std::vector<NetEventNotification> due;
  std::vector<NetEventNotification> pending;
  for (NetEventNotification& report : m_notifReports) {
    (report.due <= now ? due : pending).push_back(std::move(report));
  }
  m_notifReports = std::move(pending);
  processNotifs(due);
  reschedNotifReportsQueueHandler();
}

void NetTracker::processNotifs(const std::vector<NetEventNotification>& batch) {
  if (batch.empty()) {
    return;
  }
  // Every report of this pass takes its figures from a reading made in it.
  m_adapterUtils->startStatsPass();
  for (const NetEventNotification& report : batch) {
    if (carries(report.flags, NetNotifTypeFlag::Refresh)) {
      refreshNetworks();
      break;
    }
  }
  for (const NetEventNotification& report : batch) {
    const auto saved = m_savedAdapterDict.find(report.bsdName);
    if (saved != m_savedAdapterDict.end()) {
      const std::shared_ptr<NetAdapter> adapter = saved->second;
      if (std::shared_ptr<NetAdapter> kept = updateExistingAdapter(adapter, report.flags)) {
        m_savedAdapterDict[kept->bsdName] = kept;
      }
    } else if (carries(report.flags, NetNotifTypeFlag::DeviceAdded)) {
      setUpAdapter(report.bsdName);
    }
  }
}

void NetTracker::setUpAdapter(const std::string& bsdName) {
  auto adapter = std::make_shared<NetAdapter>(bsdName);
  const NetAdapterUpdateResults device = m_adapterUtils->updateAdapterInfo(*adapter);
  if (holds(device.deviceInfo, AdapterUpdateFlag::Invalid)) {
    return;
  }
  if (adapter->adapterType == NetAdapterType::Wireless) {
    m_adapterUtils->updateWifiInfo(*adapter);
  }
  m_adapterUtils->updateConnectionInfo(*adapter);
  if (adapter->connected) {
    m_adapterUtils->updateStatsInfo(*adapter);
  }
  m_forwarder->createNetAdapterEvent(*adapter);
  if (adapter->connected) {
    m_forwarder->createNetConnectedEvent(*adapter);
  }
  m_savedAdapterDict[bsdName] = std::move(adapter);
}

std::shared_ptr<NetAdapter> NetTracker::updateExistingAdapter(
    const std::shared_ptr<NetAdapter>& adapter, int64_t flags) {
  NetAdapterUpdateResults result;
  bool modelUpdate = carries(flags, NetNotifTypeFlag::ConnectionChange) ||
                     carries(flags, NetNotifTypeFlag::PropertyChange);
  if (carries(flags, NetNotifTypeFlag::DeviceAdded)) {
    return adapter;
  }
  if (carries(flags, NetNotifTypeFlag::DeviceRemoved)) {
    handleRemoveAdapter(adapter);
    return nullptr;
  }
  if (carries(flags, NetNotifTypeFlag::Refresh)) {
    const std::optional<std::string> address = m_adapterUtils->getPhysAddr(adapter->bsdName);
    if (!address) {
      handleRemoveAdapter(adapter);
      return nullptr;
    }
    if (*address != adapter->physAddr) {
      // Another device under the same name: set up anew when its report falls due.
      handleRemoveAdapter(adapter);
      raiseNotif(adapter->bsdName, bits(NetNotifTypeFlag::DeviceAdded));
      return nullptr;
    }
    const NetAdapterUpdateResults device = m_adapterUtils->updateAdapterInfo(*adapter);
    if (holds(device.deviceInfo, AdapterUpdateFlag::Invalid)) {
      handleRemoveAdapter(adapter);
      return nullptr;
    }
    if (holds(device.deviceInfo, AdapterUpdateFlag::Changed)) {
      m_forwarder->createNetAdapterEvent(*adapter);
    }
    modelUpdate = true;
  }
  if (modelUpdate) {
    if (adapter->adapterType == NetAdapterType::Wireless) {
      result |= m_adapterUtils->updateWifiInfo(*adapter);
    }
    result |= m_adapterUtils->updateConnectionInfo(*adapter);
  }
  if ((carries(flags, NetNotifTypeFlag::StatsGather) ||
       carries(flags, NetNotifTypeFlag::ConnectionChange)) &&
      adapter->connected) {
    result |= m_adapterUtils->updateStatsInfo(*adapter);
  }
  if (holds(result.connection, AdapterUpdateFlag::Changed)) {
    if (adapter->connected) {
      m_forwarder->createNetConnectedEvent(*adapter);
    } else {
      m_forwarder->createNetDisconnectedEvent(*adapter);
    }
  } else if (holds(result.properties, AdapterUpdateFlag::Changed) && adapter->connected) {
    m_forwarder->createNetReconfigEvent(*adapter);
  }
  if (holds(result.stats, AdapterUpdateFlag::Changed) &&
      carries(flags, NetNotifTypeFlag::StatsGather)) {
    m_forwarder->createNetStatsEvent(*adapter);
  }
  return adapter;
}

void NetTracker::handleRemoveAdapter(const std::shared_ptr<NetAdapter>& adapter) {
  if (adapter->connected) {
    m_forwarder->createNetDisconnectedEvent(*adapter);
  }
  m_savedAdapterDict.erase(adapter->bsdName);
  Debug("Stop tracking the adapter " + adapter->bsdName);
}

void NetTracker::reschedNotifReportsQueueHandler() {
  if (m_notifReports.empty()) {
    Debug("Stop the notif task since there is no report.");
    m_notifTaskDue.reset();
    return;
  }
  const NotifTime now = NotifClock::now();
  double best = std::numeric_limits<double>::infinity();
  for (const NetEventNotification& report : m_notifReports) {
    const double remaining = report.due > now ? SecondsBetween(now, report.due) : 0;
    if (remaining < best) {
      best = remaining;
      m_notifTaskDue = report.due;
    }
  }
  const double delay = best + kNotifDelay;
  armNotifyTimer(delay);
  Debug("Schedule notification processing, remaining " + Number(delay));
}

void NetTracker::armNotifyTimer(double seconds) {
  dispatch_source_set_timer(m_notifyTimer, After(seconds), DISPATCH_TIME_FOREVER, 0);
}

}  // namespace Pelmora
