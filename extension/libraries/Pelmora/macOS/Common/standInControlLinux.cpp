// A host that loads libPelmora.so under TLM_ROOT lets whole-program tests drive the library's
// simulated stand-ins: the start lines "$TLM_ROOT/control/libPelmora.init" are applied while the
// library loads, before the host can call it, and "$TLM_ROOT/control/libPelmora.sock" serves
// the stand-ins' kinds from then on (controlsocket/StandIns.h). Without TLM_ROOT nothing
// happens. Only the shared library has this, and only on Linux; the daemon starts its own.
#include <string>

#include "Common/Logger.h"
#include "controlsocket/StandIns.h"

namespace {

// Kept until the process ends: the library is never unloaded, and its socket serves as long as
// the host runs.
platform::controlsocket::StandInControl* s_control = [] {
  auto* control = new platform::controlsocket::StandInControl(
      platform::controlsocket::StartStandInControl("libPelmora"));
  for (const std::string& problem : control->problems) {
    Pelmora::Logger::shared().log(Pelmora::LogLevel::error, "Stand-in control: " + problem);
  }
  return control;
}();

}  // namespace
