// Base types and status codes of the Security stand-in.
//
// Only the subset that this system calls exists. Status values are those the
// platform documents for the same names; functions report them as OSStatus
// or inside a CFError of the domain kCFErrorDomainOSStatus.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

typedef int32_t OSStatus;

typedef struct __SecKey* SecKeyRef;
typedef struct __SecCode* SecCodeRef;
typedef const struct __SecCode* SecStaticCodeRef;
typedef struct __SecRequirement* SecRequirementRef;

enum {
  errSecSuccess = 0,
  errSecUnimplemented = -4,
  errSecIO = -36,
  errSecParam = -50,
  errSecAllocate = -108,
  errSecInternalComponent = -2070,
  errSecAuthFailed = -25293,
  errSecNoSuchKeychain = -25294,
  errSecInvalidKeychain = -25295,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecDecode = -26275,
  errSecVerifyFailed = -67808,
};

CF_EXTERN_C_END
