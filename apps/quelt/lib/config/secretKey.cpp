#include "config/secretKey.h"

#include <algorithm>
#include <cstddef>

namespace quelt::config {

namespace {

char Lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(std::string_view text, std::string_view lowerWord) noexcept {
  return std::equal(text.begin(), text.end(), lowerWord.begin(), lowerWord.end(),
                    [](char a, char b) { return Lower(a) == b; });
}

bool ContainsIgnoringCase(std::string_view text, std::string_view lowerWord) noexcept {
  if (text.size() < lowerWord.size()) {
    return false;
  }
  for (std::size_t i = 0; i + lowerWord.size() <= text.size(); ++i) {
    if (EqualIgnoringCase(text.substr(i, lowerWord.size()), lowerWord)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsSecretKey(const Key& key) noexcept {
  const std::string_view text = key.GetText();
  for (std::string_view word : {"password", "secret", "token", "credential"}) {
    if (ContainsIgnoringCase(text, word)) {
      return true;
    }
  }
  constexpr std::string_view kEnding = "key";
  return text.size() >= kEnding.size() &&
         EqualIgnoringCase(text.substr(text.size() - kEnding.size()), kEnding);
}

}  // namespace quelt::config
