/*
 * Wraps P-256 keys of libcrypto for export, encryption and signatures. Encrypt makes a throw-away
 * key pair, agrees on a secret with the recipient's public key, derives an AES key and nonce from
 * it and sends the throw-away public point along; Decrypt repeats the agreement from the other
 * side. Both go through AgreeKeyMaterial, InitGcm and CipherUpdate, so a change there makes
 * earlier ciphertexts unreadable. Signatures leave and enter as two fixed-width numbers and are
 * converted to and from the DER form libcrypto works with. Failures come back as a Fault.
 */
#include "ecKey.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <string>

namespace platform::security {

namespace {

// libcrypto's own name for P-256.
constexpr char kGroupName[] = "prime256v1";
constexpr size_t kAesKeySize = 32;
// GCM assumes 12 bytes unless told otherwise, so InitGcm has to set this length.
constexpr size_t kNonceSize = 16;
// The shared secret is the x coordinate of the agreed point, 256 bits on this curve.
constexpr size_t kSecretSize = 32;
// libcrypto counts in int; longer data go through in pieces.
constexpr size_t kChunk = size_t{1} << 20;

// This and the deleters below let every early return free its libcrypto objects.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Shared ownership lets copies of an EcKey use one key object, freed with the last of them.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) {
  return {key, EVP_PKEY_free};
}

// Fetching an algorithm from libcrypto's providers costs more than using
// it, so each is fetched once and kept for the life of the process (the
// objects may be shared between threads).
const EVP_CIPHER* Aes256Gcm() {
  // A static local is initialised once even when threads race for it. A failed fetch is kept as
  // well: the pointer stays null, which InitGcm tests before use.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_KDF* X963Kdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  return kdf;
}

const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Failures leave libcrypto's per-thread error queue clean for the next call.
template <typename T>
Result<T> CryptoFault(Fault fault = Fault::kCrypto) {
  ERR_clear_error();
  return fault;
}

// Gives the point as 0x04, X and Y, 1 + 32 + 32 bytes. A key that reports the compressed form,
// which is shorter and starts with 0x02 or 0x03, is a failure here, as ImportKey and the
// ciphertext layout need the long form.
Result<Bytes> PublicPoint(EVP_PKEY* key) {
  Bytes point(kPointSize);
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != kPointSize || point[0] != 0x04) {
    return CryptoFault<Bytes>();
  }
  return point;
}

// Imports an uncompressed P-256 point, and with `scalar` the private key
// too. A point off the curve is refused; on P-256 (cofactor 1) every point on
// the curve but infinity, which has no uncompressed form, is a valid key.
std::shared_ptr<EVP_PKEY> ImportKey(ByteView point, ByteView scalar = {}) {
  if (point.size() != kPointSize || point[0] != 0x04 ||
      (!scalar.empty() && scalar.size() != kScalarSize)) {
    return nullptr;
  }
  // Integer parameters are read in the machine's byte order.
  std::array<uint8_t, kScalarSize> native{};
  // The scalar arrives with its highest byte first. On a little-endian machine the number 1,
  // stored as 00 ... 00 01, must become 01 00 ... 00.
  if (!scalar.empty()) {
    if constexpr (std::endian::native == std::endian::little) {
      std::reverse_copy(scalar.begin(), scalar.end(), native.begin());
    } else {
      std::copy(scalar.begin(), scalar.end(), native.begin());
    }
  }
  // libcrypto reads up to the first end marker. Without a scalar that is the third entry, and the
  // fourth is never reached.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      scalar.empty()
          ? OSSL_PARAM_construct_end()
          : OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // Also true when no scalar was given, as `native` then stays zeroed; hence the test of
  // scalar.empty() beside it. Zero is no valid private key.
  bool zero = std::all_of(native.begin(), native.end(), [](uint8_t b) { return b == 0; });
  bool imported =
      (scalar.empty() || !zero) && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
      EVP_PKEY_fromdata(ctx.get(), &raw, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                        params) == 1;
  // Done before the result is looked at, so the scalar's copy is wiped on failure too. Unlike
  // memset, this call is not optimised away.
  OPENSSL_cleanse(native.data(), native.size());
  if (!imported) {
    ERR_clear_error();
    return nullptr;
  }
  return Own(raw);
}

