#include "wendleConnector/wendleConnector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/weakMethod.h"
#include "config/jsonFileStorage.h"
#include "utils/cryptTokenUtil.h"
#include "utils/cryptUtil.h"
#include "wendleConnector/wendleConnectorMacos.h"

namespace telemetry {

namespace wendleConnectorConfig {
const quelt::config::options::DeclareOption<int> WendleUnrepsonseDurationThreshold{
    "WendleConnector/WendleUnrepsonseDurationThreshold", 604800};
const quelt::config::options::DeclareOption<const char*> WendleConfigPath{
    "WendleConnector/WendleConfigPath", ""};
const quelt::config::options::DeclareOption<const char*> WendlePipeName{
    "WendleConnector/WendlePipeName", ""};
const quelt::config::options::DeclareOption<bool> MetricEnabled{"WendleConnector/MetricEnabled",
                                                                false};
}  // namespace wendleConnectorConfig

namespace {

constexpr const char* kStatusMember = "EnabledStatusByWendle";
constexpr const char* kEmailMember = "EnrolledUserEmail";
constexpr const char* kLastUpdateMember = "LastUpdateTime";
constexpr const char* kAwayMember = "WendleAwayDuration";

// Personal data as log lines show it: whether there is any, never what it is.
std::string_view Masked(std::string_view text) {
  return text.empty() ? std::string_view() : std::string_view("<masked>");
}

// A top-level member of a file storage converted with `convert`; an error when the member is
// missing or does not convert.
template <typename T>
quelt::expected<T, std::error_code> ReadMember(
    quelt::config::Storage& storage, const char* name,
    quelt::expected<T, std::error_code> (quelt::config::Value::*convert)() const) {
  auto value = storage.ReadValue(quelt::config::Key(name));
  if (!value) {
    return quelt::unexpected(value.error());
  }
  return ((*value).*convert)();
}

TlmTimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string_view ToString(EnabledStatusByWendle status) noexcept {
  switch (status) {
    case EnabledStatusByWendle::Unknown:
      return "Unknown";
    case EnabledStatusByWendle::Enabled:
      return "Enabled";
    case EnabledStatusByWendle::Disabled:
      return "Disabled";
  }
  return "<Unknown>";
}

const std::shared_ptr<quelt::log::Logger>& WendleConnector::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::WendleConnector");
  return s_logger;
}

std::shared_ptr<WendleConnector> WendleConnector::CreateInstance(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    const std::shared_ptr<QuorvLocalConfig>& localConfig,
    const std::shared_ptr<SystemInfo>& systemInfo,
    const std::shared_ptr<MetricManager>& metricManager) {
  auto connector = std::make_shared<macos::WendleConnectorMacos>(settings, loggerGroup, systemInfo,
                                                                 metricManager);
  connector->SubscribeQuorvMode(localConfig);
  return connector;
}

WendleConnector::WendleConnector(const std::shared_ptr<quelt::config::Storage>& settings,
                                 const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
                                 std::shared_ptr<SystemInfo> systemInfo,
                                 const std::shared_ptr<MetricManager>& metricManager)
    : m_systemInfo(std::move(systemInfo)) {
  if (loggerGroup) {
    try {
      loggerGroup->AddLogger(GetLogger());
    } catch (const std::exception&) {
      // A member of another group already; it keeps logging there.
    }
    QUELT_LOG_INFO(GetLogger(), "Wendle connector is created");
  }
  if (settings) {
    m_options = quelt::config::CreateOptionStorage(settings, "WendleConnectorOptions");
    m_options->Define(wendleConnectorConfig::WendleUnrepsonseDurationThreshold);
    m_options->Define(wendleConnectorConfig::WendleConfigPath);
    m_options->Define(wendleConnectorConfig::WendlePipeName);
    m_options->Define(wendleConnectorConfig::MetricEnabled);
    m_unresponseThreshold =
        m_options->ReadValue(wendleConnectorConfig::WendleUnrepsonseDurationThreshold);
    QUELT_LOG_INFO(GetLogger(), "WendleUnrepsonseDurationThreshold in WendleConnector: {}",
                   m_unresponseThreshold);
  }
  m_statusMetric =
      std::make_shared<GaugeFamily>("wendle_status", "wendleConnector", "online/offline",
                                    "wendle online/offline status, 0 for offline, 1 for online", 0);
  if (metricManager) {
    metricManager->AddMetricFamily(m_statusMetric);
  }
  if (!m_options) {
    m_statusMetric->Enable(false);
    return;
  }
  m_statusMetric->Enable(m_options->ReadValue(wendleConnectorConfig::MetricEnabled));
  // Watched through the option storage, which drops its cached value before it passes the
  // change on.
  m_metricWatcher = quelt::config::CreateStorageWatcher(
      m_options, {quelt::config::Key(wendleConnectorConfig::MetricEnabled.key)});
  auto connection = m_metricWatcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) {
    Lock lock(m_mutex);
    m_statusMetric->Enable(m_options->ReadValue(wendleConnectorConfig::MetricEnabled));
  });
  if (connection) {
    m_metricConnection = std::move(*connection);
  }
}

