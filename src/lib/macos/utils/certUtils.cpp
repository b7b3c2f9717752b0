#include "macos/utils/certUtils.h"

#include <Security/Security.h>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"

namespace telemetry::macos {

quelt::PlatformString CertUtils::RequirementText() {
  return quelt::PlatformString("anchor apple generic and anchor trusted and "
                               "certificate leaf[subject.CN] = \"*") +
         kSigningOrganization + "*\"";
}

bool CertUtils::VerifyCodesign(const quelt::PlatformString& path) {
  CFRef<CFStringRef> pathText(CreateCFStringFromString(path));
  if (!pathText) {
    return false;
  }
  CFRef<CFURLRef> url(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.Get(), kCFURLPOSIXPathStyle,
                                    false));
  if (!url) {
    return false;
  }
  CFRef<SecStaticCodeRef> code;
  if (SecStaticCodeCreateWithPath(url.Get(), kSecCSDefaultFlags, code.Out()) != errSecSuccess ||
      !code) {
    return false;
  }
  CFRef<CFStringRef> requirementText(CreateCFStringFromString(RequirementText()));
  CFRef<SecRequirementRef> requirement;
  if (!requirementText ||
      SecRequirementCreateWithString(requirementText.Get(), kSecCSDefaultFlags,
                                     requirement.Out()) != errSecSuccess ||
      !requirement) {
    return false;
  }
  return SecStaticCodeCheckValidity(code.Get(), kSecCSCheckAllArchitectures,
                                    requirement.Get()) == errSecSuccess;
}

std::optional<quelt::PlatformString> CertUtils::Entitlements() {
  CFRef<SecCodeRef> self;
  if (SecCodeCopySelf(kSecCSDefaultFlags, self.Out()) != errSecSuccess || !self) {
    return std::nullopt;
  }
  CFRef<SecStaticCodeRef> code;
  if (SecCodeCopyStaticCode(self.Get(), kSecCSDefaultFlags, code.Out()) != errSecSuccess ||
      !code) {
    return std::nullopt;
  }
  CFRef<CFDictionaryRef> information;
  if (SecCodeCopySigningInformation(code.Get(), kSecCSSigningInformation, information.Out()) !=
          errSecSuccess ||
      !information) {
    return std::nullopt;
  }
  const void* entitlements = CFDictionaryGetValue(information.Get(), kSecCodeInfoEntitlementsDict);
  if (entitlements == nullptr || CFGetTypeID(entitlements) != CFDictionaryGetTypeID()) {
    return std::nullopt;
  }
  CFRef<CFStringRef> description(CFCopyDescription(entitlements));
  return GetStringFromCFString(description.Get());
}

}  // namespace telemetry::macos
