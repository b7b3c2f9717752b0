#include <Security/Security.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "keyStore.h"
#include "secTestUtil.h"
#include "testRoot.h"

namespace {

using platform::security::kSystemKeyStoreFolder;
using platform::security::testing::CountEntries;
using platform::security::testing::Dictionary;
using platform::security::testing::Owned;
using platform::security::testing::TestRoot;
using platform::security::testing::Text;

class SecItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::security::testing::RunningAsRoot()) {
      GTEST_SKIP() << "the key store belongs to root; run the tests as root";
    }
  }

  // Stores a new key under `label`.
  static OSStatus AddKey(const std::string& label) {
    int bits = 256;
    Owned<CFNumberRef> size(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &bits));
    Owned<CFStringRef> name(Text(label));
    Owned<CFDictionaryRef> parameters(
        Dictionary({{kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom},
                    {kSecAttrKeySizeInBits, size.get()},
                    {kSecAttrIsPermanent, kCFBooleanTrue},
                    {kSecAttrLabel, name.get()}}));
    CFErrorRef error = nullptr;
    Owned<SecKeyRef> key(SecKeyCreateRandomKey(parameters.get(), &error));
    return platform::security::testing::StatusOf(error);
  }

  // The labels of every stored key, through the attributes of a query for all.
  static std::vector<std::string> StoredLabels(OSStatus* status = nullptr) {
    Owned<CFDictionaryRef> query(Dictionary({{kSecClass, kSecClassKey},
                                             {kSecMatchLimit, kSecMatchLimitAll},
                                             {kSecReturnAttributes, kCFBooleanTrue}}));
    CFTypeRef result = nullptr;
    OSStatus rc = SecItemCopyMatching(query.get(), &result);
    if (status != nullptr) {
      *status = rc;
    }
    std::vector<std::string> labels;
    if (rc != errSecSuccess) {
      return labels;
    }
    Owned<CFTypeRef> owned(result);
    EXPECT_EQ(CFGetTypeID(result), CFArrayGetTypeID());
    CFArrayRef array = static_cast<CFArrayRef>(result);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      auto attributes = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
      EXPECT_TRUE(CFEqual(CFDictionaryGetValue(attributes, kSecClass), kSecClassKey));
      EXPECT_TRUE(
          CFEqual(CFDictionaryGetValue(attributes, kSecAttrKeyClass), kSecAttrKeyClassPrivate));
      auto label = static_cast<CFStringRef>(CFDictionaryGetValue(attributes, kSecAttrLabel));
      char buffer[256] = {};
      EXPECT_TRUE(CFStringGetCString(label, buffer, sizeof(buffer), kCFStringEncodingUTF8));
      labels.emplace_back(buffer);
    }
    std::sort(labels.begin(), labels.end());
    return labels;
  }

  static OSStatus Delete(const std::string& label) {
    Owned<CFStringRef> name(Text(label));
    Owned<CFDictionaryRef> query(
        Dictionary({{kSecClass, kSecClassKey}, {kSecAttrLabel, name.get()}}));
    return SecItemDelete(query.get());
  }

  TestRoot m_root;
};

TEST_F(SecItemTest, ListsEveryStoredKeyAndDeletesByLabel) {
  for (const char* label : {"b", "a", "c"}) {
    ASSERT_EQ(AddKey(label), errSecSuccess);
  }
  EXPECT_EQ(StoredLabels(), (std::vector<std::string>{"a", "b", "c"}));

  // Attributes and the key together.
  Owned<CFStringRef> name(Text("b"));
  Owned<CFDictionaryRef> query(Dictionary({{kSecClass, kSecClassKey},
                                           {kSecAttrLabel, name.get()},
                                           {kSecReturnRef, kCFBooleanTrue},
                                           {kSecReturnAttributes, kCFBooleanTrue}}));
  CFTypeRef result = nullptr;
  ASSERT_EQ(SecItemCopyMatching(query.get(), &result), errSecSuccess);
  Owned<CFTypeRef> owned(result);
  ASSERT_EQ(CFGetTypeID(result), CFDictionaryGetTypeID());
  CFTypeRef key = CFDictionaryGetValue(static_cast<CFDictionaryRef>(result), kSecValueRef);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(CFGetTypeID(key), SecKeyGetTypeID());
  // Existence alone, without a result.
  EXPECT_EQ(SecItemCopyMatching(query.get(), nullptr), errSecSuccess);

  EXPECT_EQ(Delete("b"), errSecSuccess);
  EXPECT_EQ(Delete("b"), errSecItemNotFound);
  EXPECT_EQ(SecItemCopyMatching(query.get(), nullptr), errSecItemNotFound);
  EXPECT_EQ(StoredLabels(), (std::vector<std::string>{"a", "c"}));

  Owned<CFDictionaryRef> all(Dictionary({{kSecClass, kSecClassKey}}));
  EXPECT_EQ(SecItemDelete(all.get()), errSecSuccess);
  OSStatus status = 0;
  EXPECT_TRUE(StoredLabels(&status).empty());
  EXPECT_EQ(status, errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(all.get()), errSecItemNotFound);
}

