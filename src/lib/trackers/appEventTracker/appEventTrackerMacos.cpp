/*
 * Connects the tracker to the native module's four sources and turns each record into an event.
 * OnStart reads the options, resolves the cache folder and subscribes; from then on the monitor
 * calls the lambdas, which reach the matching Handle method if the tracker still exists. Each
 * handler converts the record's fields with the small helpers here and ends in RaiseAppEvent,
 * which drops the event unless the tracker is Started. OnStop ends the subscriptions with the
 * tracker's mutex released, because the handlers need that mutex.
 */
#include "trackers/appEventTracker/appEventTrackerMacos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/fixedPath.h"
#include "base/weakMethod.h"
#include "trackers/trackerCommon/cacheFolder.h"

namespace telemetry::macos {

namespace {

namespace config = appEventTrackerConfig;

// The text of a fixed array: up to its first zero byte, never beyond its end.
template <size_t N>
quelt::PlatformString ArrayText(const char (&array)[N]) {
  // An array filled to the end has no zero byte: four characters in a char[4] give a text of
  // length 4. N comes from the array's type, so a plain pointer does not compile here.
  return quelt::PlatformString(array, ::strnlen(array, N));
}

// The text a source hands as a pointer; a null pointer (which the sources never give) is empty.
quelt::PlatformString PointerText(const char* text) {
  // The field then counts as set, with an empty text, rather than as absent.
  return text ? quelt::PlatformString(text) : quelt::PlatformString();
}

// A report's time in milliseconds since 1970 as a time point; none for 0 and for a value that
// does not fit the microsecond clock.
std::optional<TlmTimePoint> ReportTime(uint64_t milliseconds) {
  // The largest count that can be multiplied by 1000 in int64_t: 9223372036854775 ms gives
  // 9223372036854775000 µs, while one more would overflow.
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  if (milliseconds == 0 || milliseconds > kLargest) {
    return std::nullopt;
  }
  return TlmTimePoint(std::chrono::microseconds(static_cast<int64_t>(milliseconds) * 1000));
}

// Limits a value too large for int64_t instead of dropping it as ReportTime does; a bare cast
// would make it a negative duration. The unit stays milliseconds, so nothing is multiplied and the
// full range can be used.
std::chrono::duration<int64_t, std::milli> Milliseconds(uint64_t milliseconds) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return std::chrono::duration<int64_t, std::milli>(
      static_cast<int64_t>(milliseconds > kLargest ? kLargest : milliseconds));
}

// An unknown method gives an empty text, so the event is still raised with its method field set.
// The results are literals and stay valid after the call.
const char* ChangeMethod(app_change_method_t method) {
  switch (method) {
    case APP_CHANGE_INSTALLATION:
      return "Installation";
    case APP_CHANGE_UNINSTALL:
      return "Uninstall";
    case APP_CHANGE_INSTALL_UPDATE:
      return "UpdateInstall";
    default:
      return "";
  }
}

// Without the lower bound a negative value would wrap in the cast: -1 would become 4294967295
// seconds.
uint32_t Seconds(int value) {
  // The options' minimum keeps this at 1 or more.
  return static_cast<uint32_t>(value < 1 ? 1 : value);
}

}  // namespace

AppEventTrackerMacos::AppEventTrackerMacos(
    const quelt::PlatformString& name, const std::shared_ptr<quelt::config::Storage>& settings,
    std::shared_ptr<quelt::log::LoggerGroup> loggers,
    std::shared_ptr<ProcessMonitor> processMonitor, std::shared_ptr<SystemInfo> systemInfo,
    std::shared_ptr<TransactionController> transactionController,
    std::shared_ptr<NativeLibMonitor> nativeLibMonitor)
    : AppEventTracker(name, settings, std::move(loggers), std::move(processMonitor),
                      std::move(systemInfo), std::move(transactionController)),
      m_nativeLibMonitor(std::move(nativeLibMonitor)) {
  // The base constructor has already created m_options. These five are not on its watch list:
  // OnStart reads them, so a changed value takes effect at the next start.
  m_options->Define(config::CachePath);
  m_options->Define(config::AppChangeSampleInterval);
  m_options->Define(config::AppCrashSampleInterval);
  m_options->Define(config::AppHangSampleInterval);
  m_options->Define(config::AppUnresponsiveSampleInterval);
}

