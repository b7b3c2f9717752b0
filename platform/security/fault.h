// Reasons a key-store or code-signature operation fails. The public API turns
// them into the platform's status codes; inside the stand-in they keep the
// reason precise enough for tests to tell refusals apart.
#pragma once

#include <string_view>
#include <utility>

namespace platform::security {

enum class Fault {
  kNone,
  kParam,             // the caller's input is out of range
  kNotFound,          // no such key or file
  kDuplicate,         // a key of that name exists already
  kSymlink,           // a symbolic link where a file or folder must be
  kNotRegular,        // not a regular file (or, on the way, not a folder)
  kUntrustedFolder,   // a folder on the way is not root's or others may write it
  kNotRootOwned,      // the file itself does not belong to root
  kWritableByOthers,  // group or others may write (or, for secrets, read) the file
  kNotAllowed,        // the file's digest is not on the allow-list
  kAllowListInvalid,  // the allow-list exists but cannot be trusted or read
  kCorrupt,           // a stored key file does not parse
  kDecode,            // protected data or a key is malformed
  kAuthFailed,        // protected data were not made with this key, or were changed
  kTooLarge,          // input beyond the stand-in's bounds
  kIo,                // any other system failure
  kCrypto,            // the crypto library failed
};

std::string_view FaultName(Fault fault);

// A value, or the reason there is none.
template <typename T>
struct Result {
  Result(Fault f) : fault(f) {}         // NOLINT: a failure converts implicitly
  Result(T v) : value(std::move(v)) {}  // NOLINT
  T value{};
  Fault fault = Fault::kNone;
  bool ok() const { return fault == Fault::kNone; }
};

}  // namespace platform::security
