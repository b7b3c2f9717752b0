// Code objects and their validity: the stand-in of code signing.
//
// Linux has no code signatures. A file counts as validly signed when it is
// trusted as described here, and never otherwise:
//  1. The path is absolute, names a regular file, and no component of it is
//     a symbolic link.
//  2. Every folder from "/" down to the file belongs to root and nobody else
//     can write it (a folder with the sticky bit, such as /tmp, is allowed).
//  3. The file belongs to root and neither its group nor others can write it.
//  4. When the machine's allow-list exists ("/Library/Security/TrustedCodeDigests"
//     through the fixed-path helper; itself held to rules 1 to 3), the SHA-256
//     digest of the file's content is on it: one digest per line in 64
//     hexadecimal digits, optionally followed by white space and anything
//     else; '#' starts a comment line. A list that exists but cannot be
//     trusted or read trusts nothing.
// The requirement's text is kept but not interpreted: the rules above stand
// for the certificate chain the platform would check.
//
// SecStaticCodeCreateWithPath needs an existing file (errSecCSStaticCodeNotFound
// otherwise) and checks nothing else; SecStaticCodeCheckValidity applies the
// rules on every call and returns errSecSuccess, errSecCSUnsigned (rules 1 to
// 3), errSecCSReqFailed (rule 4), errSecCSSignatureNotVerifiable (an allow-list
// that cannot be trusted), errSecCSStaticCodeNotFound (the file is gone) or
// errSecCSInvalidObjectRef (a missing argument).
//
// Signing information (kSecCSSigningInformation) of a trusted file holds
// kSecCodeInfoTimestamp (a CFDate) when a signing time was given for its path
// through the control interface (security/Control.h); the running program's
// own static code (SecCodeCopySelf, SecCodeCopyStaticCode) also holds
// kSecCodeInfoEntitlementsDict when entitlements were given there or in the
// program's trusted entitlements file (see security/Control.h). Signing
// information of an untrusted file is an empty dictionary, as for unsigned
// code on the platform.
//
// Thread safety: code objects are immutable; every function may be called
// from any thread.
#pragma once

#include <Security/SecBase.h>

CF_EXTERN_C_BEGIN

typedef uint32_t SecCSFlags;
enum {
  kSecCSDefaultFlags = 0,
  kSecCSCheckAllArchitectures = 1u << 0,
  kSecCSSigningInformation = 1u << 1,
};

enum {
  errSecCSInvalidObjectRef = -67071,
  errSecCSStaticCodeNotFound = -67068,
  errSecCSUnsigned = -67062,
  errSecCSSignatureNotVerifiable = -67060,
  errSecCSReqInvalid = -67052,
  errSecCSReqFailed = -67050,
};

extern const CFStringRef kSecCodeInfoTimestamp;
extern const CFStringRef kSecCodeInfoEntitlementsDict;

// Static code and running code share one type, as on the platform.
CFTypeID SecCodeGetTypeID(void);
CFTypeID SecStaticCodeGetTypeID(void);
CFTypeID SecRequirementGetTypeID(void);

// The running program.
OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self);
// The file the running code was started from.
OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecCSFlags flags, SecStaticCodeRef* staticCode);
// A file URL (CFURLCreateWithFileSystemPath).
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
// Any non-empty text; errSecCSReqInvalid for empty text.
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement);
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags,
                                    SecRequirementRef requirement);
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information);

CF_EXTERN_C_END
