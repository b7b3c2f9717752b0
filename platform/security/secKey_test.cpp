#include <Security/Security.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "keyStore.h"
#include "secTestUtil.h"
#include "testRoot.h"

namespace {

using platform::security::kSystemKeyStoreFolder;
using platform::security::testing::Bytes;
using platform::security::testing::Data;
using platform::security::testing::Owned;
using platform::security::testing::StatusOf;
using platform::security::testing::TestRoot;
using platform::security::testing::Text;

// Parameters of a new P-256 key; with a label it is stored under it.
CFDictionaryRef KeyParameters(const char* label, int bits = 256) {
  CFMutableDictionaryRef parameters = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  Owned<CFNumberRef> size(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &bits));
  CFDictionarySetValue(parameters, kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom);
  CFDictionarySetValue(parameters, kSecAttrKeySizeInBits, size.get());
  if (label != nullptr) {
    Owned<CFMutableDictionaryRef> privateAttrs(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Owned<CFStringRef> name(Text(label));
    CFDictionarySetValue(privateAttrs.get(), kSecAttrIsPermanent, kCFBooleanTrue);
    CFDictionarySetValue(privateAttrs.get(), kSecAttrLabel, name.get());
    CFDictionarySetValue(parameters, kSecPrivateKeyAttrs, privateAttrs.get());
  }
  return parameters;
}

// The stored key of that label, or NULL.
SecKeyRef FindKey(const char* label) {
  Owned<CFStringRef> name(Text(label));
  const void* keys[] = {kSecClass, kSecAttrLabel, kSecReturnRef};
  const void* values[] = {kSecClassKey, name.get(), kCFBooleanTrue};
  Owned<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3,
                                                  &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  CFTypeRef result = nullptr;
  if (SecItemCopyMatching(query.get(), &result) != errSecSuccess) {
    return nullptr;
  }
  return static_cast<SecKeyRef>(const_cast<void*>(result));
}

const SecKeyAlgorithm& Ecies() {
  return kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM;
}
const SecKeyAlgorithm& Ecdsa() {
  return kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256;
}

class SecKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::security::testing::RunningAsRoot()) {
      GTEST_SKIP() << "the key store belongs to root; run the tests as root";
    }
  }
  TestRoot m_root;
};