// Drops the connections in the reverse of the order OnStart makes them, before the members and the
// base part that the handlers use are destroyed.
AppEventTrackerMacos::~AppEventTrackerMacos() {
  m_unresponsiveConnection.Reset();
  m_hangConnection.Reset();
  m_crashConnection.Reset();
  m_changeConnection.Reset();
}

// Nothing is opened here; the sources are first touched in OnStart.
TlmStatus AppEventTrackerMacos::OnInit() {
  QUELT_LOG_INFO(m_logger, "App Event Tracker is initialized.");
  return TlmStatus::Success;
}

TlmStatus AppEventTrackerMacos::OnStart() {
  QUELT_LOG_INFO(m_logger, "Starting the app event tracker.");
  // Without a monitor the start still counts as successful, and no source delivers anything.
  // OnStop has the matching null check.
  if (!m_nativeLibMonitor) {
    QUELT_LOG_ERROR(m_logger, "NativeLibMonitor has not been initialized when start app event tracker");
    return TlmStatus::Success;
  }
  // Resolved before the first subscription, so a failure here leaves nothing to take back.
  const std::optional<std::string> folder =
      TrackerCacheFolder(m_options->ReadValue(config::CachePath), m_logger);
  if (!folder) {
    return TlmStatus::Unexpected;  // logged; the next subscription tries again
  }
  const quelt::PlatformString cachePath(*folder);
  // The handlers capture this instead of a raw `this`: each call asks for the tracker, does
  // nothing if it is gone, and otherwise holds it in `tracker` until the handler returns.
  auto self = quelt::WeakSelf(this);

  m_changeConnection = m_nativeLibMonitor->SubscribeAppChangeEvent(
      [self](app_change_event_t* record) {
        if (auto tracker = self()) {
          tracker->HandleAppChangeEventCallback(record);
        }
      },
      cachePath, Seconds(m_options->ReadValue(config::AppChangeSampleInterval)));
  m_crashConnection = m_nativeLibMonitor->SubscribeAppCrashEvent(
      [self](app_crash_event_t* record) {
        if (auto tracker = self()) {
          tracker->HandleAppCrashEventCallback(record);
        }
      },
      cachePath, Seconds(m_options->ReadValue(config::AppCrashSampleInterval)));
  m_hangConnection = m_nativeLibMonitor->SubscribeAppHangEvent(
      [self](app_hang_event_t* record) {
        if (auto tracker = self()) {
          tracker->HandleAppHangEventCallback(record);
        }
      },
      cachePath, Seconds(m_options->ReadValue(config::AppHangSampleInterval)));
  // Unlike the other three, this source takes no cache path, only its interval.
  m_unresponsiveConnection = m_nativeLibMonitor->SubscribeAppUnresponsiveEvent(
      [self](app_unresponsive_event_t* record) {
        if (auto tracker = self()) {
          tracker->HandleAppUnresponsiveEventCallback(record);
        }
      },
      Seconds(m_options->ReadValue(config::AppUnresponsiveSampleInterval)));
  // Checked once after all four attempts, so one failing source does not keep the later ones from
  // being tried, but a single failure makes the whole start fail.
  if (!m_changeConnection.IsConnected() || !m_crashConnection.IsConnected() ||
      !m_hangConnection.IsConnected() || !m_unresponsiveConnection.IsConnected()) {
    // A source that did not start was logged by the native-module monitor; the stop that
    // follows takes the others back, and the next subscription tries again.
    return TlmStatus::Unexpected;
  }
  QUELT_LOG_INFO(m_logger, "Started the app event tracker.");
  return TlmStatus::Success;
}

void AppEventTrackerMacos::OnStop(Lock& lock) {
  QUELT_LOG_INFO(m_logger, "Stopping the app event tracker.");
  // The handlers take the same mutex in RaiseAppEvent. With it released, a handler already running
  // can finish while its source is being stopped; with it held, that handler would be blocked.
  lock.unlock();
  if (m_nativeLibMonitor) {
    // Each source is told to stop before its connection is dropped. All four are handled without
    // asking which are connected, since this also runs after a start in which some failed.
    m_nativeLibMonitor->UnsubscribeAppChangeEvent();
    m_changeConnection.Reset();
    m_nativeLibMonitor->UnsubscribeAppCrashEvent();
    m_crashConnection.Reset();
    m_nativeLibMonitor->UnsubscribeAppHangEvent();
    m_hangConnection.Reset();
    m_nativeLibMonitor->UnsubscribeAppUnresponsiveEvent();
    m_unresponsiveConnection.Reset();
  }
  QUELT_LOG_INFO(m_logger, "Stopped the app event tracker.");
  // The caller passed the lock in locked and gets it back that way.
  lock.lock();
}

