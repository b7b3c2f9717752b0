// The host's network interfaces as the stand-in reports them: links, link addresses and IP
// addresses from getifaddrs, what kind of link each is from /sys/class/net, and the control
// interface's settings on top; and the network keys made from them.
#include "networkState.h"

#include <SystemConfiguration/SystemConfiguration.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include "store.h"
#include "systemconfiguration/Control.h"

// Builds its answers anew from the host on each read and keeps no copy of them. `ReadInterfaces`
// gathers the kernel's entries by link name and lays the control settings over them,
// `ReadNetworkValues` turns those facts into one dictionary per key, and `ChangedKeys` compares
// two such maps for the watch. `SCDynamicStoreCopyValue` also takes its value from a fresh read.
// The mutable state shared between calls is the settings map behind its mutex. A setter changes
// it, lets go of the mutex and then asks for a recheck, which comes back here through
// `ReadNetworkValues`.
const CFStringRef kSCDynamicStoreDomainState = CFSTR("State:");
const CFStringRef kSCDynamicStoreDomainSetup = CFSTR("Setup:");
const CFStringRef kSCEntNetLink = CFSTR("Link");
const CFStringRef kSCEntNetIPv4 = CFSTR("IPv4");
const CFStringRef kSCEntNetIPv6 = CFSTR("IPv6");
const CFStringRef kSCPropNetLinkActive = CFSTR("Active");
const CFStringRef kSCPropNetIPv4Addresses = CFSTR("Addresses");
const CFStringRef kSCPropNetIPv4SubnetMasks = CFSTR("SubnetMasks");
const CFStringRef kSCPropNetIPv4ConfigMethod = CFSTR("ConfigMethod");
const CFStringRef kSCValNetIPv4ConfigMethodDHCP = CFSTR("DHCP");
const CFStringRef kSCPropNetIPv6Addresses = CFSTR("Addresses");
const CFStringRef kSCPropNetIPv6PrefixLength = CFSTR("PrefixLength");
const CFStringRef kSCPropNetIPv6ConfigMethod = CFSTR("ConfigMethod");
const CFStringRef kSCValNetIPv6ConfigMethodAutomatic = CFSTR("Automatic");
const CFStringRef kSCNetworkInterfaceTypeEthernet = CFSTR("Ethernet");
const CFStringRef kSCNetworkInterfaceTypeIEEE80211 = CFSTR("IEEE80211");
const CFStringRef kSCNetworkInterfaceTypeBridge = CFSTR("Bridge");
const CFStringRef kSCNetworkInterfaceTypeBond = CFSTR("Bond");
const CFStringRef kSCNetworkInterfaceTypeVLAN = CFSTR("VLAN");
const CFStringRef kSCNetworkInterfaceTypePPP = CFSTR("PPP");
const CFStringRef kSCNetworkProtocolTypeIPv4 = CFSTR("IPv4");
const CFStringRef kSCNetworkProtocolTypeIPv6 = CFSTR("IPv6");

