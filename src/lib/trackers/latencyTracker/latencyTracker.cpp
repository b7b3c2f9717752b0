#include "trackers/latencyTracker/latencyTracker.h"

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/weakMethod.h"
#include "tlmTask/tlmTask.h"
#include "tracker/trackerRegister.h"
#include "utils/ipUtils.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> LatencyTrackerDiag::s_logger =
    quelt::log::CreateLogger("telemetry::LatencyTracker");

const EventDescriptorList LatencyTracker::s_eventsDesc = {
    MakeEventDescriptor<LanGatewayLatencyData>("lan_gw_latency", EventKind::Event, "net_event", 0),
    MakeEventDescriptor<WanDnsLatencyData>("wan_dns_latency", EventKind::Event, "net_event", 0),
};

namespace {

namespace cfg = latencyTrackerConfig;

constexpr int64_t kMinDelayNs = 100'000'000;
constexpr int64_t kLookAheadNs = 499'999'999;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// Test mode lets any interval through but this one.
constexpr uint64_t kTestModeMinimumSecs = 1;

const char* kEventNames[] = {"lan_gw_latency", "wan_dns_latency"};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* IpVersionText(LatencyIpVersion version) {
  switch (version) {
    case LatencyIpVersion::Ipv4:
      return "ipv4";
    case LatencyIpVersion::Ipv6:
      return "ipv6";
    case LatencyIpVersion::Both:
      return "both";
  }
  return "ipv4";
}

const char* EnabledText(bool enabled) {
  return enabled ? "enabled" : "disabled";
}

const char* ConnectedText(bool connected) {
  return connected ? "connected" : "disconnected";
}

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

std::vector<quelt::config::Key> SettingKeys() {
  std::vector<quelt::config::Key> keys;
  for (const char* key :
       {cfg::TestMode.key, cfg::PingEnabled.key, cfg::LanGatewayMinimumSampleIntervalSecs.key,
        cfg::LanGatewayMaxSampleIntervalSecs.key, cfg::WanDnsMinimumSampleIntervalSecs.key,
        cfg::WanDnsMaxSampleIntervalSecs.key, cfg::WanDnsIpv4Address.key,
        cfg::WanDnsIpv6Address.key, cfg::PingTimeoutSec.key, cfg::PingRepeatCount.key}) {
    keys.emplace_back(key, '/');
  }
  return keys;
}

quelt::PlatformString Ipv6TextWithoutScope(_NetIpv6Addr address) {
  address.m_scopeId = 0;
  return quelt::PlatformString(FormatIpv6Address(address));
}

}  // namespace

// One firing of the timer for one target type: the record its handlers share, whether each
// version is done, and the subscribers it serves.
struct LatencyTracker::Cycle {
  std::shared_ptr<LatencyCommonData> record;
  std::atomic<bool> ipv4Done{false};
  std::atomic<bool> ipv6Done{false};
  std::vector<LatencySubscriber> subscribers;
};

LatencyTracker::LatencyTracker(const quelt::PlatformString& name,
                               std::shared_ptr<quelt::config::Storage> settings,
                               std::shared_ptr<quelt::config::Storage> localStorage,
                               std::shared_ptr<quelt::log::LoggerGroup> loggers)
    : Tracker(name, LatencyTrackerDiag::s_logger), m_loggerGroup(std::move(loggers)) {
  if (m_loggerGroup) {
    m_loggerGroup->AddLogger(m_logger);
  }
  m_options = quelt::config::CreateOptionStorage(settings, "LatencyTrackerOptions", 0);
  m_options->Define(cfg::TestMode);
  m_options->Define(cfg::PingEnabled);
  m_options->Define(cfg::LanGatewayMinimumSampleIntervalSecs);
  m_options->Define(cfg::LanGatewayMaxSampleIntervalSecs);
  m_options->Define(cfg::WanDnsMinimumSampleIntervalSecs);
  m_options->Define(cfg::WanDnsMaxSampleIntervalSecs);
  m_options->Define(cfg::WanDnsIpv4Address);
  m_options->Define(cfg::WanDnsIpv6Address);
  m_options->Define(cfg::PingTimeoutSec);
  m_options->Define(cfg::PingRepeatCount);
  ReadSettings();
  QUELT_LOG_INFO(m_logger, "Ping is {}", EnabledText(m_pingEnabled));
  // The option storage was connected to the settings storage first, so its cache is already
  // dropped when the watcher re-reads the keys.
  m_optionsWatcher = quelt::config::CreateStorageWatcher(settings, SettingKeys());
  if (auto connection = m_optionsWatcher->ConnectWatchEvent(
          [this](const quelt::config::WatchedValues&) { OnSettingsChanged(); })) {
    m_optionsWatchConnection = std::move(*connection);
  }
  SetUpLocalOptions(localStorage);
}

