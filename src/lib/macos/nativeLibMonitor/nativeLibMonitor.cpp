#include "macos/nativeLibMonitor/nativeLibMonitor.h"

#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace telemetry::macos {

namespace {

using nativeLibDetail::KindTexts;

#define TLM_NATIVE_KIND_TEXTS(kind)                                                            \
  KindTexts {                                                                                  \
    "Register " kind " event callback from Native Lib. Cache dir {}, sample interval {}",      \
        "The native " kind " source did not start; the next subscription tries again.",        \
        "Subscirbe " kind " event", "Publish " kind " event callback.",                        \
        "No subscirbers for " kind " event.",                                                  \
        "Unregister " kind " event callback from Native Lib.", false                           \
  }

const KindTexts kAppChangeTexts = TLM_NATIVE_KIND_TEXTS("app change");
const KindTexts kAppCrashTexts = TLM_NATIVE_KIND_TEXTS("app crash");
const KindTexts kAppHangTexts = TLM_NATIVE_KIND_TEXTS("app hang");
const KindTexts kOSUpdateTexts = TLM_NATIVE_KIND_TEXTS("os update");
const KindTexts kServiceTexts = TLM_NATIVE_KIND_TEXTS("service");
const KindTexts kAppUnresponsiveTexts{
    "Register app unresponsive event callback from Native Lib, sample interval {}",
    "The native app unresponsive source did not start; the next subscription tries again.",
    "Subscirbe app unresponsive event",
    "Publish app unresponsive event callback.",
    "No subscirbers for app unresponsive event.",
    "Unregister app unresponsive event callback from Native Lib.",
    false};
const KindTexts kSystemCrashTexts{
    "Register system crash event. CacheDir: {}, SamplingInterval: {}.",
    "The native system crash source did not start; the next subscription tries again.",
    "New system crash event subscription.",
    "Publish system crash event callback.",
    "Ignoring system crash event. No subscribers.",
    "Unregistered system crash event.",
    true};

#undef TLM_NATIVE_KIND_TEXTS

// The instance that the native module's callbacks reach. Never destroyed: a native source may
// call back while the process exits.
std::mutex& InstanceMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::shared_ptr<NativeLibMonitor>& InstanceSlot() {
  static auto* slot = new std::shared_ptr<NativeLibMonitor>();
  return *slot;
}

}  // namespace

std::shared_ptr<NativeLibMonitor> NativeLibMonitor::GetInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  static std::once_flag once;
  // Lives until the process ends: the native sources may call back until then.
  static std::shared_ptr<NativeLibMonitor>* instance = nullptr;
  std::call_once(once, [&loggerGroup] {
    instance =
        new std::shared_ptr<NativeLibMonitor>(std::make_shared<NativeLibMonitor>(loggerGroup));
    InstallInstance(*instance);
  });
  return *instance;
}

void NativeLibMonitor::InstallInstance(std::shared_ptr<NativeLibMonitor> monitor) {
  const std::shared_ptr<NativeLib> collecting = monitor ? monitor->m_nativeLib : nullptr;
  std::shared_ptr<NativeLibMonitor> previous;
  {
    std::lock_guard lock(InstanceMutex());
    previous = std::exchange(InstanceSlot(), std::move(monitor));
  }
  // Without the lock: the module writes its first line to the collector during the call, and
  // the collector looks the instance up.
  if (collecting) {
    collecting->RegisterLogsCollector(&OnModuleLogLine);
  } else if (previous) {
    previous->m_nativeLib->UnregisterLogsCollector();
  }
  // Released without the lock: a last reference's destructor unregisters its sources.
}

std::shared_ptr<NativeLibMonitor> NativeLibMonitor::Installed() {
  std::lock_guard lock(InstanceMutex());
  return InstanceSlot();
}

NativeLibMonitor::NativeLibMonitor(const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                                   std::shared_ptr<NativeLib> nativeLib)
    : m_log(kLoggerName, loggerGroup),
      m_moduleLog(kModuleLoggerName, loggerGroup),
      m_nativeLib(nativeLib ? std::move(nativeLib) : LinkedNativeLib()),
      m_appChange(kAppChangeTexts),
      m_appCrash(kAppCrashTexts),
      m_appHang(kAppHangTexts),
      m_appUnresponsive(kAppUnresponsiveTexts),
      m_osUpdate(kOSUpdateTexts),
      m_systemCrash(kSystemCrashTexts),
      m_service(kServiceTexts) {}

NativeLibMonitor::~NativeLibMonitor() {
  Stop();
}

// ---- Subscriptions ---------------------------------------------------------------------------

