// The values the service source passes around: a service as reported (ServiceInfo), one line of a
// launchd service listing (ServiceRawData), and the form of the cache file "services.plist".
//
// Contract:
//  1. Two ServiceInfo values are the same service when their labels and users are equal; the
//     program takes no part (ServiceIdentity hashes and compares that way).
//  2. encodeServices gives a binary property list: an array with one dictionary per service, each
//     with exactly the string entries "service", "program" and "user", in list order.
//     decodeServices reads any property-list format; every entry must have the three strings, or
//     the whole data is refused with the reason.
//  3. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace Pelmora {

struct ServiceInfo {
  std::string service;  // the launchd label, shortened
  std::string program;  // the program's full path, links resolved
  std::string user;     // the account the service belongs to
};

struct ServiceIdentity {
  size_t operator()(const ServiceInfo& info) const noexcept {
    return std::hash<std::string>()(info.service + '\n' + info.user);
  }
  bool operator()(const ServiceInfo& a, const ServiceInfo& b) const noexcept {
    return a.service == b.service && a.user == b.user;
  }
};

struct ServiceRawData {
  std::string service;
  std::optional<int32_t> pid;   // none: not running
  std::optional<uint32_t> uid;  // none: the system domain
  bool operator==(const ServiceRawData&) const = default;
};

std::string encodeServices(const std::vector<ServiceInfo>& services);
quelt::expected<std::vector<ServiceInfo>, std::string> decodeServices(std::string_view bytes);

}  // namespace Pelmora
