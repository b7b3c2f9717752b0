/*
 * Gathers the facts of macOS network interfaces from several system sources and writes them into
 * adapter records. Listing all adapters and finding one by hardware address both end in the same
 * construction step: identity is read first and decides whether the interface counts at all, then
 * IP facts, then, for Wi-Fi, the radio facts. The readers that take a name refresh one part of an
 * existing adapter and report whether their source answered. One dynamic store session, opened at
 * construction, serves the link queries, while the network preferences are opened anew for each
 * protocol query. The session monitor is optional and has to be set before a Wi-Fi read for its
 * answers to count.
 */
#include "trackers/netTracker/macos/netTrackerUtils.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "macos/dot11/dot11Info.h"
#include "macos/utils/cfStringUtils.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "trackers/netTracker/macos/netEventWatcher.h"
#include "trackers/netTracker/macos/netInterfaceTable.h"
#include "trackers/netTracker/macos/netUserSessionMonitor.h"
#include "trackers/netTracker/netTrackerDiag.h"

namespace telemetry::macos {

namespace {

// I/O registry class names. The first is where the search for an interface begins; the other two
// are the ancestors accepted as the device that describes it.
const char* const ioEthernetInterfaceKey = "IOEthernetInterface";
const char* const ioEthernetControllerKey = "IOEthernetController";
const char* const ioUsbHostDeviceKey = "IOUSBHostDevice";

// A string value of the dictionary, or none.
std::optional<quelt::PlatformString> StringValue(CFDictionaryRef properties, const char* key) {
  // The created key is released by its CFRef. The value looked up below still belongs to the
  // dictionary and must not be released here.
  CFRef<CFStringRef> name(CreateCFStringFromString(key));
  CFTypeRef value = CFDictionaryGetValue(properties, name.Get());
  // A registry key may hold a number or raw data, so the type is checked before the cast. The null
  // test has to come first because CFGetTypeID needs a real object.
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return std::nullopt;
  }
  return GetStringFromCFString(static_cast<CFStringRef>(value));
}

// Tests presence only, whatever the type of the value. A key holding something other than a string
// passes here, yet StringValue gives none for it.
bool HasKey(CFDictionaryRef properties, const char* key) {
  CFRef<CFStringRef> name(CreateCFStringFromString(key));
  return CFDictionaryContainsKey(properties, name.Get());
}

// The first string of `keys` that the properties hold, else "Unknown".
quelt::PlatformString FirstString(CFDictionaryRef properties,
                                  std::initializer_list<const char*> keys) {
  // The order of the keys is their priority. An empty string is still a found value and ends the
  // search.
  for (const char* key : keys) {
    if (auto value = StringValue(properties, key)) {
      return *value;
    }
  }
  return "Unknown";
}

// Each caller checks the reference for null before it gets here.
quelt::PlatformString TextOf(CFStringRef string) {
  return GetStringFromCFString(string);
}

}  // namespace

NetTrackerUtils::NetTrackerUtils(std::shared_ptr<IIORegistry> registry)
    : m_registry(std::move(registry)) {
  CFRef<CFStringRef> name(CreateCFStringFromString("tlm.netTrackerUtils"));
  // The session has no callback and no context: it serves reads by key in IsLinkActive, not change
  // notices.
  m_store.Reset(SCDynamicStoreCreate(kCFAllocatorDefault, name.Get(), nullptr, nullptr));
}

NetTrackerUtils::~NetTrackerUtils() = default;

// An empty pointer turns the in-session step off: CreateAdapter then has no cache to drop, and
// UpdateDot11BasicProperties stays with the framework's values.
void NetTrackerUtils::SetUserSessionMonitor(std::shared_ptr<NetUserSessionMonitor> monitor) {
  m_userSessionMonitor = std::move(monitor);
}

// Interfaces that CreateAdapter turns down are left out, so the result can be shorter than the
// system's list. A failed copy of that list gives the same empty vector as a machine without
// adapters.
std::vector<std::shared_ptr<NetAdapterMacos>> NetTrackerUtils::GetAdapters() {
  std::vector<std::shared_ptr<NetAdapterMacos>> adapters;
  CFRef<CFArrayRef> interfaces(SCNetworkInterfaceCopyAll());
  if (!interfaces) {
    return adapters;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(interfaces.Get()); ++i) {
    // The array owns its elements, so this reference is good only while `interfaces` lives.
    auto interface =
        static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(interfaces.Get(), i));
    if (auto adapter = CreateAdapter(interface)) {
      adapters.push_back(std::move(adapter));
    }
  }
  return adapters;
}

