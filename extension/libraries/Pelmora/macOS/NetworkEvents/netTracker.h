// The network tracker of the native module (Pelmora::NetTracker, apart from the daemon's class
// of that name): it decides which network records are delivered and when.
//
// No change is handled when it arrives. Each is filed as a report for its adapter; later
// changes of the adapter merge into the waiting report (netEventNotification.h), and a report is
// handled once, when it falls due, by refreshing the adapter's model through the enumeration and
// comparing outcomes. Changes wait connectDelay seconds, statistics gathers statsDelay seconds.
//
// Contract:
//  1. start arms the statistics gather (every statsPeriod seconds; every refreshPeriod seconds
//     it also re-enumerates the adapters and reports every tracked one), posts the first
//     enumeration and starts the change watcher. It returns at once.
//  2. A watcher notification is filed with the flags: DeviceAdded 17, DeviceRemoved 2,
//     ConnectionChange 20, PropertyChange 8; other kinds are dropped.
//  3. The records of one report come in this order: the adapter's description (a new adapter,
//     or changed device data), then connected, disconnected or reconfigured, then statistics.
//     A forgotten adapter that was connected gets a disconnected record first.
//  4. stop runs on the tracker's queue and waits for it: the watcher is stopped (at most 5
//     seconds), the forwarder drops its callbacks, both timers are cancelled and the pending
//     reports dropped. No record is delivered after stop returns, none for the reports that were
//     pending, and no disconnected record for the adapters still tracked. It must not be called
//     from the tracker's queue (a record callback). A stopped tracker is not started again.
//  5. Every timer, report and record runs on the serial queue "NetTrackerQueue"; the tracker's
//     state needs no lock. The watcher's thread only posts. Times are on the steady clock; the
//     periods and delays are positive finite numbers of seconds (the entry point refuses
//     others).
//  6. Debug lines go through the module's logger as finished texts.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NetworkEvents/eventForwarder.h"
#include "NetworkEvents/netAdapter.h"
#include "NetworkEvents/netAdapterUtils.h"
#include "NetworkEvents/netEventNotification.h"

namespace Pelmora {

class NetTracker : public std::enable_shared_from_this<NetTracker> {
 public:
  // The margin added to every deadline of the notify timer, in seconds.
  static constexpr double kNotifDelay = 0.02;

  NetTracker(std::shared_ptr<IEventForwarder> forwarder,
             std::shared_ptr<INetAdapterUtils> adapterUtils, double refreshPeriod,
             double statsPeriod, double connectDelay, double statsDelay);
  ~NetTracker();
  NetTracker(const NetTracker&) = delete;
  NetTracker& operator=(const NetTracker&) = delete;

  void start();
  void stop();

 private:
  void watcherNotification(const std::string& bsdName, NetNotifTypeFlag kind);
  void raiseNotif(const std::string& bsdName, int64_t flags);
  void refreshNetworks();
  void gatherHandler();
  void notifReportsQueueHandler();
  void processNotifs(const std::vector<NetEventNotification>& batch);
  void setUpAdapter(const std::string& bsdName);
  std::shared_ptr<NetAdapter> updateExistingAdapter(const std::shared_ptr<NetAdapter>& adapter,
                                                    int64_t flags);
  void handleRemoveAdapter(const std::shared_ptr<NetAdapter>& adapter);
  void reschedNotifReportsQueueHandler();
  void armNotifyTimer(double seconds);
  void assertOnQueue() const;

  const std::shared_ptr<IEventForwarder> m_forwarder;
  const std::shared_ptr<INetAdapterUtils> m_adapterUtils;
  const double m_refreshPeriod;
  const double m_statsPeriod;
  dispatch_queue_t m_execQueue;
  dispatch_source_t m_gatherTimer;
  dispatch_source_t m_notifyTimer;
  std::atomic<bool> m_activated{false};  // both timers resumed, by the start task

  // On the queue only.
  std::vector<NetEventNotification> m_notifReports;
  std::map<std::string, std::shared_ptr<NetAdapter>> m_savedAdapterDict;
  std::optional<NotifTime> m_refreshDue;
  std::optional<NotifTime> m_notifTaskDue;
};

}  // namespace Pelmora
