#include "base/jsonString.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace quelt {

namespace {

// Whether one of the eight bytes is a control character, a quote, a backslash or not ASCII.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
inline bool HasZeroByte(uint64_t word) {
  return ((word - kOnes) & ~word & kHighBits) != 0;
}
inline bool NeedsALook(uint64_t word) {
  bool notAscii = (word & kHighBits) != 0;
  bool control = ((word - 0x20 * kOnes) & ~word & kHighBits) != 0;
  return notAscii || control || HasZeroByte(word ^ ('"' * kOnes)) ||
         HasZeroByte(word ^ ('\\' * kOnes));
}

// The same for sixteen bytes in a vector register (the compiler's portable vector type):
// as signed bytes, the ones that are not ASCII are negative like the control characters.
typedef signed char Bytes16 __attribute__((vector_size(16)));
inline bool NeedsALook(Bytes16 bytes) {
  Bytes16 look = (bytes < 0x20) | (bytes == '"') | (bytes == '\\');
  uint64_t halves[2];
  std::memcpy(halves, &look, sizeof(halves));
  return (halves[0] | halves[1]) != 0;
}

// Past the leading chunks of `Chunk` bytes none of which needs a look.
template <typename Chunk>
const unsigned char* SkipPlainChunks(const unsigned char* at, const unsigned char* end) {
  while (end - at >= static_cast<ptrdiff_t>(sizeof(Chunk))) {
    Chunk chunk;
    std::memcpy(&chunk, at, sizeof(chunk));
    if (NeedsALook(chunk)) {
      break;
    }
    at += sizeof(chunk);
  }
  return at;
}

// Past the leading bytes that need no look: sixteen and then eight at a time, then one by one.
__attribute__((always_inline)) inline const unsigned char* SkipPlain(const unsigned char* at,
                                                                     const unsigned char* end) {
  at = SkipPlainChunks<uint64_t>(SkipPlainChunks<Bytes16>(at, end), end);
  while (at < end && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\') {
    ++at;
  }
  return at;
}

}  // namespace

bool AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  // Most texts need no escape and no look at their characters: they go out in one piece,
  // between their quotes.
  const unsigned char* plainEnd = SkipPlain(at, end);
  if (plainEnd == end) {
    const size_t start = out.size();
    out.append(text.size() + 2, '"');
    if (!text.empty()) {
      std::memcpy(out.data() + start + 1, text.data(), text.size());
    }
    return true;
  }
  out += '"';
  bool scanned = true;  // the first run's end is known already
  while (at < end) {
    // A run of bytes written as they are.
    const unsigned char* run = at;
    at = scanned ? plainEnd : SkipPlain(at, end);
    scanned = false;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(at - run));
    if (at == end) {
      break;
    }
    unsigned char c = *at;
    if (c >= 0x80) {
      size_t length = Utf8SequenceLength(at, end);
      if (length == 0) {
        return false;
      }
      out.append(reinterpret_cast<const char*>(at), length);
      at += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
        break;
    }
    ++at;
  }
  out += '"';
  return true;
}

}  // namespace quelt
