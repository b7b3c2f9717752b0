#include <Security/SecCode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "codeTrust.h"
#include "entitlements.h"
#include "secObjects.h"

using platform::security::CheckTrustedFile;
using platform::security::Fault;

const CFStringRef kSecCodeInfoTimestamp = CFSTR("signing-timestamp");
const CFStringRef kSecCodeInfoEntitlementsDict = CFSTR("entitlements-dict");

namespace {

// Longest requirement text taken.
constexpr size_t kMaxRequirement = 64 * 1024;

const __SecCode* CodeOf(CFTypeRef code) {
  if (!cf::Is<__SecCode>(code)) {
    return nullptr;
  }
  return static_cast<const __SecCode*>(cf::ObjectOf(code));
}

OSStatus StatusOfTrust(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return errSecSuccess;
    case Fault::kNotFound:
      return errSecCSStaticCodeNotFound;
    case Fault::kNotAllowed:
      return errSecCSReqFailed;
    case Fault::kAllowListInvalid:
      return errSecCSSignatureNotVerifiable;
    default:
      return errSecCSUnsigned;
  }
}

}  // namespace

CFTypeID SecCodeGetTypeID(void) {
  return __SecCode::kTypeID;
}
CFTypeID SecStaticCodeGetTypeID(void) {
  return __SecCode::kTypeID;
}
CFTypeID SecRequirementGetTypeID(void) {
  return __SecRequirement::kTypeID;
}

OSStatus SecCodeCopySelf(SecCSFlags, SecCodeRef* self) {
  if (self == nullptr) {
    return errSecCSInvalidObjectRef;
  }
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(path)) {
    return errSecCSStaticCodeNotFound;
  }
  *self = new __SecCode(std::string(path, static_cast<size_t>(length)), true);
  return errSecSuccess;
}

OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecCSFlags, SecStaticCodeRef* staticCode) {
  const __SecCode* object = CodeOf(code);
  if (object == nullptr || staticCode == nullptr) {
    return errSecCSInvalidObjectRef;
  }
  *staticCode = new __SecCode(object->path, object->isSelf);
  return errSecSuccess;
}

OSStatus SecStaticCodeCreateWithPath(CFURLRef url, SecCSFlags, SecStaticCodeRef* staticCode) {
  std::string path;
  if (url == nullptr || staticCode == nullptr || !platform::security::PathOf(url, &path)) {
    return errSecCSInvalidObjectRef;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errSecCSStaticCodeNotFound;
  }
  *staticCode = new __SecCode(std::move(path), false);
  return errSecSuccess;
}

OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags,
                                        SecRequirementRef* requirement) {
  std::string value;
  if (requirement == nullptr) {
    return errSecCSInvalidObjectRef;
  }
  if (!platform::security::TextOf(text, &value) || value.empty() ||
      value.size() > kMaxRequirement) {
    return errSecCSReqInvalid;
  }
  *requirement = new __SecRequirement(std::move(value));
  return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags,
                                    SecRequirementRef requirement) {
  const __SecCode* object = CodeOf(staticCode);
  if (object == nullptr || (requirement != nullptr && !cf::Is<__SecRequirement>(requirement))) {
    return errSecCSInvalidObjectRef;
  }
  return StatusOfTrust(CheckTrustedFile(object->path).fault);
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information) {
  const __SecCode* object = CodeOf(code);
  if (object == nullptr || information == nullptr) {
    return errSecCSInvalidObjectRef;
  }
  CFMutableDictionaryRef info = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if ((flags & kSecCSSigningInformation) != 0 &&
      CheckTrustedFile(object->path).fault == Fault::kNone) {
    CFAbsoluteTime time = 0;
    if (platform::security::SigningTimeOf(object->path, &time)) {
      CFDateRef date = CFDateCreate(kCFAllocatorDefault, time);
      CFDictionarySetValue(info, kSecCodeInfoTimestamp, date);
      CFRelease(date);
    }
    if (object->isSelf) {
      if (CFDictionaryRef entitlements = platform::security::CopyEntitlements(object->path)) {
        CFDictionarySetValue(info, kSecCodeInfoEntitlementsDict, entitlements);
        CFRelease(entitlements);
      }
    }
  }
  *information = info;
  return errSecSuccess;
}
