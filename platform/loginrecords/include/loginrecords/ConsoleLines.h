// Which lines of Linux's login records are the console: the seat's own terminals and displays.
// The system console ("console"), the virtual terminals ("tty1", ...), the local displays (":0",
// ":1.0") and the seats ("seat0"); a pseudo-terminal, a serial line or a remote log-in
// ("ssh:notty") is not. Pure function; any thread.
#pragma once

#include <string_view>

namespace platform::loginrecords {

bool IsConsoleLine(std::string_view line);

}  // namespace platform::loginrecords