LatencyTracker::~LatencyTracker() {
  m_optionsWatchConnection.Reset();
  m_localOptionsWatchConnection.Reset();
  m_networkStatusConnection.Reset();
  m_timerTask = quelt::task::TimerTask();
  if (m_pingTaskManager) {
    m_pingTaskManager->CancelAll();
  }
  if (m_loggerGroup) {
    m_loggerGroup->RemoveLogger(m_logger);
  }
}

void LatencyTracker::ReadSettings() {
  m_testMode = m_options->ReadValue(cfg::TestMode);
  m_pingEnabled = m_options->ReadValue(cfg::PingEnabled);
  m_lanGatewayMinIntervalSecs = m_options->ReadValue(cfg::LanGatewayMinimumSampleIntervalSecs);
  m_lanGatewayMaxIntervalSecs = m_options->ReadValue(cfg::LanGatewayMaxSampleIntervalSecs);
  m_wanDnsMinIntervalSecs = m_options->ReadValue(cfg::WanDnsMinimumSampleIntervalSecs);
  m_wanDnsMaxIntervalSecs = m_options->ReadValue(cfg::WanDnsMaxSampleIntervalSecs);
  m_wanDnsIpv4Address = m_options->ReadValue(cfg::WanDnsIpv4Address);
  m_wanDnsIpv6Address = m_options->ReadValue(cfg::WanDnsIpv6Address);
  m_pingTimeout = int64_t{m_options->ReadValue(cfg::PingTimeoutSec)} * 1000;
  m_pingRepeatCount = static_cast<uint32_t>(m_options->ReadValue(cfg::PingRepeatCount));
}

void LatencyTracker::OnSettingsChanged() {
  Lock lock(m_mutex);
  const bool wasEnabled = m_pingEnabled;
  ReadSettings();
  if (m_pingEnabled != wasEnabled) {
    QUELT_LOG_INFO(m_logger, "Ping is {}", EnabledText(m_pingEnabled));
    ChangeLatencyDataCollection(lock);
  }
}

void LatencyTracker::SetUpLocalOptions(
    const std::shared_ptr<quelt::config::Storage>& localStorage) {
  if (!localStorage) {
    QUELT_LOG_DEBUG(m_logger, "Local config is nullptr, do not need to setup local options");
    return;
  }
  m_localOptions =
      quelt::config::CreateOptionStorage(localStorage, "LatencyTrackerLocalOptions", 0);
  m_localOptions->Define(quorvLocalConfig::LANLatencyDisabled);
  m_localOptions->Define(quorvLocalConfig::WANLatencyDisabled);
  m_lanLatencyDisabled = m_localOptions->ReadValue(quorvLocalConfig::LANLatencyDisabled);
  m_wanLatencyDisabled = m_localOptions->ReadValue(quorvLocalConfig::WANLatencyDisabled);
  m_localOptionsWatcher = quelt::config::CreateStorageWatcher(
      localStorage, {quelt::config::Key(quorvLocalConfig::LANLatencyDisabled.key, '/'),
                     quelt::config::Key(quorvLocalConfig::WANLatencyDisabled.key, '/')});
  if (auto connection =
          m_localOptionsWatcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) {
            Lock lock(m_mutex);
            m_lanLatencyDisabled = m_localOptions->ReadValue(quorvLocalConfig::LANLatencyDisabled);
            m_wanLatencyDisabled = m_localOptions->ReadValue(quorvLocalConfig::WANLatencyDisabled);
          })) {
    m_localOptionsWatchConnection = std::move(*connection);
  }
}

