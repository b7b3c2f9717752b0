#include "base/platformString.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <memory>
#include <stdexcept>

#include "base/threadLocal.h"
#include "base/uniqueAny.h"

namespace quelt {

namespace {

using unique_iconv = unique_any_t<unique_storage<
    unique_storage_policy<iconv_t, decltype(&::iconv_close), ::iconv_close, std::intptr_t, -1>>>;

// Converter slots of one descriptor set.
enum Slot : int {
  kMultibyteToUtf8 = 0,  // only when the locale is not UTF-8
  kMultibyteToWide = 1,
  kUtf8ToWide = 2,
  kUtf8ToMultibyte = 3,  // only when the locale is not UTF-8
  kWideToUtf8 = 4,
  kWideToMultibyte = 5,
  kSlotCount = 6,
};

// What the input of a conversion is, for checking it and for stepping over a
// unit that does not convert.
enum class Source { Locale, Utf8, Wide };

const std::error_code& InvalidArgument() {
  static const std::error_code code(EINVAL, std::system_category());
  return code;
}

}  // namespace

// The conversion state of one thread: the converters of both modes for the
// character-type locale the thread saw last.
class Locales {
 public:
  struct Descriptors {
    unique_iconv converters[kSlotCount];
  };

  explicit Locales(std::string localeName) : m_localeName(std::move(localeName)) {
    const char* codeSet = nl_langinfo(CODESET);
    std::string code = codeSet != nullptr ? codeSet : "";
    m_utf8 = strcasecmp(code.c_str(), "UTF-8") == 0;
    Open(m_descriptors[0], code, "");
    // The replacing converters transliterate; what still does not convert is
    // replaced by the conversion loop (glibc's iconv has no fallback hooks).
    Open(m_descriptors[1], code, "//TRANSLIT");
  }

  const std::string& LocaleName() const { return m_localeName; }
  bool IsUtf8() const { return m_utf8; }
  const Descriptors& ForMode(ConvertStringMode mode) const {
    return m_descriptors[mode == ConvertStringMode::Exact ? 0 : 1];
  }

 private:
  void Open(Descriptors& set, const std::string& code, const char* suffix) {
    auto open = [&](Slot slot, const std::string& to, const std::string& from) {
      set.converters[slot].reset(iconv_open((to + suffix).c_str(), from.c_str()));
    };
    if (!m_utf8) {
      open(kMultibyteToUtf8, "UTF-8", code);
      open(kUtf8ToMultibyte, code, "UTF-8");
    }
    open(kMultibyteToWide, "WCHAR_T", code);
    open(kUtf8ToWide, "WCHAR_T", "UTF-8");
    open(kWideToUtf8, "UTF-8", "WCHAR_T");
    open(kWideToMultibyte, code, "WCHAR_T");
  }

  std::string m_localeName;
  bool m_utf8 = false;
  Descriptors m_descriptors[2];
};

namespace {

constinit ThreadLocalObject<std::unique_ptr<Locales>> t_locales;

void CheckMode(ConvertStringMode mode) {
  if (mode != ConvertStringMode::Exact && mode != ConvertStringMode::Replace) {
    throw std::logic_error("Unimplemented string conversion mode");
  }
}

// The thread's conversion state for the current locale, rebuilt when the
// locale name changed since the last conversion.
const Locales& GetLocales() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  std::string_view name = current != nullptr ? current : "";
  std::unique_ptr<Locales>& locales = t_locales.Get();
  if (!locales || locales->LocaleName() != name) {
    locales = std::make_unique<Locales>(std::string(name));
  }
  return *locales;
}

const Locales::Descriptors& GetConvertStringModeDescriptors(ConvertStringMode mode) {
  CheckMode(mode);
  return GetLocales().ForMode(mode);
}

// Length of the well-formed UTF-8 sequence at `p`, or 0 when it is invalid or
// cut short (then `*cutShort` tells which). Overlong forms, surrogates and code
// points above U+10FFFF are invalid (glibc's converter would pass the last
// ones on).
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n, bool* cutShort = nullptr) {
  if (cutShort != nullptr) {
    *cutShort = false;
  }
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) {
      low = 0xA0;
    } else if (b0 == 0xED) {
      high = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) {
      low = 0x90;
    } else if (b0 == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i == n) {
      if (cutShort != nullptr) {
        *cutShort = true;
      }
      return 0;
    }
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (p[i] < lo || p[i] > hi) {
      return 0;
    }
  }
  return length;
}

