/*
 * Decides by the spelling of the line's name alone, without asking the system about any device.
 */
#include "loginrecords/ConsoleLines.h"

namespace platform::loginrecords {

namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool IsConsoleLine(std::string_view line) {
  if (line == "console") {
    return true;
  }
  for (std::string_view prefix : {"tty", "seat"}) {
    if (line.substr(0, prefix.size()) == prefix) {
      // The whole rest must be digits: "tty12" leaves "12" and passes, "ttyS0" leaves "S0" and
      // "tty" leaves nothing, so both fail.
      return AllDigits(line.substr(prefix.size()));
    }
  }
  if (line.substr(0, 1) == ":") {
    const std::string_view display = line.substr(1);
    const size_t dot = display.find('.');
    // ":1.0" gives "1" and "0"; ":0.0.0" gives "0" and "0.0", which is refused.
    return AllDigits(display.substr(0, dot)) &&
           (dot == std::string_view::npos || AllDigits(display.substr(dot + 1)));
  }
  return false;
}

}  // namespace platform::loginrecords
