// Elliptic-curve keys of the key store and the operations made with them,
// over OpenSSL's libcrypto.
//
// Every key is a NIST P-256 key pair (or only its public half):
//  - Protection is ECIES: an ephemeral P-256 key agrees a secret with the
//    key's public half, ANSI X9.63 KDF with SHA-256 stretches it (the
//    ephemeral public point as shared info) into an AES-256 key and a 16-byte
//    nonce, and AES-256-GCM seals the data. Protected data read
//      ephemeral point (65 bytes, uncompressed) | ciphertext | tag (16 bytes)
//    so any change to them, and any other key, fails authentication.
//  - Signatures are ECDSA over SHA-256 of the message, written as the raw
//    pair r | s of 32 bytes each (64 bytes in all).
//
// An EcKey is an immutable value that shares its libcrypto object; copies
// may be used from several threads at once.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fault.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace platform::security {

// Allocator that wipes memory before giving it back, for key bytes and
// recovered secrets.
template <typename T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) {}  // NOLINT
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CleansingAllocator<U>&) const {
    return true;
  }
};

using Bytes = std::vector<uint8_t>;
using SecretBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kPointSize = 65;      // uncompressed P-256 point
inline constexpr size_t kTagSize = 16;        // GCM tag
inline constexpr size_t kSignatureSize = 64;  // r | s
inline constexpr size_t kScalarSize = 32;     // private scalar
inline constexpr size_t kExportSize = kScalarSize + kPointSize;

class EcKey {
 public:
  EcKey() = default;  // no key

  // A new random key pair.
  static Result<EcKey> Generate();
  // A key pair from what ExportPrivate wrote: the private scalar (32 bytes,
  // big-endian) followed by the public point (65 bytes, uncompressed).
  // Anything that is not a P-256 key pair gives kCorrupt.
  static Result<EcKey> ImportPrivate(ByteView bytes);

  bool empty() const { return !m_key; }
  bool IsPrivate() const { return m_private; }

  // The key pair as ImportPrivate reads it; kParam for a public key.
  Result<SecretBytes> ExportPrivate() const;
  // The public half alone.
  EcKey PublicKey() const;

  // Protects `plaintext` for this key (its public half is enough).
  Result<Bytes> Encrypt(ByteView plaintext) const;
  // Recovers what Encrypt protected; kParam for a public key, kDecode for
  // malformed input, kAuthFailed for another key's or changed data.
  Result<SecretBytes> Decrypt(ByteView ciphertext) const;
  // A 64-byte signature of `message`; kParam for a public key.
  Result<Bytes> Sign(ByteView message) const;
  // Whether `signature` is this key's signature of `message`; a malformed
  // signature is simply not valid.
  Result<bool> Verify(ByteView message, ByteView signature) const;

 private:
  EcKey(std::shared_ptr<EVP_PKEY> key, bool isPrivate)
      : m_key(std::move(key)), m_private(isPrivate) {}

  std::shared_ptr<EVP_PKEY> m_key;
  bool m_private = false;
};

}  // namespace platform::security
