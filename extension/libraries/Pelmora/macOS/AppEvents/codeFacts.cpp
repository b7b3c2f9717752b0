#include "AppEvents/codeFacts.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cmath>

#include "Common/Logger.h"
#include "Common/cfUtils.h"
#include "Common/commonUtils.h"
#include "Common/fileAccess.h"

namespace Pelmora {

namespace {

// Returns the 0 that stands for "no signing time", so that a check can log and leave in one
// statement.
uint64_t Failed(const std::string& message) {
  Logger::shared().log(LogLevel::debug, message);
  return 0;
}

}  // namespace

uint64_t PlatformCodeFacts::signingTime(const std::string& path) {
  if (!pathExists(path)) {
    return Failed("Failed to find any file at " + path + ".");
  }
  if (!isRegularFile(path)) {
    return Failed("The code at " + path + " is not a regular file; its signature is not read.");
  }
  CFRef<CFStringRef> text = makeCFString(path);
  CFRef<CFURLRef> url(text ? CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(),
                                                           kCFURLPOSIXPathStyle, false)
                           : nullptr);
  // The create and copy functions hand over a reference through a raw pointer, which needs an
  // owner or a release on each way out.
  SecStaticCodeRef rawCode = nullptr;
  if (!url || SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &rawCode) !=
                  errSecSuccess ||
      rawCode == nullptr) {
    if (rawCode != nullptr) {
      CFRelease(rawCode);
    }
    return Failed("Failed to create sec static code for " + path + ".");
  }
  CFRef<SecStaticCodeRef> code(rawCode);
  CFDictionaryRef rawInformation = nullptr;
  if (SecCodeCopySigningInformation(code.get(), kSecCSSigningInformation, &rawInformation) !=
          errSecSuccess ||
      rawInformation == nullptr) {
    if (rawInformation != nullptr) {
      CFRelease(rawInformation);
    }
    return Failed("Failed to get signing infomation for " + path + ".");
  }
  CFRef<CFDictionaryRef> information(rawInformation);
  // Borrowed from the dictionary, so it is not released here and is valid as long as the
  // dictionary is.
  const CFTypeRef timestamp = CFDictionaryGetValue(information.get(), kSecCodeInfoTimestamp);
  if (timestamp == nullptr) {
    return Failed("Failed to get timestamp infomation for " + path + ".");
  }
  if (CFGetTypeID(timestamp) != CFDateGetTypeID()) {
    return Failed("Timestamp infomation for " + path + " is invalid.");
  }
  // Core Foundation counts seconds from 2001, so a date of 0 becomes 978307200000 milliseconds
  // since 1970.
  const double milliseconds =
      (CFDateGetAbsoluteTime(static_cast<CFDateRef>(timestamp)) +
       kCFAbsoluteTimeIntervalSince1970) *
      1000.0;
  // Written as a negation so that NaN is refused too. The upper bound lies below 2^64, about
  // 1.845e19, which keeps the cast defined.
  if (!(milliseconds >= 0) || milliseconds >= 1.8e19) {
    return 0;
  }
  return static_cast<uint64_t>(milliseconds);
}

std::optional<std::string> PlatformCodeFacts::copyright(const std::string& path) {
  // Never destroyed: a scan may still run while the process exits.
  static const std::vector<std::string>& kKeys =
      *new std::vector<std::string>{"NSHumanReadableCopyright"};
  const auto attributes = CommonUtils::getAppAttributes(kKeys, path);
  const auto found = attributes.find(kKeys.front());
  if (found == attributes.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace Pelmora
