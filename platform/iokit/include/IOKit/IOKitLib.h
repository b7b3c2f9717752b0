// The IOKit stand-in: the part of the I/O registry that this system reads.
//
// Contract:
//  1. The registry holds entries, each with one or more class names (most derived first, so an
//     entry matches a search for any class it derives from), a properties dictionary, an
//     optional parent in the service plane and an optional path. On Linux, two kinds of entry
//     come from the kernel's /sys on every query: the device-tree root "IODeviceTree:/" (from the
//     firmware tables under class/dmi/id) and one "IOMedia" entry per block device and
//     partition (under block/); the rest is given through the control interface
//     (iokit/Control.h).
//  2. Objects (entries and iterators) are reference counted: every function that hands one out
//     gives the caller a reference, released with IOObjectRelease. An entry removed from the
//     registry stays readable while references to it remain.
//  3. IOServiceGetMatchingServices consumes one reference of the matching dictionary (as on the
//     platform) and iterates the matching entries in the order they were registered.
//  4. Only the service plane has parents; the main and the older master port are both
//     accepted (MACH_PORT_NULL too).
//  5. Every function may be called from any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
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
  kIOReturnNotFound = (int)0xe00002f0,
};

#define kIOServicePlane "IOService"
#define kIODeviceTreePlane "IODeviceTree"
#define kIOProviderClassKey "IOProviderClass"

CF_EXPORT const mach_port_t kIOMainPortDefault;
CF_EXPORT const mach_port_t kIOMasterPortDefault;

// A new matching dictionary {"IOProviderClass": name}; NULL for a null name.
CF_EXPORT CFMutableDictionaryRef IOServiceMatching(const char* name);
CF_EXPORT kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort,
                                                     CFDictionaryRef matching,
                                                     io_iterator_t* existing);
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
// Whether the entry is of the class or derives from it (one of its class names); false for
// anything that is not an entry.
CF_EXPORT boolean_t IOObjectConformsTo(io_object_t object, const char* className);

// The entry registered under the path, or IO_OBJECT_NULL.
CF_EXPORT io_registry_entry_t IORegistryEntryFromPath(mach_port_t mainPort, const char* path);

CF_EXTERN_C_END
