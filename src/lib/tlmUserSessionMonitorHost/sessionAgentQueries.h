// What the per-user session agent answers the daemon: the Wi-Fi name and security of a network
// interface (query 5) and whether location services are authorised for the agent (query 6),
// and the single-instance lock of the agent.
//
// Contract:
//  1. A query body is a JSON object whose "messageName" is a number (5.0 is 5; the text "5" is
//     not). Query 5 also needs a text "interface"; anything else gets no answer (nothing is
//     sent, nothing thrown).
//  2. `Dot11PropertyQuerier::ProcessQueryCommand` answers query 5 with op 31 under the
//     request's invoke id: the request object with "ssid" (the whole name, up to the 32 bytes
//     802.11 allows; "" when unknown) and "security" (0 to 15, 16 when unknown or the interface
//     is missing), written compactly with the members in name order. The log line of the
//     answer leaves "ssid" out: a network name tells where the user is.
//  3. `LocationServiceBody` is {"locationService":<bool>,"messageName":6}: true exactly when the
//     services are enabled and the status is 0 (not determined) or 3 (always).
//  4. `LockFile` opens the lock file without following a link (O_NOFOLLOW|O_CLOEXEC, created
//     0600), refuses one that is not a regular file or not owned by the real user, and takes
//     an exclusive non-blocking flock. Any thread.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "log/logger.h"
#include "tlmConnection/tlmConnectionClient.h"
#include "tlmProtocol/tlmProtocol.h"

namespace telemetry {

// "telemetry::UserSessionHost"
struct UserSessionHostDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

enum class UserSessionMonitorMessageName : int {
  Dot11Properties = 5,
  LocationService = 6,
};

namespace userSessionMonitorHost {

// The body as an object whose "messageName" is `name`, or nothing.
bool IsQuery(const nlohmann::json& body, UserSessionMonitorMessageName name);

std::string LocationServiceBody(bool servicesEnabled, int authorizationStatus);

enum class LockFailure {
  Open,  // "Failed to open lock file."
  Held,  // "Another instance is already running."
  Lock,  // "Failed to lock file."
};
// The locked descriptor.
quelt::expected<int, LockFailure> LockFile(const std::string& path);
// "<temporary folder>/kv7orsku_<real uid>.lock"
std::string LockFilePath();

namespace macos {

class Dot11PropertyQuerier {
 public:
  explicit Dot11PropertyQuerier(std::shared_ptr<TlmConnectionClient> client);

  void ProcessQueryCommand(const std::shared_ptr<TlmMsg>& msg) const;
  std::string GetSSID(std::string_view interfaceName) const;
  uint32_t GetSecurityStandard(std::string_view interfaceName) const;

 private:
  const std::shared_ptr<TlmConnectionClient> m_client;
};

}  // namespace macos
}  // namespace userSessionMonitorHost
}  // namespace telemetry
