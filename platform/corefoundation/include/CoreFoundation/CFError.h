// Error objects, as property-list functions report them.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFError* CFErrorRef;
typedef CFStringRef CFErrorDomain;

CF_EXPORT const CFErrorDomain kCFErrorDomainCocoa;

// Codes of kCFErrorDomainCocoa used by the property-list functions.
enum {
  kCFPropertyListReadCorruptError = 3840,
  kCFPropertyListReadStreamError = 3842,
  kCFPropertyListWriteStreamError = 3851,
};

CF_EXPORT CFTypeID CFErrorGetTypeID(void);
CF_EXPORT CFErrorDomain CFErrorGetDomain(CFErrorRef error);
CF_EXPORT CFIndex CFErrorGetCode(CFErrorRef error);
CF_EXPORT CFStringRef CFErrorCopyDescription(CFErrorRef error);

CF_EXTERN_C_END
