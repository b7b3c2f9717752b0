#include <string_view>
#include <vector>

#include "secObjects.h"

namespace platform::security {

OSStatus StatusOf(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return errSecSuccess;
    case Fault::kParam:
    case Fault::kTooLarge:
      return errSecParam;
    case Fault::kNotFound:
      return errSecItemNotFound;
    case Fault::kDuplicate:
      return errSecDuplicateItem;
    case Fault::kSymlink:
    case Fault::kNotRegular:
    case Fault::kUntrustedFolder:
    case Fault::kNotRootOwned:
    case Fault::kWritableByOthers:
      return errSecInvalidKeychain;
    case Fault::kCorrupt:
    case Fault::kDecode:
      return errSecDecode;
    case Fault::kAuthFailed:
      return errSecAuthFailed;
    case Fault::kNotAllowed:
    case Fault::kAllowListInvalid:
    case Fault::kIo:
      return errSecIO;
    case Fault::kCrypto:
      return errSecInternalComponent;
  }
  return errSecInternalComponent;
}

void SetError(CFErrorRef* error, OSStatus status) {
  if (error != nullptr) {
    *error = CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainOSStatus, status, nullptr);
  }
}

bool TextOf(CFTypeRef value, std::string* text) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return false;
  }
  CFStringRef string = static_cast<CFStringRef>(value);
  CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<size_t>(size));
  if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) {
    return false;
  }
  // The copy ends at the first zero; a string with a zero inside would be
  // read as a shorter one (and name another key), so it is refused. The
  // UTF-16 units of what was read tell whether it is all of the string.
  std::string_view read(buffer.data());
  CFIndex units = 0;
  for (unsigned char c : read) {
    if ((c & 0xC0) != 0x80) {
      units += (c & 0xF8) == 0xF0 ? 2 : 1;
    }
  }
  if (units != CFStringGetLength(string)) {
    return false;
  }
  text->assign(read);
  return true;
}

bool PathOf(CFURLRef url, std::string* path) {
  if (url == nullptr || CFGetTypeID(url) != CFURLGetTypeID()) {
    return false;
  }
  std::vector<UInt8> buffer(4096 + 1);
  if (!CFURLGetFileSystemRepresentation(url, true, buffer.data(),
                                        static_cast<CFIndex>(buffer.size()))) {
    return false;
  }
  path->assign(reinterpret_cast<const char*>(buffer.data()));
  return true;
}

bool IsTrue(CFTypeRef value) {
  return value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID() &&
         CFBooleanGetValue(static_cast<CFBooleanRef>(value));
}

}  // namespace platform::security
