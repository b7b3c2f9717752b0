// Where the running program's entitlements come from.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace platform::security {

// The entitlements of the program at `programPath`: those given through the control interface,
// else the dictionary in the property list `programPath` + kEntitlementsFileSuffix when that
// file is trusted as program files are (codeTrust.h). Retained for the caller, or NULL.
// Any thread.
CFDictionaryRef CopyEntitlements(const std::string& programPath);

}  // namespace platform::security