std::shared_ptr<NetAdapterMacos> NetTrackerUtils::GetAdapter(const _NetPhysicalAddress& address) {
  CFRef<CFArrayRef> interfaces(SCNetworkInterfaceCopyAll());
  if (!interfaces) {
    return nullptr;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(interfaces.Get()); ++i) {
    auto interface =
        static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(interfaces.Get(), i));
    CFStringRef hardware = SCNetworkInterfaceGetHardwareAddressString(interface);
    // An interface without a hardware address compares as a default-constructed address, so the
    // comparison below needs no case of its own.
    const _NetPhysicalAddress parsed =
        hardware != nullptr ? TlmMakeFrom(TextOf(hardware)) : _NetPhysicalAddress{};
    if (parsed == address) {
      // The first match settles the answer, even if CreateAdapter turns it down with null.
      return CreateAdapter(interface);
    }
  }
  return nullptr;
}

// Only the identity step can reject an interface. The results of the later steps are ignored, so
// an adapter whose addresses or Wi-Fi facts could not be read is still returned, with whatever
// those fields held before.
std::shared_ptr<NetAdapterMacos> NetTrackerUtils::CreateAdapter(SCNetworkInterfaceRef interface) {
  NetAdapterMacos adapter;
  if (!UpdateDeviceInfo(adapter, interface)) {
    return nullptr;
  }
  UpdateIpProperties(adapter, interface);
  // The type and the interface name used here were written by UpdateDeviceInfo, which is why it
  // runs first.
  if (adapter.m_type == NetAdapterIfMibType::Wireless) {
    if (m_userSessionMonitor) {
      // The cached answer is dropped before the Wi-Fi read below, so that a newly made adapter
      // does not take its name and security from an answer kept for an earlier connection.
      m_userSessionMonitor->InvalidateCache(adapter.m_interfaceName);
    }
    UpdateDot11BasicProperties(adapter, adapter.m_interfaceName);
    UpdateDot11StatsProperties(adapter, adapter.m_interfaceName);
  }
  return std::make_shared<NetAdapterMacos>(adapter);
}

CFRef<SCNetworkInterfaceRef> NetTrackerUtils::CopyInterface(const quelt::PlatformString& name) {
  CFRef<CFArrayRef> interfaces(SCNetworkInterfaceCopyAll());
  if (!interfaces) {
    return {};
  }
  for (CFIndex i = 0; i < CFArrayGetCount(interfaces.Get()); ++i) {
    auto interface =
        static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(interfaces.Get(), i));
    CFStringRef bsdName = SCNetworkInterfaceGetBSDName(interface);
    if (bsdName != nullptr && quelt::PlatformStringCaseInsensitiveEquals(TextOf(bsdName), name)) {
      // The array lets go of its elements when `interfaces` is destroyed on return, so the
      // interface is retained first. The returned CFRef takes over that reference and releases it.
      CFRetain(interface);
      return CFRef<SCNetworkInterfaceRef>(interface);
    }
  }
  return {};
}

bool NetTrackerUtils::UpdateDeviceInfo(NetAdapterMacos& adapter,
                                       const quelt::PlatformString& name) {
  CFRef<SCNetworkInterfaceRef> interface = CopyInterface(name);
  return interface && UpdateDeviceInfo(adapter, interface.Get());
}

bool NetTrackerUtils::UpdateIpProperties(NetAdapterMacos& adapter,
                                         const quelt::PlatformString& name) {
  CFRef<SCNetworkInterfaceRef> interface = CopyInterface(name);
  return interface && UpdateIpProperties(adapter, interface.Get());
}

