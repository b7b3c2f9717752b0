#include <Security/Security.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "codeTrust.h"
#include "entitlements.h"
#include "secTestUtil.h"
#include "security/Control.h"
#include "testRoot.h"

namespace {

namespace control = platform::security::control;
using platform::security::kAllowListPath;
using platform::security::testing::Dictionary;
using platform::security::testing::Owned;
using platform::security::testing::TestRoot;
using platform::security::testing::Text;
using platform::security::testing::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr char kRequirement[] =
    "anchor apple generic and anchor trusted and certificate leaf[subject.CN] = \"*Quillane*\"";

// The steps a signature check of a path takes: URL, static code,
// requirement, validity.
OSStatus CheckPath(const std::string& path) {
  Owned<CFStringRef> text(Text(path));
  Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(), kCFURLPOSIXPathStyle, false));
  SecStaticCodeRef code = nullptr;
  OSStatus status = SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code);
  if (status != errSecSuccess) {
    return status;
  }
  Owned<SecStaticCodeRef> ownedCode(code);
  Owned<CFStringRef> requirementText(
      CFStringCreateWithCString(kCFAllocatorDefault, kRequirement, kCFStringEncodingUTF8));
  SecRequirementRef requirement = nullptr;
  status = SecRequirementCreateWithString(requirementText.get(), kSecCSDefaultFlags, &requirement);
  if (status != errSecSuccess) {
    return status;
  }
  Owned<SecRequirementRef> ownedRequirement(requirement);
  return SecStaticCodeCheckValidity(code, kSecCSCheckAllArchitectures, requirement);
}

// The signing information of the file at `path`, or NULL.
CFDictionaryRef InfoOf(const std::string& path, SecCSFlags flags = kSecCSSigningInformation) {
  Owned<CFStringRef> text(Text(path));
  Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(), kCFURLPOSIXPathStyle, false));
  SecStaticCodeRef code = nullptr;
  if (SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code) != errSecSuccess) {
    return nullptr;
  }
  Owned<SecStaticCodeRef> owned(code);
  CFDictionaryRef info = nullptr;
  EXPECT_EQ(SecCodeCopySigningInformation(code, flags, &info), errSecSuccess);
  return info;
}

class SecCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::security::testing::RunningAsRoot()) {
      GTEST_SKIP() << "the checks need files that belong to root; run the tests as root";
    }
    WriteFile(Tool(), "abc", 0755);
  }
  void TearDown() override { control::Reset(); }

  std::string Tool() const { return m_root.path() + "/apps/kv7orsku"; }

  TestRoot m_root;
};

TEST_F(SecCodeTest, ARootFileNoOneElseCanWriteSatisfiesTheRequirement) {
  EXPECT_EQ(CheckPath(Tool()), errSecSuccess);
}

