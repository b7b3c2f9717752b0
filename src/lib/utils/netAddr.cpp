#include "utils/netAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace telemetry {

std::string FormatIpv6Address(const _NetIpv6Addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, address.m_address.data(), text, sizeof text) == nullptr) {
    return {};  // cannot happen with a buffer of INET6_ADDRSTRLEN
  }
  if (address.m_scopeId == 0) {
    return text;
  }
  return fmt::format("{}%{}", text, address.m_scopeId);
}

}  // namespace telemetry
