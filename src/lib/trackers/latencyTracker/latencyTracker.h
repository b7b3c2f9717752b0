// The latency tracker: response time and packet loss, by ICMP echo, to the default gateway of
// the local network ("lan_gw_latency") and to a DNS server on the wide-area network
// ("wan_dns_latency"), each over IPv4, IPv6 or both.
//
// It keeps no state for new subscribers. It measures only for forwarders that subscribe with
// the delta flag and a configuration {"ip_version": "ipv4"|"ipv6"|"both",
// "sample_interval_seconds": N}, each at its own interval, and raises each measurement to that
// forwarder alone; and only while "LatencyTracker/PingEnabled" is on and the network forwarder
// reports the network as connected.
//
// Rules:
//  1. The tracker's mutex guards everything here. The framework holds it around `OnStart`,
//     `OnStop` and the subscription calls; the timer, the settings watchers, the network status
//     handler and every ping result handler take it themselves.
//  2. One one-shot timer on the shared executor serves every subscriber: it is armed only while
//     collecting and while a subscriber exists, never for less than 100 ms, and re-armed after
//     each cycle. A cycle serves every subscriber due within 0.5 s and probes each target once.
//  3. A timer callback that runs when collection has stopped does nothing. Stopping collection
//     and `OnStop` release the mutex while they cancel the probes and wait for a running timer
//     callback, and `OnStop` while it leaves the network forwarder's notifications.
//  4. Ping results arrive on the ping library's work task, never on the thread that started
//     the probes; a result handler holds the tracker weakly and drops the result when the
//     tracker is gone or no longer started.
//  5. A configured interval lies within the event's bounds (test mode: at least 1 s); the ping
//     timeout lies within 1 to 60 s and the repeat count within 1 to 100.
//  6. Runs of one target type never overlap: a run that comes due while the last one is still
//     probing (a run may take up to timeout x repeat count) is skipped, its subscribers served
//     again at their next due time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "pingLib/pingTaskManager.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"
#include "trackers/latencyTracker/latencyTrackerData.h"
#include "trackers/netTracker/netAdapter.h"
#include "utils/netAddr.h"

namespace telemetry {

namespace latencyTrackerConfig {

inline constexpr quelt::config::options::DeclareOption<bool> TestMode{"LatencyTracker/TestMode",
                                                                      false};
inline constexpr quelt::config::options::DeclareOption<bool> PingEnabled{
    "LatencyTracker/PingEnabled", true};
inline constexpr quelt::config::options::DeclareOption<int> LanGatewayMinimumSampleIntervalSecs{
    "LatencyTracker/LanGatewayMinimumSampleIntervalSecs", 60, 1, 86400};
inline constexpr quelt::config::options::DeclareOption<int> LanGatewayMaxSampleIntervalSecs{
    "LatencyTracker/LanGatewayMaxSampleIntervalSecs", 43200, 1, 86400};
inline constexpr quelt::config::options::DeclareOption<int> WanDnsMinimumSampleIntervalSecs{
    "LatencyTracker/WanDnsMinimumSampleIntervalSecs", 60, 1, 86400};
inline constexpr quelt::config::options::DeclareOption<int> WanDnsMaxSampleIntervalSecs{
    "LatencyTracker/WanDnsMaxSampleIntervalSecs", 43200, 1, 86400};
inline constexpr quelt::config::options::DeclareOption<const char*> WanDnsIpv4Address{
    "LatencyTracker/WanDnsIpv4Address", "1.1.1.1"};
inline constexpr quelt::config::options::DeclareOption<const char*> WanDnsIpv6Address{
    "LatencyTracker/WanDnsIpv6Address", "2606:4700:4700::1111"};
// A timeout or a count without bounds could stall the probes for ever.
inline constexpr quelt::config::options::DeclareOption<int> PingTimeoutSec{
    "LatencyTracker/PingTimeoutSec", 4, 1, 60};
inline constexpr quelt::config::options::DeclareOption<int> PingRepeatCount{
    "LatencyTracker/PingRepeatCount", 4, 1, 100};

}  // namespace latencyTrackerConfig

namespace quorvLocalConfig {

inline constexpr quelt::config::options::DeclareOption<bool> LANLatencyDisabled{
    "net_event/lan_gw_latency/Disabled", false};
inline constexpr quelt::config::options::DeclareOption<bool> WANLatencyDisabled{
    "net_event/wan_dns_latency/Disabled", false};

}  // namespace quorvLocalConfig

struct LatencyTrackerDiag {
  // "telemetry::LatencyTracker", created without sinks; the tracker adds it to its group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

enum class LatencyTargetType : uint32_t {
  LanGateway = 0,
  WanDns = 1,
};

enum class LatencyIpVersion : uint32_t {
  Ipv4 = 0,
  Ipv6 = 1,
  Both = 2,
};

struct LatencySubscriber {
  LatencyTargetType m_targetType = LatencyTargetType::LanGateway;
  LatencyIpVersion m_ipVersion = LatencyIpVersion::Ipv4;
  uint64_t m_sampleIntervalSecs = 0;
  std::shared_ptr<Forwarder> m_forwarder;
  int64_t m_nextDue = 0;  // steady clock, nanoseconds