// ECDH of our private key with the peer's public key, and from that secret
// the AES key followed by the nonce (ANSI X9.63 KDF, SHA-256, the ephemeral
// point as shared info).
Result<SecretBytes> AgreeKeyMaterial(EVP_PKEY* own, EVP_PKEY* peer, ByteView ephemeralPoint) {
  // Encrypt passes the throw-away key as `own` and the recipient as `peer`, Decrypt the recipient
  // as `own` and the received point as `peer`. Both reach the same secret, and with the same
  // `ephemeralPoint` the same key and nonce.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  SecretBytes secret(kSecretSize);
  // Holds the room available on entry to the derivation and the bytes written after it.
  size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kSecretSize) {
    return CryptoFault<SecretBytes>();
  }
  if (X963Kdf() == nullptr) {
    return CryptoFault<SecretBytes>();
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(EVP_KDF_CTX_new(X963Kdf()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(ephemeralPoint.data()), ephemeralPoint.size()),
      OSSL_PARAM_construct_end()};
  // 48 bytes take two rounds of SHA-256 at 32 each: the first is the whole AES key, and the first
  // half of the second is the nonce.
  SecretBytes material(kAesKeySize + kNonceSize);
  if (!kctx || EVP_KDF_derive(kctx.get(), material.data(), material.size(), params) != 1) {
    return CryptoFault<SecretBytes>();
  }
  return material;
}

// Runs `data` through an initialised cipher context into `out` at `offset`.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, ByteView data, uint8_t* out, bool encrypt) {
  size_t done = 0;
  while (done < data.size()) {
    // With 2.5 MiB the pieces are 1 MiB, 1 MiB and 0.5 MiB.
    int piece = static_cast<int>(std::min(kChunk, data.size() - done));
    int written = 0;
    int rc = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, data.data() + done, piece)
                     : EVP_DecryptUpdate(ctx, out + done, &written, data.data() + done, piece);
    // GCM works as a stream and holds no bytes back, so a piece gives exactly its own length. The
    // offsets rely on this.
    if (rc != 1 || written != piece) {
      return false;
    }
    done += static_cast<size_t>(piece);
  }
  return true;
}

// The order matters: choose the cipher, set the nonce length, then give key and nonce. Given
// earlier, the nonce would be read at the default length and its last four bytes ignored.
bool InitGcm(EVP_CIPHER_CTX* ctx, const SecretBytes& material, bool encrypt) {
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  return Aes256Gcm() != nullptr && init(ctx, Aes256Gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
             1 &&
         init(ctx, nullptr, nullptr, material.data(), material.data() + kAesKeySize) == 1;
}

}  // namespace

Result<EcKey> EcKey::Generate() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) {
    return CryptoFault<EcKey>();
  }
  // The flag marks a key that holds the private scalar; ExportPrivate, Decrypt and Sign refuse
  // keys without it.
  return EcKey(Own(raw), true);
}

Result<EcKey> EcKey::ImportPrivate(ByteView bytes) {
  if (bytes.size() != kExportSize) {
    return Fault::kCorrupt;
  }
  // The stored form is the scalar followed by the public point, as ExportPrivate writes it.
  std::shared_ptr<EVP_PKEY> key = ImportKey(bytes.subspan(kScalarSize), bytes.first(kScalarSize));
  if (!key) {
    return Fault::kCorrupt;
  }
  return EcKey(std::move(key), true);
}

Result<SecretBytes> EcKey::ExportPrivate() const {
  if (!m_key || !m_private) {
    return Fault::kParam;
  }
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return CryptoFault<SecretBytes>();
  }
  // libcrypto allocated this copy of the private number, so it is ours to free, and BN_clear_free
  // wipes it first.
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> scalar(raw, BN_clear_free);
  Result<Bytes> point = PublicPoint(m_key.get());
  if (!point.ok()) {
    return point.fault;
  }
  SecretBytes out(kExportSize);
  // Pads with zeros on the left. A scalar that needs only 31 bytes would otherwise be written
  // short and shift the point behind it.
  if (BN_bn2binpad(scalar.get(), out.data(), static_cast<int>(kScalarSize)) !=
      static_cast<int>(kScalarSize)) {
    return CryptoFault<SecretBytes>();
  }
  std::copy(point.value.begin(), point.value.end(), out.begin() + kScalarSize);
  return out;
}

// Builds a separate key object from the point alone, so the result does not hold the private
// scalar. A key that is public already is shared as it is. Failure gives an empty key, which the
// other methods answer with kParam.
EcKey EcKey::PublicKey() const {
  if (!m_key) {
    return {};
  }
  if (!m_private) {
    return *this;
  }
  Result<Bytes> point = PublicPoint(m_key.get());
  if (!point.ok()) {
    return {};
  }
  return EcKey(ImportKey(point.value), false);
}

