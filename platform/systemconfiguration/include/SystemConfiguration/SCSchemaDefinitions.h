// The names of the dynamic store's domains, entities and properties that this system reads, and
// of the network configuration's interface and protocol types.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

// Domains and entities of dynamic-store keys: "State:", "Setup:"; "Link", "IPv4", "IPv6".
CF_EXPORT const CFStringRef kSCDynamicStoreDomainState;
CF_EXPORT const CFStringRef kSCDynamicStoreDomainSetup;
CF_EXPORT const CFStringRef kSCEntNetLink;
CF_EXPORT const CFStringRef kSCEntNetIPv4;
CF_EXPORT const CFStringRef kSCEntNetIPv6;

// Properties of the Link entity: "Active" (a boolean).
CF_EXPORT const CFStringRef kSCPropNetLinkActive;
// Properties of the IPv4 entity: "Addresses", "SubnetMasks" (arrays of texts, one per address),
// and of a service's IPv4 setup, "ConfigMethod" ("DHCP").
CF_EXPORT const CFStringRef kSCPropNetIPv4Addresses;
CF_EXPORT const CFStringRef kSCPropNetIPv4SubnetMasks;
CF_EXPORT const CFStringRef kSCPropNetIPv4ConfigMethod;
CF_EXPORT const CFStringRef kSCValNetIPv4ConfigMethodDHCP;
// Properties of the IPv6 entity: "Addresses" (texts), "PrefixLength" (numbers, one per
// address), and of a service's IPv6 setup, "ConfigMethod" ("Automatic").
CF_EXPORT const CFStringRef kSCPropNetIPv6Addresses;
CF_EXPORT const CFStringRef kSCPropNetIPv6PrefixLength;
CF_EXPORT const CFStringRef kSCPropNetIPv6ConfigMethod;
CF_EXPORT const CFStringRef kSCValNetIPv6ConfigMethodAutomatic;

// Interface types: "Ethernet", "IEEE80211" (Wi-Fi), "Bridge", "Bond", "VLAN", "PPP".
CF_EXPORT const CFStringRef kSCNetworkInterfaceTypeEthernet;
CF_EXPORT const CFStringRef kSCNetworkInterfaceTypeIEEE80211;
CF_EXPORT const CFStringRef kSCNetworkInterfaceTypeBridge;
CF_EXPORT const CFStringRef kSCNetworkInterfaceTypeBond;
CF_EXPORT const CFStringRef kSCNetworkInterfaceTypeVLAN;
CF_EXPORT const CFStringRef kSCNetworkInterfaceTypePPP;

// Protocol types of a network service: "IPv4", "IPv6".
CF_EXPORT const CFStringRef kSCNetworkProtocolTypeIPv4;
CF_EXPORT const CFStringRef kSCNetworkProtocolTypeIPv6;

CF_EXTERN_C_END