namespace platform::systemconfiguration {

namespace {

constexpr const char* kNetClassFolder = "/sys/class/net/";

// What the control interface has set for one name. An unset optional leaves the host's answer in
// place, which is not the same as an empty value: a `type` of "" takes the interface out of the
// configuration, while `nullopt` lets `HostType` decide.
struct InterfaceSettings {
  std::optional<std::string> type;
  std::optional<std::string> displayName;
  bool serviceRemoved = false;
  std::optional<bool> ipv4Enabled;
  std::optional<bool> ipv6Enabled;
};

// Keyed by name, not by index, so an entry can be made before its link exists and stays with the
// old name when a link is renamed.
struct NetworkSettings {
  std::mutex mutex;
  std::map<std::string, InterfaceSettings> interfaces;
};

// Allocated once and not destroyed, so the detached watch thread can still lock the mutex while
// static objects are torn down at exit.
NetworkSettings& TheNetworkSettings() {
  static NetworkSettings* settings = new NetworkSettings();
  return *settings;
}

// Returns a copy made under the lock, so the caller sees one consistent set of settings without
// holding the mutex. An unknown name gives the defaults and adds no entry.
InterfaceSettings SettingsOf(const std::string& name) {
  NetworkSettings& s = TheNetworkSettings();
  std::lock_guard lock(s.mutex);
  auto found = s.interfaces.find(name);
  return found != s.interfaces.end() ? found->second : InterfaceSettings{};
}

template <typename Change>
void ChangeSettings(const std::string& name, Change change) {
  {
    // The lock must end with this block. `RecheckNetwork` leads through `ReadInterfaces` to
    // `SettingsOf`, which takes the same non-recursive mutex, so calling it from in here would
    // deadlock once the watch runs.
    NetworkSettings& s = TheNetworkSettings();
    std::lock_guard lock(s.mutex);
    change(s.interfaces[name]);
  }
  // Compares on the caller's own thread, so the changed keys have been passed on when the setter
  // returns. Before the watch has started this does nothing.
  RecheckNetwork();
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The first line of a small text file, without its line end; none when it cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An empty file gives none too, since getline reads nothing from it; a blank first line gives an
  // empty string.
  if (!in || !std::getline(in, line)) {
    return std::nullopt;
  }
  return line;
}

// Needs a whole line to match. A file that cannot be opened yields no lines and so counts as no
// VLAN.
bool IsVlan(const std::string& name) {
  std::ifstream in(kNetClassFolder + name + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line == "DEVTYPE=vlan") {
      return true;
    }
  }
  return false;
}

// The configuration type that the host gives a link of that hardware type.
std::string HostType(const std::string& name, unsigned hardwareType, bool loopback) {
  // The empty type keeps the loopback out of the configuration and without a service.
  if (loopback || hardwareType == ARPHRD_LOOPBACK) {
    return {};
  }
  if (hardwareType == ARPHRD_ETHER) {
    // Wireless, bridge, bond and VLAN links can all report the Ethernet hardware type, so their
    // special marks are tested before the plain answer. Where a link has several marks, the first
    // test wins.
    const std::string folder = kNetClassFolder + name;
    if (Exists(folder + "/wireless") || Exists(folder + "/phy80211")) {
      return "IEEE80211";
    }
    if (Exists(folder + "/bridge")) {
      return "Bridge";
    }
    if (Exists(folder + "/bonding")) {
      return "Bond";
    }
    if (IsVlan(name)) {
      return "VLAN";
    }
    return "Ethernet";
  }
  if (hardwareType == ARPHRD_PPP) {
    return "PPP";
  }
  return {};
}

// Applied to the final type, so an Ethernet link set to IEEE80211 shows as "Wi-Fi" unless a
// display name was set as well.
std::string DisplayNameOf(const std::string& type) {
  return type == "IEEE80211" ? "Wi-Fi" : type;
}

std::string HardwareText(const unsigned char* bytes, size_t length) {
  std::string text;
  // Room for a colon, two digits and the terminator. The bytes 02 00 1f become "02:00:1f".
  char pair[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof(pair), i == 0 ? "%02x" : ":%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// `address` must point to the in_addr or in6_addr that fits `family`. The buffer has the IPv6
// size, the larger of the two, and the text has no zone because an in6_addr holds none.
std::optional<std::string> AddressText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address, text, sizeof(text)) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// Counts the leading one bits. For a /64 mask eight bytes of 0xff add 8 each, then 0x00 adds none
// and ends the loop: 64. Fifteen full bytes and a last 0xfe give 15 * 8 + 7 = 127.
int PrefixLength(const in6_addr& mask) {
  int bits = 0;
  for (unsigned char byte : mask.s6_addr) {
    for (int bit = 7; bit >= 0 && (byte & (1u << bit)) != 0; --bit) {
      ++bits;
    }
    if (byte != 0xff) {
      break;
    }
  }
  return bits;
}

// A getifaddrs name without an IPv4 label's ":<alias>".
std::string LinkName(const char* name) {
  // "eth0:1" becomes "eth0", so a labelled address lands in the same facts as its link.
  std::string text = name;
  const size_t colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

// A file that cannot be read counts as disabled, as on a kernel without IPv6.
bool Ipv6DisabledByHost(const std::string& name) {
  const auto value = FirstLine("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
  return !value || *value != "0";
}

// FNV-1a over the text, from a given basis.
uint64_t Hash(const std::string& text, uint64_t basis) {
  uint64_t hash = basis;
  // Taking the bytes as unsigned keeps those above 0x7f from being sign-extended before the xor.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The caller owns the result, which is null when the bytes are not valid UTF-8.
CFStringRef MakeText(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// A dictionary under construction.
class Dictionary {
 public:
  // These callbacks make the dictionary retain its contents and let CFEqual compare them by value,
  // which `ChangedKeys` relies on.
  Dictionary()
      : m_dictionary(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                               &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks)) {}
  ~Dictionary() {
    if (m_dictionary != nullptr) {
      CFRelease(m_dictionary);
    }
  }
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Takes over `value`'s reference.
  void Put(CFStringRef key, CFTypeRef value) {
    // The dictionary retains the value itself, so the reference passed in is dropped here. A
    // constant or borrowed value must go through `PutConstant`, or it would be released once too
    // often. A null value leaves the key out.
    if (value != nullptr) {
      CFDictionarySetValue(m_dictionary, key, value);
      CFRelease(value);
    }
  }
  void PutConstant(CFStringRef key, CFTypeRef value) {
    CFDictionarySetValue(m_dictionary, key, value);
  }
  // Moves the one reference into the holder and leaves the destructor nothing to release. It must
  // be the last call, since a later put would work on a null dictionary.
  OwnedValue Finish() {
    OwnedValue value(m_dictionary);
    m_dictionary = nullptr;
    return value;
  }

 private:
  CFMutableDictionaryRef m_dictionary;
};

// The caller owns the array; `Put` takes over that reference.
CFArrayRef TextArray(const std::vector<std::string>& texts) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const std::string& text : texts) {
    if (CFStringRef value = MakeText(text)) {
      CFArrayAppendValue(array, value);
      CFRelease(value);
    }
  }
  return array;
}

CFArrayRef NumberArray(const std::vector<int>& numbers) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (int number : numbers) {
    CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &number);
    CFArrayAppendValue(array, value);
    CFRelease(value);
  }
  return array;
}

CFNumberRef One() {
  const int one = 1;
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &one);
}

}  // namespace