WendleConnector::~WendleConnector() {
  m_modeConnection.Reset();
  m_metricConnection.Reset();
  QUELT_LOG_INFO(GetLogger(), "Wendle Connector is destroyed");
}

void WendleConnector::SubscribeQuorvMode(const std::shared_ptr<QuorvLocalConfig>& localConfig) {
  if (!localConfig) {
    return;
  }
  m_modeConnection =
      localConfig->Subscribe(quelt::WeakMethod(this, &WendleConnector::OnQuorvModeChange));
  QUELT_LOG_INFO(GetLogger(), "Subscrive Quorv Mode in WendleConnector");
}

void WendleConnector::OnQuorvModeChange(QuorvMode mode) {
  if (mode == QuorvMode::ZOL) {
    Start();
  } else {
    Stop();
  }
}

quelt::SignalConnection WendleConnector::Subscribe(const StatusCallback& callback, bool all) {
  QUELT_LOG_INFO(GetLogger(), "Subscribe Wendle enable status change.");
  return all ? m_statusSignalAll.Connect(callback) : m_statusSignal.Connect(callback);
}

void WendleConnector::NotifySubscribers(EnabledStatusByWendle status, bool notifyAll) {
  QUELT_LOG_INFO(GetLogger(), "Notify enabled status change to {}.", status);
  if (notifyAll) {
    m_statusSignal.Emit(status);
  }
  m_statusSignalAll.Emit(status);
}

EnabledStatusByWendle WendleConnector::GetEnabledStatus() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_enabledStatus;
}

bool WendleConnector::SetEnabledStatus(EnabledStatusByWendle status) {
  if (m_enabledStatus == status) {
    return false;
  }
  m_enabledStatus = status;
  return true;
}

void WendleConnector::SetConfigPath(quelt::PlatformString path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_configPath = std::move(path);
}

WendleConfig WendleConnector::GetWendleConfig() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_config;
}

TlmStatus WendleConnector::RequestWendleCmd(WendleConnectorCmdType) {
  return TlmStatus::NotSupported;
}

bool WendleConnector::WaitToStopped(Lock& lock) {
  if (m_state != Stopping) {
    return false;
  }
  m_stopped.wait(lock, [this] { return m_state == Stopped; });
  return true;
}

