#include "config/key.h"

#include <algorithm>
#include <utility>

namespace quelt::config {

KeyIterator::KeyIterator(std::string_view text, char separator, std::size_t start)
    : m_text(text), m_separator(separator), m_start(start) {
  if (m_start < m_text.size()) {
    const std::size_t next = m_text.find(m_separator, m_start);
    m_length = (next == std::string_view::npos ? m_text.size() : next) - m_start;
  }
}

KeyIterator& KeyIterator::operator++() {
  // A normalised key has no empty segment, so the next segment (if any)
  // starts right after the separator that ends this one.
  *this = KeyIterator(m_text, m_separator, std::min(m_start + m_length + 1, m_text.size()));
  return *this;
}

Key::Key(PlatformString&& text, char separator) : m_text(std::move(text)), m_separator(separator) {
  Normalise();
}

void Key::Normalise() {
  const char s = m_separator;
  std::size_t first = 0;
  while (first < m_text.size() && m_text[first] == s) {
    ++first;
  }
  std::size_t last = m_text.size();
  while (last > first && m_text[last - 1] == s) {
    --last;
  }
  // Copy the inner part in place, dropping the second of every pair of
  // separators; runs of any length collapse to one.
  std::size_t out = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (m_text[i] == s && out > 0 && m_text[out - 1] == s) {
      continue;
    }
    m_text[out++] = m_text[i];
  }
  m_text.resize(out);
}

Key Key::Converted(char separator) const {
  Key result = *this;
  if (separator != m_separator) {
    std::replace(result.m_text.begin(), result.m_text.end(), m_separator, separator);
    result.m_separator = separator;
  }
  return result;
}

int Key::Compare(const Key& other) const {
  if (other.m_separator == m_separator) {
    return PlatformStringCaseInsensitiveCompare(m_text, other.m_text);
  }
  const Key converted = other.Converted(m_separator);
  return PlatformStringCaseInsensitiveCompare(m_text, converted.m_text);
}

std::uint64_t Key::Hash() const {
  if (m_separator == kDefaultSeparator) {
    return PlatformStringCaseInsensitiveHash(m_text);
  }
  return PlatformStringCaseInsensitiveHash(Converted(kDefaultSeparator).m_text);
}

bool Key::IsParentKeyOf(const Key& child) const {
  if (child.IsEmpty()) {
    return false;
  }
  KeyIterator mine = begin();
  const KeyIterator mineEnd = end();
  KeyIterator theirs = child.begin();
  const KeyIterator theirsEnd = child.end();
  // Walk our segments and all of the child's but its last, in step.
  while (mine != mineEnd) {
    if (theirs == theirsEnd || *mine != *theirs) {
      return false;
    }
    ++mine;
    ++theirs;
  }
  // Exactly one segment of the child must be left.
  return theirs != theirsEnd && std::next(theirs) == theirsEnd;
}

Key Key::LeafKey() const {
  const std::size_t last = m_text.rfind(m_separator);
  if (last == PlatformString::npos) {
    return *this;
  }
  return Key(PlatformString(std::string_view(m_text).substr(last + 1)), m_separator);
}

Key Key::operator/(std::string_view name) const {
  PlatformString joined;
  joined.reserve(m_text.size() + 1 + name.size());
  joined.append(m_text);
  joined.push_back(m_separator);
  joined.append(name);
  return Key(std::move(joined), m_separator);
}

}  // namespace quelt::config
