// The host's network facts behind the network keys and the network configuration, and the watch
// that tells of their changes, shared by the stand-in's source files.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::systemconfiguration {

struct Ipv4Address {
  std::string address;
  std::string mask;
};

struct Ipv6Address {
  std::string address;  // without zone
  int prefixLength = 0;
};

// One network interface of the host as this stand-in reports it, the control interface's
// settings applied.
struct InterfaceFacts {
  std::string name;
  unsigned index = 0;
  bool loopback = false;
  bool active = false;  // up and running
  std::optional<std::string> hardwareAddress;
  std::string type;  // configuration type; empty: not in the configuration
  std::string displayName;
  std::vector<Ipv4Address> ipv4;
  std::vector<Ipv6Address> ipv6;
  bool hasService = false;
  std::string serviceId;
  bool ipv4Enabled = false;
  bool ipv6Enabled = false;
};

// Every interface of the host now, in index order.
std::vector<InterfaceFacts> ReadInterfaces();

// The service identifier made from an interface name.
std::string ServiceIdFor(const std::string& name);

// An owned dictionary, released with the holder.
class OwnedValue {
 public:
  OwnedValue() = default;
  explicit OwnedValue(CFDictionaryRef value) : m_value(value) {}
  ~OwnedValue() { Reset(); }
  OwnedValue(OwnedValue&& other) noexcept : m_value(other.m_value) { other.m_value = nullptr; }
  OwnedValue& operator=(OwnedValue&& other) noexcept {
    if (this != &other) {
      Reset();
      m_value = other.m_value;
      other.m_value = nullptr;
    }
    return *this;
  }
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;

  CFDictionaryRef Get() const { return m_value; }
  // Hands the reference over.
  CFDictionaryRef Take() {
    CFDictionaryRef value = m_value;
    m_value = nullptr;
    return value;
  }

 private:
  void Reset() {
    if (m_value != nullptr) {
      CFRelease(m_value);
      m_value = nullptr;
    }
  }
  CFDictionaryRef m_value = nullptr;
};

using NetworkValues = std::map<std::string, OwnedValue>;

// Every network key with a value now, and the keys of `before` and `after` whose values differ
// (one appearing or going included), in key order.
NetworkValues ReadNetworkValues();
std::vector<std::string> ChangedKeys(const NetworkValues& before, const NetworkValues& after);

// The default route of one family: its router's address text and its interface's name.
struct DefaultRoute {
  std::string router;
  std::string interfaceName;
};

// The default route of the lowest metric in a table of /proc/net/route or /proc/net/ipv6_route
// (routes that reject, or without a router, do not count), and the global keys
// "State:/Network/Global/IPv4" and "IPv6" ("Router", "PrimaryInterface") made from the
// kernel's tables now (globalRoutes.cpp).
std::optional<DefaultRoute> ParseIpv4DefaultRoute(const std::string& table);
std::optional<DefaultRoute> ParseIpv6DefaultRoute(const std::string& table);
void AddGlobalNetworkValues(NetworkValues& values);

// Whether a key or a pattern lies under the network keys ("State:/Network/", "Setup:/Network/").
bool IsNetworkKey(const std::string& keyOrPattern);

// The watch of the network keys (networkWatch.cpp): Start once anyone watches such a key;
// Recheck after a change of the control interface's settings, which tells of it at once.
void StartNetworkWatch();
void RecheckNetwork();
// Drops the control interface's network settings (part of control::Reset).
void ResetNetworkSettings();

}  // namespace platform::systemconfiguration