TEST_F(SecCodeTest, EverythingElseIsRefusedWithItsReason) {
  using Spoil = std::function<void(const std::string& tool, TestRoot& root)>;
  struct Case {
    const char* what;
    Spoil spoil;
    OSStatus expected;
  } cases[] = {
      {"writable by its group", [](auto& tool, auto&) { chmod(tool.c_str(), 0775); },
       errSecCSUnsigned},
      {"writable by everyone", [](auto& tool, auto&) { chmod(tool.c_str(), 0777); },
       errSecCSUnsigned},
      {"owned by another user",
       [](auto& tool, auto&) { ASSERT_EQ(chown(tool.c_str(), kNobody, kNobody), 0); },
       errSecCSUnsigned},
      {"symbolic link to a trusted file",
       [](auto& tool, auto&) {
         ASSERT_EQ(rename(tool.c_str(), (tool + ".real").c_str()), 0);
         ASSERT_EQ(symlink((tool + ".real").c_str(), tool.c_str()), 0);
       },
       errSecCSUnsigned},
      {"its folder writable by everyone",
       [](auto&, auto& root) { chmod((root.path() + "/apps").c_str(), 0777); }, errSecCSUnsigned},
      {"digest not on the allow-list",
       [](auto&, auto& root) {
         WriteFile(root.Under(kAllowListPath), std::string(64, '0') + "\n", 0644);
       },
       errSecCSReqFailed},
      {"allow-list writable by everyone",
       [](auto&, auto& root) {
         WriteFile(root.Under(kAllowListPath),
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n", 0666);
       },
       errSecCSSignatureNotVerifiable},
      {"missing", [](auto& tool, auto&) { ASSERT_EQ(unlink(tool.c_str()), 0); },
       errSecCSStaticCodeNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot root;
    const std::string tool = root.path() + "/apps/kv7orsku";
    WriteFile(tool, "abc", 0755);
    c.spoil(tool, root);
    EXPECT_EQ(CheckPath(tool), c.expected);
  }
  // A listed digest passes.
  WriteFile(m_root.Under(kAllowListPath),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  kv7orsku\n", 0644);
  EXPECT_EQ(CheckPath(Tool()), errSecSuccess);
}

TEST_F(SecCodeTest, ValidityIsCheckedAgainOnEveryCall) {
  Owned<CFStringRef> text(Text(Tool()));
  Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(), kCFURLPOSIXPathStyle, false));
  SecStaticCodeRef code = nullptr;
  ASSERT_EQ(SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code), errSecSuccess);
  Owned<SecStaticCodeRef> owned(code);
  EXPECT_EQ(CFGetTypeID(code), SecStaticCodeGetTypeID());
  EXPECT_EQ(SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr), errSecSuccess);
  chmod(Tool().c_str(), 0757);
  EXPECT_EQ(SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr), errSecCSUnsigned);
  ASSERT_EQ(unlink(Tool().c_str()), 0);
  EXPECT_EQ(SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr),
            errSecCSStaticCodeNotFound);
  EXPECT_EQ(SecStaticCodeCheckValidity(nullptr, kSecCSDefaultFlags, nullptr),
            errSecCSInvalidObjectRef);
}

TEST_F(SecCodeTest, RequirementNeedsText) {
  SecRequirementRef requirement = nullptr;
  Owned<CFStringRef> empty(Text(""));
  EXPECT_EQ(SecRequirementCreateWithString(empty.get(), kSecCSDefaultFlags, &requirement),
            errSecCSReqInvalid);
  EXPECT_EQ(SecRequirementCreateWithString(nullptr, kSecCSDefaultFlags, &requirement),
            errSecCSReqInvalid);
  EXPECT_EQ(requirement, nullptr);
}

TEST_F(SecCodeTest, SigningTimeIsReportedOnlyForATrustedFileThatWasGivenOne) {
  const CFAbsoluteTime signedAt = 700000000.5;
  {
    Owned<CFDictionaryRef> info(InfoOf(Tool()));
    ASSERT_NE(info.get(), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(info.get(), kSecCodeInfoTimestamp), nullptr);
  }
  control::SetSigningTime(Tool(), signedAt);
  {
    Owned<CFDictionaryRef> info(InfoOf(Tool()));
    auto date = static_cast<CFDateRef>(CFDictionaryGetValue(info.get(), kSecCodeInfoTimestamp));
    ASSERT_NE(date, nullptr);
    ASSERT_EQ(CFGetTypeID(date), CFDateGetTypeID());
    EXPECT_EQ(CFDateGetAbsoluteTime(date), signedAt);
    // Without asking for signing information there is none.
    Owned<CFDictionaryRef> bare(InfoOf(Tool(), kSecCSDefaultFlags));
    EXPECT_EQ(CFDictionaryGetCount(bare.get()), 0);
  }
  chmod(Tool().c_str(), 0666);
  {
    Owned<CFDictionaryRef> info(InfoOf(Tool()));
    ASSERT_NE(info.get(), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(info.get()), 0);
  }
  EXPECT_EQ(InfoOf(m_root.path() + "/missing"), nullptr);
}

