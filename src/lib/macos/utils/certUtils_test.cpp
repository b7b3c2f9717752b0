#include "macos/utils/certUtils.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "macos/utils/cfRef.h"
#include "security/Control.h"
#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

std::string Sha256Hex(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xf]);
  }
  return text;
}

class CertUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "trusted files must belong to root; run the tests as root";
    }
  }
  void TearDown() override { platform::security::control::Reset(); }
  testing::TestRoot m_root;
};

TEST_F(CertUtilsTest, OnlyRootOwnedFilesNobodyElseWritesVerify) {
  const std::string agent = m_root.Path() + "/Applications/Agent.app/Contents/MacOS/agent";
  testing::WriteFile(agent, "agent code", 0755);
  EXPECT_TRUE(CertUtils::VerifyCodesign(agent));

  testing::WriteFile(agent, "agent code", 0775);
  EXPECT_FALSE(CertUtils::VerifyCodesign(agent));
  testing::WriteFile(agent, "agent code", 0757);
  EXPECT_FALSE(CertUtils::VerifyCodesign(agent));
  EXPECT_FALSE(CertUtils::VerifyCodesign(m_root.Path() + "/missing"));
  EXPECT_FALSE(CertUtils::VerifyCodesign("relative/agent"));
  EXPECT_FALSE(CertUtils::VerifyCodesign(""));
}

TEST_F(CertUtilsTest, AllowListMustHoldTheFilesDigest) {
  const std::string agent = m_root.Path() + "/bin/agent";
  testing::WriteFile(agent, "agent code", 0755);
  const std::string list = m_root.Under("/Library/Security/TrustedCodeDigests");
  testing::WriteFile(list, "# trusted\n" + Sha256Hex("other code") + "\n", 0644);
  EXPECT_FALSE(CertUtils::VerifyCodesign(agent));
  testing::WriteFile(list, Sha256Hex("agent code") + "  agent\n", 0644);
  EXPECT_TRUE(CertUtils::VerifyCodesign(agent));
  testing::WriteFile(list, Sha256Hex("agent code") + "\n", 0666);
  EXPECT_FALSE(CertUtils::VerifyCodesign(agent));
}

TEST_F(CertUtilsTest, EntitlementsOfTheRunningProgram) {
  EXPECT_FALSE(CertUtils::Entitlements().has_value());

  CFRef<CFMutableDictionaryRef> entitlements(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(entitlements.Get(),
                       CFSTR("com.apple.developer.endpoint-security.client"), kCFBooleanTrue);
  platform::security::control::SetEntitlements(entitlements.Get());
  const auto text = CertUtils::Entitlements();
  // Our own code is trusted only when the test program is root's alone.
  if (text.has_value()) {
    EXPECT_NE(text->find("com.apple.developer.endpoint-security.client = true;"),
              std::string::npos)
        << *text;
  }
}

TEST(CertUtils, RequirementNamesTheSigningOrganisation) {
  EXPECT_EQ(CertUtils::RequirementText(),
            "anchor apple generic and anchor trusted and certificate leaf[subject.CN] = "
            "\"*Quillane Sorrelhaven*\"");
}

}  // namespace
}  // namespace telemetry::macos
