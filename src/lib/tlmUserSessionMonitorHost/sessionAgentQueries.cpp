#include "tlmUserSessionMonitorHost/sessionAgentQueries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "macos/dot11/dot11Info.h"
#include "macos/utils/appFiles.h"
#include "macos/utils/cfStringUtils.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> UserSessionHostDiag::s_logger =
    quelt::log::CreateLogger("telemetry::UserSessionHost");

namespace userSessionMonitorHost {
namespace {

constexpr uint32_t kUnknownSecurity = 16;
// 802.11 names are at most 32 bytes; one more for the NUL.
constexpr uint32_t kSsidBuffer = 33;

std::string Dump(const nlohmann::json& value) {
  // A network name need not be UTF-8: such bytes are replaced rather than thrown on.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool IsQuery(const nlohmann::json& body, UserSessionMonitorMessageName name) {
  if (!body.is_object()) {
    return false;
  }
  const auto found = body.find("messageName");
  return found != body.end() && found->is_number() &&
         found->get<double>() == static_cast<double>(static_cast<int>(name));
}

std::string LocationServiceBody(bool servicesEnabled, int authorizationStatus) {
  const bool authorized = servicesEnabled && (authorizationStatus == 0 || authorizationStatus == 3);
  nlohmann::json body = {
      {"locationService", authorized},
      {"messageName", static_cast<int>(UserSessionMonitorMessageName::LocationService)}};
  return body.dump();
}

quelt::expected<int, LockFailure> LockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return quelt::unexpected(LockFailure::Open);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    ::close(fd);
    return quelt::unexpected(LockFailure::Open);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return quelt::unexpected(held ? LockFailure::Held : LockFailure::Lock);
  }
  return fd;
}

std::string LockFilePath() {
  std::string folder = telemetry::macos::GetTemporaryDirectory();
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  return folder + "/kv7orsku_" + std::to_string(::getuid()) + ".lock";
}

namespace macos {

Dot11PropertyQuerier::Dot11PropertyQuerier(std::shared_ptr<TlmConnectionClient> client)
    : m_client(std::move(client)) {}

std::string Dot11PropertyQuerier::GetSSID(std::string_view interfaceName) const {
  CFStringRef name = telemetry::macos::CreateCFStringFromString(interfaceName);
  if (!name) {
    return {};
  }
  char buffer[kSsidBuffer] = {};
  const bool known = GetDot11SSIDFor(name, buffer, sizeof(buffer));
  CFRelease(name);
  return known ? std::string(buffer) : std::string();
}

uint32_t Dot11PropertyQuerier::GetSecurityStandard(std::string_view interfaceName) const {
  CFStringRef name = telemetry::macos::CreateCFStringFromString(interfaceName);
  if (!name) {
    return kUnknownSecurity;
  }
  uint32_t security = kUnknownSecurity;
  if (!GetDot11SecurityStandardFor(name, &security) || security > kUnknownSecurity) {
    security = kUnknownSecurity;
  }
  CFRelease(name);
  return security;
}

void Dot11PropertyQuerier::ProcessQueryCommand(const std::shared_ptr<TlmMsg>& msg) const {
  if (!m_client) {
    QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "tlmconnection is nullptr.");
    return;
  }
  if (!msg) {
    return;
  }
  const std::string payload(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
  QUELT_LOG_DEBUG(UserSessionHostDiag::s_logger, "Parse command from json: {}", payload);
  nlohmann::json request = nlohmann::json::parse(payload, nullptr, false);
  if (!IsQuery(request, UserSessionMonitorMessageName::Dot11Properties)) {
    return;
  }
  const auto interface = request.find("interface");
  if (interface == request.end() || !interface->is_string()) {
    return;
  }
  const std::string name = interface->get<std::string>();
  request["ssid"] = GetSSID(name);
  request["security"] = GetSecurityStandard(name);
  const std::string answer = Dump(request);
  nlohmann::json logged = request;
  logged.erase("ssid");
  QUELT_LOG_DEBUG(UserSessionHostDiag::s_logger, "Send response: {}", Dump(logged));
  (void)m_client->SendIpcResponse(TlmOpCode::TlmToServiceRsp, answer, msg->GetInvokeId());
}

}  // namespace macos
}  // namespace userSessionMonitorHost
}  // namespace telemetry
