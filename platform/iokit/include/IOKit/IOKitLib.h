// The IOKit stand-in: the part of the I/O registry that this system reads.
//
// Contract:
//  1. The registry holds entries, each with one or more class names (most derived first, so an
//     entry matches a search for any class it derives from), a properties dictionary, an
//     optional parent in the service plane and an optional path. On Linux, two kinds of entry
//     come from the kernel's /sys on every query: the device-tree root "IODeviceTree:/" (from the
//     firmware tables under class/dmi/id), one "IOMedia" entry per block device and partition
//     and one "IOBlockStorageDriver" per block device with its statistics (under block/), one
//     "IOPCIDevice" per PCI function (bus/pci/devices/), one "AppleSmartBattery" per battery
//     (class/power_supply/) and one "IOEthernetInterface" per Ethernet-type link with its
//     controller and USB device (class/net/); src/sysEntries.h has their properties. The rest
//     is given through the control interface (iokit/Control.h).
//  2. Objects (entries and iterators) are reference counted: every function that hands one out
//     gives the caller a reference, released with IOObjectRelease. An entry removed from the
//     registry stays readable while references to it remain.
//  3. IOServiceGetMatchingServices consumes one reference of the matching dictionary (as on the
//     platform) and iterates the matching entries in the order they were registered.
//  4. Only the service plane has parents; the main and the older master port are both
//     accepted (MACH_PORT_NULL too).
//  5. A service with a user client can be opened (IOServiceOpen) for a connection, an object of
//     its own that IOServiceClose ends; its methods are called through IOConnectCallMethod and
//     IOConnectCallStructMethod. The only such service is the system management controller
//     ("AppleSMC"), present while the control interface gives it keys (iokit/Control.h); its
//     user client must be opened (method 0) before its structure method 2 answers, and is
//     closed with method 1.
//  6. Every function may be called from any thread.
//  7. USB devices and their interfaces come from /sys too (bus/usb/devices: "IOUSBDevice" and,
//     below each in the service plane, one "IOUSBInterface" per interface), and with the PCI
//     functions they stay registered from one query to the next: every query of a class they
//     can match, and every kernel uevent of their bus (a netlink listener that the first
//     notification port starts), compares them with /sys. An entry whose folder went away, or
//     whose properties changed, is terminated; a new or changed one is registered anew.
//  8. Matching notifications ("IOServiceMatched", "IOServiceTerminate") are delivered through a
//     notification port's run-loop source, on the thread of the run loop that runs it: each time
//     an entry of the class is registered (or terminated), by a /sys comparison of rule 7 or
//     through the control interface, the entry is queued on the notification's iterator and the
//     callback is called once the loop performs the source, with the iterator that holds what
//     came since it was last read; of what is due at once, terminations are called first. A
//     matched notification's iterator holds, when it is made, the
//     entries that match already; reading them to the end arms it. Releasing the iterator ends
//     the notification; destroying the port ends all of its notifications (their iterators
//     still need releasing) and disposes of its source. A callback may run on the loop's thread
//     while the port is being destroyed on another; it then finds nothing more to read.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;
typedef mach_port_t task_port_t;
typedef char io_name_t[128];
typedef char io_string_t[512];
typedef UInt32 IOOptionBits;
typedef int boolean_t;

#define MACH_PORT_NULL ((mach_port_t)0)
#define IO_OBJECT_NULL ((io_object_t)0)
#define KERN_SUCCESS 0

enum {
  kIOReturnSuccess = 0,
  kIOReturnError = (int)0xe00002bc,
  kIOReturnNoMemory = (int)0xe00002bd,
  kIOReturnNoDevice = (int)0xe00002c0,
  kIOReturnBadArgument = (int)0xe00002c2,
  kIOReturnUnsupported = (int)0xe00002c7,
  kIOReturnNotOpen = (int)0xe00002cd,
  kIOReturnNotFound = (int)0xe00002f0,
};