bool IsValidWide(wchar_t c) {
  const auto code = static_cast<std::int64_t>(c);
  return code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

// Where the converter must stop: the first unit at or after `pos` that it must
// not see, and the error it stands for.
struct Stop {
  std::size_t pos;
  int error;  // EILSEQ, or EINVAL for a sequence cut short by the end of input
};

Stop FindInvalid(Source source, const char* data, std::size_t pos, std::size_t size) {
  if (source == Source::Utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    while (pos < size) {
      bool cutShort = false;
      const std::size_t length = Utf8SequenceLength(bytes + pos, size - pos, &cutShort);
      if (length == 0) {
        return {pos, cutShort ? EINVAL : EILSEQ};
      }
      pos += length;
    }
  } else if (source == Source::Wide) {
    for (; pos < size; pos += sizeof(wchar_t)) {
      wchar_t c;
      std::memcpy(&c, data + pos, sizeof c);
      if (!IsValidWide(c)) {
        return {pos, EILSEQ};
      }
    }
  }
  return {size, 0};
}

// Bytes to step over when the converter refuses the unit at `p`.
std::size_t RefusedUnitLength(Source source, const char* p, std::size_t n) {
  switch (source) {
    case Source::Wide:
      return sizeof(wchar_t);
    case Source::Utf8: {
      const std::size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p), n);
      return length != 0 ? length : 1;
    }
    case Source::Locale: {
      std::mbstate_t state{};
      const std::size_t length = std::mbrlen(p, n, &state);
      return length >= 1 && length <= n ? length : 1;
    }
  }
  return 1;
}

// Runs `text` through `cd`. The result starts at `initialUnits` code units and
// doubles whenever the converter reports it full.
template <typename Out>
expected<Out, std::error_code> ConvertIconvString(const unique_iconv& cd, const char* text,
                                                  std::size_t textBytes, Source source,
                                                  ConvertStringMode mode,
                                                  std::size_t initialUnits) {
  using Unit = typename Out::value_type;
  Out result(initialUnits, Unit{});
  if (!cd) {
    return unexpected(InvalidArgument());
  }
  iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);

  std::size_t inPos = 0;
  std::size_t outBytes = 0;
  auto grow = [&result] { result.resize(std::max<std::size_t>(result.size() * 2, 8)); };
  auto replace = [&] {
    if (result.size() * sizeof(Unit) < outBytes + sizeof(Unit)) {
      grow();
    }
    const Unit question = static_cast<Unit>('?');
    std::memcpy(reinterpret_cast<char*>(result.data()) + outBytes, &question, sizeof question);
    outBytes += sizeof question;
  };

  while (inPos < textBytes) {
    const Stop stop = FindInvalid(source, text, inPos, textBytes);
    const std::size_t chunkEnd = stop.pos;
    while (inPos < chunkEnd) {
      char* in = const_cast<char*>(text + inPos);
      std::size_t inLeft = chunkEnd - inPos;
      char* out = reinterpret_cast<char*>(result.data()) + outBytes;
      std::size_t outLeft = result.size() * sizeof(Unit) - outBytes;
      const std::size_t rc = iconv(cd.get(), &in, &inLeft, &out, &outLeft);
      const int error = errno;
      inPos = static_cast<std::size_t>(in - text);
      outBytes = static_cast<std::size_t>(out - reinterpret_cast<char*>(result.data()));
      if (rc != static_cast<std::size_t>(-1)) {
        break;
      }
      if (error == E2BIG) {
        grow();
      } else if ((error == EILSEQ || error == EINVAL) && mode == ConvertStringMode::Replace) {
        replace();
        inPos += RefusedUnitLength(source, text + inPos, chunkEnd - inPos);
      } else {
        return unexpected(std::error_code(error, std::system_category()));
      }
    }
    if (chunkEnd < textBytes) {
      if (mode == ConvertStringMode::Exact) {
        return unexpected(std::error_code(stop.error, std::system_category()));
      }
      replace();
      inPos = chunkEnd + (source == Source::Wide ? sizeof(wchar_t) : 1);
    }
  }
  result.resize(outBytes / sizeof(Unit));
  return result;
}

expected<std::string, std::error_code> NarrowToNarrow(Slot slot, std::string_view text,
                                                      Source source, ConvertStringMode mode) {
  CheckMode(mode);
  const Locales& locales = GetLocales();
  if (locales.IsUtf8()) {
    return std::string(text);
  }
  return ConvertIconvString<std::string>(locales.ForMode(mode).converters[slot], text.data(),
                                         text.size(), source, mode, text.size());
}

