// Configuration keys.
//
// A Key addresses one setting: a text of segments joined by a separator
// character (every key of the system uses '/'). Keys are kept in normal form:
// no leading or trailing separator and never two in a row; the empty key is
// the root. A key keeps the letter case it was written with, but Compare,
// operator== and the hash ignore ASCII letter case, so storages find
// "Log/LogLevel" under "log/loglevel". IsParentKeyOf, which storages use to
// list the children of a key, compares segments byte for byte on purpose.
//
// Keys are plain values without shared state; a const key may be read from
// any number of threads. Compare and the hash work on the text without
// allocating when both keys use the same separator (every lookup in the
// system); only a key with another separator is converted into a temporary.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

#include "base/platformString.h"

namespace quelt::config {

class Key;

// Walks the segments of a key in order; each position is one segment (start
// and length within the key's text). Dereferencing gives a view into the key,
// valid while the key is alive and unchanged.
class KeyIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::string_view*;
  using reference = std::string_view;

  KeyIterator() = default;

  std::string_view operator*() const { return m_text.substr(m_start, m_length); }
  KeyIterator& operator++();
  KeyIterator operator++(int) {
    KeyIterator previous = *this;
    ++*this;
    return previous;
  }
  bool operator==(const KeyIterator& other) const { return m_start == other.m_start; }

 private:
  friend class Key;
  KeyIterator(std::string_view text, char separator, std::size_t start);

  std::string_view m_text;
  char m_separator = '/';
  std::size_t m_start = 0;  // m_text.size() at the end
  std::size_t m_length = 0;
};

class Key {
 public:
  static constexpr char kDefaultSeparator = '/';

  Key() = default;
  // From any text (a PlatformString, a C string, a literal, a view); the text
  // is copied and normalised.
  template <typename Text>
  requires std::convertible_to<const Text&, std::string_view> Key(
      const Text& text, char separator = kDefaultSeparator)
      : Key(PlatformString(std::string_view(text)), separator) {}
  Key(PlatformString&& text, char separator = kDefaultSeparator);

  const PlatformString& GetText() const noexcept { return m_text; }
  char GetSeparator() const noexcept { return m_separator; }
  bool IsEmpty() const noexcept { return m_text.empty(); }

  // Establishes the normal form in place: strips leading and trailing
  // separators and collapses runs of separators to one.
  void Normalise();

  // A copy using `separator`, with every old separator character of the text
  // replaced by the new one.
  Key Converted(char separator) const;

  // Three-way comparison ignoring ASCII letter case (negative, 0, positive).
  // A key with another separator is compared as if converted to ours.
  int Compare(const Key& other) const;

  // 64-bit case-insensitive hash of the text as written with '/', so keys that
  // compare equal under '/' hash alike.
  std::uint64_t Hash() const;

  // True when `child` is a direct child of this key: one segment more, the
  // others equal byte for byte. The empty key is the parent of every
  // one-segment key.
  bool IsParentKeyOf(const Key& child) const;

  // The last segment as a key of its own (same separator).
  Key LeafKey() const;

  // This key joined with `name`; separators inside `name` become segment
  // boundaries and empty pieces vanish.
  Key operator/(std::string_view name) const;
  Key operator/(const PlatformString& name) const { return *this / std::string_view(name); }
  Key operator/(const char* name) const { return *this / std::string_view(name); }

  KeyIterator begin() const { return KeyIterator(m_text, m_separator, 0); }
  KeyIterator end() const { return KeyIterator(m_text, m_separator, m_text.size()); }

  friend bool operator==(const Key& a, const Key& b) { return a.Compare(b) == 0; }

 private:
  PlatformString m_text;
  char m_separator = kDefaultSeparator;
};

}  // namespace quelt::config

template <>
struct std::hash<quelt::config::Key> {
  std::size_t operator()(const quelt::config::Key& key) const noexcept {
    return static_cast<std::size_t>(key.Hash());
  }
};

// Writes the key's text; width, fill and alignment work as for text.
template <>
struct fmt::formatter<quelt::config::Key> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const quelt::config::Key& key, FormatContext& ctx) const {
    const std::string& text = key.GetText();
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                    ctx);
  }
};