// Depends on the name alone, so a service keeps its identifier from one read or process to the
// next. Two 64-bit hashes from different bases fill 128 bits: `high` gives the groups of 8, 4 and
// 4 digits, `low` gives its top 16 bits and then its lower 48 as the groups of 4 and 12. That is
// 36 characters with the hyphens.
std::string ServiceIdFor(const std::string& name) {
  const uint64_t high = Hash(name, 0xcbf29ce484222325ull);
  const uint64_t low = Hash(name, 0x84222325cbf29ce4ull);
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%04X-%012llX",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                static_cast<unsigned>(high & 0xffff), static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xffffffffffffull));
  return text;
}

// getifaddrs lists each address as its own entry, so the first loop gathers entries by name and
// the second settles what needs the gathered facts. A failed call gives an empty list.
std::vector<InterfaceFacts> ReadInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return {};
  }
  std::map<std::string, InterfaceFacts> byName;
  std::map<std::string, unsigned> hardwareTypes;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      continue;
    }
    const std::string name = LinkName(entry->ifa_name);
    // Made before the address is looked at, so an entry without an address still lists its
    // interface.
    InterfaceFacts& facts = byName[name];
    facts.name = name;
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    switch (entry->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        facts.index = static_cast<unsigned>(link->sll_ifindex);
        facts.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // IFF_UP says that the link was set up, IFF_RUNNING that it is operational. A veth end
        // whose peer is down has the first without the second and is not active.
        facts.active = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        hardwareTypes[name] = link->sll_hatype;
        const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
        if (length > 0 && !facts.loopback) {
          facts.hardwareAddress = HardwareText(link->sll_addr, length);
        }
        break;
      }
      case AF_INET: {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        auto text = AddressText(AF_INET, &address->sin_addr);
        auto maskText = mask != nullptr ? AddressText(AF_INET, &mask->sin_addr) : std::nullopt;
        if (text) {
          // An address without a usable mask stays, with an empty mask, so that each address keeps
          // its partner in the mask list.
          facts.ipv4.push_back({*text, maskText.value_or("")});
        }
        break;
      }
      case AF_INET6: {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        if (auto text = AddressText(AF_INET6, &address->sin6_addr)) {
          facts.ipv6.push_back({*text, mask != nullptr ? PrefixLength(mask->sin6_addr) : 0});
        }
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(list);

  std::vector<InterfaceFacts> interfaces;
  for (auto& [name, facts] : byName) {
    // No packet entry gave an index for this name. The lookup gives 0 again if the link has gone
    // meanwhile.
    if (facts.index == 0) {
      facts.index = ::if_nametoindex(name.c_str());
    }
    const InterfaceSettings settings = SettingsOf(name);
    // A set type wins even when it is empty. A name without a packet entry counts as ARPHRD_VOID,
    // for which `HostType` gives no type.
    facts.type =
        settings.type
            ? *settings.type
            : HostType(name, hardwareTypes.count(name) != 0 ? hardwareTypes[name] : ARPHRD_VOID,
                       facts.loopback);
    facts.displayName = settings.displayName.value_or(DisplayNameOf(facts.type));
    // Clearing `serviceRemoved` does not give a service to an interface without a type.
    facts.hasService = !facts.type.empty() && !settings.serviceRemoved;
    if (facts.hasService) {
      facts.serviceId = ServiceIdFor(name);
      facts.ipv4Enabled = settings.ipv4Enabled.value_or(true);
      facts.ipv6Enabled = settings.ipv6Enabled.value_or(!Ipv6DisabledByHost(name));
    }
    interfaces.push_back(std::move(facts));
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const InterfaceFacts& a, const InterfaceFacts& b) {
              return a.index != b.index ? a.index < b.index : a.name < b.name;
            });
  return interfaces;
}