void AppEventTrackerMacos::HandleAppChangeEventCallback(const app_change_event_t* record) {
  if (record == nullptr) {
    return;
  }
  // The handler takes no time from the record, so the event carries the moment of handling.
  AppChangeData data(TlmTimeNow(), EventStatus::Complete);
  data.m_method = quelt::PlatformString(ChangeMethod(record->method));
  // The record's name goes to the application field and its copy_right text to the publisher.
  // m_name, the duration and the other fields not set here stay absent.
  data.m_appPath = ArrayText(record->path);
  data.m_application = ArrayText(record->name);
  data.m_version = ArrayText(record->short_version);
  data.m_publisher = ArrayText(record->copy_right);
  RaiseAppEvent(MakeEventData<AppChangeData>(std::move(data)));
  QUELT_LOG_DEBUG(m_logger, "Raise app change event.");
}

void AppEventTrackerMacos::HandleAppCrashEventCallback(const app_crash_event_t* record) {
  if (record == nullptr) {
    return;
  }
  AppCrashData data;
  data.SetEventStatus(EventStatus::Complete);
  // With a crash time of 0, or one too large for the clock, the event keeps the time it was
  // constructed with.
  if (const auto crashed = ReportTime(record->crashTime)) {
    data.SetTriggerTime(*crashed);
  }
  // An unusable time stamp leaves its field absent, so no 1970 date is written for a 0.
  data.m_appTimestamp = ReportTime(record->appTimeStamp);
  data.m_moduleTimestamp = ReportTime(record->moduleTimeStamp);
  data.m_application = ArrayText(record->application);
  data.m_appPath = ArrayText(record->appPath);
  data.m_version = ArrayText(record->version);
  data.m_publisher = ArrayText(record->publisher);
  data.m_user = ArrayText(record->user);
  data.m_module = ArrayText(record->module);
  data.m_modulePath = ArrayText(record->modulePath);
  data.m_moduleVersion = ArrayText(record->moduleVersion);
  RaiseAppEvent(MakeEventData<AppCrashData>(std::move(data)));
  QUELT_LOG_DEBUG(m_logger, "Raise app crash event.");
}

void AppEventTrackerMacos::HandleAppHangEventCallback(const app_hang_event_t* record) {
  if (record == nullptr) {
    return;
  }
  AppHangData data;
  data.SetEventStatus(EventStatus::Complete);
  // The hang record gives its texts as pointers, where change and crash records hold fixed arrays;
  // hence the other helper.
  data.m_application = PointerText(record->application);
  data.m_appPath = PointerText(record->appPath);
  data.m_version = PointerText(record->version);
  data.m_publisher = PointerText(record->publisher);
  data.m_duration = Milliseconds(record->duration);
  RaiseAppEvent(MakeEventData<AppHangData>(std::move(data)));
  QUELT_LOG_DEBUG(m_logger, "Raise app hang event.");
}

void AppEventTrackerMacos::HandleAppUnresponsiveEventCallback(
    const app_unresponsive_event_t* record) {
  if (record == nullptr) {
    return;
  }
  AppUnresponsiveData data;
  data.SetEventStatus(EventStatus::Complete);
  // The process id is a text field, so the number is written in decimal: 512 becomes "512".
  data.m_processId = quelt::PlatformString(std::to_string(record->pid));
  data.m_application = PointerText(record->application);
  data.m_appPath = PointerText(record->appPath);
  data.m_user = PointerText(record->user);
  data.m_version = PointerText(record->version);
  data.m_publisher = PointerText(record->publisher);
  // The duration is the only timing taken from the record; m_unresponsiveTime is not set and stays
  // absent.
  data.m_duration = Milliseconds(record->duration);
  RaiseAppEvent(MakeEventData<AppUnresponsiveData>(std::move(data)));
  QUELT_LOG_DEBUG(m_logger, "Raise app unresponsive event.");
}

}  // namespace telemetry::macos
