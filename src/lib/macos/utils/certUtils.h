// Code-signature checks of program files and the daemon's own entitlements.
//
// Contract:
//  1. VerifyCodesign is true only when the file's static code satisfies the product's code
//     requirement (the platform's anchor, a trusted anchor, and a leaf certificate whose
//     subject common name contains kSigningOrganization), checked for all architectures.
//     Any failure on the way (no such file, unsigned, another signer) is false.
//  2. Entitlements is the description text of the entitlements dictionary in the signing
//     information of the daemon's own code; nothing when any step fails or there are none.
//  3. Stateless; any thread. Nothing is logged.
#pragma once

#include <optional>

#include "base/platformString.h"

namespace telemetry::macos {

class CertUtils {
 public:
  // The signing organisation's name that the leaf certificate must contain.
  static constexpr const char* kSigningOrganization = "Quillane Sorrelhaven";

  static bool VerifyCodesign(const quelt::PlatformString& path);
  static std::optional<quelt::PlatformString> Entitlements();

  // The code requirement text VerifyCodesign checks against.
  static quelt::PlatformString RequirementText();
};

}  // namespace telemetry::macos
