// The SystemConfiguration stand-in: the dynamic store's console user, computer name and network
// state, the notifications of changed keys, and the network configuration
// (SCNetworkConfiguration.h).
//
// Contract:
//  1. A store is a CoreFoundation object (CFRelease it). It keeps its context's info (through
//     the context's retain and release) for as long as it lives.
//  2. The console user is the user of the active session on seat0 as the Linux login manager
//     records it ("ACTIVE_UID=" in /run/systemd/seats/seat0, a fixed path: TLM_ROOT moves it),
//     by its account name, unless the control interface (systemconfiguration/Control.h) gives
//     another. NULL when nobody is at the console. `uid` and `gid` (may be NULL) receive the
//     user's ids, or are left alone.
//  3. The computer name is the control interface's name, else the kernel's host name; NULL
//     when neither exists. `nameEncoding` (may be NULL) receives kCFStringEncodingUTF8.
//  4. A NULL store is accepted by both copy functions, as on the platform.
//  5. SCDynamicStoreSetNotificationKeys makes the store watch `keys` (exact) and the keys that
//     match one of `patterns` (POSIX extended regular expressions, matched against the whole
//     key), replacing what it watched before; either may be NULL. False, and nothing changed,
//     for an element that is not a string or a pattern that does not compile.
//  6. A watched key changes when the control interface says so: the console-user key at every
//     SetConsoleUser, and whenever a change of the seat record changes the console user (the
//     record's folder is watched, or the nearest folder above it while it does not exist); other
//     keys through NotifyKeysChanged.
//  7. A store's changes are called out through its run-loop source
//     (SCDynamicStoreCreateRunLoopSource; one per store while it lives, the same object again):
//     on the thread of a run loop that the source is in, the store's callout gets the keys that
//     changed since its last call, each once, in the order they first changed. Changes wait
//     while the source is in no run loop. A store without a callout is never called.
//  8. The network state keys, read from the host at every SCDynamicStoreCopyValue (getifaddrs,
//     /sys/class/net, the network configuration of SCNetworkConfiguration.h), each a dictionary:
//       "State:/Network/Interface/<name>/Link"   {"Active": link up and running} for every
//                                                 interface but the loopback;
//       "State:/Network/Interface/<name>/IPv4"   {"Addresses": [...], "SubnetMasks": [...]}
//                                                 while it has IPv4 addresses and its link is
//                                                 up and running (the loopback: always);
//       "State:/Network/Interface/<name>/IPv6"   {"Addresses": [...], "PrefixLength": [...]}
//                                                 the same for its IPv6 addresses (without
//                                                 zone). A link that loses its carrier or is
//                                                 set down loses them, static addresses kept by
//                                                 the kernel or not, as on the platform;
//       "Setup:/Network/Service/<id>/IPv4"       {"ConfigMethod": "DHCP"} and
//       "Setup:/Network/Service/<id>/IPv6"       {"ConfigMethod": "Automatic"} for every
//                                                 service, with "__INACTIVE__": 1 while the
//                                                 protocol is disabled.
//     Addresses are listed in the kernel's order. Any other key has no value (NULL).
//  9. A network key changes when its value does, also when it appears or goes: from the first
//     SCDynamicStoreSetNotificationKeys of any store that names a key or pattern under
//     "State:/Network/" or "Setup:/Network/", a thread follows the kernel's routing-socket
//     messages of links and addresses and tells the watching stores of every key whose value
//     differs from the one it last saw. A change made through the control interface is told
//     before the control call returns.
// 10. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SCNetworkConfiguration.h>
#include <SystemConfiguration/SCSchemaDefinitions.h>
#include <sys/types.h>

CF_EXTERN_C_BEGIN

typedef const struct __SCDynamicStore* SCDynamicStoreRef;

typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} SCDynamicStoreContext;

typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changedKeys,
                                       void* info);

CF_EXPORT CFTypeID SCDynamicStoreGetTypeID(void);
// NULL for a NULL name.
CF_EXPORT SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name,
                                                 SCDynamicStoreCallBack callout,
                                                 SCDynamicStoreContext* context);
CF_EXPORT CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef store, uid_t* uid,
                                                    gid_t* gid);
CF_EXPORT CFStringRef SCDynamicStoreCopyComputerName(SCDynamicStoreRef store,
                                                     CFStringEncoding* nameEncoding);

// "State:/Users/ConsoleUser".
CF_EXPORT CFStringRef SCDynamicStoreKeyCreateConsoleUser(CFAllocatorRef allocator);
CF_EXPORT Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys,
                                                    CFArrayRef patterns);
// The value under `key` now (a dictionary the caller releases), or NULL (rule 8).
CF_EXPORT CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key);
// "<domain>/Network/Interface/<ifname>/<entity>" and "<domain>/Network/Service/<serviceID>/<entity>"
// (the domain is "State:" or "Setup:").
CF_EXPORT CFStringRef SCDynamicStoreKeyCreateNetworkInterfaceEntity(CFAllocatorRef allocator,
                                                                    CFStringRef domain,
                                                                    CFStringRef ifname,
                                                                    CFStringRef entity);
CF_EXPORT CFStringRef SCDynamicStoreKeyCreateNetworkServiceEntity(CFAllocatorRef allocator,
                                                                  CFStringRef domain,
                                                                  CFStringRef serviceID,
                                                                  CFStringRef entity);
CF_EXPORT CFRunLoopSourceRef SCDynamicStoreCreateRunLoopSource(CFAllocatorRef allocator,
                                                               SCDynamicStoreRef store,
                                                               CFIndex order);

CF_EXTERN_C_END
