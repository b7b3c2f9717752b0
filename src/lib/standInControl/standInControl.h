// The hook through which whole-program runs drive the simulated platform stand-ins of a program
// from outside: on Linux the control socket of platform/controlsocket (its header
// controlsocket/StandIns.h has the line format and the kinds); on macOS the real frameworks
// run and there is nothing to drive, so Start does nothing.
//
// A program's main calls Start once, after it has set its signal mask and before it creates
// its application object, and keeps the result until it returns. Nothing happens unless
// TLM_ROOT is set. Any thread may call it; it is not meant to be called twice.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

class StandInControl {
 public:
  // `program` names the socket and the start lines ("kv7orsk", "kv7orsku", ...). Each start
  // line that failed, and a socket that could not listen, adds one text to `problems`, which
  // the caller shows as a warning; the program goes on either way.
  static std::unique_ptr<StandInControl> Start(std::string_view program,
                                               std::vector<std::string>* problems);
  virtual ~StandInControl() = default;
};

}  // namespace telemetry
