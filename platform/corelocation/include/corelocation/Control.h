// Control interface of the CoreLocation stand-in, for tests and whole-program scenarios only;
// never part of the platform API. Each change that alters the switch or the status is reported
// to every manager's delegate (CoreLocation.h, rule 3); setting the value already there is no
// change.
//
// Thread safety: any thread; the state is process-wide.
#pragma once

namespace platform::corelocation::control {

void SetLocationServicesEnabled(bool enabled);
// A CLAuthorizationStatus, or any other number (passed through as the platform's value).
void SetAuthorizationStatus(int status);
// Services on, status not determined; no change is reported.
void Reset();

}  // namespace platform::corelocation::control
