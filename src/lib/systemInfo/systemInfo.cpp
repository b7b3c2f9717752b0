#include "systemInfo/systemInfo.h"

#include <time.h>

#include <string>

#include "systemInfo/cityHash.h"
#include "systemInfo/macos/sysUtils.h"
#include "systemInfo/macos/systemInfoProviders.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

namespace {

constexpr uint64_t kGoldenRatio = 0x9e3779b9;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

void Combine(uint64_t& h, uint64_t value) {
  h ^= value + kGoldenRatio + (h << 6) + (h >> 2);
}

}  // namespace

uint64_t DecoratorHashOf(uint32_t osMajor, uint32_t osMinor, std::string_view osName,
                         std::string_view osVersion, std::string_view manufacturer,
                         std::string_view productName, std::string_view serialNumber,
                         std::string_view deviceName, std::string_view platform) {
  uint64_t h = osMajor;
  Combine(h, osMinor);
  for (std::string_view text :
       {osName, osVersion, manufacturer, productName, serialNumber, deviceName, platform}) {
    Combine(h, CityHash64(text));
  }
  return h;
}

SystemInfo::SystemInfo(SettingsPtr, LoggerGroupPtr loggerGroup) : m_diag(loggerGroup) {}

SystemInfo::~SystemInfo() {
  Stop();
  // Closing the timer waits for a refresh still running on another thread.
  m_refreshTimer = quelt::task::TimerTask();
}

TlmStatus SystemInfo::Init(SettingsPtr settings, LoggerGroupPtr loggerGroup) {
  {
    std::lock_guard lock(m_mutex);
    if (m_state != kCreated) {
      QUELT_LOG_ERROR(m_diag.GetLogger(), "Invalid state: {}", static_cast<int32_t>(m_state));
      return TlmStatus::InvalidState;
    }
    m_options = quelt::config::CreateOptionStorage(std::move(settings), "TlmSystemInfo");
    m_options->Define(systemInfoConfig::DecoratorRefreshInterval);
    m_refreshIntervalSec = m_options->ReadValue(systemInfoConfig::DecoratorRefreshInterval);
    InitInternal(loggerGroup);
    m_refreshTimer = quelt::task::TimerTask(
        TlmTask::GetExecutor()->CreateTimerTaskContext([this] { RefreshData(); }));
  }
  RetrieveOSName();
  RetrievePhysicalMemorySize();
  RetrieveOSVersion();
  RetrieveDeviceName();
  RetrieveSystemArch();
  RetrieveProductName();
  RetrieveProcessor();
  RetrieveManufacturer();
  RetrieveSerialNumber();

  std::lock_guard lock(m_mutex);
  CalcDecoratorHash();
  m_state = kInitialised;
  return TlmStatus::Success;
}

TlmStatus SystemInfo::Start() {
  std::lock_guard lock(m_mutex);
  if (m_state != kInitialised) {
    QUELT_LOG_ERROR(m_diag.GetLogger(), "Invalid state: {}", static_cast<int32_t>(m_state));
    return TlmStatus::InvalidState;
  }
  // A negative period from the settings would not be a period at all: refresh once.
  const int64_t seconds = m_refreshIntervalSec > 0 ? m_refreshIntervalSec : 0;
  m_refreshTimer.Start(0, seconds * kNanosecondsPerSecond);
  m_state = kStarted;
  return TlmStatus::Success;
}

TlmStatus SystemInfo::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_state != kStarted) {
      return TlmStatus::InvalidState;
    }
    m_refreshTimer.Stop();
  }
  // The refresh takes the mutex: wait for it without holding it.
  m_refreshTimer.Sync();
  std::lock_guard lock(m_mutex);
  m_state = kInitialised;
  return TlmStatus::Success;
}

void SystemInfo::InitInternal(const LoggerGroupPtr&) { m_platform = "Mac"; }

void SystemInfo::CalcDecoratorHash() {
  m_decoratorHash =
      DecoratorHashOf(m_osMajorVersion, m_osMinorVersion, m_osName, m_osVersion, m_manufacturer,
                      m_productName, m_serialNumber, m_deviceName, m_platform);
}

void SystemInfo::RefreshData() { RetrievePhysicalMemorySize(); }

void SystemInfo::RetrieveOSName() {
  const macos::OSInfo info = macos::GetOSInfo();
  std::lock_guard lock(m_mutex);
  m_osName = info.name;
  CalcDecoratorHash();
}

