#include "fault.h"

namespace platform::security {

std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kParam:
      return "invalid parameter";
    case Fault::kNotFound:
      return "not found";
    case Fault::kDuplicate:
      return "duplicate";
    case Fault::kSymlink:
      return "symbolic link";
    case Fault::kNotRegular:
      return "not a regular file";
    case Fault::kUntrustedFolder:
      return "untrusted folder";
    case Fault::kNotRootOwned:
      return "not owned by root";
    case Fault::kWritableByOthers:
      return "open to others";
    case Fault::kNotAllowed:
      return "not on the allow-list";
    case Fault::kAllowListInvalid:
      return "allow-list invalid";
    case Fault::kCorrupt:
      return "corrupt";
    case Fault::kDecode:
      return "malformed data";
    case Fault::kAuthFailed:
      return "authentication failed";
    case Fault::kTooLarge:
      return "too large";
    case Fault::kIo:
      return "i/o error";
    case Fault::kCrypto:
      return "crypto failure";
  }
  return "<unknown>";
}

}  // namespace platform::security