template <typename Record, typename RegisterCall, typename... LogArgs>
quelt::SignalConnection NativeLibMonitor::SubscribeFlagged(FlaggedKind<Record>& kind,
                                                           std::function<void(Record*)> handler,
                                                           RegisterCall registerCall,
                                                           const LogArgs&... logArgs) {
  {
    std::lock_guard turn(kind.turn);
    if (!kind.registered.load()) {
      if (!registerCall()) {
        // Nothing was registered: the flag stays clear, so the next subscription tries again.
        QUELT_LOG_ERROR(Log(), kind.texts.failed);
        return quelt::SignalConnection();
      }
      QUELT_LOG_INFO(Log(), kind.texts.registered, logArgs...);
      kind.registered.exchange(true);
    }
  }
  QUELT_LOG_INFO(Log(), kind.texts.subscribed);
  return kind.signal.Connect(std::move(handler));
}

template <typename Record, typename UnregisterCall>
void NativeLibMonitor::UnsubscribeFlagged(FlaggedKind<Record>& kind,
                                          UnregisterCall unregisterCall) {
  std::lock_guard turn(kind.turn);
  if (!kind.registered.load()) {
    return;
  }
  if (!kind.texts.unregisteredLineLast) {
    QUELT_LOG_INFO(Log(), kind.texts.unregistered);
  }
  // The flag is cleared once the source has stopped: a record delivered meanwhile still counts.
  unregisterCall();
  kind.registered.exchange(false);
  if (kind.texts.unregisteredLineLast) {
    QUELT_LOG_INFO(Log(), kind.texts.unregistered);
  }
}

quelt::SignalConnection NativeLibMonitor::SubscribeProcessEvent(ProcessHandler handler) {
  {
    std::lock_guard turn(m_processTurn);
    if (!m_userRegistered) {
      QUELT_LOG_INFO(Log(), "Register user event callback from Native Lib.");
      m_userRegistered = m_nativeLib->RegisterUserEvents(&NativeLibMonitor::OnUserEventCallback);
      if (!m_userRegistered) {
        QUELT_LOG_ERROR(Log(), "The native user source did not start; the next process "
                               "subscription tries again.");
      }
    }
    if (m_processCount.load() == 0) {
      QUELT_LOG_INFO(Log(), "Register process event callback from Native Lib.");
      if (!m_nativeLib->RegisterProcessEvents(&NativeLibMonitor::OnProcessEventCallback)) {
        QUELT_LOG_ERROR(Log(), "The native process source did not start; the next "
                               "subscription tries again.");
        // The user source goes with the process kind.
        if (m_userRegistered) {
          m_nativeLib->UnregisterUserEvents();
          m_userRegistered = false;
        }
        return quelt::SignalConnection();
      }
    }
    m_processCount.fetch_add(1);
  }
  QUELT_LOG_INFO(Log(), "Subscribe process event.");
  return m_processSignal.Connect(std::move(handler));
}

void NativeLibMonitor::UnsubscribeProcessEvent() {
  {
    std::lock_guard turn(m_processTurn);
    // After a Stop (or without a subscription) there is nothing to lower.
    if (m_processCount.load() > 0 && m_processCount.fetch_sub(1) == 1) {
      QUELT_LOG_INFO(Log(), "Unregister process event callback from Native Lib.");
      m_nativeLib->UnregisterProcessEvents();
      QUELT_LOG_INFO(Log(), "Unregister user event callback from Native Lib.");
      m_nativeLib->UnregisterUserEvents();
      m_userRegistered = false;
    }
  }
  QUELT_LOG_INFO(Log(), "Unsubscribe process event.");
}

quelt::SignalConnection NativeLibMonitor::SubscribeAppChangeEvent(
    AppChangeHandler handler, const quelt::PlatformString& cacheDir, uint32_t interval) {
  return SubscribeFlagged(
      m_appChange, std::move(handler),
      [&] {
        return m_nativeLib->RegisterAppChangeEvents(&NativeLibMonitor::OnAppChangeEventCallback,
                                             cacheDir.c_str(), interval);
      },
      cacheDir, interval);
}

void NativeLibMonitor::UnsubscribeAppChangeEvent() {
  UnsubscribeFlagged(m_appChange, [this] { m_nativeLib->UnregisterAppChangeEvents(); });
}

quelt::SignalConnection NativeLibMonitor::SubscribeAppCrashEvent(
    AppCrashHandler handler, const quelt::PlatformString& cacheDir, uint32_t interval) {
  return SubscribeFlagged(
      m_appCrash, std::move(handler),
      [&] {
        return m_nativeLib->RegisterAppCrashEvents(&NativeLibMonitor::OnAppCrashEventCallback,
                                            cacheDir.c_str(), interval);
      },
      cacheDir, interval);
}

