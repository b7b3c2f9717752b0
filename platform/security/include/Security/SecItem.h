// Items of the machine's key store: lookup and deletion of keys.
//
// The stand-in's store holds keys only (kSecClassKey), each a private P-256
// key named by its label (kSecAttrLabel); SecKeyCreateRandomKey adds them.
//
// Queries (a dictionary of these keys, other keys are ignored):
//   kSecClass           required, kSecClassKey
//   kSecAttrLabel       optional CFString: only the key of that label
//   kSecAttrKeyClass    optional: kSecAttrKeyClassPrivate matches the stored
//                       keys, kSecAttrKeyClassPublic none
//   kSecAttrKeyType     optional: kSecAttrKeyTypeECSECPrimeRandom
//   kSecMatchLimit      kSecMatchLimitOne (the default) or kSecMatchLimitAll
//   kSecReturnRef       kCFBooleanTrue: return the SecKeyRef
//   kSecReturnAttributes kCFBooleanTrue: return a dictionary of kSecClass,
//                       kSecAttrLabel, kSecAttrKeyClass, kSecAttrKeyType and
//                       kSecAttrKeySizeInBits; with kSecReturnRef as well it
//                       also holds the key under kSecValueRef
// With kSecMatchLimitAll the result is a CFArray of such results, in no
// particular order; with kSecMatchLimitOne it is one of them.
//
// Status: errSecSuccess; errSecItemNotFound when nothing matches;
// errSecParam for a malformed query; errSecInvalidKeychain when the store's
// folder or a key file is not root's alone (nothing is read or changed then);
// errSecDecode for a key file that does not parse; errSecIO otherwise.
//
// Thread safety: any thread; each call reads the store afresh. Nothing is
// ever logged.
#pragma once

#include <Security/SecBase.h>

CF_EXTERN_C_BEGIN

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassKey;
extern const CFStringRef kSecAttrLabel;
extern const CFStringRef kSecAttrKeyClass;
extern const CFStringRef kSecAttrKeyClassPrivate;
extern const CFStringRef kSecAttrKeyClassPublic;
extern const CFStringRef kSecAttrKeyType;
extern const CFStringRef kSecAttrKeyTypeECSECPrimeRandom;
extern const CFStringRef kSecAttrKeySizeInBits;
extern const CFStringRef kSecAttrIsPermanent;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;
extern const CFStringRef kSecMatchLimitAll;
extern const CFStringRef kSecReturnRef;
extern const CFStringRef kSecReturnAttributes;
extern const CFStringRef kSecValueRef;

// Finds what the query matches; `result` (may be NULL) receives an object the
// caller releases.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
// Deletes every key the query matches (kSecMatchLimit and kSecReturn... are
// ignored).
OSStatus SecItemDelete(CFDictionaryRef query);

CF_EXTERN_C_END
