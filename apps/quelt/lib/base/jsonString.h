// Text as a JSON string, written the way the JSON library's compact writer writes it, for the
// serializers that write their JSON text directly instead of through a document.
//
// Contract: UTF-8 goes out as it is (no "\u" escapes for non-ASCII characters); quote,
// backslash, \b \f \n \r \t get their short escapes and the other control characters
// "\u00xx" in lower-case hexadecimal. Text that is not valid UTF-8 (overlong forms, surrogates,
// code points above U+10FFFF, cut sequences) is refused. Stateless: any thread.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// Appends `text` in quotes to `out`; false, with part of it appended, for text that is not
// valid UTF-8.
bool AppendJsonString(std::string_view text, std::string& out);

}  // namespace quelt
