// The network tracker's platform-independent half: the tracked adapters, the options, the
// statistics subscriptions, the replay to new subscribers, the gather pulse and the queue that
// debounces adapter notifications before the platform part processes them.
//
// It raises "device_network_adapter" (snapshot entity), "net_event_l2_connected",
// "net_event_l2_reconfigured", "net_event_l2_disconnected" and "net_event_l2_statistics"
// (records in netTrackerData.h). What an adapter is, how adapters are found and what a
// notification does to them is the platform subclass's (`EnumerateAdapters`, `ProcessNotifs`,
// `RefreshWirelessNetworks` and the raise hooks); `NetTracker::Make` creates that subclass.
//
// Rules:
//  1. The tracker mutex (the base's `m_mutex`) guards `m_adapters` and every adapter, the
//     refresh schedule and the gather timer. The framework holds it around `OnStart`, `OnStop`
//     and subscription changes; the gather pulse, the processing step of the notification
//     handler and the adapter lookups take it themselves. `ProcessNotifs` runs with it held.
//  2. The notification mutex guards the notification state, the report queue, the scheduled
//     time and the arming of the notification timer. It may be taken while the tracker mutex is
//     held, never the other way round.
//  3. Reports are debounced per permanent physical address: a notification joins the newest
//     report of its adapter (an addition and a removal never merge) and is processed once its
//     delay has passed: "NetTracker/ConnChangeDelaySecs" when the report holds DeviceAdded,
//     DeviceRemoved or ConnectionChange, "NetTracker/PropChangeDelaySecs" otherwise. A new kind
//     of change restarts the report's delay; a repeat of one it has does not.
//  4. Both timers run once per arming on the executor (the shared one unless another is given)
//     and hold the tracker weakly. A notification handler that finds the tracker not Started
//     drops the due reports; notifications arriving while the tracker stops are dropped.
//  5. `OnStop` releases the tracker mutex while it waits for a running gather pulse and
//     notification handler (both may be waiting for that mutex) and takes it again on return.
//  6. Subscription parameters of the statistics event are a JSON object whose optional
//     "sample_interval_seconds" is a whole number of seconds from 6 to 7200; the default is
//     "NetTracker/StatsIntervalSecs". Anything else fails the subscription with InvalidParam.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/loggerGroup.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"
#include "trackers/netTracker/netAdapter.h"
#include "trackers/netTracker/netTypes.h"

namespace telemetry {

struct NetTrackerTestPeer;

namespace netTrackerConfig {

using quelt::config::options::DeclareOption;

// The period of the Refresh notification.
inline constexpr DeclareOption<int> RefreshIntervalMins{"NetTracker/RefreshIntervalMins", 240, 10,
                                                        1440};
// The statistics interval of a subscription that names none.
inline constexpr DeclareOption<int> StatsIntervalSecs{"NetTracker/StatsIntervalSecs", 600, 6,
                                                      7200};
// The delay of reports of added or removed adapters and of connection changes.
inline constexpr DeclareOption<int> ConnChangeDelaySecs{"NetTracker/ConnChangeDelaySecs", 30, 20,
                                                        120};
// The delay of every other report.
inline constexpr DeclareOption<int> PropChangeDelaySecs{"NetTracker/PropChangeDelaySecs", 5, 5,
                                                        60};
// Added to an RSSI before it becomes a signal quality.
inline constexpr DeclareOption<int> SignalQualityToRssiBias{"NetTracker/SignalQualityToRssiBias",
                                                            0, 0, 20};

}  // namespace netTrackerConfig

class NetTracker : public Tracker {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using AdapterPtr = std::shared_ptr<NetAdapter>;
  using AdapterList = std::vector<AdapterPtr>;

  // One pending notification for one adapter.
  struct NotifReport {
    _NetPhysicalAddress m_physAddr;  // the adapter's permanent physical address
    NetNotifTypeFlags m_flags;
    TimePoint m_reported;  // made or last restarted
    TimePoint m_due;       // m_reported + the delay of m_flags
    NetNotifDatum m_datum;

    // Set at every start from the options.
    static std::atomic<std::chrono::nanoseconds> s_connectDelay;
    static std::atomic<std::chrono::nanoseconds> s_statsDelay;

    // The delay of a report holding `flags`.
    static std::chrono::nanoseconds DelayFor(NetNotifTypeFlags flags);
    // Merges `flags` into the report (rule 3) and recomputes the due time.
    void AddFlag(NetNotifTypeFlags flags, TimePoint now);
  };
  using NotifReportList = std::vector<NotifReport>;

  static constexpr std::string_view kAdapterEvent = "device_network_adapter";
  static constexpr std::string_view kConnectedEvent = "net_event_l2_connected";
  static constexpr std::string_view kReconfiguredEvent = "net_event_l2_reconfigured";
  static constexpr std::string_view kDisconnectedEvent = "net_event_l2_disconnected";
  static constexpr std::string_view kStatisticsEvent = "net_event_l2_statistics";

  static const EventDescriptorList s_eventsDesc;

