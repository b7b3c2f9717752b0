// The macOS application object: the application with the platform's own monitors.
//
// On top of `TlmApp` it decides the Endpoint Security monitor, the session event source, the
// workspace monitor and the power monitor (each under its switch, the first two also only on
// macOS 14 or later), wires the process monitor to its event sources, and gives the network
// tracker the user-session monitor. Its overrides call the base operation first. Threads and
// calling order are those of `TlmApp`.
#pragma once

#include <memory>

#include "tlmApp/tlmApp.h"

namespace telemetry::macos {

class SessionEventSource;
class ESMonitor;
class WSMonitor;
class IOPwrMonitor;

class TlmAppMacos : public TlmApp {
 public:
  TlmAppMacos();
  ~TlmAppMacos() override;

  TlmStatus RegisterTrackers() override;
  TlmStatus StartMonitors() override;
  TlmStatus StopMonitors() override;

 protected:
  std::shared_ptr<SessionEventSource> m_sessionEventSource;
  std::shared_ptr<ESMonitor> m_esMonitor;
  std::shared_ptr<WSMonitor> m_wsMonitor;
  std::shared_ptr<IOPwrMonitor> m_pwrMonitor;
};

}  // namespace telemetry::macos