void SystemInfo::RetrieveOSVersion() {
  const macos::OSInfo info = macos::GetOSInfo();
  std::lock_guard lock(m_mutex);
  m_osVersion = info.version;
  m_osMajorVersion = macos::ParseVersionNumber(info.major);
  m_osMinorVersion = macos::ParseVersionNumber(info.minor);
  CalcDecoratorHash();
}

void SystemInfo::RetrieveDeviceName() {
  std::lock_guard lock(m_mutex);
  m_deviceName = macos::GetComputerName();
  CalcDecoratorHash();
}

void SystemInfo::RetrieveSystemArch() {
  std::lock_guard lock(m_mutex);
  if (const auto host = macos::DeviceInfoProvider::GetHostBasicInfo()) {
    m_systemArch = host->cpuTypeName;
  }
}

void SystemInfo::RetrieveProductName() {
  std::lock_guard lock(m_mutex);
  m_productName = macos::DeviceInfoProvider::GetHardwareInfo().model;
}

void SystemInfo::RetrieveProcessor() {
  std::lock_guard lock(m_mutex);
  m_processorVersion = macos::DeviceInfoProvider::GetHardwareInfo().processor;
}

void SystemInfo::RetrieveManufacturer() {
  std::lock_guard lock(m_mutex);
  m_manufacturer = macos::DeviceInfoProvider::GetHardwareInfo().manufacturer;
}

void SystemInfo::RetrieveSerialNumber() {
  std::lock_guard lock(m_mutex);
  m_serialNumber = macos::DeviceInfoProvider::GetHardwareInfo().serialNumber;
}

void SystemInfo::RetrievePhysicalMemorySize() {
  const auto host = macos::DeviceInfoProvider::GetHostBasicInfo();
  if (!host) {
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    m_physicalMemorySize = host->maxMemory;
  }
  QUELT_LOG_TRACE(m_diag.GetLogger(), "Physical memory size refreshed: {} bytes", host->maxMemory);
}

#define TLM_SYSTEMINFO_GETTER(type, name, field) \
  type SystemInfo::name() const {                \
    std::lock_guard lock(m_mutex);               \
    return field;                                \
  }

TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetProcessorVersion, m_processorVersion)
TLM_SYSTEMINFO_GETTER(uint64_t, GetPhysicalMemorySize, m_physicalMemorySize)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetSystemArch, m_systemArch)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetEnrolledUserEmail, m_enrolledUserEmail)
TLM_SYSTEMINFO_GETTER(uint32_t, GetOSMajorVer, m_osMajorVersion)
TLM_SYSTEMINFO_GETTER(uint32_t, GetOSMinorVer, m_osMinorVersion)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetOSVersion, m_osVersion)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetOSName, m_osName)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetManufacturer, m_manufacturer)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetProductName, m_productName)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetSerialNumber, m_serialNumber)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetDeviceName, m_deviceName)
TLM_SYSTEMINFO_GETTER(quelt::PlatformString, GetPlatform, m_platform)
TLM_SYSTEMINFO_GETTER(uint64_t, GetDecoratorHash, m_decoratorHash)

#undef TLM_SYSTEMINFO_GETTER

void SystemInfo::SetEnrolledUserEmail(quelt::PlatformString email) {
  std::lock_guard lock(m_mutex);
  m_enrolledUserEmail = std::move(email);
}

quelt::expected<BiosInfo, TlmStatus> SystemInfo::GetBiosInfo() {
  BiosInfo info;
  info.version = macos::GetFirmwareVersion();
  return info;
}

quelt::expected<DiskInfo, TlmStatus> SystemInfo::GetDiskInfo() {
  return macos::GetDiskInfo(m_diag.GetLogger());
}

quelt::expected<quelt::PlatformString, TlmStatus> SystemInfo::GetTimezone() {
  return macos::GetTimezone();
}

quelt::expected<quelt::PlatformString, TlmStatus> SystemInfo::GetTimestamp() {
  return macos::GetCurrentTimestamp();
}

quelt::expected<std::chrono::system_clock::time_point, TlmStatus> SystemInfo::ConvertTimestamp(
    std::string_view text) {
  const std::string date(text);
  struct tm parts {};
  const char* end = ::strptime(date.c_str(), "%m/%d/%Y", &parts);
  if (end == nullptr || *end != '\0') {
    return quelt::unexpected(TlmStatus::InvalidFormat);
  }
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  // Let the time zone say whether daylight saving applies on that day, so that summer dates
  // give their own midnight and not the hour after it.
  parts.tm_isdst = -1;
  const time_t seconds = ::mktime(&parts);
  if (seconds == static_cast<time_t>(-1)) {
    return quelt::unexpected(TlmStatus::InvalidFormat);
  }
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace telemetry
