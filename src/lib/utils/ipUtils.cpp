/*
 * Turns address text into address values and tells whether a host name has an IPv6 address.
 * ConvertStringToIpAddr does the parsing; the two family forms call it, copy out the bytes and
 * fold its errors into one status. The probe that takes settings only reads the host name and
 * passes it to the other overload.
 */
#include "utils/ipUtils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace telemetry {

quelt::expected<_NetIpAddr, TlmStatus> ConvertStringToIpAddr(const quelt::PlatformString& text,
                                                             NetIpVersion version) {
  int family = 0;
  switch (version) {
    case NetIpVersion::Ipv4:
      family = AF_INET;
      break;
    case NetIpVersion::Ipv6:
      family = AF_INET6;
      break;
    // An enum value can be cast from any number, so 0 or 3 can arrive here.
    default:
      return quelt::unexpected(TlmStatus::InvalidParam);
  }
  auto utf8 = quelt::ConvertMultibyteToUtf8(text, quelt::ConvertStringMode::Exact);
  if (!utf8) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  // inet_pton reads up to the first NUL: text with an embedded one is not an address.
  if (utf8->find('\0') != std::string::npos) {
    return quelt::unexpected(TlmStatus::InvalidFormat);
  }
  _NetIpAddr address;
  // The 16 zeroed bytes have room for either family; IPv4 writes the first 4 and leaves the rest
  // zero. The result is 1 for an address, 0 for text that is none, and -1 for a family the system
  // does not support.
  const int parsed = inet_pton(family, utf8->c_str(), address.m_address.data());
  if (parsed == 0) {
    return quelt::unexpected(TlmStatus::InvalidFormat);
  }
  if (parsed != 1) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  address.m_family = static_cast<uint32_t>(family);
  return address;
}

quelt::expected<_NetIpv4Addr, TlmStatus> ConvertStringToIpv4Addr(
    const quelt::PlatformString& text) {
  auto general = ConvertStringToIpAddr(text, NetIpVersion::Ipv4);
  if (!general) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  _NetIpv4Addr address;
  // The target's size, 4, limits the copy to the bytes IPv4 uses.
  std::memcpy(address.m_address.data(), general->m_address.data(), address.m_address.size());
  return address;
}

quelt::expected<_NetIpv6Addr, TlmStatus> ConvertStringToIpv6Addr(
    const quelt::PlatformString& text) {
  auto general = ConvertStringToIpAddr(text, NetIpVersion::Ipv6);
  if (!general) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  _NetIpv6Addr address;
  address.m_address = general->m_address;
  return address;
}

bool IsIpv6InterfaceSupport(const quelt::PlatformString& host) {
  // c_str() would end the name at an embedded NUL, so "::1" followed by a NUL and more text would
  // be looked up as "::1".
  if (host.empty() || host.find('\0') != std::string::npos) {
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return false;
  }
  bool anyIpv6 = false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    anyIpv6 = anyIpv6 || entry->ai_family == AF_INET6;
  }
  // The answer is already held in a bool, so the list can go before the return.
  freeaddrinfo(found);
  return anyIpv6;
}

bool IsIpv6InterfaceSupport(const std::shared_ptr<quelt::config::Storage>& settings) {
  if (!settings) {
    return false;
  }
  auto options = quelt::config::CreateOptionStorage(settings, "Ipv6ProbeOptions");
  options->Define(ipUtils::Ipv6ProbeHost);
  return IsIpv6InterfaceSupport(options->ReadValue(ipUtils::Ipv6ProbeHost));
}

}  // namespace telemetry
