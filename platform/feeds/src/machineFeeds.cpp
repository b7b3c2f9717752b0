/*
 * Decides whether a named feed is on, from the two environment texts that the one-argument On
 * reads and hands to the other.
 */
#include "feeds/MachineFeeds.h"

#include <stdlib.h>

namespace platform::feeds {

namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool On(std::string_view name, const char* switchValue, const char* rootValue) {
  if (switchValue == nullptr) {
    return rootValue == nullptr || *rootValue == '\0';
  }
  std::string_view rest(switchValue);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a comma the count is npos, so substr takes the whole rest.
    const std::string_view item = Trimmed(rest.substr(0, comma));
    // The emptiness check keeps an empty name from matching the gap in "a,,b".
    if (item == "all" || (!item.empty() && item == name)) {
      return true;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

bool On(std::string_view name) {
  return On(name, ::getenv(kSwitchVariable), ::getenv("TLM_ROOT"));
}

}  // namespace platform::feeds
