// Control interface of the unified-log stand-in, for tests and whole-program scenarios only;
// never part of the platform API.
//
// Thread safety: any thread; the settings and the capture are process-wide.
#pragma once

#include <os/log.h>

#include <string>
#include <vector>

namespace platform::oslog::control {

struct Entry {
  std::string subsystem;
  std::string category;
  os_log_type_t type = OS_LOG_TYPE_DEFAULT;
  std::string message;
};

enum class Destination { StandardError, Syslog, Nowhere };

// Where entries are written from now on (standard error by default). Capturing does not depend
// on it.
void SetDestination(Destination destination);

// Keeps every entry written from now on, in order, until StopCapture or Reset.
void StartCapture();
void StopCapture();
// The entries kept so far.
std::vector<Entry> Captured();

// Standard error again, no capture, nothing kept.
void Reset();

// The name that lines give the type: "default", "info", "debug", "error" or "fault".
const char* TypeName(os_log_type_t type);

}  // namespace platform::oslog::control