#define kIOServicePlane "IOService"
#define kIODeviceTreePlane "IODeviceTree"
#define kIOProviderClassKey "IOProviderClass"

#define kIOMatchedNotification "IOServiceMatched"
#define kIOTerminatedNotification "IOServiceTerminate"

CF_EXPORT const mach_port_t kIOMainPortDefault;
CF_EXPORT const mach_port_t kIOMasterPortDefault;

// A new matching dictionary {"IOProviderClass": name}; NULL for a null name.
CF_EXPORT CFMutableDictionaryRef IOServiceMatching(const char* name);
CF_EXPORT kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort,
                                                     CFDictionaryRef matching,
                                                     io_iterator_t* existing);
// The first matching entry (a new reference), or IO_OBJECT_NULL; consumes one reference of the
// matching dictionary.
CF_EXPORT io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);
// The next entry (a new reference), or IO_OBJECT_NULL after the last.
CF_EXPORT io_object_t IOIteratorNext(io_iterator_t iterator);

CF_EXPORT kern_return_t IOObjectRetain(io_object_t object);
CF_EXPORT kern_return_t IOObjectRelease(io_object_t object);

// A mutable copy of the entry's properties that the caller releases.
CF_EXPORT kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry,
                                                          CFMutableDictionaryRef* properties,
                                                          CFAllocatorRef allocator,
                                                          IOOptionBits options);
// kIOReturnNoDevice (and IO_OBJECT_NULL) when the entry has no parent in the plane.
CF_EXPORT kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry,
                                                      const char* plane,
                                                      io_registry_entry_t* parent);
// The entry's children (or parents) in the plane, in the order they were registered; only the
// service plane has them (kIOReturnBadArgument for another plane or what is not an entry).
CF_EXPORT kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry,
                                                        const char* plane,
                                                        io_iterator_t* iterator);
CF_EXPORT kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry,
                                                         const char* plane,
                                                         io_iterator_t* iterator);
// Whether the entry is of the class or derives from it (one of its class names); false for
// anything that is not an entry.
CF_EXPORT boolean_t IOObjectConformsTo(io_object_t object, const char* className);

// The entry registered under the path, or IO_OBJECT_NULL.
CF_EXPORT io_registry_entry_t IORegistryEntryFromPath(mach_port_t mainPort, const char* path);

// The calling task (on the platform declared by the Mach headers that IOKitLib.h includes).
CF_EXPORT mach_port_t mach_task_self(void);

// A connection to the service's user client (rule 5): kIOReturnUnsupported for a service
// without one, kIOReturnBadArgument for what is not a service.
CF_EXPORT kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                                      io_connect_t* connect);
CF_EXPORT kern_return_t IOServiceClose(io_connect_t connect);
CF_EXPORT kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector,
                                            const uint64_t* input, uint32_t inputCount,
                                            const void* inputStruct, size_t inputStructSize,
                                            uint64_t* output, uint32_t* outputCount,
                                            void* outputStruct, size_t* outputStructSize);
CF_EXPORT kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector,
                                                  const void* inputStruct, size_t inputStructSize,
                                                  void* outputStruct, size_t* outputStructSize);

// Notification ports and matching notifications (rule 8).
typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);

// A new port; NULL when it cannot be made.
CF_EXPORT IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort);
// Ends the port's notifications and disposes of its run-loop source.
CF_EXPORT void IONotificationPortDestroy(IONotificationPortRef notify);
// The port's source (owned by the port; add it to a run loop to receive the callbacks).
CF_EXPORT CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// Consumes one reference of the matching dictionary. kIOReturnBadArgument for another
// notification type or a missing argument; kIOReturnError while matching fails
// (iokit/Control.h).
CF_EXPORT kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                                         const char* notificationType,
                                                         CFDictionaryRef matching,
                                                         IOServiceMatchingCallback callback,
                                                         void* refCon,
                                                         io_iterator_t* notification);

CF_EXTERN_C_END