const EventDescriptorList& LatencyTracker::GetEventsDesc() const {
  return s_eventsDesc;
}

std::shared_ptr<PingTaskManager> LatencyTracker::CreatePingTaskManager() {
  return std::make_shared<PingTaskManager>(m_loggerGroup, m_pingRepeatCount,
                                           std::chrono::milliseconds(m_pingTimeout));
}

TlmStatus LatencyTracker::OnInit() {
  m_pingTaskManager = CreatePingTaskManager();
  m_timerTask = quelt::task::TimerTask(TlmTask::GetExecutor()->CreateTimerTaskContext(
      quelt::WeakMethod(this, &LatencyTracker::TimerTaskHandler)));
  return TlmStatus::Success;
}

void LatencyTracker::SetNetworkConnectStatus(bool connected) {
  Lock lock(m_mutex);
  m_networkConnected = connected;
}

std::shared_ptr<NetworkStatusSource> LatencyTracker::FindNetworkStatusSource(bool* exists) {
  std::shared_ptr<Forwarder> forwarder =
      TrackerRegister::GetInstance()->GetForwarder("NetworkForwarder");
  *exists = forwarder != nullptr;
  return forwarder ? AsNetworkStatusSource(forwarder) : nullptr;
}

TlmStatus LatencyTracker::OnStart() {
  bool exists = false;
  std::shared_ptr<NetworkStatusSource> network = FindNetworkStatusSource(&exists);
  if (!exists) {
    QUELT_LOG_ERROR(m_logger, "Can't find NetworkForwarder");
  } else if (!network) {
    QUELT_LOG_ERROR(m_logger, "Failed to get NetworkForwarder");
    return TlmStatus::Unexpected;
  } else {
    m_networkStatusConnection = network->SubscribeNetworkStatus(
        quelt::WeakMethod(this, &LatencyTracker::OnNetworkStatusChange));
    QUELT_LOG_INFO(m_logger, "Subscribed NetworkForwarder");
    m_networkConnected = network->IsNetworkConnected();
    QUELT_LOG_INFO(m_logger, "Network status is {}", ConnectedText(m_networkConnected));
  }
  m_collecting = m_pingEnabled && m_networkConnected;
  for (std::weak_ptr<Cycle>& run : m_lastRuns) {
    run.reset();
  }
  return TlmStatus::Success;
}

void LatencyTracker::OnStop(Lock& lock) {
  m_timerTask.Stop();
  lock.unlock();
  if (m_pingTaskManager) {
    m_pingTaskManager->CancelAll();
  }
  bool exists = false;
  if (std::shared_ptr<NetworkStatusSource> network = FindNetworkStatusSource(&exists)) {
    network->UnSubscribeNetworkStatus(m_networkStatusConnection);
    QUELT_LOG_INFO(m_logger, "Unsubscribed NetworkForwarder");
  }
  // Whatever the forwarder was, the handler is not called any more.
  m_networkStatusConnection.Reset();
  m_timerTask.Sync();
  lock.lock();
}

void LatencyTracker::ChangeLatencyDataCollection(Lock& lock) {
  const bool wanted = m_pingEnabled && m_networkConnected;
  if (wanted == m_collecting) {
    return;
  }
  m_collecting = wanted;
  if (wanted) {
    QUELT_LOG_DEBUG(m_logger, "Start collecting latency data");
    const int64_t now = SteadyNowNs();
    for (LatencySubscriber& subscriber : m_subscribers) {
      subscriber.m_nextDue = now;
    }
    RescheduleTimerTask();
    return;
  }
  QUELT_LOG_DEBUG(m_logger, "Stop collecting latency data");
  m_timerTask.Stop();
  lock.unlock();
  if (m_pingTaskManager) {
    m_pingTaskManager->CancelAll();
  }
  m_timerTask.Sync();
  lock.lock();
}

void LatencyTracker::OnNetworkStatusChange(bool connected) {
  QUELT_LOG_DEBUG(m_logger, "Receive network status change: {}", ConnectedText(connected));
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return;
  }
  m_networkConnected = connected;
  ChangeLatencyDataCollection(lock);
}

