// Platform text, its conversions and its case-insensitive comparisons.
//
// quelt::PlatformString is a std::string whose bytes are in the encoding of
// the process's character-type locale (LC_CTYPE). The daemon switches that
// locale to UTF-8 at start, so in practice platform text is UTF-8; the
// conversions below still honour whatever locale is current.
//
// Conversions go through iconv. Each thread keeps its own converters, opened
// on its first conversion for the locale current then and opened again when
// it sees another locale name; they are closed when the thread ends. No lock
// is taken. Changing the process's locale while other threads convert takes
// effect for them at their next conversion.
//
// Modes:
//   Exact:   input that is not valid in the source encoding, or that the
//            target cannot represent, fails the conversion with the system
//            error number (EILSEQ, EINVAL for an incomplete sequence); no
//            partial result.
//   Replace: the target transliterates where it can; every unit that still
//            does not convert, and every invalid input unit (one byte of
//            narrow input, one wide character), becomes one question mark
//            ("?" in narrow output, U+003F in wide output).
// Any other mode value throws std::logic_error("Unimplemented string
// conversion mode").
//
// When the locale's code set is UTF-8, ConvertMultibyteToUtf8 and
// ConvertUtf8ToMultibyte copy their input unchanged and never fail. Wide text
// is wchar_t (UTF-32 here). UTF-8 and wide input is checked strictly: code
// points above U+10FFFF, surrogates and overlong forms are invalid.
//
// The case-insensitive operations fold bytes with the C library's tolower()
// of the current locale and never fail.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.h"

namespace quelt {

enum class ConvertStringMode : int {
  Exact = 0,
  Replace = 1,
};

class PlatformString : public std::string {
 public:
  using std::string::string;
  PlatformString() = default;
  PlatformString(const std::string& text) : std::string(text) {}
  PlatformString(std::string&& text) noexcept : std::string(std::move(text)) {}

  // A copy of text already in the platform encoding; never fails.
  static PlatformString FromMultibyte(std::string_view text, ConvertStringMode mode);
  // UTF-8 text converted to the platform encoding.
  static expected<PlatformString, std::error_code> FromUtf8(std::string_view text,
                                                            ConvertStringMode mode);
  // This text converted to UTF-8.
  expected<std::string, std::error_code> ToUtf8String(ConvertStringMode mode) const&;
  // The same for a text that is not needed afterwards: in a UTF-8 locale its bytes move into
  // the result instead of being copied.
  expected<std::string, std::error_code> ToUtf8String(ConvertStringMode mode) &&;
};

expected<std::string, std::error_code> ConvertMultibyteToUtf8(std::string_view text,
                                                              ConvertStringMode mode);
expected<std::string, std::error_code> ConvertUtf8ToMultibyte(std::string_view text,
                                                              ConvertStringMode mode);
expected<std::wstring, std::error_code> ConvertMultibyteToWide(std::string_view text,
                                                               ConvertStringMode mode);
expected<std::wstring, std::error_code> ConvertUtf8ToWide(std::string_view text,
                                                          ConvertStringMode mode);
expected<std::string, std::error_code> ConvertWideToMultibyte(std::wstring_view text,
                                                              ConvertStringMode mode);
expected<std::string, std::error_code> ConvertWideToUtf8(std::wstring_view text,
                                                         ConvertStringMode mode);

// Whether the character-type locale current now makes platform text UTF-8, so that the
// conversions between the two copy their input unchanged and never fail: a caller may then
// read platform text as UTF-8 where it lies instead of converting it.
bool PlatformEncodingIsUtf8();

// Case is folded for the ASCII letters alone, in every locale; other bytes compare as they are.

// Same length and equal bytes after folding case.
bool PlatformStringCaseInsensitiveEquals(std::string_view a, std::string_view b) noexcept;

// Three-way comparison after folding case: negative, 0 or positive. The empty
// text orders after every non-empty text; among non-empty texts a proper
// prefix orders first. Configuration keys and filters sort with it.
int PlatformStringCaseInsensitiveCompare(std::string_view a, std::string_view b) noexcept;

// 64-bit FNV-1a over the case-folded bytes, each taken as a signed char. Device
// ids are stored as this value: it must never change.
std::uint64_t PlatformStringCaseInsensitiveHash(std::string_view a) noexcept;

}  // namespace quelt

template <>
struct std::hash<quelt::PlatformString> : std::hash<std::string> {};

template <>
struct fmt::formatter<quelt::PlatformString> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const quelt::PlatformString& text, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                    ctx);
  }
};