// The watch calls this while it holds its own mutex, so nothing reached from here may call
// `RecheckNetwork`.
NetworkValues ReadNetworkValues() {
  NetworkValues values;
  for (const InterfaceFacts& facts : ReadInterfaces()) {
    const std::string prefix = "State:/Network/Interface/" + facts.name + "/";
    if (!facts.loopback) {
      Dictionary link;
      link.PutConstant(kSCPropNetLinkActive, facts.active ? kCFBooleanTrue : kCFBooleanFalse);
      values.emplace(prefix + "Link", link.Finish());
    }
    // The platform's IP state of an interface goes with its link: an interface that lost its
    // carrier, or was set down, keeps a static address in the kernel, but has no IP state.
    const bool ipState = facts.active || facts.loopback;
    // An interface without addresses gets no key at all, not one with empty lists, so losing the
    // last address shows up as a key that went.
    if (ipState && !facts.ipv4.empty()) {
      std::vector<std::string> addresses;
      std::vector<std::string> masks;
      for (const Ipv4Address& address : facts.ipv4) {
        addresses.push_back(address.address);
        masks.push_back(address.mask);
      }
      Dictionary ipv4;
      ipv4.Put(kSCPropNetIPv4Addresses, TextArray(addresses));
      ipv4.Put(kSCPropNetIPv4SubnetMasks, TextArray(masks));
      values.emplace(prefix + "IPv4", ipv4.Finish());
    }
    if (ipState && !facts.ipv6.empty()) {
      std::vector<std::string> addresses;
      std::vector<int> prefixes;
      for (const Ipv6Address& address : facts.ipv6) {
        addresses.push_back(address.address);
        prefixes.push_back(address.prefixLength);
      }
      Dictionary ipv6;
      ipv6.Put(kSCPropNetIPv6Addresses, TextArray(addresses));
      ipv6.Put(kSCPropNetIPv6PrefixLength, NumberArray(prefixes));
      values.emplace(prefix + "IPv6", ipv6.Finish());
    }
    if (facts.hasService) {
      const std::string service = "Setup:/Network/Service/" + facts.serviceId + "/";
      // Both protocol keys exist as long as the service does. Turning a protocol off adds a mark
      // to its dictionary and keeps the key, so a watcher hears of a changed value.
      Dictionary ipv4;
      ipv4.PutConstant(kSCPropNetIPv4ConfigMethod, kSCValNetIPv4ConfigMethodDHCP);
      if (!facts.ipv4Enabled) {
        ipv4.Put(CFSTR("__INACTIVE__"), One());
      }
      values.emplace(service + "IPv4", ipv4.Finish());
      Dictionary ipv6;
      ipv6.PutConstant(kSCPropNetIPv6ConfigMethod, kSCValNetIPv6ConfigMethodAutomatic);
      if (!facts.ipv6Enabled) {
        ipv6.Put(CFSTR("__INACTIVE__"), One());
      }
      values.emplace(service + "IPv6", ipv6.Finish());
    }
  }
  // The global keys join the same map, so `ChangedKeys` covers them too.
  AddGlobalNetworkValues(values);
  return values;
}

