#include "NetworkEvents/netIPUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace Pelmora {

namespace {

CFRef<CFPropertyListRef> StateValue(SCDynamicStoreRef session, const std::string& key) {
  CFRef<CFStringRef> name = makeCFString(key);
  if (!name) {
    return CFRef<CFPropertyListRef>();
  }
  return CFRef<CFPropertyListRef>(SCDynamicStoreCopyValue(session, name.get()));
}

std::string StateKey(const std::string& bsdName, const char* entity) {
  return "State:/Network/Interface/" + bsdName + "/" + entity;
}

bool IsDictionary(CFTypeRef value) {
  return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID();
}

}  // namespace

NetIPUtils::NetIPUtils() {
  CFRef<CFStringRef> name = makeCFString("NetAdapterIPUtils");
  m_scSession.reset(SCDynamicStoreCreate(kCFAllocatorDefault, name.get(), nullptr, nullptr));
}

bool NetIPUtils::isLinkActive(const std::string& bsdName) {
  const CFRef<CFPropertyListRef> link = StateValue(m_scSession.get(), StateKey(bsdName, "Link"));
  if (!IsDictionary(link.get())) {
    return false;
  }
  CFTypeRef active =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(link.get()), kSCPropNetLinkActive);
  if (active == nullptr) {
    return false;
  }
  if (CFGetTypeID(active) == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(active));
  }
  int64_t number = 0;
  return CFGetTypeID(active) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(active), kCFNumberSInt64Type, &number) &&
         number != 0;
}

std::set<std::string> NetIPUtils::addresses(const std::string& bsdName, bool ipv6) {
  std::set<std::string> found;
  const CFRef<CFPropertyListRef> state =
      StateValue(m_scSession.get(), StateKey(bsdName, ipv6 ? "IPv6" : "IPv4"));
  if (!IsDictionary(state.get())) {
    return found;
  }
  CFTypeRef list = CFDictionaryGetValue(static_cast<CFDictionaryRef>(state.get()),
                                        ipv6 ? kSCPropNetIPv6Addresses : kSCPropNetIPv4Addresses);
  if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID()) {
    return found;
  }
  const auto array = static_cast<CFArrayRef>(list);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    const std::optional<std::string> text = stringFrom(CFArrayGetValueAtIndex(array, i));
    unsigned char bytes[sizeof(in6_addr)];
    if (text && ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text->c_str(), bytes) == 1) {
      found.insert(*text);
    }
  }
  return found;
}

std::optional<IpProp> NetIPUtils::getIpProp(const std::string& bsdName) {
  CFRef<CFStringRef> prefsName = makeCFString("ServicePrefs");
  CFRef<SCPreferencesRef> prefs(SCPreferencesCreate(kCFAllocatorDefault, prefsName.get(), nullptr));
  if (!prefs) {
    return std::nullopt;
  }
  CFRef<CFArrayRef> services(SCNetworkServiceCopyAll(prefs.get()));
  if (!services) {
    return std::nullopt;
  }
  IpProp prop;
  bool found = false;
  for (CFIndex i = 0; i < CFArrayGetCount(services.get()); ++i) {
    const auto service =
        static_cast<SCNetworkServiceRef>(CFArrayGetValueAtIndex(services.get(), i));
    SCNetworkInterfaceRef interface = SCNetworkServiceGetInterface(service);
    if (interface == nullptr || stringFrom(SCNetworkInterfaceGetBSDName(interface)) != bsdName) {
      continue;
    }
    found = true;
    auto enabled = [&](CFStringRef type) {
      CFRef<SCNetworkProtocolRef> protocol(SCNetworkServiceCopyProtocol(service, type));
      return protocol && SCNetworkProtocolGetEnabled(protocol.get());
    };
    prop.v4Enabled = prop.v4Enabled || enabled(kSCNetworkProtocolTypeIPv4);
    prop.v6Enabled = prop.v6Enabled || enabled(kSCNetworkProtocolTypeIPv6);
    if (prop.v4Enabled && prop.v6Enabled) {
      break;
    }
  }
  if (!found) {
    return std::nullopt;
  }
  if (prop.v4Enabled) {
    prop.v4Ips = addresses(bsdName, false);
  }
  if (prop.v6Enabled) {
    prop.v6Ips = addresses(bsdName, true);
  }
  auto routable = [](const std::set<std::string>& ips) {
    for (const std::string& ip : ips) {
      if (isLinkLocal(ip) != true) {
        return true;
      }
    }
    return false;
  };
  prop.connected = routable(prop.v4Ips) || routable(prop.v6Ips);
  return prop;
}

std::optional<bool> NetIPUtils::isLinkLocal(const std::string& address) {
  if (address.find(':') != std::string::npos) {
    in6_addr ipv6{};
    if (::inet_pton(AF_INET6, address.c_str(), &ipv6) != 1) {
      return std::nullopt;
    }
    return ipv6.s6_addr[0] == 0xfe && (ipv6.s6_addr[1] & 0xc0) == 0x80;
  }
  in_addr ipv4{};
  if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) {
    return std::nullopt;
  }
  const uint32_t host = ntohl(ipv4.s_addr);
  return (host >> 16) == 0xa9fe;  // 169.254.0.0/16
}

}  // namespace Pelmora