  virtual ~LatencySubscriber() = default;
  virtual bool operator==(const LatencySubscriber& other) const {
    return m_targetType == other.m_targetType && m_ipVersion == other.m_ipVersion &&
           m_sampleIntervalSecs == other.m_sampleIntervalSecs && m_forwarder == other.m_forwarder;
  }
};

// What the tracker needs of the network forwarder: whether the network is connected now, and
// a notification when that changes.
class NetworkStatusSource {
 public:
  virtual ~NetworkStatusSource() = default;
  virtual quelt::SignalConnection SubscribeNetworkStatus(std::function<void(bool)> handler) = 0;
  virtual void UnSubscribeNetworkStatus(quelt::SignalConnection& connection) = 0;
  virtual bool IsNetworkConnected() = 0;
};

class LatencyTracker : public Tracker {
 public:
  static const EventDescriptorList s_eventsDesc;

  // The factory the tracker register calls: the platform's tracker.
  static std::shared_ptr<LatencyTracker> Make(const quelt::PlatformString& name,
                                              std::shared_ptr<quelt::config::Storage> settings,
                                              std::shared_ptr<quelt::config::Storage> localStorage,
                                              std::shared_ptr<quelt::log::LoggerGroup> loggers);

  LatencyTracker(const quelt::PlatformString& name,
                 std::shared_ptr<quelt::config::Storage> settings,
                 std::shared_ptr<quelt::config::Storage> localStorage,
                 std::shared_ptr<quelt::log::LoggerGroup> loggers);
  ~LatencyTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;
  TlmStatus SubscribeValidate(const Forwarder::EventSubcription& subscription,
                              SubscribeOrigin origin) override;
  void OnSubscribeForwarder(const ForwarderPtr& forwarder,
                            const EventSubcriptionList& subscriptions, StateList& state) override;
  void OnUnsubscribeForwarder(const ForwarderPtr& forwarder,
                              const EventSubcriptionList& subscriptions, StateList& state) override;

  virtual void SetNetworkConnectStatus(bool connected);
  virtual quelt::expected<_NetIpv4Addr, TlmStatus> GetDefaultGatewayIpv4() const = 0;
  virtual quelt::expected<_NetIpv6Addr, TlmStatus> GetDefaultGatewayIpv6() const = 0;
  virtual std::shared_ptr<PingTaskManager> CreatePingTaskManager();

  // The intervals a subscription may ask for.
  struct IntervalBounds {
    bool testMode = false;
    int64_t lanMinimum = 60;
    int64_t lanMaximum = 43200;
    int64_t wanMinimum = 60;
    int64_t wanMaximum = 43200;
  };

