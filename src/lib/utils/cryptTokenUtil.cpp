#include "utils/cryptTokenUtil.h"

#include <fmt/format.h>

#include <cstring>
#include <regex>
#include <vector>

#include "utils/cryptUtil.h"
#include "utils/guidutils.h"

namespace telemetry::cryptTokenUtil {

const quelt::PlatformString TOKEN_KEY_PREFIX = "TlmMemoryProtectKey";
quelt::PlatformString TOKEN_KEY_NAME;

TlmStatus RemoveExistingTokenCryptKey() {
  std::vector<quelt::PlatformString> names;
  try {
    const std::regex pattern(
        TOKEN_KEY_PREFIX +
            R"(-(?:\{{0,1}(?:[0-9a-fA-F]){8}-(?:[0-9a-fA-F]){4}-(?:[0-9a-fA-F]){4}-(?:[0-9a-fA-F]){4}-(?:[0-9a-fA-F]){12}\}{0,1})$)",
        std::regex::ECMAScript);
    if (TlmStatus status = cryptUtil::EnumerateKeys(pattern, names); status != TlmStatus::Success) {
      return status;
    }
  } catch (const std::exception&) {
    return TlmStatus::Unexpected;
  }
  return cryptUtil::RemoveKeys(names, TOKEN_KEY_PREFIX, cryptUtil::RemoveKeyType::ListedWithPrefix);
}

TlmStatus GenerateNewTokenCryptKey() {
  if (TlmStatus status = RemoveExistingTokenCryptKey(); status != TlmStatus::Success) {
    return status;
  }
  const _GUID guid = guidutils::NewGuid();
  const _GUID nil{};
  if (std::memcmp(&guid, &nil, sizeof guid) == 0) {
    return TlmStatus::Unexpected;  // no random source
  }
  // The GUID text is ASCII; turning it into platform text cannot fail in the locales the
  // daemon runs in, but a failure must not leave a half-made name behind.
  auto text = quelt::PlatformString::FromUtf8(guidutils::GuidToString(guid),
                                              quelt::ConvertStringMode::Exact);
  if (!text) {
    return TlmStatus::Unexpected;
  }
  TOKEN_KEY_NAME = fmt::format("{}-{}", TOKEN_KEY_PREFIX, *text);
  return TlmStatus::Success;
}

}  // namespace telemetry::cryptTokenUtil