void NativeLibMonitor::UnsubscribeAppCrashEvent() {
  UnsubscribeFlagged(m_appCrash, [this] { m_nativeLib->UnregisterAppCrashEvents(); });
}

quelt::SignalConnection NativeLibMonitor::SubscribeAppHangEvent(
    AppHangHandler handler, const quelt::PlatformString& cacheDir, uint32_t interval) {
  return SubscribeFlagged(
      m_appHang, std::move(handler),
      [&] {
        return m_nativeLib->RegisterAppHangEvents(&NativeLibMonitor::OnAppHangEventCallback,
                                           cacheDir.c_str(), interval);
      },
      cacheDir, interval);
}

void NativeLibMonitor::UnsubscribeAppHangEvent() {
  UnsubscribeFlagged(m_appHang, [this] { m_nativeLib->UnregisterAppHangEvents(); });
}

quelt::SignalConnection NativeLibMonitor::SubscribeAppUnresponsiveEvent(
    AppUnresponsiveHandler handler, uint32_t interval) {
  return SubscribeFlagged(
      m_appUnresponsive, std::move(handler),
      [&] {
        return m_nativeLib->RegisterAppUnresponsiveEvents(
            &NativeLibMonitor::OnAppUnresponsiveEventCallback, interval);
      },
      interval);
}

void NativeLibMonitor::UnsubscribeAppUnresponsiveEvent() {
  UnsubscribeFlagged(m_appUnresponsive,
                     [this] { m_nativeLib->UnregisterAppUnresponsiveEvents(); });
}

quelt::SignalConnection NativeLibMonitor::SubscribeOSUpdateEvent(
    OSUpdateHandler handler, const quelt::PlatformString& cacheDir, uint32_t interval) {
  return SubscribeFlagged(
      m_osUpdate, std::move(handler),
      [&] {
        return m_nativeLib->RegisterSystemUpdateEvents(&NativeLibMonitor::OnOSUpdateEventCallback,
                                                cacheDir.c_str(), interval);
      },
      cacheDir, interval);
}

void NativeLibMonitor::UnsubscribeOSUpdateEvent() {
  UnsubscribeFlagged(m_osUpdate, [this] { m_nativeLib->UnregisterSystemUpdateEvents(); });
}

quelt::SignalConnection NativeLibMonitor::SubscribeSystemCrashEvent(
    SystemCrashHandler handler, const quelt::PlatformString& cacheDir, uint32_t interval) {
  return SubscribeFlagged(
      m_systemCrash, std::move(handler),
      [&] {
        return m_nativeLib->RegisterSystemCrashEvents(&NativeLibMonitor::OnSystemCrashEventCallback,
                                               cacheDir.c_str(), interval);
      },
      cacheDir, interval);
}

void NativeLibMonitor::UnsubscribeSystemCrashEvent() {
  UnsubscribeFlagged(m_systemCrash, [this] { m_nativeLib->UnregisterSystemCrashEvents(); });
}

quelt::SignalConnection NativeLibMonitor::SubscribeServiceEvent(
    ServiceHandler handler, const quelt::PlatformString& cacheDir, uint32_t interval) {
  return SubscribeFlagged(
      m_service, std::move(handler),
      [&] {
        return m_nativeLib->RegisterServiceEvents(&NativeLibMonitor::OnServiceEventCallback,
                                           cacheDir.c_str(), interval);
      },
      cacheDir, interval);
}

void NativeLibMonitor::UnsubscribeServiceEvent() {
  UnsubscribeFlagged(m_service, [this] { m_nativeLib->UnregisterServiceEvents(); });
}

// ---- Stop ------------------------------------------------------------------------------------

template <typename Record, typename UnregisterCall>
void NativeLibMonitor::StopFlagged(FlaggedKind<Record>& kind, UnregisterCall unregisterCall) {
  std::lock_guard turn(kind.turn);
  unregisterCall();
  kind.registered.exchange(false);
}

