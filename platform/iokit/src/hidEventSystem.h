// The HID services of the IOKit stand-in, between the control interface and the client
// functions.
#pragma once

namespace platform::iokit {

// No HID services (the default of control::Reset).
void ResetHIDServices();

}  // namespace platform::iokit
