// The device and operating-system facts that trackers, the analytics decorator and the
// loopback forwarder attach to their events.
//
// Contract:
//  1. The daemon has one instance: constructed, then Init (state 0 -> 1), Start (1 -> 2),
//     Stop (2 -> 1, Start may follow again). A call in another state returns InvalidState
//     (Init and Start also log "Invalid state: {}" with the state number) and changes nothing.
//  2. Init reads every fact once, through the platform's providers; later changes (a new
//     computer name, an OS update) are seen after a restart. Only the physical memory size
//     follows the refresh timer: at Start at once, then every
//     "TlmSystemInfo/DecoratorRefreshInterval" seconds (default 300; 0 refreshes once; a
//     negative value counts as 0), on the shared executor.
//  3. A fact whose provider fails stays empty (texts) or unchanged (numbers); Init still
//     succeeds. Before Init the getters give empty texts and zeros.
//  4. The decorator hash covers the OS major and minor version, the OS name and version, the
//     manufacturer, product name, serial number, device name and platform (in that order);
//     it is part of stored snapshot checksums, so its algorithm never changes. The e-mail
//     address, memory, processor and architecture do not enter it.
//  5. Threads: every method may be called from any thread. One mutex guards all fields;
//     getters copy under it. Stop releases it before it waits for a running refresh, and the
//     destructor stops the timer and waits for it, so no refresh runs after destruction.
//  6. The on-demand getters (GetBiosInfo, GetDiskInfo, GetTimezone, GetTimestamp,
//     ConvertTimestamp) take no lock and read the system on every call; GetBiosInfo runs an
//     external tool that takes seconds: call them rarely and never while holding locks
//     other threads need.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/expected.h"
#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/groupMember.h"
#include "log/loggerGroup.h"
#include "systemInfo/systemInfoRecords.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

namespace systemInfoConfig {
inline constexpr quelt::config::options::DeclareOption<int> DecoratorRefreshInterval{
    "TlmSystemInfo/DecoratorRefreshInterval", 300};
}  // namespace systemInfoConfig

// Holds the logger of the system information and keeps it in the daemon's logger group while
// it lives.
class SystemInfoDiag {
 public:
  static constexpr const char* kLoggerName = "telemetry::TlmSystemInfo";

  explicit SystemInfoDiag(const std::shared_ptr<quelt::log::LoggerGroup>& group)
      : m_member(kLoggerName, group) {}

  const std::shared_ptr<quelt::log::Logger>& GetLogger() const { return m_member.Get(); }

 private:
  quelt::log::GroupMember m_member;
};

class SystemInfo {
 public:
  using SettingsPtr = std::shared_ptr<quelt::config::Storage>;
  using LoggerGroupPtr = std::shared_ptr<quelt::log::LoggerGroup>;

  SystemInfo(SettingsPtr settings, LoggerGroupPtr loggerGroup);
  virtual ~SystemInfo();
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  TlmStatus Init(SettingsPtr settings, LoggerGroupPtr loggerGroup);
  TlmStatus Start();
  TlmStatus Stop();

  virtual quelt::PlatformString GetProcessorVersion() const;
  virtual uint64_t GetPhysicalMemorySize() const;
  virtual quelt::PlatformString GetSystemArch() const;
  quelt::PlatformString GetEnrolledUserEmail() const;
  virtual uint32_t GetOSMajorVer() const;
  uint32_t GetOSMinorVer() const;
  quelt::PlatformString GetOSVersion() const;
  quelt::PlatformString GetOSName() const;
  quelt::PlatformString GetManufacturer() const;
  quelt::PlatformString GetProductName() const;
  quelt::PlatformString GetSerialNumber() const;
  quelt::PlatformString GetDeviceName() const;
  quelt::PlatformString GetPlatform() const;
  uint64_t GetDecoratorHash() const;

  // Does not change the decorator hash.
  void SetEnrolledUserEmail(quelt::PlatformString email);

  virtual quelt::expected<BiosInfo, TlmStatus> GetBiosInfo();
  virtual quelt::expected<DiskInfo, TlmStatus> GetDiskInfo();
  virtual quelt::expected<quelt::PlatformString, TlmStatus> GetTimezone();
  quelt::expected<quelt::PlatformString, TlmStatus> GetTimestamp();
  // Local midnight of a "%m/%d/%Y" date; InvalidFormat when the text is not such a date.
  quelt::expected<std::chrono::system_clock::time_point, TlmStatus> ConvertTimestamp(
      std::string_view text);

  // What the refresh timer runs.
  void RefreshData();

 private:
  enum State : int32_t { kCreated = 0, kInitialised = 1, kStarted = 2 };

  // The caller holds m_mutex.
  void CalcDecoratorHash();
  void InitInternal(const LoggerGroupPtr& loggerGroup);

  void RetrieveOSName();
  void RetrieveOSVersion();
  void RetrieveDeviceName();
  void RetrieveSystemArch();
  void RetrieveProductName();
  void RetrieveProcessor();
  void RetrieveManufacturer();
  void RetrieveSerialNumber();
  void RetrievePhysicalMemorySize();

  const SystemInfoDiag m_diag;

  mutable std::mutex m_mutex;
  quelt::PlatformString m_processorVersion;
  uint64_t m_physicalMemorySize = 0;
  quelt::PlatformString m_systemArch;
  quelt::PlatformString m_enrolledUserEmail;
  uint32_t m_osMajorVersion = 0;
  uint32_t m_osMinorVersion = 0;
  quelt::PlatformString m_osVersion;
  quelt::PlatformString m_osName;
  quelt::PlatformString m_manufacturer;
  quelt::PlatformString m_productName;
  quelt::PlatformString m_serialNumber;
  quelt::PlatformString m_deviceName;
  quelt::PlatformString m_platform;
  uint64_t m_decoratorHash = 0;
  quelt::task::TimerTask m_refreshTimer;
  int64_t m_refreshIntervalSec = 0;
  State m_state = kCreated;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
};

// The decorator hash of these facts (see the contract above).
uint64_t DecoratorHashOf(uint32_t osMajor, uint32_t osMinor, std::string_view osName,
                         std::string_view osVersion, std::string_view manufacturer,
                         std::string_view productName, std::string_view serialNumber,
                         std::string_view deviceName, std::string_view platform);

}  // namespace telemetry