LatencyTracker::IntervalBounds LatencyTracker::CurrentBounds() const {
  IntervalBounds bounds;
  bounds.testMode = m_testMode;
  bounds.lanMinimum = m_lanGatewayMinIntervalSecs;
  bounds.lanMaximum = m_lanGatewayMaxIntervalSecs;
  bounds.wanMinimum = m_wanDnsMinIntervalSecs;
  bounds.wanMaximum = m_wanDnsMaxIntervalSecs;
  return bounds;
}

bool LatencyTracker::ParseStatEventParams(const std::string& config,
                                          LatencySubscriber& subscriber) {
  return ParseStatEventParams(config, subscriber, CurrentBounds());
}

bool LatencyTracker::ParseStatEventParams(const std::string& config, LatencySubscriber& subscriber,
                                          const IntervalBounds& bounds, SubscribeOrigin origin) {
  // A configuration that was only proposed (the empty one of a bulk subscription) is left
  // out without an error: these events cannot be measured without their parameters.
  const bool asked = origin == SubscribeOrigin::Asked;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(config);
  } catch (const nlohmann::json::exception& error) {
    if (asked) {
      QUELT_LOG_ERROR(m_logger, "Invalid event param, string is not valid JSON, error: {}",
                      error.what());
    } else {
      QUELT_LOG_DEBUG(m_logger, "Invalid event param, string is not valid JSON, error: {}",
                      error.what());
    }
    return false;
  }
  auto refuse = [&](const char* why) {
    if (asked) {
      QUELT_LOG_ERROR(m_logger, "{}", why);
      QUELT_LOG_ERROR(m_logger, "Event parameters: {}", config);
    } else {
      QUELT_LOG_DEBUG(m_logger, "{}, event parameters: {}", why, config);
    }
    return false;
  };
  if (!json.is_object() || !json.contains("ip_version")) {
    return refuse("Invalid event param, don't contain ip_version");
  }
  const nlohmann::json& version = json["ip_version"];
  if (!version.is_string()) {
    return refuse("Invalid event param, ip_version is not a string");
  }
  const std::string& versionText = version.get_ref<const std::string&>();
  LatencyIpVersion ipVersion;
  if (versionText == "ipv4") {
    ipVersion = LatencyIpVersion::Ipv4;
  } else if (versionText == "ipv6") {
    ipVersion = LatencyIpVersion::Ipv6;
  } else if (versionText == "both") {
    ipVersion = LatencyIpVersion::Both;
  } else {
    return refuse("Invalid event param, expected ip_version values are ipv4/ipv6/both");
  }
  if (!json.contains("sample_interval_seconds")) {
    return refuse("Invalid event param, don't contain sample_interval_seconds");
  }
  const nlohmann::json& interval = json["sample_interval_seconds"];
  if (!interval.is_number_unsigned()) {
    return refuse("Invalid event param, sample_interval_seconds is not a number");
  }
  // The whole value is checked: narrowing it first would let 2^32 + 60 pass as 60.
  const uint64_t seconds = interval.get<uint64_t>();
  const bool lan = subscriber.m_targetType == LatencyTargetType::LanGateway;
  const int64_t minimum = lan ? bounds.lanMinimum : bounds.wanMinimum;
  const int64_t maximum = lan ? bounds.lanMaximum : bounds.wanMaximum;
  bool inRange;
  if (seconds > std::numeric_limits<uint32_t>::max()) {
    inRange = false;
  } else if (bounds.testMode) {
    inRange = seconds >= kTestModeMinimumSecs;
  } else {
    const auto value = static_cast<int64_t>(seconds);
    inRange = value >= minimum && value <= maximum && seconds >= kTestModeMinimumSecs;
  }
  if (!inRange) {
    return refuse("Invalid event param, sample_interval_seconds out of range");
  }
  subscriber.m_ipVersion = ipVersion;
  subscriber.m_sampleIntervalSecs = seconds;
  return true;
}

