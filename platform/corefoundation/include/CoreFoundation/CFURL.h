// File URLs, as far as they name a file for a read stream.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFURL* CFURLRef;

typedef CFIndex CFURLPathStyle;
enum {
  kCFURLPOSIXPathStyle = 0,
};

CF_EXPORT CFTypeID CFURLGetTypeID(void);
// The path is kept as given; NULL for another path style or an empty path.
CF_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                                 CFURLPathStyle pathStyle, Boolean isDirectory);

// Copies the URL's path with a terminating zero; false when it does not fit into maxBufLen
// bytes. resolveAgainstBase has no effect: the stand-in's URLs have no base.
CF_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                                   UInt8* buffer, CFIndex maxBufLen);

CF_EXTERN_C_END