  // Parses one subscription configuration into `subscriber` (its target type set): false,
  // with the error lines (debug lines for a subscription only proposed), when it is not
  // acceptable. The first form reads the bounds from the members and needs the mutex.
  bool ParseStatEventParams(const std::string& config, LatencySubscriber& subscriber);
  bool ParseStatEventParams(const std::string& config, LatencySubscriber& subscriber,
                            const IntervalBounds& bounds,
                            SubscribeOrigin origin = SubscribeOrigin::Asked);

 protected:
  // The network forwarder's status face, or null when `forwarder` is not a network forwarder.
  virtual std::shared_ptr<NetworkStatusSource> AsNetworkStatusSource(
      const std::shared_ptr<Forwarder>& forwarder);
  // The facts of the adapter holding a local address, asked of the network tracker.
  virtual std::optional<NetAdapterBasicInfo> FindAdapterByIpv4(const _NetIpv4Addr& address);
  virtual std::optional<NetAdapterBasicInfo> FindAdapterByIpv6(const _NetIpv6Addr& address);

 private:
  struct Cycle;

  IntervalBounds CurrentBounds() const;
  void ReadSettings();
  void OnSettingsChanged();
  void SetUpLocalOptions(const std::shared_ptr<quelt::config::Storage>& localStorage);
  void ChangeLatencyDataCollection(Lock& lock);
  void OnNetworkStatusChange(bool connected);
  bool AddSubscriber(const LatencySubscriber& subscriber);
  bool RemoveSubscriber(const ForwarderPtr& forwarder, LatencyTargetType type);
  void RescheduleTimerTask();
  void TimerTaskHandler();
  // Starts one run; the run, for `Probing`.
  template <typename T>
  std::shared_ptr<Cycle> GatherLatency(const std::optional<_NetIpv4Addr>& ipv4,
                                       const std::optional<_NetIpv6Addr>& ipv6,
                                       std::vector<LatencySubscriber> subscribers);
  // Whether the last run of `type` still waits for a result.
  bool Probing(LatencyTargetType type) const;
  template <typename T>
  void HandleResult(bool ipv6, const std::shared_ptr<Cycle>& cycle, const PingResult& result);
  std::shared_ptr<NetworkStatusSource> FindNetworkStatusSource(bool* exists);

  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::OptionStorage> m_localOptions;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  quelt::task::TimerTask m_timerTask;
  std::vector<LatencySubscriber> m_subscribers;
  std::shared_ptr<PingTaskManager> m_pingTaskManager;
  std::shared_ptr<quelt::config::StorageWatcher> m_optionsWatcher;
  quelt::SignalConnection m_optionsWatchConnection;
  std::shared_ptr<quelt::config::StorageWatcher> m_localOptionsWatcher;
  quelt::SignalConnection m_localOptionsWatchConnection;
  bool m_pingEnabled = true;
  bool m_testMode = false;
  bool m_lanLatencyDisabled = false;
  bool m_wanLatencyDisabled = false;
  bool m_networkConnected = false;
  bool m_collecting = false;
  int64_t m_lanGatewayMinIntervalSecs = 60;
  int64_t m_lanGatewayMaxIntervalSecs = 43200;
  int64_t m_wanDnsMinIntervalSecs = 60;
  int64_t m_wanDnsMaxIntervalSecs = 43200;
  quelt::PlatformString m_wanDnsIpv4Address;
  quelt::PlatformString m_wanDnsIpv6Address;
  int64_t m_pingTimeout = 4000;
  uint32_t m_pingRepeatCount = 4;
  quelt::SignalConnection m_networkStatusConnection;
  // The last run of each target type (by its value), held by its result handlers alone;
  // forgotten at each start, since the results of a run that a stop cancelled are dropped.
  std::weak_ptr<Cycle> m_lastRuns[2];
};

}  // namespace telemetry