// With A and B before, B and C after, and B equal in both, the result is A and C. The set merges
// the keys of both maps and gives the order.
std::vector<std::string> ChangedKeys(const NetworkValues& before, const NetworkValues& after) {
  std::vector<std::string> changed;
  std::set<std::string> keys;
  for (const auto& [key, value] : before) {
    keys.insert(key);
  }
  for (const auto& [key, value] : after) {
    keys.insert(key);
  }
  for (const std::string& key : keys) {
    auto old = before.find(key);
    auto now = after.find(key);
    // The two presence tests must come first, as `CFEqual` needs a value from each side.
    if (old == before.end() || now == after.end() ||
        !CFEqual(old->second.Get(), now->second.Get())) {
      changed.push_back(key);
    }
  }
  return changed;
}

bool IsNetworkKey(const std::string& keyOrPattern) {
  return keyOrPattern.rfind("State:/Network/", 0) == 0 ||
         keyOrPattern.rfind("Setup:/Network/", 0) == 0;
}

namespace control {

// An empty string takes the interface out of the configuration together with its service;
// `nullopt` goes back to the host's type.
void SetInterfaceType(const std::string& name, std::optional<std::string> type) {
  ChangeSettings(name, [&](InterfaceSettings& s) { s.type = std::move(type); });
}

void SetInterfaceDisplayName(const std::string& name, std::optional<std::string> displayName) {
  ChangeSettings(name, [&](InterfaceSettings& s) { s.displayName = std::move(displayName); });
}

void SetServiceExists(const std::string& name, bool exists) {
  ChangeSettings(name, [&](InterfaceSettings& s) { s.serviceRemoved = !exists; });
}

// `nullopt` goes back to the default: IPv4 on, IPv6 as the host has it.
bool SetProtocolEnabled(const std::string& name, std::string_view protocol,
                        std::optional<bool> enabled) {
  // Another protocol is refused before any setting is touched or any recheck made.
  if (protocol != "IPv4" && protocol != "IPv6") {
    return false;
  }
  ChangeSettings(name, [&](InterfaceSettings& s) {
    (protocol == "IPv4" ? s.ipv4Enabled : s.ipv6Enabled) = enabled;
  });
  return true;
}

}  // namespace control

// The network part of control::Reset (dynamicStore.cpp).
void ResetNetworkSettings() {
  {
    // Scoped for the same reason as in `ChangeSettings`: the recheck locks this mutex again.
    NetworkSettings& s = TheNetworkSettings();
    std::lock_guard lock(s.mutex);
    s.interfaces.clear();
  }
  RecheckNetwork();
}

}  // namespace platform::systemconfiguration

CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key) {
  // A null store is accepted, as the value comes from the host and not from the store.
  if (store != nullptr) {
    cf::Cast<__SCDynamicStore>(store, __func__);
  }
  const char* text = key != nullptr ? CFStringGetCStringPtr(key, kCFStringEncodingUTF8) : nullptr;
  if (text == nullptr || !platform::systemconfiguration::IsNetworkKey(text)) {
    return nullptr;
  }
  auto values = platform::systemconfiguration::ReadNetworkValues();
  auto found = values.find(text);
  // `Take` moves the reference out to the caller, who must release it; the rest of the map is
  // released on return.
  return found != values.end() ? found->second.Take() : nullptr;
}

namespace {

// "State:", "/Network/Interface/", "en0" and "Link" give "State:/Network/Interface/en0/Link". The
// parts are joined as they are, without asking whether such an interface or service exists. The
// caller owns the result.
CFStringRef KeyOf(CFStringRef domain, const char* middle, CFStringRef name, CFStringRef entity) {
  if (domain == nullptr || name == nullptr || entity == nullptr) {
    return nullptr;
  }
  std::string key = cf::Text(domain, "SCDynamicStoreKeyCreate");
  key += middle;
  key += cf::Text(name, "SCDynamicStoreKeyCreate");
  key += "/";
  key += cf::Text(entity, "SCDynamicStoreKeyCreate");
  return platform::systemconfiguration::MakeText(key);
}

}  // namespace

CFStringRef SCDynamicStoreKeyCreateNetworkInterfaceEntity(CFAllocatorRef, CFStringRef domain,
                                                          CFStringRef ifname, CFStringRef entity) {
  return KeyOf(domain, "/Network/Interface/", ifname, entity);
}

CFStringRef SCDynamicStoreKeyCreateNetworkServiceEntity(CFAllocatorRef, CFStringRef domain,
                                                        CFStringRef serviceID, CFStringRef entity) {
  return KeyOf(domain, "/Network/Service/", serviceID, entity);
}
