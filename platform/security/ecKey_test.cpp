#include "ecKey.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace platform::security {
namespace {

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

EcKey NewKey() {
  Result<EcKey> key = EcKey::Generate();
  EXPECT_TRUE(key.ok());
  return key.value;
}

TEST(EcKey, ProtectedDataOfAnySizeComeBackUnchanged) {
  EcKey key = NewKey();
  // Empty, small, and beyond one piece of the cipher loop.
  for (size_t size : {size_t{0}, size_t{1}, size_t{37}, (size_t{1} << 20) + 3}) {
    Bytes plain(size);
    for (size_t i = 0; i < size; ++i) {
      plain[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Result<Bytes> sealed = key.Encrypt(plain);
    ASSERT_TRUE(sealed.ok()) << size;
    EXPECT_EQ(sealed.value.size(), kPointSize + size + kTagSize);
    Result<SecretBytes> opened = key.Decrypt(sealed.value);
    ASSERT_TRUE(opened.ok()) << size << " " << FaultName(opened.fault);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.value.begin(), opened.value.end()));
  }
}

TEST(EcKey, SameDataProtectTwiceToDifferentBytes) {
  EcKey key = NewKey();
  Bytes plain = BytesOf("token");
  EXPECT_NE(key.Encrypt(plain).value, key.Encrypt(plain).value);
}

TEST(EcKey, AnotherKeyCannotRecoverTheData) {
  EcKey owner = NewKey();
  EcKey other = NewKey();
  Result<Bytes> sealed = owner.Encrypt(BytesOf("secret"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(other.Decrypt(sealed.value).fault, Fault::kAuthFailed);
}

TEST(EcKey, EveryChangedByteOrCutIsRefused) {
  EcKey key = NewKey();
  Result<Bytes> sealed = key.Encrypt(BytesOf("0123456789"));
  ASSERT_TRUE(sealed.ok());
  for (size_t i = 0; i < sealed.value.size(); ++i) {
    Bytes changed = sealed.value;
    changed[i] ^= 0x01;
    Result<SecretBytes> opened = key.Decrypt(changed);
    EXPECT_FALSE(opened.ok()) << "byte " << i;
    // A changed point is malformed or agrees another secret; any other
    // change fails the tag.
    if (i >= kPointSize) {
      EXPECT_EQ(opened.fault, Fault::kAuthFailed) << "byte " << i;
    }
  }
  for (size_t size : {size_t{0}, kPointSize, kPointSize + kTagSize - 1}) {
    Bytes cut(sealed.value.begin(), sealed.value.begin() + static_cast<long>(size));
    EXPECT_EQ(key.Decrypt(cut).fault, Fault::kDecode) << size;
  }
  Bytes shorter(sealed.value.begin(), sealed.value.end() - 1);
  EXPECT_FALSE(key.Decrypt(shorter).ok());
}

TEST(EcKey, PublicHalfProtectsAndVerifiesButCannotRecoverOrSign) {
  EcKey key = NewKey();
  EcKey publicKey = key.PublicKey();
  ASSERT_FALSE(publicKey.empty());
  EXPECT_FALSE(publicKey.IsPrivate());
  Result<Bytes> sealed = publicKey.Encrypt(BytesOf("for the owner"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(publicKey.Decrypt(sealed.value).fault, Fault::kParam);
  EXPECT_TRUE(key.Decrypt(sealed.value).ok());
  EXPECT_EQ(publicKey.Sign(BytesOf("x")).fault, Fault::kParam);
  EXPECT_EQ(publicKey.PrivateDer().fault, Fault::kParam);
  Result<Bytes> signature = key.Sign(BytesOf("x"));
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(publicKey.Verify(BytesOf("x"), signature.value).value);
}

TEST(EcKey, SignatureIs64BytesAndVerifiesOnlyItsMessageAndKey) {
  EcKey key = NewKey();
  Bytes message = BytesOf("the message");
  Result<Bytes> signature = key.Sign(message);
  ASSERT_TRUE(signature.ok());
  ASSERT_EQ(signature.value.size(), kSignatureSize);

  Result<bool> good = key.Verify(message, signature.value);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.value);

  Bytes flipped = signature.value;
  flipped[10] ^= 0x80;
  Bytes zeros(kSignatureSize, 0);
  Bytes longer = signature.value;
  longer.push_back(0);
  struct Case {
    const char* what;
    EcKey key;
    Bytes message;
    Bytes signature;
  } cases[] = {
      {"other message", key, BytesOf("the messagE"), signature.value},
      {"other key", NewKey(), message, signature.value},
      {"changed signature", key, message, flipped},
      {"zero signature", key, message, zeros},
      {"long signature", key, message, longer},
      {"empty signature", key, message, Bytes()},
  };
  for (const Case& c : cases) {
    Result<bool> verdict = c.key.Verify(c.message, c.signature);
    ASSERT_TRUE(verdict.ok()) << c.what;
    EXPECT_FALSE(verdict.value) << c.what;
  }
}

TEST(EcKey, PrivateDerRestoresTheSameKeyAndRefusesOthers) {
  EcKey key = NewKey();
  Result<SecretBytes> der = key.PrivateDer();
  ASSERT_TRUE(der.ok());
  Result<EcKey> restored = EcKey::FromPrivateDer(der.value);
  ASSERT_TRUE(restored.ok());
  Result<Bytes> sealed = key.Encrypt(BytesOf("across"));
  EXPECT_TRUE(restored.value.Decrypt(sealed.value).ok());

  SecretBytes cut(der.value.begin(), der.value.end() - 3);
  EXPECT_EQ(EcKey::FromPrivateDer(cut).fault, Fault::kCorrupt);
  SecretBytes trailing = der.value;
  trailing.push_back(0);
  EXPECT_EQ(EcKey::FromPrivateDer(trailing).fault, Fault::kCorrupt);
  EXPECT_EQ(EcKey::FromPrivateDer(Bytes()).fault, Fault::kCorrupt);

  // A key of another curve is not one of ours.
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  ASSERT_NE(p384, nullptr);
  unsigned char* raw = nullptr;
  int length = i2d_PrivateKey(p384, &raw);
  ASSERT_GT(length, 0);
  Bytes other(raw, raw + length);
  OPENSSL_free(raw);
  EVP_PKEY_free(p384);
  EXPECT_EQ(EcKey::FromPrivateDer(other).fault, Fault::kCorrupt);
}

}  // namespace
}  // namespace platform::security
