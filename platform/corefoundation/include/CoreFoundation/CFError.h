// Error objects, as property-list functions report them.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFError* CFErrorRef;
typedef CFStringRef CFErrorDomain;

CF_EXPORT const CFErrorDomain kCFErrorDomainCocoa;
// Errors whose code is a status of the platform's C interfaces (the Security framework's).
CF_EXPORT const CFErrorDomain kCFErrorDomainOSStatus;

// Codes of kCFErrorDomainCocoa used by the property-list functions.
enum {
  kCFPropertyListReadCorruptError = 3840,
  kCFPropertyListReadStreamError = 3842,
  kCFPropertyListWriteStreamError = 3851,
};

CF_EXPORT CFTypeID CFErrorGetTypeID(void);
// A new error of that domain and code, described as "The operation couldn't be completed.
// (<domain> error <code>.)". userInfo is not kept (may be NULL).
CF_EXPORT CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFErrorDomain domain, CFIndex code,
                                   CFDictionaryRef userInfo);
CF_EXPORT CFErrorDomain CFErrorGetDomain(CFErrorRef error);
CF_EXPORT CFIndex CFErrorGetCode(CFErrorRef error);
CF_EXPORT CFStringRef CFErrorCopyDescription(CFErrorRef error);

CF_EXTERN_C_END
