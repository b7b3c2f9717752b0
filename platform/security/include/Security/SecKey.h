// Keys: creation, protection of data, signatures.
//
// Keys are NIST P-256 pairs (kSecAttrKeyTypeECSECPrimeRandom, 256 bits).
// Two algorithms exist:
//  - kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM:
//    ECIES with an ephemeral P-256 key, X9.63 KDF over SHA-256 and AES-GCM.
//    The stand-in always derives a 256-bit AES key. Protected data are the
//    ephemeral public point (65 bytes), the ciphertext and a 16-byte tag, so
//    a change to them or another key fails decryption.
//  - kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256: ECDSA over SHA-256
//    of the message, 64 bytes (r and s of 32 bytes each).
//
// SecKeyCreateRandomKey parameters: kSecAttrKeyType and kSecAttrKeySizeInBits
// (a CFNumber) are required; kSecAttrIsPermanent (kCFBooleanTrue) and
// kSecAttrLabel, at the top level or in kSecPrivateKeyAttrs, store the new
// key in the machine's key store under that label (see SecItem.h). A label
// that exists already gives errSecDuplicateItem and no key.
//
// Failures return NULL (false for SecKeyVerifySignature) and, when `error` is
// not NULL, a CFError of kCFErrorDomainOSStatus that the caller releases:
// errSecParam for an unsupported algorithm, a public key where the private
// one is needed or missing arguments; errSecDecode for malformed protected
// data; errSecAuthFailed for data not made with this key or changed;
// errSecVerifyFailed for a signature that does not match; the store's status
// codes (SecItem.h) for a permanent key.
//
// Thread safety: a SecKeyRef is immutable and may be used from any thread.
// Key bytes never leave the key object or the store's files and are never
// logged.
#pragma once

#include <Security/SecBase.h>
#include <Security/SecItem.h>

CF_EXTERN_C_BEGIN

typedef CFStringRef SecKeyAlgorithm;

extern const SecKeyAlgorithm kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256;

extern const CFStringRef kSecPrivateKeyAttrs;

CFTypeID SecKeyGetTypeID(void);

SecKeyRef SecKeyCreateRandomKey(CFDictionaryRef parameters, CFErrorRef* error);
// The public half of a key (a new object), or NULL.
SecKeyRef SecKeyCopyPublicKey(SecKeyRef key);

// With the private key or its public half.
CFDataRef SecKeyCreateEncryptedData(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef plaintext,
                                    CFErrorRef* error);
// With the private key.
CFDataRef SecKeyCreateDecryptedData(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef ciphertext,
                                    CFErrorRef* error);
// With the private key.
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign,
                                CFErrorRef* error);
// With the private key or its public half.
Boolean SecKeyVerifySignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef signedData,
                              CFDataRef signature, CFErrorRef* error);

CF_EXTERN_C_END