void NativeLibMonitor::Stop() {
  // Every source is unregistered, registered or not (the module ignores an empty slot), so
  // nothing keeps reporting after the daemon's stop; the flags and the count start over.
  {
    std::lock_guard turn(m_processTurn);
    m_nativeLib->UnregisterProcessEvents();
    m_processCount.store(0);
  }
  StopFlagged(m_appChange, [this] { m_nativeLib->UnregisterAppChangeEvents(); });
  StopFlagged(m_appCrash, [this] { m_nativeLib->UnregisterAppCrashEvents(); });
  StopFlagged(m_appHang, [this] { m_nativeLib->UnregisterAppHangEvents(); });
  StopFlagged(m_appUnresponsive, [this] { m_nativeLib->UnregisterAppUnresponsiveEvents(); });
  {
    // The user source belongs to the process kind.
    std::lock_guard turn(m_processTurn);
    m_nativeLib->UnregisterUserEvents();
    m_userRegistered = false;
  }
  StopFlagged(m_osUpdate, [this] { m_nativeLib->UnregisterSystemUpdateEvents(); });
  StopFlagged(m_systemCrash, [this] { m_nativeLib->UnregisterSystemCrashEvents(); });
  StopFlagged(m_service, [this] { m_nativeLib->UnregisterServiceEvents(); });
}

// ---- Records -----------------------------------------------------------------------------------

template <typename Record>
void NativeLibMonitor::Publish(const FlaggedKind<Record>& kind, Record* event) const {
  if (!kind.registered.load()) {
    QUELT_LOG_ERROR(Log(), kind.texts.noSubscriber);
    return;
  }
  QUELT_LOG_DEBUG(Log(), kind.texts.published);
  kind.signal.Emit(event);
}

void NativeLibMonitor::HandleProcessEvent(process_event_t* event) const {
  if (m_processCount.load() < 1) {
    QUELT_LOG_ERROR(Log(), "No subscirbers for process event.");
    return;
  }
  QUELT_LOG_DEBUG(Log(), "Publish process event callback.");
  m_processSignal.Emit(event);
}

void NativeLibMonitor::HandleAppChangeEvent(app_change_event_t* event) const {
  Publish(m_appChange, event);
}
void NativeLibMonitor::HandleAppCrashEvent(app_crash_event_t* event) const {
  Publish(m_appCrash, event);
}
void NativeLibMonitor::HandleAppHangEvent(app_hang_event_t* event) const {
  Publish(m_appHang, event);
}
void NativeLibMonitor::HandleAppUnresponsiveEvent(app_unresponsive_event_t* event) const {
  Publish(m_appUnresponsive, event);
}
void NativeLibMonitor::HandleOSUpdateEvent(system_update_event_t* event) const {
  Publish(m_osUpdate, event);
}
void NativeLibMonitor::HandleSystemCrashEvent(system_crash_event_t* event) const {
  Publish(m_systemCrash, event);
}
void NativeLibMonitor::HandleServiceEvent(service_event_t* event) const {
  Publish(m_service, event);
}

void NativeLibMonitor::OnModuleLogLine(uint32_t level, const char* /*subsystem*/,
                                       const char* message) {
  if (const auto instance = Installed()) {
    instance->HandleModuleLogLine(level, message);
  }
}

void NativeLibMonitor::HandleModuleLogLine(uint32_t level, const char* message) {
  using quelt::log::Level;
  // The module's levels: 0 verbose, 1 debug, 2 info, 3 warning, 4 error, 5 critical.
  static constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info,
                                      Level::Warn,  Level::Error, Level::Panic};
  const Level logLevel = level < std::size(kLevels) ? kLevels[level] : Level::Info;
  const std::shared_ptr<quelt::log::Logger>& logger = m_moduleLog.Get();
  if (!logger || !logger->IsEnabled(logLevel) || message == nullptr) {
    return;
  }
  if (const std::optional<std::string> line = m_repeatedLines.Pass(level, message)) {
    logger->Log(logLevel, "{}", *line);
  }
}

void NativeLibMonitor::OnProcessEventCallback(process_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleProcessEvent(event);
  }
}

void NativeLibMonitor::OnUserEventCallback(user_event_t*) {
  if (const auto instance = Installed()) {
    QUELT_LOG_DEBUG(instance->Log(), "User event callback");
  }
}

void NativeLibMonitor::OnAppChangeEventCallback(app_change_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleAppChangeEvent(event);
  }
}

void NativeLibMonitor::OnAppCrashEventCallback(app_crash_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleAppCrashEvent(event);
  }
}

void NativeLibMonitor::OnAppHangEventCallback(app_hang_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleAppHangEvent(event);
  }
}

void NativeLibMonitor::OnAppUnresponsiveEventCallback(app_unresponsive_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleAppUnresponsiveEvent(event);
  }
}

void NativeLibMonitor::OnOSUpdateEventCallback(system_update_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleOSUpdateEvent(event);
  }
}

void NativeLibMonitor::OnSystemCrashEventCallback(system_crash_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleSystemCrashEvent(event);
  }
}

void NativeLibMonitor::OnServiceEventCallback(service_event_t* event) {
  if (const auto instance = Installed()) {
    instance->HandleServiceEvent(event);
  }
}

}  // namespace telemetry::macos
