// The key that protects tokens at rest, renewed at every start of the daemon.
//
// Contract:
//  - `TOKEN_KEY_PREFIX` is "TlmMemoryProtectKey"; `TOKEN_KEY_NAME` is empty until
//    `GenerateNewTokenCryptKey` succeeds, then "TlmMemoryProtectKey-" and 36 upper-case GUID
//    characters. The key itself is made by the first `cryptUtil::EncryptData` under that name,
//    so data protected in one run of the daemon cannot be read in the next.
//  - `RemoveExistingTokenCryptKey` removes every stored key named by the prefix, a hyphen and a
//    GUID (either case, with or without braces) at the end of the name; other keys stay.
//  - `GenerateNewTokenCryptKey` removes the earlier keys first and keeps the old name when that
//    fails. It costs one listing of the store and one removal per earlier key, so the store
//    never holds more than the current key.
//  - Threads: `GenerateNewTokenCryptKey` writes `TOKEN_KEY_NAME` without a lock; it runs once
//    during start-up, before any reader of the name.
#pragma once

#include "base/platformString.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::cryptTokenUtil {

extern const quelt::PlatformString TOKEN_KEY_PREFIX;
extern quelt::PlatformString TOKEN_KEY_NAME;

TlmStatus RemoveExistingTokenCryptKey();
TlmStatus GenerateNewTokenCryptKey();

}  // namespace telemetry::cryptTokenUtil
