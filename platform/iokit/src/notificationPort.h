// The notification port shared by the registry's matching notifications (registry.cpp) and the
// system power registrations (power.cpp).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <atomic>
#include <mutex>
#include <vector>

// A notification port: its run-loop source and the loops it is scheduled on. Reference counted:
// one reference is the owner's (until IONotificationPortDestroy), one the source's (released when
// the source is freed), and a sender holds one while it signals.
struct IONotificationPort {
  std::atomic<int> references{1};
  // The port's source until the port is destroyed (under the registry's mutex).
  CFRunLoopSourceRef source = nullptr;
  bool destroyed = false;                  // under the registry's mutex
  std::vector<io_object_t> notifications;  // under the registry's mutex
  std::mutex loopsMutex;
  std::vector<CFRunLoopRef> loops;  // retained; one per mode the source was added to
  // Made by IORegisterForSystemPower: its source delivers power messages too. Set before the
  // port is handed out, never changed.
  bool power = false;
};

namespace platform::iokit {

void RetainPort(IONotificationPort* port);
void ReleasePort(IONotificationPort* port);
// A new port (the owner's reference), without the device-event watch that a port of the
// platform's IONotificationPortCreate starts; null when its source cannot be made.
IONotificationPort* NewNotificationPort(bool power);
// Signals the port's source and wakes the loops it is scheduled on, unless the port is
// destroyed. Takes the registry's lock: never call it holding the power lock.
void SignalPort(IONotificationPort* port);

}  // namespace platform::iokit
