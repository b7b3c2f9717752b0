// Fixed-offset time zones.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDate.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFTimeZone* CFTimeZoneRef;

CF_EXPORT CFTypeID CFTimeZoneGetTypeID(void);
// The zone offset seconds east of GMT; NULL for more than 18 hours either way.
CF_EXPORT CFTimeZoneRef CFTimeZoneCreateWithTimeIntervalFromGMT(CFAllocatorRef allocator,
                                                                CFTimeInterval interval);

CF_EXTERN_C_END