bool NetTrackerUtils::UpdateDeviceInfo(NetAdapterMacos& adapter, SCNetworkInterfaceRef interface) {
  // These four strings follow the Core Foundation Get rule: they belong to the interface and are
  // not released here. What the adapter keeps is their text.
  CFStringRef bsdName = SCNetworkInterfaceGetBSDName(interface);
  CFStringRef type = SCNetworkInterfaceGetInterfaceType(interface);
  CFStringRef hardware = SCNetworkInterfaceGetHardwareAddressString(interface);
  CFStringRef displayName = SCNetworkInterfaceGetLocalizedDisplayName(interface);
  if (bsdName == nullptr || type == nullptr || hardware == nullptr || displayName == nullptr) {
    return false;
  }
  NetAdapterIfMibType mibType = NetAdapterIfMibType::Unknown;
  const quelt::PlatformString typeText = TextOf(type);
  if (quelt::PlatformStringCaseInsensitiveEquals(typeText, "Ethernet")) {
    mibType = NetAdapterIfMibType::Ethernet;
  } else if (quelt::PlatformStringCaseInsensitiveEquals(typeText, "IEEE80211")) {
    mibType = NetAdapterIfMibType::Wireless;
  } else {
    // Any other type, such as "Bond", is no adapter.
    return false;
  }
  // Writing starts only here, after the last return of false. A new check belongs above this line,
  // or a rejected interface would leave the adapter half changed.
  adapter.m_type = mibType;
  // The system's own spelling is stored, not the caller's: a request for "EN7" leaves "en7" here,
  // and the registry search below uses it.
  adapter.m_interfaceName = TextOf(bsdName);
  adapter.m_permanentPhysAddr = TlmMakeFrom(TextOf(hardware));
  adapter.m_networkPhysAddr = adapter.m_permanentPhysAddr;
  adapter.m_description = TextOf(displayName);
  adapter.m_status = 1;
  CFRef<CFDictionaryRef> properties = CopyIORegistryProperties(adapter.m_interfaceName);
  // Model and maker are optional. Without a registry entry both become "Unknown", the same text
  // FirstString falls back to, and the reader still succeeds.
  if (properties) {
    adapter.m_model = GetModel(properties.Get());
    adapter.m_manufacturer = GetManufacturer(properties.Get());
  } else {
    adapter.m_model = "Unknown";
    adapter.m_manufacturer = "Unknown";
  }
  return true;
}

// Works in two steps: it finds the interface object by its BSD name, then looks among that
// object's parents for the device that carries the model and maker keys. An empty result means
// that one of the steps found nothing.
CFRef<CFDictionaryRef> NetTrackerUtils::CopyIORegistryProperties(
    const quelt::PlatformString& bsdName) {
  if (!m_registry) {
    return {};
  }
  std::unique_ptr<IORegistryItem> interface = m_registry->searchFor(
      ioEthernetInterfaceKey, [&bsdName](io_registry_entry_t, CFDictionaryRef properties) {
        // An entry without properties, or whose "BSD Name" is not a string, simply does not match.
        const auto name = properties != nullptr ? StringValue(properties, "BSD Name")
                                                : std::nullopt;
        return name && quelt::PlatformStringCaseInsensitiveEquals(*name, bsdName);
      });
  if (!interface) {
    return {};
  }
  std::unique_ptr<IORegistryItem> device =
      m_registry->searchForParent(interface->GetEntry(), &NetTrackerUtils::IsExpectedIODevice);
  if (!device || device->GetProperties() == nullptr) {
    return {};
  }
  // The registry's dictionaries are not changed after they are made: a reference is a copy.
  CFRetain(device->GetProperties());
  // The CFRef takes over the reference retained above, which keeps the dictionary alive after
  // `device` is destroyed on return.
  return CFRef<CFDictionaryRef>(device->GetProperties());
}

// Both keys of a pair are demanded, so model and maker come from the same device. A controller
// with "IOModel" but no "IOVendor" is refused.
bool NetTrackerUtils::IsExpectedIODevice(io_registry_entry_t entry, CFDictionaryRef properties) {
  if (properties == nullptr) {
    return false;
  }
  // Conformance includes subclasses, so a driver's own class derived from the controller class
  // passes as well.
  if (IOObjectConformsTo(entry, ioEthernetControllerKey)) {
    return HasKey(properties, "IOModel") && HasKey(properties, "IOVendor");
  }
  if (IOObjectConformsTo(entry, ioUsbHostDeviceKey)) {
    return HasKey(properties, "kUSBProductString") && HasKey(properties, "kUSBVendorString");
  }
  return false;
}

// The two keys match the two device kinds IsExpectedIODevice accepts, as do those in
// GetManufacturer. A new kind of device needs its keys in all three places.
quelt::PlatformString NetTrackerUtils::GetModel(CFDictionaryRef properties) {
  return FirstString(properties, {"IOModel", "kUSBProductString"});
}

