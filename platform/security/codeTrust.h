// Whether a program file may be trusted as if it carried our code signature.
//
// Linux has no code signatures, and an always-yes check would let any user's
// program pass as ours. A file is trusted only when all of these hold:
//  1. Its path is absolute and names a regular file; no component of it is a
//     symbolic link.
//  2. Every folder from "/" down to the file belongs to root and nobody else
//     can write it (a sticky folder such as /tmp is allowed, see
//     secureFile.h).
//  3. The file belongs to root and neither its group nor others can write it.
//  4. When the allow-list exists, the SHA-256 digest of the file's content is
//     on it. The list (kAllowListPath through quelt::FixedPath) must itself
//     pass rules 1 to 3; a list that exists but fails them, or cannot be
//     read, trusts nothing.
// The digest is taken from the descriptor that was checked, so the content
// judged is the content that was opened.
//
// Allow-list format: one digest per line as 64 hexadecimal digits of either
// case, optionally followed by white space and anything else (the output of
// sha256sum fits); empty lines and lines starting with '#' are ignored.
//
// Thread safety: stateless; reads the file system on every call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fault.h"

namespace platform::security {

// Where the machine's list of trusted digests lives, before the fixed-path
// prefix.
inline constexpr std::string_view kAllowListPath = "/Library/Security/TrustedCodeDigests";

// Largest allow-list read, in bytes.
inline constexpr size_t kMaxAllowListSize = 1 << 20;

using Digest = std::array<uint8_t, 32>;

struct TrustResult {
  Fault fault = Fault::kNone;  // kNone when trusted
  Digest digest{};             // of the file's content, when it could be read
};

// Checks `path` against the rules above with the machine's allow-list.
TrustResult CheckTrustedFile(std::string_view path);
// The same with the allow-list at `allowListPath` (used as given).
TrustResult CheckTrustedFile(std::string_view path, std::string_view allowListPath);

// Reads the content of `path` when the file is trusted by the rules above, with the machine's
// allow-list; the content returned is the content judged. More than `maxBytes` is kTooLarge.
TrustResult ReadTrustedFile(std::string_view path, size_t maxBytes, std::vector<uint8_t>* content);

// The digest as 64 lower-case hexadecimal digits.
std::string DigestText(const Digest& digest);

}  // namespace platform::security