TEST_F(SecCodeTest, OwnEntitlementsAreThoseTheControlGave) {
  auto entitlementsOfSelf = []() -> CFDictionaryRef {
    SecCodeRef self = nullptr;
    EXPECT_EQ(SecCodeCopySelf(kSecCSDefaultFlags, &self), errSecSuccess);
    Owned<SecCodeRef> ownedSelf(self);
    SecStaticCodeRef code = nullptr;
    EXPECT_EQ(SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &code), errSecSuccess);
    Owned<SecStaticCodeRef> ownedCode(code);
    CFDictionaryRef info = nullptr;
    EXPECT_EQ(SecCodeCopySigningInformation(code, kSecCSSigningInformation, &info), errSecSuccess);
    Owned<CFDictionaryRef> ownedInfo(info);
    auto entitlements =
        static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, kSecCodeInfoEntitlementsDict));
    if (entitlements != nullptr) {
      CFRetain(entitlements);
    }
    return entitlements;
  };
  EXPECT_EQ(entitlementsOfSelf(), nullptr);

  Owned<CFDictionaryRef> given(
      Dictionary({{CFSTR("com.apple.developer.endpoint-security.client"), kCFBooleanTrue}}));
  control::SetEntitlements(given.get());
  Owned<CFDictionaryRef> reported(entitlementsOfSelf());
  ASSERT_NE(reported.get(), nullptr);
  EXPECT_TRUE(CFEqual(reported.get(), given.get()));

  // Another file's static code never carries the running program's entitlements.
  Owned<CFDictionaryRef> info(InfoOf(Tool()));
  EXPECT_EQ(CFDictionaryGetValue(info.get(), kSecCodeInfoEntitlementsDict), nullptr);
}

TEST_F(SecCodeTest, AProgramsEntitlementsFileCountsOnlyWhenTrusted) {
  const std::string program = Tool();
  const std::string file = program + ".entitlements";
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>example.client</key><true/></dict></plist>\n";
  auto valueOf = [&]() -> std::string {
    Owned<CFDictionaryRef> entitlements(platform::security::CopyEntitlements(program));
    if (entitlements.get() == nullptr) {
      return "none";
    }
    return CFDictionaryGetValue(entitlements.get(), CFSTR("example.client")) == kCFBooleanTrue
               ? "true"
               : "other";
  };
  EXPECT_EQ(valueOf(), "none");

  using Spoil = std::function<void()>;
  struct Case {
    const char* what;
    std::string content;
    Spoil spoil;
    std::string expected;
  } cases[] = {
      {"a dictionary in a trusted file", plist, [] {}, "true"},
      {"writable by everyone", plist, [&] { chmod(file.c_str(), 0666); }, "none"},
      {"owned by another user", plist,
       [&] { ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0); }, "none"},
      {"a symbolic link", plist,
       [&] {
         ASSERT_EQ(rename(file.c_str(), (file + ".real").c_str()), 0);
         ASSERT_EQ(symlink((file + ".real").c_str(), file.c_str()), 0);
       },
       "none"},
      {"not on the allow-list", plist,
       [&] { WriteFile(m_root.Under(kAllowListPath), std::string(64, '0') + "\n", 0644); },
       "none"},
      {"not a dictionary",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><true/></array></plist>", [] {},
       "none"},
      {"not a property list", "example.client = true", [] {}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(file.c_str());
    unlink((file + ".real").c_str());
    unlink(m_root.Under(kAllowListPath).c_str());
    WriteFile(file, c.content, 0644);
    c.spoil();
    EXPECT_EQ(valueOf(), c.expected);
  }

  // What the control interface gives comes first.
  unlink(file.c_str());
  WriteFile(file, plist, 0644);
  Owned<CFDictionaryRef> given(Dictionary({{CFSTR("example.client"), kCFBooleanFalse}}));
  control::SetEntitlements(given.get());
  EXPECT_EQ(valueOf(), "other");
  control::SetEntitlements(nullptr);
  EXPECT_EQ(valueOf(), "true");
}

}  // namespace