quelt::PlatformString NetTrackerUtils::GetManufacturer(CFDictionaryRef properties) {
  return FirstString(properties, {"IOVendor", "kUSBVendorString"});
}

bool NetTrackerUtils::UpdateIpProperties(NetAdapterMacos& adapter,
                                         SCNetworkInterfaceRef interface) {
  CFStringRef bsdNameRef = SCNetworkInterfaceGetBSDName(interface);
  if (bsdNameRef == nullptr) {
    return false;
  }
  const quelt::PlatformString bsdName = TextOf(bsdNameRef);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  // The lists are replaced, not merged. Both failure returns lie above, so a failed read keeps the
  // old addresses.
  adapter.m_ipv4Addresses.clear();
  adapter.m_ipv6Addresses.clear();
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The list has an entry for each address, so one interface can appear several times. An entry
    // may have no address at all, which must be ruled out before its family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr ||
        !quelt::PlatformStringCaseInsensitiveEquals(entry->ifa_name, bsdName)) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::array<uint8_t, 4> octets{};
      std::memcpy(octets.data(), &address->sin_addr, 4);
      std::array<uint8_t, 4> mask{};
      // A netmask that is absent or of another family leaves the mask all zeros. For a /24 network
      // the copy gives {255, 255, 255, 0}.
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr,
                    4);
      }
      adapter.m_ipv4Addresses.push_back(MakeIpv4Addr(octets, mask));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      _NetIpv6Addr ipv6;
      // Only the 16 address bytes are kept; the scope id and the netmask are not carried over.
      std::memcpy(ipv6.m_address.data(), &address->sin6_addr, 16);
      adapter.m_ipv6Addresses.push_back(ipv6);
    }
  }
  // There is no return between getifaddrs and this call, so the list is freed on each path. The
  // addresses were copied, so nothing points into it afterwards.
  freeifaddrs(list);
  adapter.m_ipv4Enabled = IsProtocolEnabled(bsdName, kSCNetworkProtocolTypeIPv4);
  adapter.m_ipv6Enabled = IsProtocolEnabled(bsdName, kSCNetworkProtocolTypeIPv6);
  adapter.m_connected =
      IsLinkActive(bsdName) && (adapter.m_ipv4Enabled || adapter.m_ipv6Enabled);
  return true;
}

// The same rule as for m_connected in UpdateIpProperties, without an adapter; the two must stay in
// step. The order saves work, since an inactive link is settled without opening the preferences.
bool NetTrackerUtils::IsInterfaceConnected(const quelt::PlatformString& name) {
  return IsLinkActive(name) && (IsProtocolEnabled(name, kSCNetworkProtocolTypeIPv4) ||
                                IsProtocolEnabled(name, kSCNetworkProtocolTypeIPv6));
}

// Looks up the interface's link entry in the dynamic store, for en7 the key
// State:/Network/Interface/en7/Link. An interface without that entry counts as inactive.
bool NetTrackerUtils::IsLinkActive(const quelt::PlatformString& bsdName) {
  CFRef<CFStringRef> name(CreateCFStringFromString(bsdName));
  CFRef<CFStringRef> key(SCDynamicStoreKeyCreateNetworkInterfaceEntity(
      kCFAllocatorDefault, kSCDynamicStoreDomainState, name.Get(), kSCEntNetLink));
  CFRef<CFPropertyListRef> value(SCDynamicStoreCopyValue(m_store.Get(), key.Get()));
  if (!value || CFGetTypeID(value.Get()) != CFDictionaryGetTypeID()) {
    return false;
  }
  CFTypeRef active =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(value.Get()), kSCPropNetLinkActive);
  if (active == nullptr) {
    return false;
  }
  // The flag is accepted as a boolean or as a number, where 0 is inactive and anything else
  // active. Another type counts as inactive.
  if (CFGetTypeID(active) == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(active));
  }
  if (CFGetTypeID(active) == CFNumberGetTypeID()) {
    int64_t number = 0;
    return CFNumberGetValue(static_cast<CFNumberRef>(active), kCFNumberSInt64Type, &number) &&
           number != 0;
  }
  return false;
}

