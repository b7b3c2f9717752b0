// The HID event system's client functions, as the IOKit stand-in provides them. The platform
// offers these without a header of its own, so the code that calls them declares them itself,
// with the same declarations; a test that includes both headers checks that they agree.
//
// Contract:
//  1. IOHIDEventSystemClientCreate gives a client (released with CFRelease) whose services are
//     those of the control interface (iokit/Control.h, SetHIDServices) when it was created.
//  2. IOHIDEventSystemClientCopyServices gives them as an array the caller releases (NULL for a
//     NULL client); IOHIDServiceClientCopyProperty a property (only "Product") or NULL;
//     IOHIDServiceClientCopyEvent the service's current temperature event for the type 15 or
//     NULL; IOHIDEventGetFloatValue its temperature for the field 0xF0000, 0 for another field.
//  3. Every copied object is released with CFRelease. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

typedef struct __IOHIDEventSystemClient* IOHIDEventSystemClientRef;
typedef struct __IOHIDServiceClient* IOHIDServiceClientRef;
typedef struct __IOHIDEvent* IOHIDEventRef;

IOHIDEventSystemClientRef IOHIDEventSystemClientCreate(CFAllocatorRef allocator);
CFArrayRef IOHIDEventSystemClientCopyServices(IOHIDEventSystemClientRef client);
CFTypeRef IOHIDServiceClientCopyProperty(IOHIDServiceClientRef service, CFStringRef key);
IOHIDEventRef IOHIDServiceClientCopyEvent(IOHIDServiceClientRef service, int64_t type,
                                          int32_t options, int64_t timestamp);
double IOHIDEventGetFloatValue(IOHIDEventRef event, int32_t field);

CF_EXTERN_C_END