TEST_F(SecKeyTest, StoredKeyFoundByLabelRecoversAndVerifiesWhatTheCreatorMade) {
  CFErrorRef error = nullptr;
  Owned<CFDictionaryRef> parameters(KeyParameters("TlmMemoryProtectKey-1"));
  Owned<SecKeyRef> created(SecKeyCreateRandomKey(parameters.get(), &error));
  ASSERT_NE(created.get(), nullptr) << StatusOf(error);
  EXPECT_EQ(CFGetTypeID(created.get()), SecKeyGetTypeID());

  Owned<SecKeyRef> found(FindKey("TlmMemoryProtectKey-1"));
  ASSERT_NE(found.get(), nullptr);
  Owned<SecKeyRef> publicKey(SecKeyCopyPublicKey(found.get()));
  ASSERT_NE(publicKey.get(), nullptr);

  Owned<CFDataRef> token(Data("a token at rest"));
  Owned<CFDataRef> sealed(SecKeyCreateEncryptedData(publicKey.get(), Ecies(), token.get(), &error));
  ASSERT_NE(sealed.get(), nullptr) << StatusOf(error);
  EXPECT_EQ(CFDataGetLength(sealed.get()), 65 + CFDataGetLength(token.get()) + 16);
  Owned<CFDataRef> opened(SecKeyCreateDecryptedData(created.get(), Ecies(), sealed.get(), &error));
  ASSERT_NE(opened.get(), nullptr) << StatusOf(error);
  EXPECT_EQ(Bytes(opened.get()), "a token at rest");

  Owned<CFDataRef> signature(SecKeyCreateSignature(created.get(), Ecdsa(), token.get(), &error));
  ASSERT_NE(signature.get(), nullptr) << StatusOf(error);
  EXPECT_EQ(CFDataGetLength(signature.get()), 64);
  EXPECT_TRUE(SecKeyVerifySignature(found.get(), Ecdsa(), token.get(), signature.get(), &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(
      SecKeyVerifySignature(publicKey.get(), Ecdsa(), token.get(), signature.get(), nullptr));

  struct stat st {};
  ASSERT_EQ(stat(m_root.Under(kSystemKeyStoreFolder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SecKeyTest, AnotherKeyOrChangedDataFailDecryption) {
  Owned<CFDictionaryRef> parameters(KeyParameters(nullptr));
  Owned<SecKeyRef> owner(SecKeyCreateRandomKey(parameters.get(), nullptr));
  Owned<SecKeyRef> other(SecKeyCreateRandomKey(parameters.get(), nullptr));
  Owned<CFDataRef> token(Data("secret"));
  Owned<CFDataRef> sealed(SecKeyCreateEncryptedData(owner.get(), Ecies(), token.get(), nullptr));
  ASSERT_NE(sealed.get(), nullptr);

  CFErrorRef error = nullptr;
  EXPECT_EQ(SecKeyCreateDecryptedData(other.get(), Ecies(), sealed.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecAuthFailed);

  std::string changed = Bytes(sealed.get());
  changed[70] ^= 0x01;
  Owned<CFDataRef> tampered(Data(changed));
  EXPECT_EQ(SecKeyCreateDecryptedData(owner.get(), Ecies(), tampered.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecAuthFailed);

  Owned<CFDataRef> cut(Data(Bytes(sealed.get()).substr(0, 40)));
  EXPECT_EQ(SecKeyCreateDecryptedData(owner.get(), Ecies(), cut.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecDecode);

  Owned<CFDataRef> signature(SecKeyCreateSignature(owner.get(), Ecdsa(), token.get(), nullptr));
  Owned<CFDataRef> otherToken(Data("secreT"));
  EXPECT_FALSE(
      SecKeyVerifySignature(owner.get(), Ecdsa(), otherToken.get(), signature.get(), &error));
  EXPECT_EQ(StatusOf(error), errSecVerifyFailed);
  EXPECT_FALSE(SecKeyVerifySignature(other.get(), Ecdsa(), token.get(), signature.get(), &error));
  EXPECT_EQ(StatusOf(error), errSecVerifyFailed);
}

TEST_F(SecKeyTest, RefusesWhatItDoesNotSupport) {
  Owned<CFDictionaryRef> parameters(KeyParameters(nullptr));
  Owned<SecKeyRef> key(SecKeyCreateRandomKey(parameters.get(), nullptr));
  Owned<SecKeyRef> publicKey(SecKeyCopyPublicKey(key.get()));
  Owned<CFDataRef> data(Data("x"));
  CFErrorRef error = nullptr;

  // A label with a zero inside is not the shorter label before the zero.
  Owned<CFDictionaryRef> stored(KeyParameters("a"));
  Owned<SecKeyRef> storedKey(SecKeyCreateRandomKey(stored.get(), nullptr));
  ASSERT_NE(storedKey.get(), nullptr);
  Owned<CFStringRef> withZero(Text(std::string("a\0b", 3)));
  Owned<CFDictionaryRef> query(platform::security::testing::Dictionary(
      {{kSecClass, kSecClassKey}, {kSecAttrLabel, withZero.get()}}));
  EXPECT_EQ(SecItemCopyMatching(query.get(), nullptr), errSecParam);
  EXPECT_EQ(SecItemDelete(query.get()), errSecParam);

  Owned<CFDictionaryRef> p384(KeyParameters(nullptr, 384));
  EXPECT_EQ(SecKeyCreateRandomKey(p384.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecParam);
  EXPECT_EQ(SecKeyCreateRandomKey(nullptr, &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecParam);

  // An algorithm of the other kind, and the public half where the private key is needed.
  EXPECT_EQ(SecKeyCreateEncryptedData(key.get(), Ecdsa(), data.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecParam);
  EXPECT_EQ(SecKeyCreateSignature(key.get(), Ecies(), data.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecParam);
  Owned<CFDataRef> sealed(SecKeyCreateEncryptedData(key.get(), Ecies(), data.get(), nullptr));
  EXPECT_EQ(SecKeyCreateDecryptedData(publicKey.get(), Ecies(), sealed.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecParam);
  EXPECT_EQ(SecKeyCreateSignature(publicKey.get(), Ecdsa(), data.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecParam);
  // Errors are optional.
  EXPECT_EQ(SecKeyCreateSignature(publicKey.get(), Ecdsa(), data.get(), nullptr), nullptr);
}

TEST_F(SecKeyTest, ALabelIsStoredOnceAndAKeyWithoutOneStaysInMemory) {
  Owned<CFDictionaryRef> named(KeyParameters("name"));
  Owned<SecKeyRef> first(SecKeyCreateRandomKey(named.get(), nullptr));
  ASSERT_NE(first.get(), nullptr);
  CFErrorRef error = nullptr;
  EXPECT_EQ(SecKeyCreateRandomKey(named.get(), &error), nullptr);
  EXPECT_EQ(StatusOf(error), errSecDuplicateItem);

  const std::string folder = m_root.Under(kSystemKeyStoreFolder);
  EXPECT_EQ(platform::security::testing::CountEntries(folder), 1);
  Owned<CFDictionaryRef> anonymous(KeyParameters(nullptr));
  Owned<SecKeyRef> transient(SecKeyCreateRandomKey(anonymous.get(), nullptr));
  ASSERT_NE(transient.get(), nullptr);
  EXPECT_EQ(platform::security::testing::CountEntries(folder), 1);
}

}  // namespace