TlmStatus LatencyTracker::SubscribeValidate(const Forwarder::EventSubcription& subscription,
                                            SubscribeOrigin origin) {
  LatencySubscriber subscriber;
  if (subscription.m_eventName == kEventNames[0]) {
    subscriber.m_targetType = LatencyTargetType::LanGateway;
  } else if (subscription.m_eventName == kEventNames[1]) {
    subscriber.m_targetType = LatencyTargetType::WanDns;
  } else {
    return TlmStatus::Success;
  }
  // This runs under the register's lock, which comes after the tracker's mutex: the bounds
  // are read from the option storage, not from the members the mutex guards.
  IntervalBounds bounds;
  bounds.testMode = m_options->ReadValue(cfg::TestMode);
  bounds.lanMinimum = m_options->ReadValue(cfg::LanGatewayMinimumSampleIntervalSecs);
  bounds.lanMaximum = m_options->ReadValue(cfg::LanGatewayMaxSampleIntervalSecs);
  bounds.wanMinimum = m_options->ReadValue(cfg::WanDnsMinimumSampleIntervalSecs);
  bounds.wanMaximum = m_options->ReadValue(cfg::WanDnsMaxSampleIntervalSecs);
  return ParseStatEventParams(subscription.m_config, subscriber, bounds, origin)
             ? TlmStatus::Success
             : TlmStatus::InvalidParam;
}

bool LatencyTracker::AddSubscriber(const LatencySubscriber& subscriber) {
  QUELT_LOG_INFO(m_logger, "{} subscribe {}, ip version: {}, interval: {}",
                 subscriber.m_forwarder->GetName(),
                 kEventNames[static_cast<uint32_t>(subscriber.m_targetType)],
                 IpVersionText(subscriber.m_ipVersion), subscriber.m_sampleIntervalSecs);
  LatencySubscriber added = subscriber;
  added.m_nextDue = SteadyNowNs();
  for (LatencySubscriber& entry : m_subscribers) {
    if (entry.m_forwarder == added.m_forwarder && entry.m_targetType == added.m_targetType) {
      if (entry.m_sampleIntervalSecs == added.m_sampleIntervalSecs) {
        return false;
      }
      entry = added;
      return true;
    }
  }
  m_subscribers.push_back(added);
  return true;
}

void LatencyTracker::OnSubscribeForwarder(const ForwarderPtr& forwarder,
                                          const EventSubcriptionList& subscriptions, StateList&) {
  QUELT_LOG_DEBUG(m_logger, "OnSubscribeForwarder: {}", forwarder->GetName());
  bool changed = false;
  for (uint32_t type = 0; type < 2; ++type) {
    auto found = Forwarder::FindEventSub(subscriptions, kEventNames[type]);
    if (!found || !(*found)->m_flags.test(EventSubFlag::Delta)) {
      continue;
    }
    LatencySubscriber subscriber;
    subscriber.m_targetType = static_cast<LatencyTargetType>(type);
    subscriber.m_forwarder = forwarder;
    if (ParseStatEventParams((*found)->m_config, subscriber)) {
      changed = AddSubscriber(subscriber) || changed;
    }
  }
  if (changed) {
    RescheduleTimerTask();
  }
}

bool LatencyTracker::RemoveSubscriber(const ForwarderPtr& forwarder, LatencyTargetType type) {
  QUELT_LOG_INFO(m_logger, "{} unsubscribe {}", forwarder->GetName(),
                 kEventNames[static_cast<uint32_t>(type)]);
  const size_t before = m_subscribers.size();
  std::erase_if(m_subscribers, [&](const LatencySubscriber& entry) {
    return entry.m_forwarder == forwarder && entry.m_targetType == type;
  });
  QUELT_LOG_DEBUG(m_logger, "RemoveSubscriber, count: {}", m_subscribers.size());
  return m_subscribers.size() != before;
}

void LatencyTracker::OnUnsubscribeForwarder(const ForwarderPtr& forwarder,
                                            const EventSubcriptionList& subscriptions, StateList&) {
  QUELT_LOG_DEBUG(m_logger, "OnUnsubscribeForwarder: {}", forwarder->GetName());
  bool changed = false;
  for (uint32_t type = 0; type < 2; ++type) {
    if (Forwarder::FindEventSub(subscriptions, kEventNames[type])) {
      changed = RemoveSubscriber(forwarder, static_cast<LatencyTargetType>(type)) || changed;
    }
  }
  if (changed) {
    RescheduleTimerTask();
  }
}