TlmStatus WendleConnector::LoadAndHandleWendleConfig(bool& changed) {
  changed = false;
  QUELT_LOG_INFO(GetLogger(), "Load Wendle configuration file.");
  quelt::PlatformString path;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    path = m_configPath;
  }
  if (path.empty()) {
    QUELT_LOG_ERROR(GetLogger(), "Wendle Configuration file path isn't provided");
    return TlmStatus::InvalidParam;
  }
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::path(static_cast<const std::string&>(path)),
                               error)) {
    QUELT_LOG_INFO(GetLogger(), "No Wendle Configuration file existing.");
    return TlmStatus::NotFound;
  }
  // Read once here and dropped again: the storage need not follow the file.
  auto storage = quelt::config::OpenJsonFileStorage(
      std::filesystem::path(static_cast<const std::string&>(path)), nullptr, nullptr, nullptr, {},
      {});
  if (!storage) {
    QUELT_LOG_ERROR(GetLogger(), "Fail to open json file storage.");
    return TlmStatus::Unexpected;
  }
  auto removeFile = [&](TlmStatus status) {
    std::error_code removeError;
    std::filesystem::remove(std::filesystem::path(static_cast<const std::string&>(path)),
                            removeError);
    if (removeError) {
      QUELT_LOG_ERROR(GetLogger(), "Fail to calling std::filesystem::remove, error: {}",
                      removeError.message());
      return TlmStatus::FileSystemError;
    }
    return status;
  };

  auto lastUpdateMicros = ReadMember(*storage, kLastUpdateMember, &quelt::config::Value::ToUint64);
  if (!lastUpdateMicros) {
    QUELT_LOG_ERROR(GetLogger(), "Fail to read last update time.");
    return removeFile(TlmStatus::Unexpected);
  }
  const TlmTimePoint lastUpdateTime{
      std::chrono::microseconds(static_cast<int64_t>(*lastUpdateMicros))};
  const TlmTimePoint now = Now();
  if (now - lastUpdateTime >= kConfigExpiry) {
    QUELT_LOG_INFO(GetLogger(),
                   "The last update time is {} days ago, the Wendle configuration is expired",
                   std::chrono::duration_cast<std::chrono::days>(now - lastUpdateTime).count());
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_config.m_lastUpdateTime = TlmTimePoint::min();
    }
    return removeFile(TlmStatus::Success);
  }

  auto status = ReadMember(*storage, kStatusMember, &quelt::config::Value::ToInt32);
  if (!status) {
    QUELT_LOG_ERROR(GetLogger(), "Fail to read Vasq enabled status");
    return removeFile(TlmStatus::Unexpected);
  }
  QUELT_LOG_INFO(GetLogger(), "Read Vasq enabled status: {}", *status);

  std::optional<TlmTimePoint> awayTime;
  auto away = ReadMember(*storage, kAwayMember, &quelt::config::Value::ToInt32);
  if (away) {
    QUELT_LOG_INFO(GetLogger(), "Read Wendle away duration: {}", *away);
    awayTime = now - std::chrono::seconds(*away);
    QUELT_LOG_DEBUG(GetLogger(),
                    "The Wendle away duration from configuration file: {}s, the newly calculated "
                    "Wendle away time: {}",
                    *away, FormatTimePoint(*awayTime, "%Y-%m-%d %H:%M:%S"));
  } else {
    QUELT_LOG_DEBUG(GetLogger(), "No Wendle away duration in configuration");
  }

  auto email = ReadMember(*storage, kEmailMember, &quelt::config::Value::ToString);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.m_lastUpdateTime = lastUpdateTime;
    if (awayTime) {
      m_config.m_awayTime = *awayTime;
    }
    if (SetEnabledStatus(static_cast<EnabledStatusByWendle>(*status))) {
      changed = true;
    }
    if (email) {
      m_config.m_enrolledUserEmail = *email;
    }
  }
  if (email && m_systemInfo) {
    m_systemInfo->SetEnrolledUserEmail(*email);
    QUELT_LOG_INFO(GetLogger(), "Read enrolled user email: {}", Masked(*email));
  }
  return TlmStatus::Success;
}

