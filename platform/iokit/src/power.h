// The system power registrations of the IOKit stand-in (IOKit/pwr_mgt/IOPMLib.h), as the
// registry's code reaches them.
#pragma once

#include <IOKit/IOKitLib.h>

#include "notificationPort.h"

namespace platform::iokit {

// The port's perform callout calls this on the loop's thread, without the registry's lock:
// delivers the power messages queued for the port's registration.
void DeliverPowerMessages(IONotificationPort* port);
// Closes a root power domain connection: false when `connect` is none. Called with the
// registry's lock held (the power lock is taken after it, never before).
bool ClosePowerConnection(io_connect_t connect);

}  // namespace platform::iokit