void LatencyTracker::RescheduleTimerTask() {
  QUELT_LOG_DEBUG(m_logger, "Enter RescheduleTimerTask");
  if (!m_collecting || m_subscribers.empty()) {
    return;
  }
  int64_t earliest = m_subscribers.front().m_nextDue;
  for (const LatencySubscriber& subscriber : m_subscribers) {
    earliest = std::min(earliest, subscriber.m_nextDue);
  }
  int64_t delay = earliest - SteadyNowNs();
  if (delay <= 0) {
    delay = kMinDelayNs;
  } else if (delay < kMinDelayNs) {
    delay += kMinDelayNs;
  }
  QUELT_LOG_DEBUG(m_logger, "Start timer in {}ns", delay);
  m_timerTask.Start(delay, 0);
}

void LatencyTracker::TimerTaskHandler() {
  QUELT_LOG_DEBUG(m_logger, "Enter TimerTaskHandler");
  Lock lock(m_mutex);
  // A fire that raced a stop of the collection sends nothing.
  if (!m_collecting || m_state != TrackerState::Started) {
    return;
  }
  const int64_t now = SteadyNowNs();
  std::vector<LatencySubscriber> lan;
  std::vector<LatencySubscriber> wan;
  bool lanVersions[2] = {false, false};
  bool wanVersions[2] = {false, false};
  for (LatencySubscriber& subscriber : m_subscribers) {
    if (subscriber.m_nextDue - now > kLookAheadNs) {
      continue;
    }
    const bool isLan = subscriber.m_targetType == LatencyTargetType::LanGateway;
    (isLan ? lan : wan).push_back(subscriber);
    bool* versions = isLan ? lanVersions : wanVersions;
    versions[0] = versions[0] || subscriber.m_ipVersion != LatencyIpVersion::Ipv6;
    versions[1] = versions[1] || subscriber.m_ipVersion != LatencyIpVersion::Ipv4;
    subscriber.m_nextDue =
        SteadyNowNs() + static_cast<int64_t>(subscriber.m_sampleIntervalSecs) * kNsPerSecond;
  }
  if (!lan.empty() && !m_lanLatencyDisabled && Probing(LatencyTargetType::LanGateway)) {
    QUELT_LOG_DEBUG(m_logger, "Skip lan latency, the last run is still probing");
  } else if (!lan.empty() && !m_lanLatencyDisabled) {
    QUELT_LOG_DEBUG(m_logger, "Gather lan latency, ipv4: {}, ipv6: {}", BoolText(lanVersions[0]),
                    BoolText(lanVersions[1]));
    std::optional<_NetIpv4Addr> ipv4;
    std::optional<_NetIpv6Addr> ipv6;
    if (lanVersions[0]) {
      if (auto gateway = GetDefaultGatewayIpv4()) {
        ipv4 = *gateway;
      }
    }
    if (lanVersions[1]) {
      if (auto gateway = GetDefaultGatewayIpv6()) {
        ipv6 = *gateway;
      }
    }
    m_lastRuns[static_cast<uint32_t>(LatencyTargetType::LanGateway)] =
        GatherLatency<LanGatewayLatencyData>(ipv4, ipv6, std::move(lan));
  }
  if (!wan.empty() && !m_wanLatencyDisabled && Probing(LatencyTargetType::WanDns)) {
    QUELT_LOG_DEBUG(m_logger, "Skip wan latency, the last run is still probing");
  } else if (!wan.empty() && !m_wanLatencyDisabled) {
    QUELT_LOG_DEBUG(m_logger, "Gather wan latency, ipv4: {}, ipv6: {}", BoolText(wanVersions[0]),
                    BoolText(wanVersions[1]));
    std::optional<_NetIpv4Addr> ipv4;
    std::optional<_NetIpv6Addr> ipv6;
    if (wanVersions[0]) {
      if (auto target = ConvertStringToIpv4Addr(m_wanDnsIpv4Address)) {
        ipv4 = *target;
      }
    }
    if (wanVersions[1]) {
      if (auto target = ConvertStringToIpv6Addr(m_wanDnsIpv6Address)) {
        ipv6 = *target;
      }
    }
    m_lastRuns[static_cast<uint32_t>(LatencyTargetType::WanDns)] =
        GatherLatency<WanDnsLatencyData>(ipv4, ipv6, std::move(wan));
  }
  RescheduleTimerTask();
}