// True as soon as one network service on the interface has the protocol enabled. Several services
// can share an interface, so a disabled one does not end the search.
bool NetTrackerUtils::IsProtocolEnabled(const quelt::PlatformString& bsdName,
                                        CFStringRef protocolType) {
  CFRef<CFStringRef> prefsName(CreateCFStringFromString("tlm.netTrackerUtils.prefs"));
  // A preferences session goes on showing what it has read, so a new one is opened for each call
  // to see the present configuration.
  CFRef<SCPreferencesRef> prefs(SCPreferencesCreate(kCFAllocatorDefault, prefsName.Get(), nullptr));
  if (!prefs) {
    return false;
  }
  CFRef<CFArrayRef> services(SCNetworkServiceCopyAll(prefs.Get()));
  if (!services) {
    return false;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(services.Get()); ++i) {
    auto service = static_cast<SCNetworkServiceRef>(CFArrayGetValueAtIndex(services.Get(), i));
    SCNetworkInterfaceRef interface = SCNetworkServiceGetInterface(service);
    if (interface == nullptr) {
      QUELT_LOG_DEBUG(NetTrackerLog(), "SCNetworkInterfaceRef is NULL");
      // A service without an interface or a BSD name is passed over; the ones after it may still
      // match.
      continue;
    }
    CFStringRef name = SCNetworkInterfaceGetBSDName(interface);
    if (name == nullptr) {
      QUELT_LOG_DEBUG(NetTrackerLog(), "SCNetworkInterfaceBSDName is NULL");
      continue;
    }
    if (!quelt::PlatformStringCaseInsensitiveEquals(TextOf(name), bsdName)) {
      continue;
    }
    CFRef<SCNetworkProtocolRef> protocol(SCNetworkServiceCopyProtocol(service, protocolType));
    // A service that lacks this protocol gives no object, which counts as not enabled.
    if (protocol && SCNetworkProtocolGetEnabled(protocol.Get())) {
      return true;
    }
  }
  return false;
}

// Codes missing from the list, such as 3 or 13, give Unknown. The parameter is 64 bits wide so
// that a value like 2^32 also lands there; cut to 32 bits it would be 0 and read as None.
NetDot11SecurityStandard NetTrackerUtils::SecurityStandardFrom(int64_t security) {
  switch (security) {
    case 0:
      return NetDot11SecurityStandard::None;
    case 1:
      return NetDot11SecurityStandard::Wep;
    case 2:
      return NetDot11SecurityStandard::WpaPersonal;
    case 4:
      return NetDot11SecurityStandard::Wpa2Personal;
    case 6:
      return NetDot11SecurityStandard::DynamicWep;
    case 7:
      return NetDot11SecurityStandard::WpaEnterprise;
    case 9:
      return NetDot11SecurityStandard::Wpa2Enterprise;
    case 11:
      return NetDot11SecurityStandard::Wpa3Personal;
    case 12:
      // WPA3 enterprise: a standard without a name of its own.
      return static_cast<NetDot11SecurityStandard>(8);
    case 14:
      return NetDot11SecurityStandard::Owe;
    case 15:
      return NetDot11SecurityStandard::OweTransition;
    default:
      return NetDot11SecurityStandard::Unknown;
  }
}

// Code 0 is a known answer, None, while an empty result tells the caller to leave the adapter's
// mode alone.
std::optional<NetDot11Mode> NetTrackerUtils::ModeFrom(uint32_t phyMode) {
  switch (phyMode) {
    case 0:
      return NetDot11Mode::None;
    case 1:
      return NetDot11Mode::Dot11a;
    case 2:
      return NetDot11Mode::Dot11b;
    case 3:
      return NetDot11Mode::Dot11g;
    case 4:
      return NetDot11Mode::Dot11n;
    case 5:
      return NetDot11Mode::Dot11ac;
    case 6:
      return NetDot11Mode::Dot11ax;
    default:
      return std::nullopt;
  }
}

std::string NetTrackerUtils::CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  // This indexes the first byte to be left out, which exists because the text is longer than the
  // limit. With limit 31 and 30 letters before a two-byte character, byte 31 is that character's
  // second byte, so the cut moves back to 30.
  size_t end = limit;
  // Back over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end));
}

