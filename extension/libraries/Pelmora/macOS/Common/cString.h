// The only ways text enters a record: makeCString for pointer fields, copyCString for fixed
// arrays, toString for property values read from the platform. All text is UTF-8.
//
// Contract:
//  1. makeCString never returns null: the buffer holds the text's bytes and one NUL, exactly
//     that many bytes, from malloc. The source that put it into a record frees it with free
//     after the record's callback has returned.
//  2. copyCString zero-fills all `length` bytes of the array, then copies at most `length` - 1
//     bytes of the text: the array always ends in NUL, and a cut may fall inside a multi-byte
//     character. `length` 0 writes nothing.
//  3. toString: a string as it is; a number in its decimal form (a boolean "1" or "0"); data
//     decoded as UTF-8 without the NUL bytes at its end (registry texts carry their C
//     terminator), or empty text when it is not valid UTF-8; empty text for anything else.
//  4. Pure functions; any thread. Only std::bad_alloc leaves them (makeCString aborts instead,
//     as a failed allocation leaves no record to report).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Pelmora {

char* makeCString(std::string_view text);
void copyCString(std::string_view text, char* destination, size_t length);
std::string toString(CFTypeRef value);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isValidUtf8(std::string_view text);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace Pelmora
