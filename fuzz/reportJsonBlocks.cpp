// The text of a diagnostic report, which the crashing or hanging program partly controls, as the
// native module cuts it into its top-level JSON blocks: every block runs from a "{" to its
// matching "}", counted outside strings, and the blocks follow each other in the text.
#include <string>
#include <string_view>

#include "Common/commonUtils.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tlm::fuzz::Text(data, size);
  size_t from = 0;
  for (const std::string& block : Pelmora::CommonUtils::getJsonBlock(text)) {
    FUZZ_CHECK(block.size() >= 2 && block.front() == '{' && block.back() == '}');
    const size_t at = text.find(block, from);
    FUZZ_CHECK(at != std::string_view::npos);
    from = at + block.size();
    // Inside, outside strings, the braces balance and never go below the block's own level.
    long depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < block.size(); ++i) {
      const char c = block[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      inString = c == '"';
      depth += c == '{' ? 1 : c == '}' ? -1 : 0;
      FUZZ_CHECK(depth > 0 || i == block.size() - 1);
    }
    FUZZ_CHECK(depth == 0);
  }
  return 0;
}