// The result is the throw-away point, the encrypted bytes and the tag, in this order. An empty
// plaintext is allowed and leaves just point and tag.
Result<Bytes> EcKey::Encrypt(ByteView plaintext) const {
  if (!m_key) {
    return Fault::kParam;
  }
  // A new pair for every message gives a new AES key and nonce each time. With a pair used twice
  // for one recipient both would repeat, which breaks GCM's secrecy and its tag.
  Result<EcKey> ephemeral = Generate();
  if (!ephemeral.ok()) {
    return ephemeral.fault;
  }
  Result<Bytes> point = PublicPoint(ephemeral.value.m_key.get());
  if (!point.ok()) {
    return point.fault;
  }
  Result<SecretBytes> material =
      AgreeKeyMaterial(ephemeral.value.m_key.get(), m_key.get(), point.value);
  if (!material.ok()) {
    return material.fault;
  }
  Bytes out(kPointSize + plaintext.size() + kTagSize);
  std::copy(point.value.begin(), point.value.end(), out.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // In GCM the final step writes no bytes, so pointing it at the tag's place is harmless. The tag
  // exists only after that step and is fetched last.
  int finalLength = 0;
  if (!ctx || !InitGcm(ctx.get(), material.value, true) ||
      !CipherUpdate(ctx.get(), plaintext, out.data() + kPointSize, true) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kPointSize + plaintext.size(), &finalLength) !=
          1 ||
      finalLength != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kPointSize + plaintext.size()) != 1) {
    return CryptoFault<Bytes>();
  }
  return out;
}

Result<SecretBytes> EcKey::Decrypt(ByteView ciphertext) const {
  if (!m_key || !m_private) {
    return Fault::kParam;
  }
  // Keeps the subtraction for `body` from wrapping below zero. Exactly this size is a valid, empty
  // message.
  if (ciphertext.size() < kPointSize + kTagSize) {
    return Fault::kDecode;
  }
  ByteView point = ciphertext.first(kPointSize);
  ByteView body = ciphertext.subspan(kPointSize, ciphertext.size() - kPointSize - kTagSize);
  ByteView tag = ciphertext.last(kTagSize);
  // The point comes with the message; ImportKey refuses one that has the wrong form or is off the
  // curve.
  std::shared_ptr<EVP_PKEY> peer = ImportKey(point);
  if (!peer) {
    return Fault::kDecode;
  }
  Result<SecretBytes> material = AgreeKeyMaterial(m_key.get(), peer.get(), point);
  if (!material.ok()) {
    return material.fault;
  }
  // Filled before the tag has been compared, so its bytes must not be used until the final step
  // succeeds.
  SecretBytes out(body.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !InitGcm(ctx.get(), material.value, false) ||
      !CipherUpdate(ctx.get(), body, out.data(), false) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(tag.data())) != 1) {
    return CryptoFault<SecretBytes>();
  }
  // The final step wants a place to write, though GCM gives it nothing to put there.
  uint8_t tail[16];
  int finalLength = 0;
  // This is where the tag is compared. A different key and a changed point, body or tag all end
  // here, and the decrypted bytes are dropped.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &finalLength) != 1) {
    return CryptoFault<SecretBytes>(Fault::kAuthFailed);
  }
  return out;
}

Result<Bytes> EcKey::Sign(ByteView message) const {
  if (!m_key || !m_private) {
    return Fault::kParam;
  }
  MdCtx md(EVP_MD_CTX_new());
  // The first call, without a buffer, only asks for room. That is an upper limit, as DER
  // signatures vary in length; the second call sets the true length, which the parser below uses.
  size_t length = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, Sha256(), nullptr, m_key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return CryptoFault<Bytes>();
  }
  Bytes der(length);
  if (EVP_DigestSign(md.get(), der.data(), &length, message.data(), message.size()) != 1) {
    return CryptoFault<Bytes>();
  }
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) {
    return CryptoFault<Bytes>();
  }
  // r and s take 32 bytes each with zeros on the left. DER drops leading zeros and adds one when
  // the top bit is set, so its parts have no fixed place.
  Bytes out(kSignatureSize);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    return CryptoFault<Bytes>();
  }
  return out;
}

// False means that the signature does not fit the message and key; a Fault means that the check
// could not be set up. A signature of the wrong length is false, not a fault.
Result<bool> EcKey::Verify(ByteView message, ByteView signature) const {
  if (!m_key) {
    return Fault::kParam;
  }
  if (signature.size() != kSignatureSize) {
    return false;
  }
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success `sig` takes over r and s. Until then they are ours, so the failure path frees them;
  // BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return CryptoFault<bool>();
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself.
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) {
    return CryptoFault<bool>();
  }
  // OPENSSL_free is a macro and has no address to pass, hence the lambda.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwned(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, Sha256(), nullptr, m_key.get()) != 1) {
    return CryptoFault<bool>();
  }
  // Gives 1 for a match, 0 for a mismatch and possibly a negative value for an error, such as
  // numbers out of range; the last two both become false.
  int rc = EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLength), message.data(),
                            message.size());
  // A mismatch can leave entries in the error queue as well, so it is cleared whatever the
  // outcome.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace platform::security