expected<std::wstring, std::error_code> NarrowToWide(Slot slot, std::string_view text,
                                                     Source source, ConvertStringMode mode) {
  CheckMode(mode);
  const Locales& locales = GetLocales();
  if (source == Source::Locale && locales.IsUtf8()) {
    source = Source::Utf8;  // checked as strictly as UTF-8 input
  }
  return ConvertIconvString<std::wstring>(locales.ForMode(mode).converters[slot], text.data(),
                                          text.size(), source, mode, text.size());
}

expected<std::string, std::error_code> WideToNarrow(Slot slot, std::wstring_view text,
                                                    ConvertStringMode mode) {
  const Locales::Descriptors& set = GetConvertStringModeDescriptors(mode);
  return ConvertIconvString<std::string>(
      set.converters[slot], reinterpret_cast<const char*>(text.data()),
      text.size() * sizeof(wchar_t), Source::Wide, mode, text.size() * 6);
}

// ASCII letters only, whatever the locale: stored device ids are hashes of folded text, and a
// locale with single-byte letters above 0x7f must not change them.
int FoldCase(char c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : static_cast<unsigned char>(c);
}

}  // namespace

expected<std::string, std::error_code> ConvertMultibyteToUtf8(std::string_view text,
                                                              ConvertStringMode mode) {
  return NarrowToNarrow(kMultibyteToUtf8, text, Source::Locale, mode);
}

expected<std::string, std::error_code> ConvertUtf8ToMultibyte(std::string_view text,
                                                              ConvertStringMode mode) {
  return NarrowToNarrow(kUtf8ToMultibyte, text, Source::Utf8, mode);
}

expected<std::wstring, std::error_code> ConvertMultibyteToWide(std::string_view text,
                                                               ConvertStringMode mode) {
  return NarrowToWide(kMultibyteToWide, text, Source::Locale, mode);
}

expected<std::wstring, std::error_code> ConvertUtf8ToWide(std::string_view text,
                                                          ConvertStringMode mode) {
  return NarrowToWide(kUtf8ToWide, text, Source::Utf8, mode);
}

expected<std::string, std::error_code> ConvertWideToMultibyte(std::wstring_view text,
                                                              ConvertStringMode mode) {
  return WideToNarrow(kWideToMultibyte, text, mode);
}

expected<std::string, std::error_code> ConvertWideToUtf8(std::wstring_view text,
                                                         ConvertStringMode mode) {
  return WideToNarrow(kWideToUtf8, text, mode);
}

PlatformString PlatformString::FromMultibyte(std::string_view text, ConvertStringMode) {
  return PlatformString(text);
}

expected<PlatformString, std::error_code> PlatformString::FromUtf8(std::string_view text,
                                                                   ConvertStringMode mode) {
  auto converted = ConvertUtf8ToMultibyte(text, mode);
  if (!converted) {
    return unexpected(converted.error());
  }
  return PlatformString(std::move(*converted));
}

expected<std::string, std::error_code> PlatformString::ToUtf8String(ConvertStringMode mode) const& {
  return ConvertMultibyteToUtf8(*this, mode);
}

expected<std::string, std::error_code> PlatformString::ToUtf8String(ConvertStringMode mode) && {
  CheckMode(mode);
  if (GetLocales().IsUtf8()) {
    return std::string(std::move(static_cast<std::string&>(*this)));
  }
  return ConvertMultibyteToUtf8(*this, mode);
}

bool PlatformEncodingIsUtf8() {
  return GetLocales().IsUtf8();
}

bool PlatformStringCaseInsensitiveEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) {
      return false;
    }
  }
  return true;
}

int PlatformStringCaseInsensitiveCompare(std::string_view a, std::string_view b) noexcept {
  if (b.empty()) {
    return a.empty() ? 0 : -1;
  }
  if (a.empty()) {
    return 1;
  }
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int difference = FoldCase(a[i]) - FoldCase(b[i]);
    if (difference != 0) {
      return difference;
    }
  }
  if (a.size() == b.size()) {
    return 0;
  }
  return a.size() < b.size() ? -1 : 1;
}

std::uint64_t PlatformStringCaseInsensitiveHash(std::string_view a) noexcept {
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t hash = kOffsetBasis;
  for (char c : a) {
    const auto folded = static_cast<signed char>(FoldCase(c));
    hash ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(folded));
    hash *= kPrime;
  }
  return hash;
}

}  // namespace quelt