  // The platform tracker (defined by the platform part).
  static std::shared_ptr<NetTracker> Make(const quelt::PlatformString& name,
                                          std::shared_ptr<quelt::config::Storage> settings,
                                          std::shared_ptr<quelt::log::LoggerGroup> loggers);

  // `executor` runs both timers; the shared executor when empty.
  NetTracker(const quelt::PlatformString& name, std::shared_ptr<quelt::config::Storage> settings,
             std::shared_ptr<quelt::log::LoggerGroup> loggers,
             std::shared_ptr<quelt::task::TaskExecutor> executor = nullptr);
  ~NetTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  // The platform part prepares, calls this, enumerates its adapters and ends with
  // `ReschedNotifReportsQueueHandler(Now(), nullptr)`.
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;
  // The statistics event's parameters; what a bulk subscription proposes ("{}") always passes.
  TlmStatus SubscribeValidate(const Forwarder::EventSubcription& subscription,
                              SubscribeOrigin origin) override;
  void OnSubscribeForwarder(const ForwarderPtr& forwarder,
                            const EventSubcriptionList& subscriptions, StateList& state) override;
  void OnUnsubscribeForwarder(const ForwarderPtr& forwarder,
                              const EventSubcriptionList& subscriptions, StateList& state) override;

  // The raise hooks of the platform part; the base raises nothing.
  virtual void RaiseDisconnectedEvent(const NetAdapter& adapter);
  virtual void RaiseConnectedEvent(const NetAdapter& adapter);
  // Fills `m_adapters` at start; called with the tracker mutex held.
  virtual TlmStatus EnumerateAdapters() = 0;
  // Handles the due reports of one pass; `allFlags` is the union of their flags. Reports put
  // into `requeue` are queued again. Called with the tracker mutex held.
  virtual void ProcessNotifs(NetNotifTypeFlags allFlags, NotifReportList& due,
                             NotifReportList& requeue) = 0;
  // Called by the gather pulse once per refresh period, without the tracker mutex.
  virtual void RefreshWirelessNetworks(bool force) = 0;
  // Whether events concern the adapter: the platform identified it (status 1).
  virtual bool ShouldRaiseEvent(const NetAdapter& adapter) const;

  // Queues a change notification for the adapter with this permanent physical address. Takes
  // the notification mutex; dropped while the tracker stops.
  void RaiseNotif(const _NetPhysicalAddress& physAddr, NetNotifTypeFlags flags,
                  NetNotifDatum datum);
  // One notification per adapter, with the adapter's own datum. The caller keeps the adapters
  // from changing meanwhile (holds the tracker mutex, or owns them).
  void RaiseNotif(const AdapterList& adapters, NetNotifTypeFlags flags);

  // The interval of a statistics subscription's parameters, or false when they are refused
  // (rule 6; each refusal is logged).
  bool ParseStatEventParams(std::string_view params, std::chrono::nanoseconds& interval) const;

  // The first tracked adapter with this address (IPv4: the four octets; IPv6: the sixteen
  // bytes, not the scope); takes the tracker mutex.
  std::optional<NetAdapterBasicInfo> GetNetAdapterBasicInfoByIpv4(const _NetIpv4Addr& address);
  std::optional<NetAdapterBasicInfo> GetNetAdapterBasicInfoByIpv6(const _NetIpv6Addr& address);

 protected:
  // Arms the gather timer for the earliest of the refresh and every adapter's next gather time
  // (5 seconds when that has passed). With the tracker mutex held.
  void ReschedGatherTask();
  void GatherHandler();
  void NotifReportsQueueHandler();
  // Queues `requeue` again and arms the notification timer for the earliest report, or makes
  // the state Idle when the queue is empty.
  void ReschedNotifReportsQueueHandler(TimePoint now, NotifReportList* requeue);

  // The steady clock; tests replace it.
  virtual TimePoint Now() const;

  const std::shared_ptr<quelt::config::OptionStorage>& Options() const { return m_options; }
  const std::shared_ptr<quelt::task::TaskExecutor>& Executor() const { return m_executor; }

  // The tracked adapters; filled by the platform part under the tracker mutex.
  AdapterList m_adapters;

 private:
  friend struct ::telemetry::NetTrackerTestPeer;

  // Queueing one report (with the notification mutex held).
  void QueueReport(const _NetPhysicalAddress& physAddr, NetNotifTypeFlags flags,
                   NetNotifDatum datum, TimePoint now);
  void ApplySignalBias();

  const std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  const std::shared_ptr<quelt::task::TaskExecutor> m_executor;

  std::chrono::nanoseconds m_refreshPeriod = std::chrono::minutes(240);
  TimePoint m_nextRefreshTime{};
  quelt::task::TimerTask m_gatherTask;
  bool m_timersReady = false;  // OnInit made both timers
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_watcher;
  quelt::SignalConnection m_watchConnection;

  std::mutex m_notifMutex;
  NetNotifTaskState m_notifState = NetNotifTaskState::Stopped;
  quelt::task::TimerTask m_notifTask;
  TimePoint m_notifScheduledTime = TimePoint::min();
  NotifReportList m_notifReports;
};

}  // namespace telemetry
