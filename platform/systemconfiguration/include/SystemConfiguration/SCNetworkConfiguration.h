// The network configuration of the SystemConfiguration stand-in: preferences sessions, network
// services with their protocols, and network interfaces.
//
// Contract:
//  1. The interfaces of the configuration are the host's network interfaces (getifaddrs) that
//     have a configuration type: "IEEE80211" for a wireless one (/sys/class/net/<name>/wireless
//     or phy80211), "Bridge", "Bond" or "VLAN" where /sys says so, "Ethernet" for any other of
//     link type Ethernet, "PPP" for point-to-point links. The loopback and links of other types
//     have none and are left out. The control interface (systemconfiguration/Control.h) can give
//     an interface another type or display name, or take it out.
//  2. An interface's hardware address is its link address in lower-case hexadecimal pairs
//     joined by ":" (none for a link without one); its display name is the control interface's,
//     else "Wi-Fi" for IEEE80211 and the type's own name for the others.
//  3. Every interface of the configuration has one network service, unless the control
//     interface took it away. The service's identifier is made from the interface name alone,
//     so that it stays the same across processes and runs (an upper-case 8-4-4-4-12 hexadecimal
//     text). Its IPv4 protocol is enabled, its IPv6 protocol is enabled unless Linux disables
//     IPv6 on the interface (/proc/sys/net/ipv6/conf/<name>/disable_ipv6), unless the control
//     interface says otherwise.
//  4. Every call reads the host afresh; the objects it returns are snapshots of that moment.
//     Objects are CoreFoundation objects: a "Copy" or "Create" result is released with
//     CFRelease, a "Get" result lives as long as the object it came from.
//  5. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

typedef const struct __SCPreferences* SCPreferencesRef;
typedef const struct __SCNetworkService* SCNetworkServiceRef;
typedef const struct __SCNetworkInterface* SCNetworkInterfaceRef;
typedef const struct __SCNetworkProtocol* SCNetworkProtocolRef;

// A session of the network preferences; NULL for a NULL name. `prefsID` is accepted and
// ignored: there is one configuration.
CF_EXPORT SCPreferencesRef SCPreferencesCreate(CFAllocatorRef allocator, CFStringRef name,
                                               CFStringRef prefsID);

// Every network service, in the order of the interfaces' indexes; never NULL for a session.
CF_EXPORT CFArrayRef SCNetworkServiceCopyAll(SCPreferencesRef prefs);
// The service with that identifier, or NULL.
CF_EXPORT SCNetworkServiceRef SCNetworkServiceCopy(SCPreferencesRef prefs, CFStringRef serviceID);
CF_EXPORT CFStringRef SCNetworkServiceGetServiceID(SCNetworkServiceRef service);
CF_EXPORT SCNetworkInterfaceRef SCNetworkServiceGetInterface(SCNetworkServiceRef service);
// The service's protocol of that type (kSCNetworkProtocolTypeIPv4 or ...IPv6), or NULL.
CF_EXPORT SCNetworkProtocolRef SCNetworkServiceCopyProtocol(SCNetworkServiceRef service,
                                                            CFStringRef protocolType);
CF_EXPORT Boolean SCNetworkProtocolGetEnabled(SCNetworkProtocolRef protocol);

// Every interface of the configuration, in the order of their indexes.
CF_EXPORT CFArrayRef SCNetworkInterfaceCopyAll(void);
CF_EXPORT CFStringRef SCNetworkInterfaceGetBSDName(SCNetworkInterfaceRef interface);
CF_EXPORT CFStringRef SCNetworkInterfaceGetInterfaceType(SCNetworkInterfaceRef interface);
// NULL for a link without a hardware address.
CF_EXPORT CFStringRef SCNetworkInterfaceGetHardwareAddressString(SCNetworkInterfaceRef interface);
CF_EXPORT CFStringRef SCNetworkInterfaceGetLocalizedDisplayName(SCNetworkInterfaceRef interface);

CF_EXTERN_C_END