// Starts from the framework's record and lets the agent replace name and security separately; the
// adapter is written only once both are settled. A missing record is the only failure reported,
// since trouble with the agent still gives true.
bool NetTrackerUtils::UpdateDot11BasicProperties(NetAdapterMacos& adapter,
                                                 const quelt::PlatformString& name) {
  Dot11BasicProperties record{};
  CFRef<CFStringRef> interfaceName(CreateCFStringFromString(name));
  if (!GetDot11BasicPropertiesFor(interfaceName.Get(), &record)) {
    return false;
  }
  int64_t security = record.security;
  std::string ssid(record.ssid, strnlen(record.ssid, 32));
  if (m_userSessionMonitor) {
    if (m_userSessionMonitor->GetLocationServiceAuthorized()) {
      _IN_SESSION_DATA data;
      data.m_interfaceName = name;
      const TlmStatus status = m_userSessionMonitor->GetDot11InSessionProperty(data);
      if (status != TlmStatus::Success) {
        // The Wi-Fi framework's own values still describe the connection.
        QUELT_LOG_WARN(NetTrackerLog(), "Failed to get dot11 properties with error {}", status);
      } else {
        // An unknown security is no answer for it: the framework's stands.
        if (data.m_security != NetUserSessionMonitor::kUnknownSecurity) {
          security = data.m_security;
        }
        // The name is replaced even when the security was not: an answer with a name and an
        // unknown security pairs the agent's name with the framework's security.
        ssid = CutUtf8(data.m_ssid, kInSessionSsidBytes);
      }
    } else {
      QUELT_LOG_WARN(NetTrackerLog(),
                     "Bypass requesting the WiFi property from kv7orsku because location service "
                     "is not authorized.");
    }
  }
  adapter.m_dot11Ssid = ssid;
  adapter.m_dot11Channel = record.channel;
  adapter.m_dot11Frequency = static_cast<uint32_t>(record.frequencyKHz);
  // Converted only after the source is chosen, because framework and agent share one table of
  // codes.
  adapter.m_dot11SecurityStandard = SecurityStandardFrom(security);
  // A code without a mode leaves the earlier mode in place.
  if (auto mode = ModeFrom(record.phyMode)) {
    adapter.m_dot11Mode = *mode;
  }
  QUELT_LOG_INFO(NetTrackerLog(), "Dot11 ssid: {}", adapter.m_dot11Ssid);
  QUELT_LOG_INFO(NetTrackerLog(), "Dot11 security standard: {}", adapter.m_dot11SecurityStandard);
  return true;
}

bool NetTrackerUtils::UpdateDot11StatsProperties(NetAdapterMacos& adapter,
                                                 const quelt::PlatformString& name) {
  Dot11StatsProperties record{};
  CFRef<CFStringRef> interfaceName(CreateCFStringFromString(name));
  if (!GetDot11StatsPropertiesFor(interfaceName.Get(), &record)) {
    return false;
  }
  const auto quality = static_cast<uint32_t>(NetAdapter::QualityFromRssi(record.rssi));
  // One reading goes to the samplers of each forwarder. Without forwarders the loop does nothing,
  // and the adapter's current values below are still set.
  for (auto& [forwarder, stats] : adapter.m_forwarderStats) {
    stats.m_rssi.Append(record.rssi);
    stats.m_signalQuality.Append(quality);
    stats.m_dot11TxSpeed.Append(record.transmitRate);
    // The transmit rate is sampled for both directions.
    stats.m_dot11RxSpeed.Append(record.transmitRate);
  }
  adapter.m_dot11Rssi = record.rssi;
  adapter.m_dot11SignalQuality = quality;
  return true;
}

bool NetTrackerUtils::UpdateNetStatsProperties(NetAdapterMacos& adapter,
                                               const quelt::PlatformString& name) {
  auto row = ReadNetInterfaceRow(name);
  if (!row) {
    return false;
  }
  for (auto& [forwarder, stats] : adapter.m_forwarderStats) {
    // The steady clock does not jump when the wall clock is set, so the time between samples stays
    // true. Both byte counters of a forwarder share one time point.
    const auto now = std::chrono::steady_clock::now();
    stats.m_rxBytes.Add(row->m_receivedBytes, now);
    stats.m_txBytes.Add(row->m_sentBytes, now);
    stats.m_linkTxSpeed.Append(row->m_linkSpeed);
    stats.m_linkRxSpeed.Append(row->m_linkSpeed);
  }
  return true;
}

}  // namespace telemetry::macos