bool LatencyTracker::Probing(LatencyTargetType type) const {
  const std::shared_ptr<Cycle> run = m_lastRuns[static_cast<uint32_t>(type)].lock();
  return run && !(run->ipv4Done && run->ipv6Done);
}

template <typename T>
std::shared_ptr<LatencyTracker::Cycle> LatencyTracker::GatherLatency(
    const std::optional<_NetIpv4Addr>& ipv4, const std::optional<_NetIpv6Addr>& ipv6,
    std::vector<LatencySubscriber> subscribers) {
  auto cycle = std::make_shared<Cycle>();
  cycle->record = std::make_shared<T>();  // stamped with the wall-clock time now
  cycle->subscribers = std::move(subscribers);
  if (!ipv4) {
    cycle->ipv4Done = true;
  } else {
    cycle->record->m_ipv4TargetAddr = quelt::PlatformString(fmt::format("{}", *ipv4));
  }
  if (!ipv6) {
    cycle->ipv6Done = true;
  } else {
    cycle->record->m_ipv6TargetAddr = Ipv6TextWithoutScope(*ipv6);
  }
  auto handler = [weak = quelt::WeakSelf(this), cycle](bool isIpv6) {
    return [weak, cycle, isIpv6](PingResult result) {
      QUELT_LOG_DEBUG(LatencyTrackerDiag::s_logger, "PerformPing({} address) result callback",
                      isIpv6 ? "ipv6" : "ipv4");
      if (auto self = weak()) {
        self->HandleResult<T>(isIpv6, cycle, result);
      }
    };
  };
  if (ipv4) {
    m_pingTaskManager->PerformPingIpv4(*ipv4, handler(false));
  }
  if (ipv6) {
    m_pingTaskManager->PerformPingIpv6(*ipv6, handler(true));
  }
  return cycle;
}

template <typename T>
void LatencyTracker::HandleResult(bool ipv6, const std::shared_ptr<Cycle>& cycle,
                                  const PingResult& result) {
  // The adapter is asked of the network tracker before this tracker's mutex is taken, so that
  // the two trackers' mutexes are never held together.
  std::optional<NetAdapterBasicInfo> adapter;
  if (result && !ipv6 && result->m_sourceIpv4) {
    adapter = FindAdapterByIpv4(*result->m_sourceIpv4);
  } else if (result && ipv6 && result->m_sourceIpv6) {
    adapter = FindAdapterByIpv6(*result->m_sourceIpv6);
  }
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return;
  }
  LatencyCommonData& record = *cycle->record;
  std::optional<double>& average = ipv6 ? record.m_ipv6AvgResp : record.m_ipv4AvgResp;
  std::optional<double>& loss = ipv6 ? record.m_ipv6PacketLossRate : record.m_ipv4PacketLossRate;
  if (!result) {
    average.reset();
    loss.reset();
  } else {
    const PingStatisticData& statistics = *result;
    average.reset();
    if (statistics.m_avg) {
      average = static_cast<double>(statistics.m_avg->count());
    }
    loss = statistics.m_packetLoss;
    if (adapter) {
      record.m_nicDescription = adapter->m_description;
      record.m_nicType = adapter->m_type;
      record.m_physicalAddress = adapter->m_physicalAddress;
      record.m_l2ConnectionBreadcrumb = adapter->m_l2ConnectionBreadcrumb;
    }
  }
  (ipv6 ? cycle->ipv6Done : cycle->ipv4Done) = true;
  const bool otherDone = ipv6 ? cycle->ipv4Done.load() : cycle->ipv6Done.load();
  const LatencyIpVersion own = ipv6 ? LatencyIpVersion::Ipv6 : LatencyIpVersion::Ipv4;
  for (const LatencySubscriber& subscriber : cycle->subscribers) {
    if (subscriber.m_ipVersion == own ||
        (subscriber.m_ipVersion == LatencyIpVersion::Both && otherDone)) {
      RaiseEvent(subscriber.m_forwarder, MakeEventData<T>(static_cast<const T&>(*cycle->record)));
    }
  }
}

}  // namespace telemetry
