// An interface's link state and IP addresses for the adapter enumeration, from the dynamic
// store's live state and the network preferences' protocol configuration.
//
// Contract:
//  1. isLinkActive: the "Active" entry of "State:/Network/Interface/<name>/Link", read as an
//     integer, is not 0; false in every other case.
//  2. getIpProp: none when the preferences cannot be opened, list no services, or no service
//     has an interface of that BSD name. Otherwise v4Enabled (v6Enabled) is whether some such
//     service's IPv4 (IPv6) protocol is enabled; v4Ips (v6Ips) are the addresses of the
//     interface's IPv4 (IPv6) state that parse as such addresses, kept as the store gives them,
//     and empty while the protocol is not enabled; connected is whether one of them is not
//     link-local (169.254.0.0/16, fe80::/10), the IPv4 ones looked at first.
//  3. Nothing is logged; DNS servers, gateways and DHCP are read nowhere.
//  4. Called on the tracker's queue; the dynamic-store session is only read.
#pragma once

#include <SystemConfiguration/SystemConfiguration.h>

#include <optional>
#include <set>
#include <string>

#include "Common/cfUtils.h"

namespace Pelmora {

struct IpProp {
  bool v4Enabled = false;
  std::set<std::string> v4Ips;
  bool v6Enabled = false;
  std::set<std::string> v6Ips;
  bool connected = false;
};

class INetIPUtils {
 public:
  virtual ~INetIPUtils() = default;
  virtual bool isLinkActive(const std::string& bsdName) = 0;
  virtual std::optional<IpProp> getIpProp(const std::string& bsdName) = 0;
};

class NetIPUtils : public INetIPUtils {
 public:
  NetIPUtils();

  bool isLinkActive(const std::string& bsdName) override;
  std::optional<IpProp> getIpProp(const std::string& bsdName) override;

  // Whether an address text is link-local; none when it is no address.
  static std::optional<bool> isLinkLocal(const std::string& address);

 private:
  std::set<std::string> addresses(const std::string& bsdName, bool ipv6);

  CFRef<SCDynamicStoreRef> m_scSession;
};

}  // namespace Pelmora
