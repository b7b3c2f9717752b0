// The stand-in's own CoreFoundation types: keys, code objects and code
// requirements. They are objects of the CoreFoundation stand-in's runtime
// like any other, so callers retain and release them with CFRetain and
// CFRelease, and CFGetTypeID tells them apart.
#pragma once

#include <Security/Security.h>

#include <string>

#include "ecKey.h"
#include "fault.h"
#include "object.h"

namespace platform::security {
// Type ids of this stand-in's objects, apart from those of the CoreFoundation
// stand-in's own types.
enum : CFTypeID {
  kSecKeyTypeID = 200,
  kSecCodeTypeID,
  kSecRequirementTypeID,
};
}  // namespace platform::security

struct __SecKey final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::security::kSecKeyTypeID;
  explicit __SecKey(platform::security::EcKey k) : Object(kTypeID), key(std::move(k)) {}
  const platform::security::EcKey key;
};

// Static code (a file) and running code (the running program) alike.
struct __SecCode final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::security::kSecCodeTypeID;
  __SecCode(std::string p, bool self) : Object(kTypeID), path(std::move(p)), isSelf(self) {}
  const std::string path;
  const bool isSelf;  // the running program's own code
};

struct __SecRequirement final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::security::kSecRequirementTypeID;
  explicit __SecRequirement(std::string t) : Object(kTypeID), text(std::move(t)) {}
  const std::string text;
};

namespace platform::security {

// The status code of the key store's fault.
OSStatus StatusOf(Fault fault);

// Stores a new CFError of kCFErrorDomainOSStatus in `*error` when `error` is
// not NULL.
void SetError(CFErrorRef* error, OSStatus status);

// The UTF-8 text of a CFString; false for NULL or another type.
bool TextOf(CFTypeRef string, std::string* text);

// The file-system path of a file URL; false for NULL or another type.
bool PathOf(CFURLRef url, std::string* path);

// True when `value` is a CFBoolean holding true.
bool IsTrue(CFTypeRef value);

// The signing time given through the control interface.
bool SigningTimeOf(const std::string& path, CFAbsoluteTime* time);

}  // namespace platform::security