TEST_F(SecItemTest, MalformedOrUnmatchableQueries) {
  ASSERT_EQ(AddKey("k"), errSecSuccess);
  Owned<CFStringRef> other(Text("other class"));
  int number = 3;
  Owned<CFNumberRef> three(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &number));
  struct Case {
    const char* what;
    CFDictionaryRef query;
    OSStatus expected;
  } cases[] = {
      {"no class", Dictionary({{kSecAttrLabel, CFSTR("k")}}), errSecParam},
      {"label not text", Dictionary({{kSecClass, kSecClassKey}, {kSecAttrLabel, three.get()}}),
       errSecParam},
      {"unknown limit", Dictionary({{kSecClass, kSecClassKey}, {kSecMatchLimit, three.get()}}),
       errSecParam},
      {"return flag not boolean",
       Dictionary({{kSecClass, kSecClassKey}, {kSecReturnRef, three.get()}}), errSecParam},
      {"another item class", Dictionary({{kSecClass, other.get()}}), errSecItemNotFound},
      {"public keys",
       Dictionary({{kSecClass, kSecClassKey}, {kSecAttrKeyClass, kSecAttrKeyClassPublic}}),
       errSecItemNotFound},
      {"unknown label", Dictionary({{kSecClass, kSecClassKey}, {kSecAttrLabel, CFSTR("nope")}}),
       errSecItemNotFound},
  };
  for (const Case& c : cases) {
    CFTypeRef result = nullptr;
    EXPECT_EQ(SecItemCopyMatching(c.query, &result), c.expected) << c.what;
    EXPECT_EQ(result, nullptr) << c.what;
    EXPECT_EQ(SecItemDelete(c.query), c.expected) << c.what;
    CFRelease(c.query);
  }
  EXPECT_EQ(SecItemCopyMatching(nullptr, nullptr), errSecParam);
  EXPECT_EQ(StoredLabels(), (std::vector<std::string>{"k"}));
}

TEST_F(SecItemTest, AStoreOthersCouldReachIsNeitherReadNorChanged) {
  ASSERT_EQ(AddKey("k"), errSecSuccess);
  const std::string folder = m_root.Under(kSystemKeyStoreFolder);
  chmod(folder.c_str(), 0755);
  OSStatus status = 0;
  StoredLabels(&status);
  EXPECT_EQ(status, errSecInvalidKeychain);
  EXPECT_EQ(Delete("k"), errSecInvalidKeychain);
  EXPECT_EQ(AddKey("j"), errSecInvalidKeychain);
  EXPECT_EQ(CountEntries(folder), 1);
}

// The daemon's start-up step: remove every earlier token key (names matched
// by a pattern), then store a key under a new name.
TEST_F(SecItemTest, TokenKeyRotationLeavesOnlyTheNewestKey) {
  ASSERT_EQ(AddKey("UnrelatedKey"), errSecSuccess);
  const std::regex earlier("TlmMemoryProtectKey-(?:[0-9A-F]){4}$");
  for (int run = 0; run < 100; ++run) {
    for (const std::string& label : StoredLabels()) {
      if (std::regex_search(label, earlier)) {
        ASSERT_EQ(Delete(label), errSecSuccess);
      }
    }
    char name[64];
    snprintf(name, sizeof(name), "TlmMemoryProtectKey-%04X", run);
    ASSERT_EQ(AddKey(name), errSecSuccess);
    ASSERT_EQ(StoredLabels(), (std::vector<std::string>{name, "UnrelatedKey"}));
  }
  EXPECT_EQ(CountEntries(m_root.Under(kSystemKeyStoreFolder)), 2);
}

}  // namespace