bool WendleConnector::ParseWendleConfig(const quelt::PlatformString& text, WendleConfig& config) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    QUELT_LOG_ERROR(GetLogger(), "Invalid wendle configuration data.");
    return false;
  }
  if (!json.is_object() || !json.contains("Response")) {
    QUELT_LOG_ERROR(GetLogger(), "No response item in Wendle configuration.");
    return false;
  }
  const nlohmann::json& response = json["Response"];
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!response.is_object()) {
      return nullptr;
    }
    auto found = response.find(name);
    return found == response.end() ? nullptr : &*found;
  };

  if (const auto* token = member("Token"); token && token->is_string()) {
    // Kept only protected with the token key of this run; never in the clear.
    std::string protectedToken;
    TlmStatus status =
        cryptUtil::EncryptData(cryptTokenUtil::TOKEN_KEY_NAME, token->get_ref<const std::string&>(),
                               protectedToken, GetLogger());
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to encrypt refresh token.");
      protectedToken.clear();
    }
    config.m_refreshToken = std::move(protectedToken);
    QUELT_LOG_DEBUG(GetLogger(), "Refresh token received.");
  } else {
    QUELT_LOG_WARN(GetLogger(), "No refresh token in Wendle configuration.");
  }

  if (const auto* ownership = member("DeviceOwnership"); ownership && ownership->is_number()) {
    config.m_deviceOwnership = ownership->get<int32_t>();
    QUELT_LOG_DEBUG(GetLogger(), "Device ownership type received, value: {}",
                    config.m_deviceOwnership);
  } else {
    QUELT_LOG_WARN(GetLogger(), "No or Invalid DeviceOwnership in Wendle configuration.");
  }

  if (const auto* email = member("EnrolledUserEmail"); email && email->is_string()) {
    config.m_enrolledUserEmail = email->get<std::string>();
    QUELT_LOG_DEBUG(GetLogger(), "Enrolled user email received, value: {}",
                    Masked(config.m_enrolledUserEmail));
  } else {
    QUELT_LOG_WARN(GetLogger(), "No or Invalid EnrolledUserEmail in Wendle configuration.");
  }

  if (const auto* udid = member("DeviceUdid"); udid && udid->is_string()) {
    QUELT_LOG_DEBUG(GetLogger(), "Device Udid received, value: {}",
                    Masked(udid->get_ref<const std::string&>()));
  }
  return true;
}

TlmStatus WendleConnector::SaveWendleConfig() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_enabledStatus == EnabledStatusByWendle::Unknown) {
    QUELT_LOG_DEBUG(GetLogger(), "Wendle Configuration is never received, no need to save.");
    return TlmStatus::Success;
  }
  QUELT_LOG_DEBUG(GetLogger(), "Save Wendle configuration file.");
  const std::filesystem::path path(static_cast<const std::string&>(m_configPath));
  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) {
    QUELT_LOG_ERROR(GetLogger(), "Fail to calling std::filesystem::exists, error: {}",
                    error.message());
    return TlmStatus::FileSystemError;
  }
  if (!exists) {
    QUELT_LOG_INFO(GetLogger(), "No Wendle Configuration file existing.");
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
      bool folderExists = std::filesystem::exists(folder, error);
      if (error) {
        QUELT_LOG_ERROR(GetLogger(), "Fail to calling std::filesystem::exists, error: {}",
                        error.message());
        return TlmStatus::FileSystemError;
      }
      if (!folderExists && !std::filesystem::create_directories(folder, error)) {
        QUELT_LOG_ERROR(GetLogger(), "Fail to create config folder, error: {}", error.message());
        return TlmStatus::FileSystemError;
      }
    }
  }

  nlohmann::json json = nlohmann::json::object();
  json[kStatusMember] = static_cast<int32_t>(m_enabledStatus);
  json[kEmailMember] = m_config.m_enrolledUserEmail;
  json[kLastUpdateMember] = m_config.m_lastUpdateTime.time_since_epoch().count();
  if (m_config.m_awayTime != TlmTimePoint::min()) {
    json[kAwayMember] =
        std::chrono::duration_cast<std::chrono::seconds>(Now() - m_config.m_awayTime).count();
  }
  std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // A temporary file in the same folder, renamed over the old one: a crash leaves either the
  // old or the new content, never a cut one.
  std::string temporary = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    QUELT_LOG_INFO(GetLogger(), "Fail to create config file.");
    return TlmStatus::Unexpected;
  }
  bool written = fchmod(fd, 0600) == 0;
  for (size_t done = 0; written && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    written = n > 0;
    done += written ? static_cast<size_t>(n) : 0;
  }
  written = written && fsync(fd) == 0;
  written = (::close(fd) == 0) && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    QUELT_LOG_ERROR(GetLogger(), "Fail to write config file, error: {}", std::strerror(saved));
    return TlmStatus::FileSystemError;
  }
  return TlmStatus::Success;
}

}  // namespace telemetry
