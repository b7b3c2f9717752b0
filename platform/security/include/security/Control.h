// Control interface of the Security stand-in, for tests and whole-program
// scenarios only; never part of the platform API.
//
// The stand-in simulates what Linux has no source for: the signing time of a
// file and the entitlements of the running program. What is given here is
// reported as given (see Security/SecCode.h); trust itself is never set from
// here.
//
// Thread safety: any thread; the values are process-wide.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string_view>

namespace platform::security {

inline constexpr std::string_view kEntitlementsFileSuffix = ".entitlements";

}  // namespace platform::security

namespace platform::security::control {

// The signing time reported for the file at `path` (compared byte for byte
// with the path the static code was made from) while the file is trusted.
void SetSigningTime(std::string_view path, CFAbsoluteTime time);
void ClearSigningTime(std::string_view path);

// The entitlements dictionary reported for the running program (retained
// until replaced); NULL goes back to the program's entitlements file.
//
// A whole-program run is given its entitlements by that file instead: the
// property list (XML or binary) whose top level is the entitlements
// dictionary, at the program's executable path followed by
// kEntitlementsFileSuffix ("/usr/libexec/kv7orsk.entitlements" for
// "/usr/libexec/kv7orsk"). It counts only when it is trusted as a program
// file is (root's, on a path nobody else can change, on the allow-list when
// there is one): the stand-in of entitlements that a signature covers.
void SetEntitlements(CFDictionaryRef entitlements);

// Forgets everything given here.
void Reset();

}  // namespace platform::security::control
