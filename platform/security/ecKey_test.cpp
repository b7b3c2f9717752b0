#include "ecKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace platform::security {
namespace {

Bytes BytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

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
  EXPECT_EQ(publicKey.ExportPrivate().fault, Fault::kParam);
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

TEST(EcKey, ExportedPairRestoresTheSameKeyAndOnlyAValidPairIsTaken) {
  EcKey key = NewKey();
  Result<SecretBytes> exported = key.ExportPrivate();
  ASSERT_TRUE(exported.ok());
  ASSERT_EQ(exported.value.size(), kExportSize);
  Result<EcKey> restored = EcKey::ImportPrivate(exported.value);
  ASSERT_TRUE(restored.ok());
  Result<Bytes> sealed = key.Encrypt(BytesOf("across"));
  EXPECT_TRUE(restored.value.Decrypt(sealed.value).ok());
  Result<Bytes> signature = restored.value.Sign(BytesOf("m"));
  EXPECT_TRUE(key.Verify(BytesOf("m"), signature.value).value);

  // Each case changes a copy of the exported pair.
  struct Case {
    const char* what;
    void (*spoil)(SecretBytes&);
  } cases[] = {
      {"point off the curve", [](SecretBytes& b) { b[kExportSize - 1] ^= 0x01; }},
      {"compressed point", [](SecretBytes& b) { b[kScalarSize] = 0x02; }},
      {"zero scalar",
       [](SecretBytes& b) { std::fill(b.begin(), b.begin() + kScalarSize, uint8_t{0}); }},
      {"cut short", [](SecretBytes& b) { b.pop_back(); }},
      {"empty", [](SecretBytes& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    SecretBytes bad = exported.value;
    c.spoil(bad);
    EXPECT_EQ(EcKey::ImportPrivate(bad).fault, Fault::kCorrupt) << c.what;
  }
}

TEST(EcKey, AnEphemeralPointOffTheCurveIsMalformed) {
  EcKey key = NewKey();
  Result<Bytes> sealed = key.Encrypt(BytesOf("0123456789"));
  ASSERT_TRUE(sealed.ok());
  Bytes changed = sealed.value;
  changed[kPointSize - 1] ^= 0x01;  // the point's y no longer fits its x
  EXPECT_EQ(key.Decrypt(changed).fault, Fault::kDecode);
}

}  // namespace
}  // namespace platform::security
