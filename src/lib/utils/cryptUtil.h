// Protection and signing of small secrets (tokens) with keys of the machine's key store.
//
// Contract:
//  1. A key is named by its label in the machine's key store (the system keychain); the key
//     never leaves the store's process boundary as bytes, and nothing here logs key material,
//     the data or the protected bytes. Failures are logged through the given logger (which may
//     be empty) with the key name and the key store's status only.
//  2. `EncryptData` and `SignData` create the named key when it does not exist yet (a race of
//     two first users ends with one key, which both use). `DecryptData`, `VerifySignature`
//     never create one: a missing key is 8 NotFound.
//  3. Protection is authenticated: data protected with another key, or changed in any byte,
//     fails to decrypt (14 AuthenticateFail, or 15 InvalidFormat when it is not protected data
//     at all). On failure the output is cleared.
//  4. Statuses: 16 InvalidParam for an empty key name or a key name the store refuses;
//     8 NotFound; 29 BrokenKey when the stored key cannot be read back; 25 FileSystemError when
//     the store's folder or files are not root's alone or cannot be written; 1 Unexpected
//     otherwise.
//  5. `EnumerateKeys` searches each label with the expression (std::regex_search); `RemoveKeys`
//     with `RemoveKeyType::ListedWithPrefix` deletes the listed keys whose names begin with the
//     prefix and leaves any other name alone; a listed key that is already gone counts as
//     removed.
//  6. Every call reads the store afresh; any thread. A call may wait for the store's file
//     writes (a few milliseconds), never for another process.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "log/logger.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::cryptUtil {

enum class RemoveKeyType : uint32_t {
  // The listed names that begin with the prefix.
  ListedWithPrefix = 2,
};

using LoggerPtr = std::shared_ptr<quelt::log::Logger>;

TlmStatus EncryptData(const quelt::PlatformString& keyName, std::string_view data,
                      std::string& output, const LoggerPtr& logger);
TlmStatus DecryptData(const quelt::PlatformString& keyName, std::string_view data,
                      std::string& output, const LoggerPtr& logger);

// A 64-byte signature into `output`.
TlmStatus SignData(const quelt::PlatformString& keyName, std::string_view data,
                   std::string& output);
quelt::expected<bool, TlmStatus> VerifySignature(const quelt::PlatformString& keyName,
                                                 std::string_view data, std::string_view signature);

// Appends the names of the stored keys that the expression finds.
TlmStatus EnumerateKeys(const std::regex& pattern, std::vector<quelt::PlatformString>& names);
TlmStatus RemoveKeys(const std::vector<quelt::PlatformString>& names,
                     const quelt::PlatformString& prefix, RemoveKeyType type);

}  // namespace telemetry::cryptUtil
